"""refusals - the real sender refuses a bad launch with exit code 1, at
once, before any window and without connecting anywhere.

Driven by ctest on both targets:
  refusals.py --exe crashsend --lockhold lockhold --target native|win32
              [--wine-run build/win32/wine-run.sh]
"""

import os
import sys
import tempfile
import time

import e2elib
from e2elib import VALID_DATA, VALID_TOKEN, hex_token, log_entry

# A refused launch ends at once; a run that got as far as the dialog would
# wait 120 s for the user. Under Wine a start alone can take seconds.
RUN_TIMEOUT_S = 45


def cases(port):
    """(name, KESTRIDE value or None, arguments, a word the diagnostic line
    names the refusal with) of every refused launch."""
    p = str(port)
    valid = VALID_TOKEN
    big = log_entry(b"\0" * 512) + log_entry(b"\0" * 500)  # 1024 bytes of frames
    out = [
        ("KESTRIDE unset", None, ["127.0.0.1", p, valid], "KESTRIDE"),
        ("KESTRIDE empty", "", ["127.0.0.1", p, valid], "KESTRIDE"),
        ("KESTRIDE lower-case y", "y", ["127.0.0.1", p, valid], "KESTRIDE"),
        ("KESTRIDE YY", "YY", ["127.0.0.1", p, valid], "KESTRIDE"),
        ("no arguments", "Y", [], "HOST PORT DATA"),
        ("three tokens", "Y", ["127.0.0.1", p], "HOST PORT DATA"),
        ("tabs do not separate", "Y", ["127.0.0.1\t" + p + "\t" + valid], "HOST PORT DATA"),
        ("port 1023", "Y", ["127.0.0.1", "1023", valid], "port"),
        ("port 65536", "Y", ["127.0.0.1", "65536", valid], "port"),
        ("port without digits", "Y", ["127.0.0.1", "port", valid], "port"),
        ("port far too large", "Y", ["127.0.0.1", "4294967296" + p, valid], "port"),
        ("odd number of digits", "Y", ["127.0.0.1", p, valid[:-1]], "hex digit pairs"),
        ("one digit too many", "Y", ["127.0.0.1", p, valid + "0"], "hex digit pairs"),
        ("one byte too many", "Y", ["127.0.0.1", p, valid + "00"], "hex digit pairs"),
        ("one byte too few", "Y", ["127.0.0.1", p, valid[:-2]], "hex digit pairs"),
        ("length 0000", "Y", ["127.0.0.1", p, "0000" + valid[4:]], "length"),
        ("length 0104 (1025)", "Y", ["127.0.0.1", p, hex_token(big + b"\0", length=1025)], "length"),
        ("non-hex in the length", "Y", ["127.0.0.1", p, "4X" + valid[2:]], "length"),
        ("non-hex in the data", "Y", ["127.0.0.1", p, valid[:10] + "zz" + valid[12:]], "hex digit pairs"),
        ("text after the data", "Y", ["127.0.0.1", p, valid + "x"], "hex digit pairs"),
        ("wrong magic", "Y", ["127.0.0.1", p, hex_token(log_entry(e2elib.WORKED_RECORD, magic=8983))],
         "log entries"),
        ("rest after the last entry", "Y", ["127.0.0.1", p, hex_token(VALID_DATA + b"\0" * 5)],
         "log entries"),
        ("last payload no record", "Y", ["127.0.0.1", p, hex_token(VALID_DATA + log_entry(b"abc"))],
         "log entries"),
    ]
    return out


DIAG_PREFIX = "crashsend: "


def diag_lines(r):
    return r.stderr.decode("utf-8", "replace").splitlines()


def check_diagnostic(checks, name, r, word):
    """One line on standard error that names the refusal."""
    lines = diag_lines(r)
    checks.check(name + ": CRASHSEND_DEBUG gives one line naming it",
                 not r.timed_out and r.code == 1 and len(lines) == 1
                 and lines[0].startswith(DIAG_PREFIX) and word in lines[0],
                 "exit %r, stderr %r" % (r.code, r.stderr))


def silent_run(target, exe, argv, kestride):
    """A refused launch in an empty working directory of its own (natively
    its temporary directory as well; Wine keeps files of its own there),
    without CRASHSEND_DEBUG: (result, files it left there)."""
    with tempfile.TemporaryDirectory(prefix="crs-quiet-") as tmp:
        env = {"TMPDIR": tmp} if target.kind == "native" else {}
        start_cwd = os.getcwd()
        os.chdir(tmp)
        try:
            r = e2elib.run(target, exe, argv, kestride=kestride, timeout=RUN_TIMEOUT_S,
                           extra_env=env)
        finally:
            os.chdir(start_cwd)
        left = [name for name in os.listdir(tmp)]
    return r, left


def main():
    args = e2elib.common_arguments(__doc__).parse_args()
    target = e2elib.Target(args.target, args.wine_run)
    if e2elib.isolate_network(target):
        print("     (in a network namespace of its own)")
    checks = e2elib.Checks()

    # Controls: the flag set here reaches a program started this way, so
    # the refusals below are not all refusals of a missing flag.
    if args.lockhold:
        for value, verdict in (("Y", "env-ok"), ("y", "env-refused"), (None, "env-refused")):
            got = e2elib.env_verdict(target, args.lockhold, value)
            checks.check("control: KESTRIDE=%r gives %s" % (value, verdict), got == verdict,
                         "said %r" % got)

    with e2elib.Listener() as listener:
        if target.kind == "native":
            # Control: the valid launch gets as far as the dialog, which shows
            # the record's signature; Esc declines, and nothing is sent.
            r, screen = e2elib.run_on_terminal(target, args.exe,
                                               ["127.0.0.1", str(listener.port), VALID_TOKEN],
                                               b"\x1b", kestride="Y", timeout=RUN_TIMEOUT_S)
            checks.check("control: a valid launch shows the dialog, Esc ends with 0",
                         not r.timed_out and r.code == 0 and e2elib.WORKED_SIGNATURE in screen,
                         "exit %r, screen %r" % (r.code, screen[-200:]))
            got = listener.accept_for(0.5)
            checks.check("control: nothing sent after declining", got == 0,
                         "%d connections" % got)

        for name, kestride, argv, word in cases(listener.port):
            r = e2elib.run(target, args.exe, argv, kestride=kestride, timeout=RUN_TIMEOUT_S)
            checks.check(name, not r.timed_out and r.code == 1,
                         "timed out" if r.timed_out else "exit code %r" % r.code)
            checks.check(name + ": nothing on standard output or error",
                         r.stdout == b"" and r.stderr == b"", "%r %r" % (r.stdout, r.stderr))
            r = e2elib.run(target, args.exe, argv, kestride=kestride, timeout=RUN_TIMEOUT_S,
                           extra_env={"CRASHSEND_DEBUG": "1"})
            check_diagnostic(checks, name, r, word)

        # Without the variable nothing is written anywhere: not in the working
        # directory, not in the temporary one.
        where = "working or temporary" if target.kind == "native" else "working"
        for name, kestride, argv, _ in cases(listener.port)[:1] + cases(listener.port)[-1:]:
            r, left = silent_run(target, args.exe, argv, kestride)
            checks.check(name + ": no file left in the %s directory" % where,
                         r.code == 1 and left == [], "exit %r, files %r" % (r.code, left))

        if target.kind == "win32":
            # The line goes to a debugger as well: Wine's debugstr channel
            # shows what OutputDebugStringA was given; without the variable
            # nothing reaches it.
            argv = ["127.0.0.1", "1023", VALID_TOKEN]
            seen = {}
            for asked in (True, False):
                extra = {"WINEDEBUG": "warn+debugstr"}
                if asked:
                    extra["CRASHSEND_DEBUG"] = "1"
                r = e2elib.run(target, args.exe, argv, kestride="Y", timeout=RUN_TIMEOUT_S,
                               extra_env=extra)
                seen[asked] = [l for l in diag_lines(r)
                               if "OutputDebugStringA" in l and DIAG_PREFIX in l]
            checks.check("port 1023: the debugger gets the line too",
                         len(seen[True]) == 1 and "port" in seen[True][0], "%r" % seen[True])
            checks.check("port 1023: without CRASHSEND_DEBUG the debugger gets nothing",
                         seen[False] == [], "%r" % seen[False])

        if target.kind == "native":
            # A valid launch without a terminal to ask on: the dialog cannot
            # be shown, and the line says so.
            r = e2elib.run(target, args.exe, ["127.0.0.1", str(listener.port), VALID_TOKEN],
                           kestride="Y", timeout=RUN_TIMEOUT_S, extra_env={"CRASHSEND_DEBUG": "1"})
            check_diagnostic(checks, "no terminal for the dialog", r, "dialog")
            line = diag_lines(r)[0] if diag_lines(r) else ""
            checks.check("the line says there is neither a display nor a terminal",
                         "no display" in line and "no terminal" in line, repr(line))

            # An argument holding a double quote is refused, however the rest
            # of the line would have read; the diagnostic says why.
            smuggled = ['127.0.0.1" %d %s "' % (listener.port, VALID_TOKEN), "bogus", "0000"]
            r, screen = e2elib.run_on_terminal(target, args.exe, smuggled, b"\r", kestride="Y",
                                               timeout=RUN_TIMEOUT_S)
            checks.check("a host argument carrying a port and data: exit 1, no dialog",
                         not r.timed_out and r.code == 1 and screen == "",
                         "exit %r, screen %r" % (r.code, screen[-200:]))
            r = e2elib.run(target, args.exe, smuggled, kestride="Y", timeout=RUN_TIMEOUT_S,
                           extra_env={"CRASHSEND_DEBUG": "1"})
            check_diagnostic(checks, "a host argument carrying a port and data", r, "double quote")
            # Control: the same host, port and data as three arguments of their
            # own get as far as the dialog, so the 1 above was the quote's.
            r, screen = e2elib.run_on_terminal(target, args.exe,
                                               ["127.0.0.1", str(listener.port), VALID_TOKEN],
                                               b"\x1b", kestride="Y", timeout=RUN_TIMEOUT_S)
            checks.check("control: the same three as arguments of their own show the dialog",
                         not r.timed_out and r.code == 0 and e2elib.WORKED_SIGNATURE in screen,
                         "exit %r" % r.code)

        # Every run above has ended, so a connection attempt would already
        # be waiting; give a late one a short while.
        got = listener.accept_for(1.0)
        checks.check("no connection from any refused launch", got == 0, "%d connections" % got)

        if args.lockhold:
            with e2elib.LockHolder(target, args.lockhold) as holder:
                if checks.check("lockhold holds the lock", holder.line == "locked",
                                "said %r" % holder.line):
                    start = time.monotonic()
                    r = e2elib.run(target, args.exe, ["127.0.0.1", str(listener.port), VALID_TOKEN],
                                   kestride="Y", timeout=RUN_TIMEOUT_S)
                    checks.check("second instance ends with 1 at once",
                                 not r.timed_out and r.code == 1,
                                 "timed out" if r.timed_out else "exit code %r" % r.code)
                    r = e2elib.run(target, args.exe, ["127.0.0.1", str(listener.port), VALID_TOKEN],
                                   kestride="Y", timeout=RUN_TIMEOUT_S,
                                   extra_env={"CRASHSEND_DEBUG": "1"})
                    check_diagnostic(checks, "second instance", r, "single-instance lock")
                    print("     (second instance took %.1f s)" % (time.monotonic() - start))
                    got = listener.accept_for(0.5)
                    checks.check("no connection from the second instance", got == 0,
                                 "%d connections" % got)
                # A second holder is refused while the first one holds it.
                with e2elib.LockHolder(target, args.lockhold) as second:
                    checks.check("a second lockhold sees the lock taken", second.line == "busy",
                                 "said %r" % second.line)
            # Released: the lock can be taken again.
            with e2elib.LockHolder(target, args.lockhold) as again:
                checks.check("the lock is free again after release", again.line == "locked",
                             "said %r" % again.line)

    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
