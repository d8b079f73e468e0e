"""crashgame - the example game crashed on purpose, end to end: the crash
capture builds the record, counts it in the crash log and starts the real
sender, the player accepts, and the report reaches a loopback receiver.

Natively the game runs on a pseudo-terminal, where the sender's terminal
dialog shows; on win32 the game runs under Wine and the sender's Windows
dialog is answered with real input on the X display (xdotool).

  crashgame.py --game crashgame --exe crashsend --nm NM --target native|win32
               [--wine-run build/win32/wine-run.sh]

For every kind: the game ends with its crash's code; the report decodes
(with the test's own decoder, not the library's), has the expected code
and access kind, names the game's module with the stamp of its file's
header, and its first frame lies inside the function that crashed (by the
game's symbol table); two runs give the same signature and the crash
log's count goes from 1 to 2; different kinds give different signatures.
"""

import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import e2elib

CODES = {
    "null": 0xC0000005, "write": 0xC0000005, "stack": 0xC00000FD, "ill": 0xC000001D,
    "div0": 0xC0000094, "abort": 0x40000015, "purecall": 0xE0000002, "throw": 0xE0000003,
    "worker": 0xC00000FD, "heap": 0xC0000005, "alloc": 0xC0000005, "sysheap": 0xC0000005,
}
# The crashes that must be reported quickly however hard they are on the
# crash path: the dialog shows within HARD_WAIT_S of the game's start.
HARD_KINDS = ("worker", "heap", "alloc", "sysheap")
HARD_WAIT_S = 5.0
# Windows only: natively the game carries the sanitizers' allocator, and
# the system's is broken by the hard crashes' own program.
WIN32_ONLY = ("heap", "alloc", "sysheap")
# The crash log cannot be written (the system's file calls need the lock
# the crash holds): the record goes alone, counted 1 each time.
LOG_LEFT_ALONE = ("sysheap",)
ACCESS_READ, ACCESS_WRITE = 0, 1
# The function that crashed: the first frame lies in it, or, for the
# runtime's ways to die, it is among the frames.
FIRST_FRAME = {"null": "crash_null", "write": "crash_write", "stack": "crash_stack",
               "ill": "crash_ill", "div0": "crash_div0", "worker": "worker_recurse",
               "heap": "crash_null", "alloc": "crash_null", "sysheap": "crash_null"}
IN_FRAMES = {"abort": "crash_abort", "purecall": "run_it", "throw": "crashgame_throw"}
# Natively the signal that ends the game, for each code.
SIGNALS = {0xC0000005: 11, 0xC00000FD: 11, 0xC000001D: 4, 0xC0000094: 8, 0x40000015: 6,
           0xE0000002: 6, 0xE0000003: 6}
START_WAIT_S = 30
END_WAIT_S = 30
NO_FAULT_EXIT = 3
# How long a crashed game gives its crash log before it starts the sender
# with the record alone (natively).
LOG_WAIT_S = 5
# The instrumented runtime of a sanitized build must leave the fatal
# signals to the game's own handlers.
ASAN_OPTIONS = ("handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
                "detect_leaks=0")


class Symbols:
    """The game's functions: (start, end) of each, from its symbol table."""

    def __init__(self, nm, exe):
        out = subprocess.run([nm, "-S", "--defined-only", exe], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=60, check=True).stdout.decode()
        self.funcs = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 4 and parts[2] in "tT":
                name = parts[3].lstrip("_")
                start = int(parts[0], 16)
                self.funcs.setdefault(name, (start, start + int(parts[1], 16)))
            elif len(parts) == 3 and parts[1] in "tT":  # no size: PE symbols
                self.funcs.setdefault(parts[2].lstrip("_"), (int(parts[0], 16), None))
        # Symbols without a size end where the next one begins.
        starts = sorted(s for s, _ in self.funcs.values())
        for name, (s, e) in list(self.funcs.items()):
            if e is None:
                later = [x for x in starts if x > s]
                self.funcs[name] = (s, later[0] if later else s + 0x1000)

    def holds(self, name, addr):
        """True when addr lies in the function; a C++ name may be mangled."""
        for sym, (s, e) in self.funcs.items():
            if (sym == name or (sym.startswith("Z") and name in sym)) and s <= addr < e:
                return True
        return False


def elf_stamp(path):
    """The first four bytes of the file's build id, little-endian, 0 without one."""
    out = subprocess.run(["readelf", "-n", path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=30).stdout.decode()
    m = re.search(r"Build ID: ([0-9a-f]{8})", out)
    return struct.unpack("<I", bytes.fromhex(m.group(1)))[0] if m else 0


def pe_header(path):
    """(time stamp, image base) of a PE file, read from its headers."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    if head[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    stamp = struct.unpack_from("<I", head, pe + 8)[0]
    image_base = struct.unpack_from("<I", head, pe + 24 + 28)[0]
    return stamp, image_base


class Outcome:
    def __init__(self):
        self.code = None      # exit status as the test sees it
        self.timed_out = False
        self.elapsed = 0.0
        self.output = b""     # the game's (and sender's) terminal or stdout
        self.shown = False    # the sender's dialog appeared
        self.shown_after = 0.0  # seconds from the start until it did
        self.packet = None


def run_native(ctx, args, answer=True, game=None):
    """The game on a fresh pseudo-terminal; Enter answers the sender's dialog."""
    o = Outcome()
    master, slave = pty.openpty()
    start = time.monotonic()
    env = e2elib.environment(None, {"ASAN_OPTIONS": ASAN_OPTIONS})
    proc = subprocess.Popen([game or ctx.game] + args, env=env, stdin=slave, stdout=slave,
                            stderr=slave,
                            start_new_session=True)
    os.close(slave)
    deadline = start + START_WAIT_S
    answered = False
    try:
        # The sender may outlive the game (a report): read the terminal
        # until the dialog shows or every writer has closed it.
        while time.monotonic() < deadline:
            chunk = e2elib.read_terminal(master)
            if chunk == b"":
                break
            o.output += chunk or b""
            if not answered and b"Comments: " in o.output:
                o.shown = True
                o.shown_after = time.monotonic() - start
                if not answer:
                    break
                time.sleep(0.3)
                os.write(master, b"\r")
                answered = True
                deadline = time.monotonic() + END_WAIT_S
        try:
            proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            o.timed_out = True
            e2elib._kill_group(proc)
            proc.wait()
        o.code = proc.returncode
        o.elapsed = time.monotonic() - start
    finally:
        os.close(master)
    return o


def run_win32(ctx, args, answer=True, game=None):
    """The game under Wine; the sender's dialog answered with Return."""
    o = Outcome()
    start = time.monotonic()
    proc = subprocess.Popen(ctx.target.command(game or ctx.game, args), env=e2elib.environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    # The game ends as soon as the sender is started; the dialog is the
    # sender's and is looked for whatever the game does.
    deadline = start + START_WAIT_S
    window = None
    while answer and time.monotonic() < deadline and window is None:
        found = e2elib.dialog_windows()
        if found:
            window = found[0]
            break
        if proc.poll() is not None and time.monotonic() - start > 15:
            break
        time.sleep(0.1)
    if window is not None:
        o.shown = True
        o.shown_after = time.monotonic() - start
        time.sleep(0.5)
        e2elib.xdotool("windowfocus", window)
        time.sleep(0.3)
        e2elib.xdotool("key", "--delay", "60", "Return")
    try:
        out, _ = proc.communicate(timeout=END_WAIT_S)
        o.output = out
    except subprocess.TimeoutExpired:
        o.timed_out = True
        e2elib._kill_group(proc)
        proc.communicate()
    o.code = proc.returncode
    o.elapsed = time.monotonic() - start
    return o


class Context:
    def __init__(self, a):
        self.target = e2elib.Target(a.target, a.wine_run)
        self.game = a.game
        self.exe = a.exe
        self.checks = e2elib.Checks()
        self.symbols = Symbols(a.nm, a.game)
        if a.target == "native":
            self.stamp, self.image_base = elf_stamp(a.game), 0
            self.module = os.path.basename(a.game)
        else:
            self.stamp, self.image_base = pe_header(a.game)
            self.module = os.path.basename(a.game)
        self.tmp = tempfile.mkdtemp(prefix="crashgame-e2e.")

    def host_path(self, path):
        """A path as the game sees it (a drive path under Wine)."""
        if self.target.kind == "win32":
            return "Z:" + path.replace("/", "\\")
        return path

    def game_args(self, kind, port, log, sender=None, default_sender=False):
        args = ["--crash", kind, "--host", "127.0.0.1", "--port", str(port),
                "--log", self.host_path(log)]
        if not default_sender:
            args += ["--sender", self.host_path(sender or self.exe)]
        return args

    def run(self, args, answer=True, game=None):
        if self.target.kind == "native":
            return run_native(self, args, answer, game)
        return run_win32(self, args, answer, game)

    def expected_exit(self, code):
        if self.target.kind == "native":
            return -SIGNALS[code]
        return code & 0xFF  # Wine hands the low byte of the exit code to the host


def describe(o):
    return "timed out" if o.timed_out else "exit %r after %.1f s" % (o.code, o.elapsed)


def crash_once(ctx, kind, log, listener):
    """One crash of the kind with the dialog accepted; the report's last
    entry as (count, record, payload), or None; 'no-fault' when the
    processor did not fault."""
    c = ctx.checks
    o = ctx.run(ctx.game_args(kind, listener.port, log))
    if kind == "div0" and o.code == NO_FAULT_EXIT:
        return "no-fault", o
    c.check("%s: the game ends with its crash's code" % kind,
            not o.timed_out and o.code == ctx.expected_exit(CODES[kind]), describe(o))
    if not c.check("%s: the sender's dialog shows" % kind, o.shown,
                   o.output.decode("latin-1")[-400:]):
        return None, o
    if kind in HARD_KINDS:
        c.check("%s: the dialog shows within %.0f s" % (kind, HARD_WAIT_S),
                o.shown_after < HARD_WAIT_S, "%.1f s" % o.shown_after)
    got = listener.accept_until(1, 15.0)
    if not c.check("%s: one report reaches the receiver" % kind, got == 1, "%d" % got):
        return None, o
    wire = listener.connections[-1]
    if not c.check("%s: the packet is whole" % kind,
                   len(wire) >= 4 and wire[:2] == b"sb" and
                   struct.unpack_from("<H", wire, 2)[0] == len(wire) - 4, wire[:8].hex()):
        return None, o
    try:
        entries = e2elib.split_entries(wire[4:])
        _, count, payload = entries[-1]
        rec = e2elib.decode_record(payload)
    except ValueError as e:
        c.check("%s: the report decodes" % kind, False, str(e))
        return None, o
    c.check("%s: the report decodes" % kind, True)
    return (count, rec, payload), o


def check_record(ctx, kind, rec, payload, shown_text):
    c = ctx.checks
    code = CODES[kind]
    c.check("%s: code %08X" % (kind, code), rec["code"] == code, "%08X" % rec["code"])
    names = [n.decode("latin-1") for _, n in rec["modules"]]
    c.check("%s: the game's name is the program's" % kind,
            rec["str1"].decode("latin-1") == ctx.module, rec["str1"])
    if not c.check("%s: the modules name the game" % kind, ctx.module in names, repr(names)):
        return
    m = names.index(ctx.module) + 1
    c.check("%s: the game's module has the stamp of its header" % kind,
            rec["modules"][m - 1][0] == ctx.stamp,
            "%08X, file %08X" % (rec["modules"][m - 1][0], ctx.stamp))
    items = dict((t, b) for t, b in reversed(rec["items"]))
    c.check("%s: the context text is the game's" % kind,
            rec["items"] and rec["items"][0] == (e2elib.ITEM_TEXT, kind.encode()),
            repr(rec["items"][:1]))
    if code == 0xC0000005:
        want = ACCESS_WRITE if kind == "write" else ACCESS_READ
        c.check("%s: access kind %d" % (kind, want),
                items.get(e2elib.ITEM_BYTE) == bytes([want]), repr(items.get(e2elib.ITEM_BYTE)))
        regs = items.get(e2elib.ITEM_WORDS, b"")
        c.check("%s: the registers' 17th word is the accessed address" % kind,
                len(regs) == 68 and struct.unpack_from("<I", regs, 64)[0] == rec["word2"],
                regs.hex())
    c.check("%s: 16 code bytes" % kind, len(items.get(e2elib.ITEM_RAW16, b"")) == 16)
    # Nothing that names the player or the machine.
    private = [os.uname().nodename, os.environ.get("USER", ""), os.environ.get("HOME", ""),
               os.path.expanduser("~")]
    c.check("%s: no user, home or machine name in the record" % kind,
            not any(len(t) >= 4 and t.encode() in payload for t in private))
    frames = [(fm, off + ctx.image_base) for fm, off in rec["frames"]]
    if kind in FIRST_FRAME:
        fn = FIRST_FRAME[kind]
        fm, addr = frames[0]
        if kind == "stack":
            # A stack overflow begins with the return addresses; this
            # one's point into the recursing function itself.
            addr -= 1
        c.check("%s: the first frame lies inside %s" % (kind, fn),
                fm == m and ctx.symbols.holds(fn, addr),
                "frame (%d, %x), %s at %r" % (fm, addr, fn, ctx.symbols.funcs.get(fn)))
    else:
        fn = IN_FRAMES[kind]
        # A return address follows its call, which may be the function's
        # last instruction (a call that never returns): look it up one
        # byte earlier.
        c.check("%s: the frames pass through %s" % (kind, fn),
                any(fm == m and ctx.symbols.holds(fn, a - 1) for fm, a in frames[1:]),
                repr([(fm, hex(a)) for fm, a in frames]))
    sig = shown_text
    if sig is not None:
        c.check("%s: the dialog shows the report's signature" % kind,
                sig == e2elib.signature_text(e2elib.encode_record(rec)), sig)


def shown_signature(o):
    text = o.output.decode("latin-1")
    at = text.find("CRC: ")
    return text[at + 5:at + 14] if at >= 0 else None


def main():
    p = e2elib.common_arguments(__doc__.splitlines()[0])
    p.add_argument("--game", required=True)
    p.add_argument("--nm", required=True)
    p.add_argument("--kinds", default=",".join(CODES) + ",report")
    a = p.parse_args()
    # Natively, away from the senders that run elsewhere on the machine.
    e2elib.isolate_network(e2elib.Target(a.target, a.wine_run))
    ctx = Context(a)
    c = ctx.checks
    if ctx.target.kind == "win32":
        for exe in (ctx.game, ctx.exe):
            e2elib.wine_unmanaged(a.wine_run, os.path.basename(exe))
    signatures = {}
    kinds = [k for k in a.kinds.split(",")
             if k and (ctx.target.kind == "win32" or k not in WIN32_ONLY)]
    try:
        with e2elib.Listener() as listener:
            for kind in kinds:
                if kind == "report":
                    continue
                log = os.path.join(ctx.tmp, kind + ".log")
                counts, sigs = [], []
                for attempt in (1, 2):
                    res, o = crash_once(ctx, kind, log, listener)
                    if res == "no-fault":
                        print("note %s: the processor did not fault on integer division by zero "
                              "(%s); no crash to capture, nothing checked"
                              % (kind, o.output.decode("latin-1").strip()))
                        break
                    if res is None:
                        break
                    count, rec, payload = res
                    if attempt == 1:
                        check_record(ctx, kind, rec, payload,
                                     shown_signature(o) if ctx.target.kind == "native" else None)
                    counts.append(count)
                    sigs.append(e2elib.signature_text(payload))
                if len(counts) == 2 and kind in LOG_LEFT_ALONE:
                    c.check("%s: the record goes alone, counted 1 each time" % kind,
                            counts == [1, 1], repr(counts))
                elif len(counts) == 2:
                    c.check("%s: the crash log's count goes from 1 to 2" % kind,
                            counts == [1, 2], repr(counts))
                if len(counts) == 2:
                    c.check("%s: both runs give the same signature" % kind,
                            sigs[0] == sigs[1] and sigs[0] != "0000-0000", repr(sigs))
                    signatures[kind] = sigs[0]
            if len(signatures) > 1:
                c.check("different kinds give different signatures",
                        len(set(signatures.values())) == len(signatures), repr(signatures))

            if "report" in kinds:
                log = os.path.join(ctx.tmp, "report.log")
                o = ctx.run(ctx.game_args("report", listener.port, log))
                c.check("report: the game goes on and ends with 0",
                        not o.timed_out and o.code == 0 and b"goes on" in o.output, describe(o))
                got = listener.accept_until(1, 15.0)
                if c.check("report: the report reaches the receiver", got == 1, "%d" % got):
                    wire = listener.connections[-1]
                    try:
                        _, count, payload = e2elib.split_entries(wire[4:])[-1]
                        rec = e2elib.decode_record(payload)
                        items = rec["items"]
                        c.check("report: a full record with the message and the caller's frames",
                                rec["code"] == 0xE0000004 and items and items[0][0] == 4 and
                                b"on purpose" in items[0][1] and len(rec["frames"]) >= 2 and
                                e2elib.signature_text(payload) != "0000-0000",
                                payload[:40].hex())
                    except (ValueError, struct.error) as e:
                        c.check("report: the report decodes", False, str(e))

            # No sender at all: the game still ends with its code, quickly.
            log = os.path.join(ctx.tmp, "nosender.log")
            missing = os.path.join(ctx.tmp, "no-such-sender" +
                                   (".exe" if ctx.target.kind == "win32" else ""))
            o = ctx.run(ctx.game_args("null", listener.port, log, sender=missing), answer=False)
            c.check("a missing sender: the game ends with its crash's code",
                    not o.timed_out and o.code == ctx.expected_exit(0xC0000005), describe(o))
            c.check("a missing sender: quickly", o.elapsed < 15, "%.1f s" % o.elapsed)
            c.check("a missing sender: nothing reaches the receiver",
                    listener.accept_for(0.5) == 0)

            # No sender given: the one beside the game's executable.
            beside = os.path.join(ctx.tmp, "beside")
            os.mkdir(beside)
            game = shutil.copy(ctx.game, beside)
            shutil.copy(ctx.exe, os.path.join(beside, os.path.basename(ctx.exe)))
            o = ctx.run(ctx.game_args("ill", listener.port, os.path.join(ctx.tmp, "beside.log"),
                                      default_sender=True), game=game)
            c.check("the default sender beside the game: its dialog shows", o.shown,
                    o.output.decode("latin-1")[-300:])
            c.check("the default sender beside the game: the report arrives",
                    listener.accept_until(1, 15.0) == 1)

            if ctx.target.kind == "native":
                # A crash log that is no file (a FIFO nobody reads): the
                # log's writer refuses it or hangs on it; either way the
                # game does not wait past its bound and the report still
                # goes, with the record alone.
                fifo = os.path.join(ctx.tmp, "hanging.log")
                os.mkfifo(fifo)
                res, o = crash_once(ctx, "write", fifo, listener)
                if res not in (None, "no-fault"):
                    count, rec, payload = res
                    c.check("a hanging crash log: the record alone, count 1",
                            count == 1 and rec["code"] == CODES["write"], "count %d" % count)
                    c.check("a hanging crash log: the game ends within its bounded wait",
                            o.elapsed < LOG_WAIT_S + 15, "%.1f s" % o.elapsed)
    finally:
        shutil.rmtree(ctx.tmp, ignore_errors=True)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
