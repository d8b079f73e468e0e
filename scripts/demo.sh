#!/bin/sh
# The whole round trip on the embedded default: builds what the chosen
# target needs (release presets), starts the collector crashcollect with a
# fresh SQLite file on free loopback ports, launches the sender with a
# sample crash as a crashed game would, and once the player has answered
# prints the stored report as the API returns it and the web page's
# address. The last line says whether the report was stored, declined or
# failed, and why.
#   CRS_DEMO_TARGET=native|win32 forces a target; without it the Windows
#   build runs under Wine when DISPLAY is set, else the native build asks
#   in this terminal.
#   CRS_DEMO_CRASH=KIND starts from a real crash of the example game
#   instead of a sample (KIND: null write stack ill div0 abort purecall
#   throw report): its crash capture counts the crash and starts the sender.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

result() {
    echo "=== result: $*"
}

target=${CRS_DEMO_TARGET:-}
if [ -z "$target" ]; then
    if [ -n "${DISPLAY:-}" ]; then target=win32; else target=native; fi
fi
case "$target" in
native|win32) ;;
*) result "failed: CRS_DEMO_TARGET must be native or win32, not '$target'"; exit 2 ;;
esac
crash=${CRS_DEMO_CRASH:-}
game=""
[ -z "$crash" ] || game=crashgame

echo "=== checking the packages (scripts/setup.sh)"
if [ "$target" = native ]; then
    CRS_SETUP_NO_WINE_PREFIX=1 ./scripts/setup.sh
else
    ./scripts/setup.sh
fi

R="$ROOT/build/native-release"
echo "=== building the collector and the sample tool (native-release preset; the first time takes minutes)"
cmake --preset native-release >/dev/null
if [ "$target" = native ]; then
    cmake --build --preset native-release --target crashcollect mkreport crashsend $game >/dev/null
else
    cmake --build --preset native-release --target crashcollect mkreport >/dev/null
    echo "=== building crashsend.exe (win32-release preset)"
    cmake --preset win32-release >/dev/null
    cmake --build --preset win32-release --target crashsend $game >/dev/null
fi

# Check what the player will answer on before anything starts.
if [ "$target" = win32 ]; then
    if [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
        result "failed: the display '${DISPLAY:-}' does not answer, so the dialog could not be shown (run with CRS_DEMO_TARGET=native to answer in the terminal)"
        exit 1
    fi
    echo "=== display $DISPLAY answers"
else
    if [ ! -t 0 ] || ! stty -g >/dev/null 2>&1; then
        result "failed: standard input is not a terminal, so the native dialog could not ask (run from a terminal, or with a display and CRS_DEMO_TARGET=win32)"
        exit 1
    fi
    echo "=== this terminal will show the dialog"
fi

WORK=$(mktemp -d)
COLLECT_PID=""
WINE_STARTED=""
cleanup() {
    if [ -n "$COLLECT_PID" ] && kill -0 "$COLLECT_PID" 2>/dev/null; then
        kill -TERM "$COLLECT_PID" 2>/dev/null || true
        wait "$COLLECT_PID" 2>/dev/null || true
    fi
    # Only a server this script started is stopped: another one of the
    # prefix may be serving someone else's programs.
    if [ -n "$WINE_STARTED" ]; then wine_stop; fi
    rm -rf "$WORK"
}
. ./scripts/wine-env.sh
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "=== starting crashcollect with a fresh database $WORK/demo.db"
"$R/collector/crashcollect" --db "$WORK/demo.db" --reports 127.0.0.1:0 --web 127.0.0.1:0 \
    </dev/null >"$WORK/collect.log" 2>&1 &
COLLECT_PID=$!
port="" web=""
i=0
while [ $i -lt 100 ] && { [ -z "$port" ] || [ -z "$web" ]; }; do
    port=$(sed -n 's/^reports on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$WORK/collect.log")
    web=$(sed -n 's#^web on \(http://127\.0\.0\.1:[0-9][0-9]*/\)$#\1#p' "$WORK/collect.log")
    if ! kill -0 "$COLLECT_PID" 2>/dev/null; then break; fi
    [ -n "$port" ] && [ -n "$web" ] || sleep 0.1
    i=$((i + 1))
done
if [ -z "$port" ] || [ -z "$web" ]; then
    cat "$WORK/collect.log"
    result "failed: crashcollect did not start (its output is above)"
    exit 1
fi
echo "=== reports on 127.0.0.1:$port, web page on $web"

# api PATH: prints the API's answer (pretty JSON); PATH .FIELD prints one field.
api() {
    python3 - "$web" "$@" <<'EOF'
import json, sys, urllib.request
base, path = sys.argv[1], sys.argv[2].lstrip("/")
with urllib.request.urlopen(base + path, timeout=10) as r:
    doc = json.loads(r.read().decode("utf-8"))
for key in sys.argv[3:]:
    doc = doc[key] if not isinstance(doc, list) else doc[int(key)]
print(json.dumps(doc, indent=2, ensure_ascii=False) if isinstance(doc, (dict, list)) else doc)
EOF
}

hex=$("$R/sbd/mkreport" --entries 2)
[ -n "$crash" ] || echo "=== sample crash: 2 log entries, $(( (${#hex} - 4) / 2 )) bytes"

# The prefix's services are started once, with a line first: the first
# start creates the prefix, which takes seconds.
demo_wine_ready() {
    if [ -f "$ROOT/build/win32-release/wineprefix/system.reg" ]; then
        echo "=== starting Wine (prefix build/win32-release/wineprefix)"
    else
        echo "=== creating the Wine prefix build/win32-release/wineprefix (about 10 s)"
    fi
    wine_prefix_ready "$ROOT/build/win32-release/wineprefix"
    WINE_STARTED=1
}

# demo_wait_gone PATH WHAT: waits (bounded: the dialog's own time-out and
# a margin) while a process of PATH runs; says what it waits for first.
demo_wait_gone() {
    pat=$(printf '%s' "$1" | sed 's#/#[\\/]#g')
    if pgrep -f "$pat" >/dev/null 2>&1; then
        echo "=== waiting until $2"
        i=0
        while [ $i -lt 1500 ] && pgrep -f "$pat" >/dev/null 2>&1; do
            sleep 0.1
            i=$((i + 1))
        done
    fi
}

rc=0
started=$(date +%s)
if [ -n "$crash" ] && [ "$target" = win32 ]; then
    demo_wine_ready
    W="$ROOT/build/win32-release"
    echo "=== crashgame.exe --crash $crash under Wine: answer the sender's dialog on $DISPLAY"
    wine "$W/examples/crashgame.exe" --crash "$crash" --host 127.0.0.1 --port "$port" \
        --sender "Z:$(echo "$W/launcher/crashsend.exe" | tr / '\\')" \
        --log "Z:$(echo "$WORK/crash.log" | tr / '\\')" || true
    # The game ends once the sender runs; the sender goes on until answered.
    # Its own process is waited for, never the Wine server, which stays.
    demo_wait_gone "$W/launcher/crashsend.exe" "the sender's dialog is answered (or times out)"
elif [ -n "$crash" ]; then
    echo "=== crashgame --crash $crash: type a comment, Enter sends, Esc declines"
    "$R/examples/crashgame" --crash "$crash" --host 127.0.0.1 --port "$port" \
        --sender "$R/launcher/crashsend" --log "$WORK/crash.log" || true
    # After a report the game goes on and may end before the player has
    # answered; the sender, in a session of its own, still asks.
    demo_wait_gone "$R/launcher/crashsend" "the sender's dialog is answered (or times out)"
elif [ "$target" = win32 ]; then
    demo_wine_ready
    echo "=== crashsend.exe under Wine: answer the dialog on $DISPLAY (type a comment, OK sends, Cancel declines)"
    KESTRIDE=Y wine "$ROOT/build/win32-release/launcher/crashsend.exe" 127.0.0.1 "$port" "$hex" || rc=$?
else
    echo "=== native crashsend: type a comment, Enter sends, Esc declines"
    KESTRIDE=Y "$R/launcher/crashsend" 127.0.0.1 "$port" "$hex" || rc=$?
fi
if [ -n "$crash" ]; then echo "=== the game has ended"; else echo "=== crashsend exit code: $rc"; fi

elapsed=$(( $(date +%s) - started ))

# A delivered report is committed within moments: one short wait for it
# (the sender has ended, so whatever it sent has arrived).
stored=0
if [ $rc -eq 0 ]; then
    echo "=== asking the collector whether a report arrived"
    stored=$(python3 - "$web" <<'EOF'
import json, sys, time, urllib.request
deadline = time.monotonic() + 2
n = 0
while True:
    try:
        with urllib.request.urlopen(sys.argv[1] + "api/stats", timeout=2) as r:
            n = json.loads(r.read().decode("utf-8"))["reports"]
    except Exception:
        pass
    if n > 0 or time.monotonic() > deadline:
        break
    time.sleep(0.1)
print(n)
EOF
    ) || stored=0
fi

if [ "$stored" -gt 0 ]; then
    echo "=== the stored report, as GET ${web}api/reports/1 returns it:"
    api /api/reports/1
    sig=$(api /api/reports/1 signature)
    comment=$(api /api/reports/1 comment)
    echo "=== web page: $web (signature page: ${web}signatures/$sig)"
    if [ -t 0 ]; then
        printf '=== press Enter to stop the collector '
        read -r _ || true
    fi
    if [ "$comment" = "None" ]; then
        result "stored: report 1 under signature $sig, without a comment"
    else
        result "stored: report 1 under signature $sig, with the player's comment"
    fi
    exit 0
fi

rejected=$(api /api/stats rejected 2>/dev/null | python3 -c \
    'import json,sys; d=json.load(sys.stdin); print(", ".join("%s %d" % kv for kv in d.items() if kv[1]))' \
    2>/dev/null || echo "")
if [ $rc -ne 0 ]; then
    result "failed: crashsend exited with $rc (it refused its launch or could not deliver to 127.0.0.1:$port)"
    exit 1
elif [ -n "$rejected" ]; then
    result "failed: the collector received the report but rejected it ($rejected)"
    exit 1
fi
# The dialog declines by itself once SENDBOX_TIMEOUT_S (120 s) pass untouched.
if [ "$elapsed" -ge 120 ]; then
    result "timed out: nobody answered the dialog within 120 s, so nothing was sent"
else
    result "declined: the player declined after ${elapsed} s, so nothing was sent"
fi
exit 0
