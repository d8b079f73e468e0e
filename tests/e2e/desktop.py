"""desktop - the real native sender with its desktop dialog (GTK 3), end to
end: started with an X display and no terminal, as a desktop launcher
starts a game, it shows the dialog, and the answers given with real input
(xdotool) decide what reaches a loopback receiver. Where the desktop
dialog cannot start (no display, a display that does not answer, no
dialog module beside the program, GTK's library unloadable), the sender
asks in the terminal; with neither, it ends with 1.

Driven by ctest natively, on a private X display (tests/gui/with-xvfb.sh):
  desktop.py --exe crashsend --mkreport mkreport --merge-expect merge_expect
             --target native [--shot FILE.png]

The expected data after a comment come from the Python model of the
formats and from merge_expect, as in dialog.py, whose checks this script
shares.
"""

import os
import socket
import shutil
import sys
import tempfile
import threading
import time

import dialog
import e2elib

NO_DISPLAY = {"DISPLAY": None, "WAYLAND_DISPLAY": None}
MODULE = "crashsend-gtk.so"


def answered(ctx, name, data, answer, expected=None, shot=None):
    """One run of the desktop dialog: the dialog shows, the answer is
    given; with expected data, exactly those arrive, else nothing."""
    c = ctx.checks

    def body(listener):
        with dialog.DisplaySession(ctx.target, ctx.exe, dialog.launch_args(listener.port, data)) as s:
            if not c.check(name + ": the dialog shows with no terminal", s.shown()):
                return
            ok = answer(s, shot)
            c.check(name + ": the answer was given", ok)
            r = s.wait()
        if expected is None:
            dialog.expect_declined(ctx, name, listener, r)
        else:
            dialog.expect_delivered(ctx, name, listener, r, expected)
    dialog.with_listener(ctx, body)


def typed(text):
    def answer(s, shot):
        if not s.comment(text):
            return False
        if shot:
            ok = s.run.shot(shot)
            print("ok   screenshot of the desktop dialog saved to %s" % shot if ok else
                  "FAIL screenshot of the desktop dialog")
        return s.accept()
    return answer


def unused_display():
    """A display number that no X server of this machine has."""
    for n in range(250, 400):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return ":%d" % n
    raise RuntimeError("no unused display number")


class silent_x_server:
    """A TCP listener on loopback at an X display's port that accepts
    connections and never writes; the display name as its context value."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for n in range(60, 200):
            try:
                self.sock.bind(("127.0.0.1", 6000 + n))
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free X display port on loopback")
        self.sock.listen(8)
        self.held = []
        self.stop = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        return "127.0.0.1:%d" % (self.sock.getsockname()[1] - 6000)

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)  # held open, never answered
            except socket.timeout:
                continue
            except OSError:
                return

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join(timeout=5)
        for c in self.held:
            c.close()
        self.sock.close()


def on_terminal(ctx, name, exe, extra_env, report):
    """The sender with a terminal and the given environment: it must ask
    in the terminal, show no desktop window, and deliver on Enter."""
    c = ctx.checks

    def body(listener):
        args = dialog.launch_args(listener.port, report)
        with e2elib.TerminalRun(ctx.target, exe, args, kestride="Y", extra_env=extra_env) as run:
            shown = run.wait_for("Comments: ", dialog.START_WAIT_S)
            c.check(name + ": the terminal dialog shows", shown, "terminal %r" % run.text())
            c.check(name + ": no desktop window", not e2elib.dialog_windows())
            if shown:
                run.send(b"\r")
            r = run.wait(dialog.END_WAIT_S)
        if shown:
            dialog.expect_delivered(ctx, name, listener, r, report)
    dialog.with_listener(ctx, body)


def wait_for_window(seconds):
    """The first window of the dialog's title to appear, or None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = e2elib.dialog_windows()
        if found:
            return found[0]
        time.sleep(0.05)
    return None


def case_display_wins_over_terminal(ctx, report):
    """With both a display and a terminal, the desktop dialog is the one
    shown, and the terminal stays untouched."""
    name = "display and terminal"
    c = ctx.checks

    def body(listener):
        args = dialog.launch_args(listener.port, report)
        with e2elib.TerminalRun(ctx.target, ctx.exe, args, kestride="Y") as run:
            window = wait_for_window(dialog.START_WAIT_S)
            if not c.check(name + ": the desktop dialog shows", window is not None):
                return
            c.check(name + ": nothing on the terminal",
                    not run.wait_for("Comments:", 0.5) and run.screen == b"",
                    "terminal %r" % run.text())
            focused = e2elib.xdotool("windowfocus", window)[0] == 0
            time.sleep(0.3)
            c.check(name + ": Enter on the window",
                    focused and e2elib.xdotool("key", "Return")[0] == 0)
            r = run.wait(dialog.END_WAIT_S)
        dialog.expect_delivered(ctx, name, listener, r, report)
    dialog.with_listener(ctx, body)


def case_neither(ctx, report):
    """No display and no terminal: the run ends with 1 at once, nothing sent."""
    name = "neither display nor terminal"
    c = ctx.checks

    def body(listener):
        r = e2elib.run(ctx.target, ctx.exe, dialog.launch_args(listener.port, report),
                       kestride="Y", timeout=dialog.START_WAIT_S, extra_env=NO_DISPLAY)
        c.check(name + ": exit 1", not r.timed_out and r.code == 1, dialog.describe(r))
        c.check(name + ": no connection", listener.accept_for(0.2) == 0)
    dialog.with_listener(ctx, body)


def main():
    p = e2elib.common_arguments(__doc__)
    p.add_argument("--mkreport", required=True, help="the sample-report generator")
    p.add_argument("--merge-expect", required=True, help="the merge expectation tool")
    p.add_argument("--shot", default=None, help="where to save the dialog's screenshot")
    args = p.parse_args()
    # Natively, away from the senders that run elsewhere on the machine.
    e2elib.isolate_network(e2elib.Target(args.target, args.wine_run))
    ctx = dialog.Context(args)
    c = ctx.checks

    if not os.environ.get("DISPLAY"):
        print("FAIL no X display (DISPLAY is not set)")
        return 1
    missing = [t for t in ("xdotool", "import") if not shutil.which(t)]
    if missing:
        print("FAIL missing tools: %s (xdotool, imagemagick)" % " ".join(missing))
        return 1
    if not c.check("the dialog module is beside the program",
                   os.path.exists(os.path.join(os.path.dirname(args.exe), MODULE))):
        return c.finish()
    if args.shot and os.path.exists(args.shot):
        os.remove(args.shot)

    report = ctx.tool.report("--entries", "3", "--count", "7")
    started = time.monotonic()

    answered(ctx, "Enter at once", report, lambda s, shot: s.accept(), expected=report)
    text = "Crashed at level 3! (boss)"
    answered(ctx, "comment and Enter", report, typed(text),
             expected=dialog.expectation(ctx, "comment and Enter", report, text.encode("ascii")),
             shot=args.shot)
    answered(ctx, "75 'i' typed", report, typed("i" * 75),
             expected=dialog.expectation(ctx, "75 'i' typed", report,
                                         b"i" * dialog.COMMENT_MAX_CHARS))
    answered(ctx, "Esc", report, lambda s, shot: s.escape())
    answered(ctx, "a comment, then Esc", report, lambda s, shot: s.comment("no") and s.escape())

    case_display_wins_over_terminal(ctx, report)
    on_terminal(ctx, "no display", ctx.exe, NO_DISPLAY, report)
    on_terminal(ctx, "a display that does not answer", ctx.exe,
                {"DISPLAY": unused_display(), "WAYLAND_DISPLAY": None}, report)
    # A server that takes the connection and never answers its set-up:
    # without a bound the desktop dialog would wait for it for ever.
    with silent_x_server() as display:
        on_terminal(ctx, "a display that accepts and never answers", ctx.exe,
                    {"DISPLAY": display, "WAYLAND_DISPLAY": None}, report)
    with tempfile.TemporaryDirectory() as tmp:
        alone = os.path.join(tmp, os.path.basename(args.exe))
        shutil.copy2(args.exe, alone)
        on_terminal(ctx, "no dialog module beside the program", alone, None, report)
        broken = os.path.join(tmp, "lib")
        os.mkdir(broken)
        open(os.path.join(broken, "libgtk-3.so.0"), "wb").close()  # not a library
        on_terminal(ctx, "GTK's library cannot be loaded", ctx.exe,
                    {"LD_LIBRARY_PATH": broken}, report)
    case_neither(ctx, report)
    print("     (all cases took %.1f s)" % (time.monotonic() - started))

    if args.shot:
        c.check("the screenshot exists", os.path.exists(args.shot))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
