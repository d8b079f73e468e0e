#!/usr/bin/env python3
"""nonfatal - a game that reports a problem it goes on from
(crashcatch_report) and exits at once: the sender it started still asks,
the player's comment goes with the report, and the collector stores it
under a signature of its own with the game's version. Natively on the
terminal and on the desktop dialog (an X display, no terminal), on win32
with the Windows dialog under Wine. Each dialog is answered only once the
game has ended. A short record (what the capture once sent for such a
report) fails every check of what is stored: its signature is 0000-0000,
it carries no version, no frames and no comment."""
import os
import pty
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "collector", "tests"))
import e2elib  # noqa: E402
from collib import Collector  # noqa: E402

VERSION = "1.0.2.0"  # what the example game gives the capture
WAIT_S = 60


def game_args(target, port, log, sender, kind="report"):
    def host(p):
        return "Z:" + p.replace("/", "\\") if target.kind == "win32" else p
    return ["--crash", kind, "--host", "127.0.0.1", "--port", str(port), "--log", host(log),
            "--sender", host(sender)]


def on_terminal(target, game, args, comment):
    """The game on a fresh pseudo-terminal, without a display; once the
    sender's dialog shows there, the comment is typed and Enter sends.
    Returns (answered after the game's end, screen); reads until every writer has closed the
    terminal (the sender outlives the game) or the time is up."""
    master, slave = pty.openpty()
    env = e2elib.environment(None, {"DISPLAY": None, "WAYLAND_DISPLAY": None,
                                    "ASAN_OPTIONS": "detect_leaks=0"})
    proc = e2elib.subprocess.Popen(target.command(game, args), env=env, stdin=slave, stdout=slave,
                                   stderr=slave, start_new_session=True)
    os.close(slave)
    screen, typed = b"", False
    deadline = time.monotonic() + WAIT_S
    try:
        while time.monotonic() < deadline:
            chunk = e2elib.read_terminal(master)
            if chunk == b"":
                break
            screen += chunk or b""
            if not typed and b"Comments: " in screen:
                try:
                    proc.wait(timeout=10)  # the game does not wait for the answer
                except e2elib.subprocess.TimeoutExpired:
                    break
                time.sleep(0.3)
                os.write(master, comment.encode() + b"\r")
                typed = True
        proc.wait(timeout=5)
    except e2elib.subprocess.TimeoutExpired:
        e2elib._kill_group(proc)
        proc.wait()
    finally:
        os.close(master)
    return typed, screen.decode("latin-1")


def on_display(target, game, args, comment):
    """The game with an X display and no terminal: the dialog on the
    display (the desktop one natively, Windows' under Wine). The window is
    the sender's, looked for whether or not the game has ended; the
    sender's end is its window's end."""
    with e2elib.DisplayRun(target, game, args, kestride="Y") as run:
        deadline = time.monotonic() + WAIT_S
        while run.window is None and time.monotonic() < deadline:
            found = e2elib.dialog_windows()
            run.window = found[0] if found else None
            time.sleep(0.05)
        if run.window is None:
            return False, "no dialog window"
        game_gone = run.wait(WAIT_S).code is not None  # the game does not wait for it
        time.sleep(0.3)  # let the first polls paint it
        ok = run.focus() and run.key("shift+Tab") and run.type(comment) and run.key("Return")
        deadline = time.monotonic() + WAIT_S
        while e2elib.dialog_windows() and time.monotonic() < deadline:
            time.sleep(0.05)
    return ok and game_gone, "" if game_gone else "the game did not end"


def main():
    p = e2elib.common_arguments(__doc__.splitlines()[0])
    p.add_argument("--game", required=True)
    p.add_argument("--collector", required=True)
    a = p.parse_args()
    target = e2elib.Target(a.target, a.wine_run)
    e2elib.isolate_network(target)
    c = e2elib.Checks()
    if target.kind == "win32":
        for exe in (a.game, a.exe):
            e2elib.wine_unmanaged(a.wine_run, os.path.basename(exe))
    sides = [("terminal", on_terminal), ("display", on_display)] if target.kind == "native" \
        else [("Windows dialog", on_display)]
    work = tempfile.mkdtemp(prefix="nonfatal-")
    with Collector(a.collector, workdir=work) as col:
        stored = 0
        for side, run in sides:
            comment = "went on after it, %s" % side
            log = os.path.join(work, side.replace(" ", "-") + ".log")
            ok, screen = run(target, a.game, game_args(target, col.report_port, log, a.exe), comment)
            c.check("%s: the sender asks, answered after the game has ended" % side, ok, screen[-400:])
            if target.kind == "native" and side == "terminal":
                c.check("%s: the dialog says the game goes on" % side,
                        "goes on" in screen and "terminated abruptly" not in screen, screen[-400:])
            stored += 1
            if not c.check("%s: the report is stored" % side, col.wait_stored(stored, timeout=30) == stored):
                continue
            st, j = col.api("/api/reports/%d" % stored)
            rec = j.get("record", {}) if st == 200 else {}
            c.check("%s: a signature of its own" % side, j.get("signature") not in (None, "0000-0000"),
                    repr(j.get("signature")))
            c.check("%s: the game's version" % side, rec.get("version") == VERSION, repr(rec.get("version")))
            c.check("%s: the player's comment" % side, j.get("comment") == comment, repr(j.get("comment")))
            c.check("%s: the caller's frames" % side, len(rec.get("frames", [])) > 0, repr(rec)[:300])
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
