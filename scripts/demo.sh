#!/bin/sh
# The sender end to end: installs what is missing, builds both targets,
# starts the receiver sbdrecv on a free loopback port, generates a sample
# crash with mkreport and launches crashsend as a crashed game would. With
# a display the Windows build runs under Wine and shows its dialog;
# otherwise the native build asks in the terminal. The received report is
# printed once the player has answered.
#   CRS_DEMO_TARGET=native|win32 forces a target.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
./scripts/setup.sh

echo "=== building native and win32"
cmake --preset native >/dev/null && cmake --build --preset native >/dev/null
cmake --preset win32 >/dev/null && cmake --build --preset win32 >/dev/null

target=${CRS_DEMO_TARGET:-}
if [ -z "$target" ]; then
    if [ -n "${DISPLAY:-}" ]; then target=win32; else target=native; fi
fi

N="$ROOT/build/native"
WORK=$(mktemp -d)
cleanup() {
    [ -n "${RECV_PID:-}" ] && kill "$RECV_PID" 2>/dev/null || true
    if [ "$target" = win32 ]; then wine_stop; fi
    rm -rf "$WORK"
}
. ./scripts/wine-env.sh
trap cleanup EXIT

"$N/sbd/sbdrecv" --once --wait 180000 127.0.0.1 0 >"$WORK/recv.txt" 2>&1 &
RECV_PID=$!
port=""
i=0
while [ $i -lt 100 ] && [ -z "$port" ]; do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$WORK/recv.txt")
    [ -n "$port" ] || sleep 0.1
    i=$((i + 1))
done
[ -n "$port" ] || { echo "sbdrecv did not start"; cat "$WORK/recv.txt"; exit 1; }

hex=$("$N/sbd/mkreport" --entries 2)
echo "=== sample report: 2 log entries, $(( (${#hex} - 4) / 2 )) bytes; receiver on 127.0.0.1:$port"

rc=0
if [ "$target" = win32 ]; then
    echo "=== crashsend.exe under Wine: answer the dialog on $DISPLAY"
    wine_prefix_ready "$ROOT/build/win32/wineprefix"
    KESTRIDE=Y wine "$ROOT/build/win32/launcher/crashsend.exe" 127.0.0.1 "$port" "$hex" || rc=$?
else
    echo "=== native crashsend: type a comment, Enter sends, Esc declines"
    # The sanitized build may show the GTK dialog: leave GTK's own
    # lifetime allocations out of the leak report.
    ASAN_OPTIONS=fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions="$ROOT/tests/gui/sendbox-gtk.supp" \
        KESTRIDE=Y "$N/launcher/crashsend" 127.0.0.1 "$port" "$hex" || rc=$?
fi
echo "=== crashsend exit code: $rc"

if [ $rc -eq 0 ] && kill -0 "$RECV_PID" 2>/dev/null; then
    # Declined: nothing was sent, so the receiver is still waiting.
    sleep 0.5
fi
if kill -0 "$RECV_PID" 2>/dev/null; then
    echo "=== nothing was received (the report was declined or not sent)"
else
    echo "=== received report:"
    sed '1d' "$WORK/recv.txt"
fi
exit $rc
