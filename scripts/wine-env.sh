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
    wineserver -p >/dev/null 2>&1 </dev/null || true
    # Start the prefix's background services now, detached from any pipe:
    # started by the first test instead, they would inherit its output
    # and keep ctest waiting for them.
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

wine_stop() {
    wineserver -k >/dev/null 2>&1 || true
}

# xvfb_start: starts Xvfb on a display it finds free itself (so that two
# runs started at once never share one), exports DISPLAY and XVFB_PID. GUI
# tests and the Wine desktop share this display, so it is started before the
# prefix's services.
xvfb_start() {
    _xvfb_num=$(mktemp "${TMPDIR:-/tmp}/xvfb-display.XXXXXX") || return 1
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$_xvfb_num" >/dev/null 2>&1 </dev/null &
    XVFB_PID=$!
    i=0
    while [ $i -lt 100 ]; do
        n=$(sed -n '1s/^\([0-9][0-9]*\)$/\1/p' "$_xvfb_num")
        if [ -n "$n" ] && [ -e "/tmp/.X11-unix/X$n" ]; then
            rm -f "$_xvfb_num"
            export DISPLAY=":$n" XVFB_PID
            return 0
        fi
        if ! kill -0 "$XVFB_PID" 2>/dev/null; then break; fi
        sleep 0.1
        i=$((i + 1))
    done
    rm -f "$_xvfb_num"
    kill "$XVFB_PID" 2>/dev/null || true
    echo "xvfb: Xvfb did not start" >&2
    return 1
}

xvfb_stop() {
    if [ -n "${XVFB_PID:-}" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
