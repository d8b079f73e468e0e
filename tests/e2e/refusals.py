"""refusals - the real sender refuses a bad launch with exit code 1, at
once, before any window and without connecting anywhere.

Driven by ctest on both targets:
  refusals.py --exe crashsend --lockhold lockhold --target native|win32
              [--wine-run build/win32/wine-run.sh]
"""

import sys
import time

import e2elib
from e2elib import VALID_DATA, VALID_TOKEN, hex_token, log_entry

# A refused launch ends at once; a run that got as far as the dialog would
# wait 120 s for the user. Under Wine a start alone can take seconds.
RUN_TIMEOUT_S = 45


def cases(port):
    """(name, KESTRIDE value or None, arguments) of every refused launch."""
    p = str(port)
    valid = VALID_TOKEN
    big = log_entry(b"\0" * 512) + log_entry(b"\0" * 500)  # 1024 bytes of frames
    out = [
        ("KESTRIDE unset", None, ["127.0.0.1", p, valid]),
        ("KESTRIDE empty", "", ["127.0.0.1", p, valid]),
        ("KESTRIDE lower-case y", "y", ["127.0.0.1", p, valid]),
        ("KESTRIDE YY", "YY", ["127.0.0.1", p, valid]),
        ("no arguments", "Y", []),
        ("three tokens", "Y", ["127.0.0.1", p]),
        ("tabs do not separate", "Y", ["127.0.0.1\t" + p + "\t" + valid]),
        ("port 1023", "Y", ["127.0.0.1", "1023", valid]),
        ("port 65536", "Y", ["127.0.0.1", "65536", valid]),
        ("port without digits", "Y", ["127.0.0.1", "port", valid]),
        ("port far too large", "Y", ["127.0.0.1", "4294967296" + p, valid]),
        ("odd number of digits", "Y", ["127.0.0.1", p, valid[:-1]]),
        ("one digit too many", "Y", ["127.0.0.1", p, valid + "0"]),
        ("one byte too many", "Y", ["127.0.0.1", p, valid + "00"]),
        ("one byte too few", "Y", ["127.0.0.1", p, valid[:-2]]),
        ("length 0000", "Y", ["127.0.0.1", p, "0000" + valid[4:]]),
        ("length 0104 (1025)", "Y", ["127.0.0.1", p, hex_token(big + b"\0", length=1025)]),
        ("non-hex in the length", "Y", ["127.0.0.1", p, "4X" + valid[2:]]),
        ("non-hex in the data", "Y", ["127.0.0.1", p, valid[:10] + "zz" + valid[12:]]),
        ("text after the data", "Y", ["127.0.0.1", p, valid + "x"]),
        ("wrong magic", "Y", ["127.0.0.1", p, hex_token(log_entry(e2elib.WORKED_RECORD, magic=8983))]),
        ("rest after the last entry", "Y", ["127.0.0.1", p, hex_token(VALID_DATA + b"\0" * 5)]),
        ("last payload no record", "Y", ["127.0.0.1", p, hex_token(VALID_DATA + log_entry(b"abc"))]),
    ]
    return out


def main():
    args = e2elib.common_arguments(__doc__).parse_args()
    target = e2elib.Target(args.target, args.wine_run)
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

        for name, kestride, argv in cases(listener.port):
            r = e2elib.run(target, args.exe, argv, kestride=kestride, timeout=RUN_TIMEOUT_S)
            checks.check(name, not r.timed_out and r.code == 1,
                         "timed out" if r.timed_out else "exit code %r" % r.code)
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
