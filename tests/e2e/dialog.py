"""dialog - the real sender with its consent dialog, end to end: what each
answer of the user makes it do, and the exact bytes that reach a loopback
receiver.

Natively the dialog is the terminal one, on a pseudo-terminal; on win32 it
is the Windows dialog under Wine on an X display, answered with real
keyboard and mouse input through the X server (xdotool).

Driven by ctest on both targets:
  dialog.py --exe crashsend --mkreport mkreport --merge-expect merge_expect
            --target native|win32 [--wine-run build/win32/wine-run.sh]
            [--shot FILE.png]

Expected data after a comment come from two sources that do not use the
run's code: a Python model of the formats (e2elib.merge_comment) and
merge_expect, which does the merge with the crash record library alone;
for one case, also from bytes written out by hand.
"""

import os
import shutil
import sys
import time

import e2elib
from e2elib import packet, log_entry

# Under Wine a start alone can take seconds; a dialog left waiting would
# decline only after 120 s, so every wait here is far below that. A case
# waits at most START_WAIT_S for the dialog (or for the end of a run that
# shows none) and END_WAIT_S for the end once the dialog has its answer.
START_WAIT_S = 20
END_WAIT_S = 10
# What the comment field gives back at most (the buffer of 70 bytes holds
# 69 characters and the terminator).
COMMENT_MAX_CHARS = 69

# The worked example entry (count 1) after the comment "ok": the item count
# becomes 2, the text item 04 00 00 00 02 00 00 00 6F 6B follows the first
# one, and the entry's length word grows from 62 to 72.
HAND_MERGED_OK = bytes.fromhex(
    "16230000" "01000000" "48000000"
    "050000c0" "01000000" "02000000" "00000000"
    "01000000" "01000000" "10000000"
    "01000000" "20000000" "02000000" "6162"
    "00000000" "0000"
    "02000000" "04000000" "02000000" "6869"
    "04000000" "02000000" "6f6b")

# The dialog in dialog units (the template): the client area is 216 x 76
# units; the Cancel button stands at 118, 60, 40 x 14 and the signature row
# at y 24. Wine's own frame around an unmanaged dialog is 3 pixels on every
# side, with a caption of 19 pixels above the client area.
DLG_W, DLG_H = 216, 76
FRAME_PX, CAPTION_PX = 3, 19


def dialog_point(geom, x_dlu, y_dlu):
    """Window-relative pixel position of a point given in dialog units."""
    _, _, width, height = geom
    fx = (width - 2 * FRAME_PX) / DLG_W
    fy = (height - 2 * FRAME_PX - CAPTION_PX) / DLG_H
    return int(FRAME_PX + x_dlu * fx), int(FRAME_PX + CAPTION_PX + y_dlu * fy)


def close_box_point(geom):
    """Window-relative pixel position of the middle of the caption's close box."""
    _, _, width, _ = geom
    return width - FRAME_PX - 11, FRAME_PX + CAPTION_PX // 2


class Tool:
    """mkreport and merge_expect of the same build, run like the sender."""

    def __init__(self, target, mkreport, merge_expect):
        self.target = target
        self.mkreport = mkreport
        self.merge_expect = merge_expect

    def _output(self, exe, args):
        r = e2elib.run(self.target, exe, args, timeout=60)
        if r.timed_out or r.code != 0:
            raise RuntimeError("%s %s failed: %r %s" % (os.path.basename(exe), " ".join(args),
                                                        r.code, r.stderr.decode("latin-1")))
        return r.stdout.decode("ascii").strip()

    def report(self, *args):
        """The data of a sample report (mkreport's token, decoded)."""
        return e2elib.token_data(self._output(self.mkreport, list(args)))

    def merged(self, data, comment, utf8):
        return bytes.fromhex(self._output(self.merge_expect, [data.hex(), comment.hex(),
                                                              "utf8" if utf8 else "bytes"]))


# --- the two dialogs behind one set of answers ---------------------------------

class Session:
    def close(self):
        self.run.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TerminalSession(Session):
    """The terminal dialog: Enter is OK, Esc Cancel, Ctrl-D the close box,
    everything else goes to the comment line."""

    def __init__(self, target, exe, args):
        self.run = e2elib.TerminalRun(target, exe, args, kestride="Y")

    def shown(self):
        return self.run.wait_for("Comments: ", START_WAIT_S)

    def shows_nothing(self):
        return self.run.screen == b""

    def signature(self):
        text = self.run.text()
        at = text.find("CRC: ")
        return text[at + 5:at + 14] if at >= 0 else None

    def comment(self, text):
        self.run.send(text.encode("utf-8"))
        return True

    def accept(self):
        self.run.send(b"\r")
        return True

    def escape(self):
        self.run.send(b"\x1b")
        return True

    def keys(self, raw):
        self.run.send(raw)
        return True

    def wait(self):
        return self.run.wait(END_WAIT_S)


class DisplaySession(Session):
    """The dialog on the X display, Windows' under Wine or the desktop one,
    no terminal. The focus starts on OK: Shift+Tab reaches the comment
    field, Tab reaches Cancel; Enter presses the button with the focus (OK
    when the focus is in the comment)."""

    def __init__(self, target, exe, args):
        self.run = e2elib.DisplayRun(target, exe, args, kestride="Y")

    def shown(self):
        if self.run.find_window(START_WAIT_S) is None:
            return False
        time.sleep(0.3)  # let the first polls paint it
        return self.run.focus()

    def comment(self, text):
        return self.run.key("shift+Tab") and self.run.type(text)

    def accept(self):
        return self.run.key("Return")

    def escape(self):
        return self.run.key("Escape")

    def wait(self):
        return self.run.wait(END_WAIT_S)


def start(ctx, args):
    cls = TerminalSession if ctx.target.kind == "native" else DisplaySession
    return cls(ctx.target, ctx.exe, args)


def launch_args(port, data):
    return ["127.0.0.1", str(port), e2elib.hex_token(data)]


# --- checks shared by the cases ----------------------------------------------------

def describe(r):
    return "timed out" if r.timed_out else "exit %r after %.1f s" % (r.code, r.elapsed)


def expect_delivered(ctx, name, listener, r, expected):
    """Exit 0, one connection, and exactly the packet of the expected data."""
    c = ctx.checks
    c.check(name + ": exit 0", not r.timed_out and r.code == 0, describe(r))
    got = listener.accept_until(1, 5.0)
    got += listener.accept_for(0.2)
    if not c.check(name + ": one connection", got == 1, "%d connections" % got):
        return None
    wire = listener.connections[-1]
    c.check(name + ": the packet is \"sb\", the length, the expected data",
            wire == packet(expected),
            "got %d bytes %s, expected %d bytes %s" % (len(wire), wire.hex(),
                                                       len(expected) + 4, packet(expected).hex()))
    return wire


def expect_declined(ctx, name, listener, r):
    c = ctx.checks
    c.check(name + ": exit 0", not r.timed_out and r.code == 0, describe(r))
    got = listener.accept_for(0.3)
    c.check(name + ": no connection", got == 0, "%d connections" % got)


def comment_bytes(ctx, text):
    """The bytes a typed comment arrives as: UTF-8 from the terminal; in
    the Windows edit the ANSI code page, of which the tests type only
    ASCII."""
    return text.encode("utf-8" if ctx.target.kind == "native" else "ascii")


def expectation(ctx, name, data, comment):
    """The data after a comment merge, from the Python model and from the
    library; the two must agree. Natively the comment is UTF-8 and is cut
    between characters; on Windows it is cut at any byte."""
    utf8 = ctx.target.kind == "native"
    py = e2elib.merge_comment(data, comment, utf8=utf8)
    lib = ctx.tool.merged(data, comment, utf8)
    ctx.checks.check(name + ": the two expectations agree", py == lib,
                     "python %s, library %s" % (py.hex(), lib.hex()))
    return py


def dialog_case(ctx, name, data, answer):
    """Starts the sender with the data, waits for its dialog, gives the
    answer (a function of the session), and returns the Result, or None
    when the dialog never showed."""
    with start(ctx, launch_args(ctx.listener_port, data)) as s:
        if not ctx.checks.check(name + ": the dialog shows", s.shown()):
            return None
        if ctx.target.kind == "native":
            want = e2elib.signature_text(e2elib.split_entries(data)[-1][2])
            ctx.checks.check(name + ": the dialog shows the signature " + want,
                             s.signature() == want, "shows %r" % s.signature())
        ctx.checks.check(name + ": the answer was given", answer(s))
        return s.wait()


class Context:
    def __init__(self, args):
        self.args = args
        self.target = e2elib.Target(args.target, args.wine_run)
        self.exe = args.exe
        self.checks = e2elib.Checks()
        self.tool = Tool(self.target, args.mkreport, args.merge_expect)
        self.listener_port = None


def with_listener(ctx, fn):
    with e2elib.Listener() as listener:
        ctx.listener_port = listener.port
        return fn(listener)


# --- the cases -----------------------------------------------------------------------

def case_enter_at_once(ctx, report):
    name = "Enter at once"

    def body(listener):
        r = dialog_case(ctx, name, report, lambda s: s.accept())
        if r is None:
            return
        wire = expect_delivered(ctx, name, listener, r, report)
        if wire is not None:
            first = e2elib.split_entries(report)[-1][0]
            ctx.checks.check(name + ": the earlier entries arrive byte for byte",
                             wire[4:4 + first] == report[:first])
    with_listener(ctx, body)


def case_comment(ctx, name, data, comment, hand=None, shot=None, kept=None, record=None):
    """A typed comment, then Enter: the record arrives encoded again with
    the comment, or the longest prefix of it that fits (kept bytes, when
    given), as its last text item; record, when given, is the size the
    last record must arrive with."""
    typed = comment_bytes(ctx, comment)
    expected = expectation(ctx, name, data, typed)
    if hand is not None:
        ctx.checks.check(name + ": the expectations are the bytes written out by hand",
                         expected == hand, "computed %s" % expected.hex())

    def answer(s):
        if not s.comment(comment):
            return False
        if shot:
            time.sleep(0.3)
            ctx.checks.check("screenshot of the dialog saved to " + shot, s.run.shot(shot))
        return s.accept()

    def body(listener):
        r = dialog_case(ctx, name, data, answer)
        if r is None:
            return
        wire = expect_delivered(ctx, name, listener, r, expected)
        entries = e2elib.split_entries(data)
        if wire is not None and len(entries) > 1:
            last = entries[-1][0]
            ctx.checks.check(name + ": the earlier entries arrive byte for byte",
                             wire[4:4 + last] == data[:last])
        if wire is not None:
            count = e2elib.split_entries(wire[4:])[-1][1]
            ctx.checks.check(name + ": the last entry keeps its count",
                             count == entries[-1][1], "count %d" % count)
        if wire is not None and kept is not None:
            last = e2elib.split_entries(wire[4:])[-1][2]
            items = e2elib.decode_record(last)["items"]
            text = items[-1][1] if items and items[-1][0] == e2elib.ITEM_TEXT else None
            ctx.checks.check(name + ": %d of the %d bytes typed arrive" % (kept, len(typed)),
                             text == typed[:kept], "arrived %r" % text)
            if record is not None:
                ctx.checks.check(name + ": the record arrives with %d bytes" % record,
                                 len(last) == record, "%d bytes" % len(last))
    with_listener(ctx, body)


def padded_report(payload_size, before=b""):
    """Report data whose last entry holds the worked example record with
    its text item padded so that the record is payload_size bytes (at
    least 60), after the given earlier entries."""
    rec = e2elib.decode_record(e2elib.WORKED_RECORD)
    rec["items"] = [(e2elib.ITEM_TEXT, b"p" * (payload_size - 60))]
    return before + log_entry(e2elib.encode_record(rec), count=3)


def case_unchanged(ctx, name, data, comment):
    """A comment of which no byte fits: the data go out as they came."""
    def body(listener):
        ctx.checks.check(name + ": both expectations leave the data as they are",
                         expectation(ctx, name, data, comment_bytes(ctx, comment)) == data)
        r = dialog_case(ctx, name, data, lambda s: s.comment(comment) and s.accept())
        if r is not None:
            expect_delivered(ctx, name, listener, r, data)
    with_listener(ctx, body)


def boundary_cases(ctx):
    """Where the comment meets the limits: the longest that fits whole, one
    byte more, a record at 512 bytes, data at 1024, and a record with no
    room left. The comments are narrow letters, so that the Windows edit
    shows every one of them."""
    # A record of 484 bytes leaves 20 for the comment: 484 + 8 + 20 = 512.
    room20 = padded_report(484)
    case_comment(ctx, "20 bytes into a room of 20", room20, "i" * 19 + "l", kept=20, record=512)
    case_comment(ctx, "21 bytes into a room of 20", room20, "i" * 20 + "l", kept=20, record=512)
    # Data of 986 bytes leave 30: 986 + 8 + 30 = 1024.
    first = padded_report(512)
    data30 = padded_report(986 - len(first) - 12, before=first)
    case_comment(ctx, "30 bytes into data of 986", data30, "i" * 29 + "l", kept=30)
    case_comment(ctx, "31 bytes into data of 986", data30, "i" * 30 + "l", kept=30)
    if ctx.target.kind == "native":
        # The cut would split the two bytes of the last character: it goes.
        case_comment(ctx, "a character across the cut", room20, "i" * 19 + "\u00e9", kept=19)
    case_unchanged(ctx, "a record at 512 bytes", padded_report(512), "no room")
    case_unchanged(ctx, "a record at 508 bytes", padded_report(508), "no room")


def case_long_comment(ctx, report, ch):
    """75 characters typed: what arrives is cut to 69 at most. Natively the
    terminal line stops at 69; in the Windows edit, typing stops when the
    visible width is full, and the text read back is cut to 69."""
    name = "75 %r typed" % ch

    def body(listener):
        r = dialog_case(ctx, name, report, lambda s: s.comment(ch * 75) and s.accept())
        if r is None:
            return
        c = ctx.checks
        c.check(name + ": exit 0", not r.timed_out and r.code == 0, describe(r))
        got = listener.accept_until(1, 5.0)
        if not c.check(name + ": one connection", got == 1, "%d connections" % got):
            return
        wire = listener.connections[-1]
        try:
            items = e2elib.decode_record(e2elib.split_entries(wire[4:])[-1][2])["items"]
            kind, text = items[-1]
        except (ValueError, IndexError) as e:
            c.check(name + ": the record arrives well formed", False, str(e))
            return
        shown = text.decode("latin-1")
        print("     (75 %r typed: %d arrived)" % (ch, len(text)))
        c.check(name + ": the comment arrives as the last text item, at most 69 characters",
                kind == e2elib.ITEM_TEXT and 0 < len(shown) <= COMMENT_MAX_CHARS
                and shown == ch * len(shown), "item %d %r" % (kind, shown))
        if ch == "i":
            # Narrow characters all fit the field: only the 69 of the buffer remain.
            c.check(name + ": exactly 69 arrive", len(shown) == COMMENT_MAX_CHARS,
                    "%d arrived" % len(shown))
        expected = expectation(ctx, name, report, text)
        c.check(name + ": the packet is the report with that comment merged",
                wire == packet(expected), "got %s" % wire.hex())
    with_listener(ctx, body)


def case_declined(ctx, name, data, answer):
    def body(listener):
        r = dialog_case(ctx, name, data, answer)
        if r is not None:
            expect_declined(ctx, name, listener, r)
    with_listener(ctx, body)


def wine_click_cancel(s):
    geom = s.run.geometry()
    if geom is None:
        return False
    x, y = dialog_point(geom, 118 + 20, 60 + 7)
    return s.run.click(x, y)


def wine_click_close_box(ctx):
    def answer(s):
        geom = s.run.geometry()
        if geom is None:
            return False
        # Control: a click on the signature row (a label) decides nothing.
        x, y = dialog_point(geom, 100, 28)
        s.run.click(x, y, settle_s=0.6)
        ctx.checks.check("close box: a click on a label leaves the dialog open", s.run.running())
        x, y = close_box_point(geom)
        return s.run.click(x, y)
    return answer


def case_second_instance(ctx, report):
    """A second sender started while the first shows its dialog ends at
    once with 1, showing nothing; the first, answered, still delivers."""
    name = "second instance"
    c = ctx.checks

    def body(listener):
        args = launch_args(listener.port, report)
        with start(ctx, args) as first:
            if not c.check(name + ": the first shows its dialog", first.shown()):
                return
            other = launch_args(listener.port, e2elib.VALID_DATA)
            if ctx.target.kind == "native":
                with e2elib.TerminalRun(ctx.target, ctx.exe, other, kestride="Y") as second:
                    r2 = second.wait(START_WAIT_S)
                    shown = second.text()
                c.check(name + ": the second shows no dialog", shown == "", "showed %r" % shown)
            else:
                r2 = e2elib.run(ctx.target, ctx.exe, other, kestride="Y", timeout=START_WAIT_S)
                windows = e2elib.dialog_windows()
                c.check(name + ": still one dialog on the screen", len(windows) == 1,
                        "%d windows" % len(windows))
                first.run.focus()
            print("     (the second instance ended after %.1f s)" % r2.elapsed)
            c.check(name + ": the second ends with 1", not r2.timed_out and r2.code == 1,
                    describe(r2))
            c.check(name + ": the second ends within a few seconds", r2.elapsed < 10,
                    describe(r2))
            c.check(name + ": the second connects nowhere", listener.accept_for(0.2) == 0)
            if not c.check(name + ": the first takes Enter", first.accept()):
                return
            r = first.wait()
        expect_delivered(ctx, name + ", first", listener, r, report)
        # Control: once the first has ended, the same launch gets its dialog,
        # so the 1 above was the refusal of a second instance.
        with start(ctx, other) as again:
            c.check(name + ": control: with the first gone, the same launch shows its dialog",
                    again.shown() and again.escape())
            r3 = again.wait()
        c.check(name + ": control: declined, exit 0", not r3.timed_out and r3.code == 0,
                describe(r3))
        c.check(name + ": control: no connection", listener.accept_for(0.2) == 0)
    with_listener(ctx, body)


def case_malformed(ctx, name, data):
    """Malformed data end the run with 1 before any window appears."""
    c = ctx.checks

    def body(listener):
        args = launch_args(listener.port, data)
        if ctx.target.kind == "native":
            with e2elib.TerminalRun(ctx.target, ctx.exe, args, kestride="Y") as run:
                r = run.wait(START_WAIT_S)
                shown = run.text()
            c.check(name + ": nothing shown on the terminal", shown == "", "showed %r" % shown)
        else:
            with e2elib.DisplayRun(ctx.target, ctx.exe, args, kestride="Y") as run:
                seen = run.watch_until_end(START_WAIT_S)
                r = run.wait(1)
            c.check(name + ": no window appeared", not seen, "%d windows" % len(seen))
        c.check(name + ": exit 1", not r.timed_out and r.code == 1, describe(r))
        c.check(name + ": no connection", listener.accept_for(0.2) == 0)
    with_listener(ctx, body)


def case_closed_port(ctx, report):
    """OK with nobody listening: the refused connection ends the run with 1
    at once, long before the 30 s of the delivery."""
    name = "closed port"
    port = e2elib.closed_port()
    pressed = []

    def answer(s):
        pressed.append(time.monotonic())
        return s.accept()

    with start(ctx, launch_args(port, report)) as s:
        if not ctx.checks.check(name + ": the dialog shows", s.shown()):
            return
        answer(s)
        r = s.wait()
    after = (s.run.ended_at or time.monotonic()) - pressed[0]
    print("     (ended %.1f s after Enter)" % after)
    ctx.checks.check(name + ": exit 1", not r.timed_out and r.code == 1, describe(r))
    ctx.checks.check(name + ": it ends within a few seconds of OK, not 30", after < 10,
                     "%.1f s" % after)


# --- the run ---------------------------------------------------------------------------

def main():
    p = e2elib.common_arguments(__doc__)
    p.add_argument("--mkreport", required=True, help="the sample-report generator")
    p.add_argument("--merge-expect", required=True, help="the merge expectation tool")
    p.add_argument("--shot", default=None, help="win32: where to save the dialog's screenshot")
    args = p.parse_args()
    ctx = Context(args)
    if e2elib.isolate_network(ctx.target):
        print("     (in a network namespace of its own)")
    c = ctx.checks
    native = ctx.target.kind == "native"

    if not native:
        if not os.environ.get("DISPLAY"):
            print("FAIL no X display (DISPLAY is not set)")
            return 1
        missing = [t for t in ("xdotool", "import") if not shutil.which(t)]
        if missing:
            print("FAIL missing tools: %s (xdotool, imagemagick)" % " ".join(missing))
            return 1
        if not c.check("Wine runs crashsend.exe unmanaged, with its own caption",
                       e2elib.wine_unmanaged(args.wine_run, os.path.basename(args.exe))):
            return c.finish()
        if args.shot and os.path.exists(args.shot):
            os.remove(args.shot)

    # Three entries, the last with a count that must be carried over.
    report = ctx.tool.report("--entries", "3", "--count", "7")
    two = ctx.tool.report("--entries", "2")
    c.check("sample reports hold 3 and 2 entries",
            len(e2elib.split_entries(report)) == 3 and len(e2elib.split_entries(two)) == 2)

    started = time.monotonic()
    case_enter_at_once(ctx, report)
    case_comment(ctx, "comment and Enter", report, "Crashed at level 3! (boss)",
                 shot=None if native else args.shot)
    case_comment(ctx, "comment \"ok\" on the worked example", e2elib.VALID_DATA, "ok",
                 hand=HAND_MERGED_OK)
    case_comment(ctx, "comment on two entries", two, "again")
    case_long_comment(ctx, report, "i")
    boundary_cases(ctx)
    if not native:
        case_long_comment(ctx, report, "W")

    case_declined(ctx, "Esc", report, lambda s: s.escape())
    if native:
        case_declined(ctx, "Ctrl-D (the close box)", report, lambda s: s.keys(b"\x04"))
        case_declined(ctx, "Ctrl-C (the close box)", report, lambda s: s.keys(b"\x03"))
        case_declined(ctx, "a comment, then Esc", report,
                      lambda s: s.comment("no") and s.escape())
    else:
        case_declined(ctx, "Tab to Cancel, Enter", report, lambda s: s.run.key("Tab", "Return"))
        case_declined(ctx, "Tab to Cancel, Space", report, lambda s: s.run.key("Tab", "space"))
        case_declined(ctx, "a click on Cancel", report, wine_click_cancel)
        case_declined(ctx, "a comment, then a click on Cancel", report,
                      lambda s: s.comment("no") and wine_click_cancel(s))
        case_declined(ctx, "the caption's close box", report, wine_click_close_box(ctx))
        case_declined(ctx, "Alt+F4", report, lambda s: s.run.key("alt+F4"))

    case_second_instance(ctx, report)
    case_malformed(ctx, "a rest after the last entry", report + b"\0" * 5)
    case_malformed(ctx, "a last payload that is no record", report + log_entry(b"abc"))
    case_closed_port(ctx, report)
    print("     (all cases took %.1f s)" % (time.monotonic() - started))

    if not native and args.shot:
        c.check("the screenshot exists", os.path.exists(args.shot))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
