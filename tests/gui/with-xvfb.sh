#!/bin/sh
# with-xvfb.sh [--shot FILE.png] [--] COMMAND [ARGS...]
#
# Runs a GUI test command on an X display and returns its exit status.
# When DISPLAY names a server that answers (the test scripts start one for
# the whole Wine run, and the Wine desktop lives there), that one is used;
# otherwise a private Xvfb is started on a display it finds free and
# stopped afterwards.
#
# With --shot, the command may ask for a screenshot: the wrapper exports
# GUI_SHOT_READY and GUI_SHOT_DONE (two file names in a private directory);
# when the command creates the first, the screen is saved as FILE.png and
# the second is created. The command waits for it, bounded, on its side.
set -u

shot=""
while [ $# -gt 0 ]; do
    case "$1" in
        --shot) shot="$2"; shift 2 ;;
        --) shift; break ;;
        *) break ;;
    esac
done
if [ $# -eq 0 ]; then
    echo "usage: with-xvfb.sh [--shot FILE.png] [--] COMMAND [ARGS...]" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX") || exit 2
xvfb_pid=""
cmd_pid=""

cleanup() {
    if [ -n "$cmd_pid" ]; then kill "$cmd_pid" 2>/dev/null; fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# display_answers :N - true when an X server answers on :N.
display_answers() {
    if command -v xdotool >/dev/null 2>&1; then
        DISPLAY="$1" xdotool getdisplaygeometry >/dev/null 2>&1
    else
        [ -S "/tmp/.X11-unix/X${1#:}" ]
    fi
}

start_xvfb() {
    if ! command -v Xvfb >/dev/null 2>&1; then
        echo "with-xvfb: Xvfb is not installed" >&2
        return 1
    fi
    # The server picks a free display itself (it takes the lock file
    # atomically) and writes its number when it is ready, so two copies of
    # the tests started at once never end up on one display.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 </dev/null &
    xvfb_pid=$!
    i=0
    while [ $i -lt 100 ]; do                 # at most about 10 s
        n=$(sed -n '1s/^\([0-9][0-9]*\)$/\1/p' "$work/display" 2>/dev/null)
        if [ -n "$n" ] && display_answers ":$n"; then
            DISPLAY=":$n"
            export DISPLAY
            return 0
        fi
        if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
        sleep 0.1
        i=$((i + 1))
    done
    echo "with-xvfb: Xvfb did not start: $(cat "$work/xvfb.log")" >&2
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
    return 1
}

if [ -z "${DISPLAY:-}" ] || ! display_answers "$DISPLAY"; then
    start_xvfb || exit 2
fi

take_shot() {
    mkdir -p "$(dirname "$shot")"
    wid=""
    if command -v xdotool >/dev/null 2>&1; then
        wid=$(xdotool search --name "${GUI_SHOT_TITLE:-Abnormal Termination}" 2>/dev/null | head -n 1)
    fi
    # The window alone when it can be found, else the whole screen.
    if [ -n "$wid" ] && import -window "$wid" "png:$shot" 2>"$work/import.log"; then
        return 0
    fi
    import -window root "png:$shot" 2>>"$work/import.log" ||
        echo "with-xvfb: screenshot failed: $(cat "$work/import.log")" >&2
}

if [ -n "$shot" ]; then
    GUI_SHOT_READY="$work/shot-ready"
    GUI_SHOT_DONE="$work/shot-done"
    export GUI_SHOT_READY GUI_SHOT_DONE
    rm -f "$shot"
fi

"$@" &
cmd_pid=$!
if [ -n "$shot" ]; then
    while kill -0 "$cmd_pid" 2>/dev/null; do
        if [ -e "$GUI_SHOT_READY" ] && [ ! -e "$GUI_SHOT_DONE" ]; then
            take_shot
            : >"$GUI_SHOT_DONE"
        fi
        sleep 0.1
    done
fi
wait "$cmd_pid"
status=$?
cmd_pid=""
exit $status
