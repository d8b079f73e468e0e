"""hardcrash - the capture on crashes that are hard on it, in an -O2
program without frame pointers: a crash with the heap broken and one with
the allocator's lock held reported end to end (the dialog on a terminal
within 5 s, the report at a loopback receiver, the crash in the crash
log), the record's frames against what gdb gives for the same crash, the
same signature after different earlier work, stack overflows on the main
thread and on a worker, a fault on a worker with little stack left, a
signal another handler raised again, and a non-fatal report's frames.

  hardcrash.py --game hardcrash --exe crashsend --gdb GDB
  hardcrash.py --game hardcrash.exe --exe crashsend.exe --target win32
               --wine-run build/win32/wine-run.sh --nm NM

On Windows (under Wine) the frames are held to the calls the program
makes, function by function through its symbol table, and the crash log
is read without a sender.

The record is read from the crash log (its log form keeps the frames);
the real sender is started each time (it finds no terminal and ends), as
CRASHSEND_DEBUG shows.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import crashgame  # noqa: E402
import e2elib  # noqa: E402

CODE_ACCESS, CODE_STACK, CODE_NONFATAL, CODE_RERAISED = 0xC0000005, 0xC00000FD, 0xE0000004, 0xE0000005
SIGSEGV = 11
GDB_FRAMES = """
python
import gdb
maps = []
with open("/proc/%d/maps" % gdb.selected_inferior().pid) as f:
    for line in f:
        parts = line.split()
        if len(parts) >= 6:
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            maps.append((lo, hi, parts[5]))
bases = {}
for lo, hi, path in maps:
    bases[path] = min(lo, bases.get(path, lo))
f = gdb.newest_frame()
n = 0
while f is not None and n < 60:
    pc = f.pc()
    name = "?"
    for lo, hi, path in maps:
        if lo <= pc < hi:
            print("FRAME %s %x" % (os.path.basename(path), pc - bases[path]))
            break
    else:
        print("FRAME ? %x" % pc)
    f = f.older()
    n += 1
end
"""


def run_capture(args, mode, log, warm=False):
    """The game's crash with the capture; the log's last record and the
    run's standard error."""
    if os.path.exists(log):
        os.unlink(log)
    argv = [args.game, mode, "127.0.0.1", "4711", args.exe, log] + (["warm"] if warm else [])
    env = e2elib.environment(None, {"CRASHSEND_DEBUG": "1"})
    env.pop("DISPLAY", None)
    start = time.monotonic()
    p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    elapsed = time.monotonic() - start
    with open(log, "rb") as f:
        entries = e2elib.split_entries(f.read())
    return e2elib.decode_record(entries[-1][2]), entries[-1][2], p, elapsed


def named(rec):
    """The record's frames as (module name, offset)."""
    mods = rec["modules"]
    return [(mods[m - 1][1].decode() if m else "?", off) for m, off in rec["frames"]]


def gdb_frames(args, mode, warm=False):
    """The frames gdb shows at the first fault of the same program."""
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
        f.write(GDB_FRAMES.replace("python\n", "python\nimport os\n", 1))
        script = f.name
    try:
        argv = [args.gdb, "-nx", "-batch", "-ex", "set startup-with-shell off",
                "-ex", "set backtrace past-main on", "-ex", "set backtrace past-entry on",
                "-ex", "run", "-x", script, "--args", args.game, mode, "127.0.0.1", "4711",
                "/nonexistent", os.devnull + ".log"] + (["warm"] if warm else [])
        out = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=120).stdout.decode("latin-1")
    finally:
        os.unlink(script)
    frames = []
    for line in out.splitlines():
        if line.startswith("FRAME "):
            _, mod, off = line.split()
            frames.append((mod, int(off, 16)))
    return frames


def win32_main(args):
    """The Windows cases: frames by the unwind tables of -O2 code."""
    checks = e2elib.Checks()

    def check(ok, what):
        return checks.check(what, bool(ok))
    target = e2elib.Target("win32", args.wine_run)
    # The program's functions by address: C names with the one leading
    # underscore of 32-bit Windows taken off.
    out = subprocess.run([args.nm, "--defined-only", args.game], stdout=subprocess.PIPE,
                         timeout=60, check=True).stdout.decode()
    starts = sorted((int(p[0], 16), p[2][1:] if p[2].startswith("_") else p[2])
                    for p in (line.split() for line in out.splitlines())
                    if len(p) == 3 and p[1] in "tT" and not p[2].startswith("."))
    _, image_base = crashgame.pe_header(args.game)
    game = os.path.basename(args.game)
    work = tempfile.mkdtemp(prefix="hardcrash.")

    def function(module, off):
        if module != game:
            return module
        below = [name for addr, name in starts if addr <= image_base + off]
        return below[-1] if below else "?"

    def crash(mode, warm=False):
        log = os.path.join(work, mode + ".log")
        if os.path.exists(log):
            os.unlink(log)
        argv = [mode, "127.0.0.1", "4711", "Z:\\nonexistent\\crashsend.exe",
                "Z:" + log.replace("/", "\\")] + (["warm"] if warm else [])
        subprocess.run(target.command(args.game, argv), env=e2elib.environment(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        with open(log, "rb") as f:
            payload = e2elib.split_entries(f.read())[-1][2]
        rec = e2elib.decode_record(payload)
        return rec, payload, [function(m, off) for m, off in named(rec)]

    # Under an unwritten local buffer: the calls as the program makes
    # them, none between; earlier work changes nothing.
    rec, payload, funcs = crash("local")
    want = ["hc_fault", "hc_under_local", "hc_local", "main", "__tmainCRTStartup"]
    check(rec["code"] == CODE_ACCESS, "local: code %08X" % rec["code"])
    check(funcs[:5] == want,
          "local: frames %s, the calls %s" % (funcs, want))
    _, warm_payload, _ = crash("local", warm=True)
    check(e2elib.signature_text(warm_payload) == e2elib.signature_text(payload),
          "local: the same signature after other work")
    for mode in ("overflow", "worker-overflow"):
        sigs = set()
        for _ in range(2):
            rec, payload, funcs = crash(mode)
            sigs.add(e2elib.signature_text(payload))
            check(rec["code"] == CODE_STACK and len(funcs) >= 5 and
                  all(f == "hc_recurse" for f in funcs),
                  "%s: code %08X, frames %s" % (mode, rec["code"], funcs[:8]))
        check(len(sigs) == 1, "%s: signatures %s" % (mode, sigs))
    rec, payload, funcs = crash("report")
    check(rec["code"] == CODE_NONFATAL and funcs[:2] == ["hc_report", "main"],
          "report: code %08X, frames %s" % (rec["code"], funcs))
    return checks.finish()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--game", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--gdb", default="")
    ap.add_argument("--target", default="native", choices=("native", "win32"))
    ap.add_argument("--wine-run", default=None)
    ap.add_argument("--nm", default="nm")
    args = ap.parse_args()
    if args.target == "win32":
        return win32_main(args)
    # The senders started here, away from those elsewhere on the machine.
    e2elib.isolate_network(e2elib.Target("native"))
    checks = e2elib.Checks()

    def check(ok, what):
        return checks.check(what, bool(ok))
    work = tempfile.mkdtemp(prefix="hardcrash.")
    log = os.path.join(work, "crash.log")
    game = os.path.basename(args.game)

    # The heap broken, the allocator's lock held: the report still reaches
    # the receiver, quickly, and the crash is counted in the log.
    class Game:
        pass
    ctx = Game()
    ctx.game = args.game
    with e2elib.Listener() as listener:
        for mode in ("heap", "alloc"):
            mode_log = os.path.join(work, mode + ".log")
            o = crashgame.run_native(ctx, [mode, "127.0.0.1", str(listener.port), args.exe,
                                           mode_log])
            check(o.code == -SIGSEGV, "%s: the game dies of its fault: %r" % (mode, o.code))
            check(o.shown and o.shown_after < 5, "%s: the dialog shows within 5 s: %s %.1f s %r"
                  % (mode, o.shown, o.shown_after, o.output[-300:]))
            got = listener.accept_until(1, 15.0)
            check(got == 1, "%s: the report reaches the receiver" % mode)
            if got == 1:
                wire = listener.connections[-1]
                rec = e2elib.decode_record(e2elib.split_entries(wire[4:])[-1][2])
                check(rec["code"] == CODE_ACCESS and len(rec["frames"]) >= 3,
                      "%s: code %08X, %d frames" % (mode, rec["code"], len(rec["frames"])))
            logged = []
            if os.path.exists(mode_log):
                with open(mode_log, "rb") as f:
                    logged = e2elib.split_entries(f.read())
            check(len(logged) == 1 and logged[0][1] == 1,
                  "%s: the crash is counted in the log: %r" % (mode, [e[1] for e in logged]))

        # A thread that never called crashcatch_thread_init faults while the
        # main loop prints: its report, and the loop held while the dialog
        # is up (Enter comes 0.3 s after it shows: 15 ticks if not held).
        o = crashgame.run_native(ctx, ["busy", "127.0.0.1", str(listener.port), args.exe,
                                       os.path.join(work, "busy.log")])
        before, _, after = o.output.partition(b"Comments: ")
        check(before.count(b"tick") >= 5, "busy: the main loop ran: %d ticks" % before.count(b"tick"))
        check(o.shown and after.count(b"tick") <= 1,
              "busy: held while the dialog is up: %d ticks after it" % after.count(b"tick"))
        got = listener.accept_until(1, 15.0)
        if check(got == 1, "busy: the report reaches the receiver"):
            rec = e2elib.decode_record(e2elib.split_entries(listener.connections[-1][4:])[-1][2])
            check(rec["code"] == CODE_ACCESS and len(rec["frames"]) >= 5,
                  "busy: code %08X, %d frames" % (rec["code"], len(rec["frames"])))

    # Under an unwritten local buffer, -O2: every frame is the debugger's,
    # in its order, none between; earlier work changes nothing.
    rec, payload, p, elapsed = run_capture(args, "local", log)
    frames = named(rec)
    check(rec["code"] == CODE_ACCESS, "local: code %08X" % rec["code"])
    check(b"the sender was started" in p.stderr, "local: the sender started: %r" % p.stderr)
    check(elapsed < 5, "local: ended after %.1f s" % elapsed)
    if args.gdb:
        want = gdb_frames(args, "local")
        check(len(want) >= 5, "gdb gave %d frames" % len(want))
        check(frames == want[:len(frames)] and len(frames) >= min(len(want), 5),
                     "local: frames %s against gdb's %s" % (frames, want))
    _, warm_payload, _, _ = run_capture(args, "local", log, warm=True)
    check(e2elib.signature_text(warm_payload) == e2elib.signature_text(payload),
                 "local: the same signature after other work")

    # No copy of the game can be made: the sender starts from a child that
    # shares the game's memory, and says so; the crash is in the log.
    rec, _, p, elapsed = run_capture(args, "nofork", log)
    check(rec["code"] == CODE_ACCESS, "nofork: code %08X" % rec["code"])
    check(b"no copy of the game could be made; the sender was started" in p.stderr and
          b"crashsend:" in p.stderr, "nofork: the sender started another way: %r" % p.stderr)
    with open(log, "rb") as f:
        check([e[1] for e in e2elib.split_entries(f.read())] == [1], "nofork: counted in the log")

    # Stack overflows, main thread and worker: real frames, stable signature.
    for mode in ("overflow", "worker-overflow"):
        sigs = set()
        for _ in range(2):
            rec, payload, _, elapsed = run_capture(args, mode, log)
            sigs.add(e2elib.signature_text(payload))
            check(rec["code"] == CODE_STACK, "%s: code %08X" % (mode, rec["code"]))
            check(len(rec["frames"]) >= 5 and all(m == game for m, _ in named(rec)),
                         "%s: %d frames, all of the game" % (mode, len(rec["frames"])))
            check(elapsed < 5, "%s: ended after %.1f s" % (mode, elapsed))
        check(len(sigs) == 1 and "0000-0000" not in sigs, "%s: signatures %s" % (mode, sigs))

    # A fault with 12 KB of a worker's stack left: its frames, down to the
    # thread's start.
    rec, _, _, _ = run_capture(args, "worker-low", log)
    check(rec["code"] == CODE_ACCESS and len(rec["frames"]) >= 5,
                 "worker-low: code %08X, %d frames" % (rec["code"], len(rec["frames"])))

    # Raised again by a handler installed after the capture: its own code,
    # the signal instead of a pid, the fault's frames.
    rec, _, p, _ = run_capture(args, "reraise", log)
    check(b"raising it again" in p.stderr, "reraise: the other handler ran")
    check(rec["code"] == CODE_RERAISED and rec["word2"] == SIGSEGV,
                 "reraise: code %08X word2 %d" % (rec["code"], rec["word2"]))
    if args.gdb:
        want = gdb_frames(args, "reraise")
        got = named(rec)
        check(len(got) >= 5 and got == want[:len(got)],
                     "reraise: frames %s against gdb's %s" % (got, want))

    # A non-fatal report: a full record with the caller's frames.
    rec, payload, p, _ = run_capture(args, "report", log)
    check(p.returncode == 0, "report: the game went on and ended with %d" % p.returncode)
    check(rec["code"] == CODE_NONFATAL, "report: code %08X" % rec["code"])
    check(rec["items"] and rec["items"][0] == (4, b"hardcrash: a problem found, the game goes on"),
                 "report: the message first: %r" % rec["items"][:1])
    check(rec["items"][-1][0] != 4, "report: the items do not end with a text")
    check(len(rec["frames"]) >= 3 and e2elib.signature_text(payload) != "0000-0000",
                 "report: frames %s" % named(rec))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
