# wine-env.sh - sourced by the scripts: a Wine prefix of the build tree's own
# and one wineserver kept alive for a whole run, so each test exe starts fast.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# wine_prefix_ready DIR: creates the prefix when missing, starts wineserver.
wine_prefix_ready() {
    export WINEPREFIX="$1"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wine: creating prefix $WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        wineboot -i >/dev/null 2>&1 || true
        wineserver -w || true
    fi
    wineserver -p >/dev/null 2>&1 || true
}

wine_stop() {
    wineserver -k >/dev/null 2>&1 || true
}
