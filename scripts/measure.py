"""measure - the figures of the shipped sender that the README gives.

  measure.py --exe32 build/win32-release/launcher/crashsend.exe
             --exe build/native-release/launcher/crashsend
             --mkreport build/native-release/sbd/tools/mkreport [--idle-s 10]

Prints: the Windows program's size and the DLLs it imports; the native
sender's peak resident memory over a full run (a real report, the
terminal dialog answered with a comment, delivered to a loopback
listener), from /usr/bin/time -v; and its CPU use while the dialog waits
unanswered, from /proc (user and system ticks over the wait). Natively it
runs in a network namespace of its own where it can (see e2elib), so a
sender elsewhere on the machine does not hold its lock.
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2elib  # noqa: E402


def imports(exe):
    out = subprocess.run(["i686-w64-mingw32-objdump", "-p", exe], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout.decode("latin-1")
    return re.findall(r"DLL Name: (\S+)", out)


def cpu_ns(pid):
    """CPU time of the process so far, in nanoseconds (schedstat's time on
    the processor; the 10 ms ticks of stat where there is no schedstat)."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime
        return ticks * 1000000000 // os.sysconf("SC_CLK_TCK")


def wakeups(pid):
    """Voluntary context switches so far: how often it slept and woke."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def full_run(target, exe, token):
    """A whole run under /usr/bin/time -v: dialog, comment, Enter, delivery.
    Returns (exit code, peak resident KiB, bytes received)."""
    with e2elib.Listener() as listener:
        args = ["-v", exe, "127.0.0.1", str(listener.port), token]
        with e2elib.TerminalRun(target, "/usr/bin/time", args, kestride="Y") as run:
            if not run.wait_for("Comments: ", 20):
                raise RuntimeError("the dialog did not show")
            run.send(b"measured run\r")
            r = run.wait(20)
        listener.accept_until(1, 5.0)
    peak = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    got = len(listener.connections[-1]) if listener.connections else 0
    return r.code, int(peak.group(1)) if peak else None, got


def idle_cpu(target, exe, token, seconds):
    """CPU time the sender spends while its dialog waits for the player:
    (nanoseconds used, wake-ups, seconds watched)."""
    with e2elib.Listener() as listener:
        with e2elib.TerminalRun(target, exe, ["127.0.0.1", str(listener.port), token],
                                kestride="Y") as run:
            if not run.wait_for("Comments: ", 20):
                raise RuntimeError("the dialog did not show")
            time.sleep(0.5)  # past the start-up
            pid = run.proc.pid
            before, woke, t0 = cpu_ns(pid), wakeups(pid), time.monotonic()
            time.sleep(seconds)
            after, woke2, t1 = cpu_ns(pid), wakeups(pid), time.monotonic()
            run.send(b"\x1b")
            run.wait(10)
    return after - before, woke2 - woke, t1 - t0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--exe32", required=True)
    p.add_argument("--exe", required=True)
    p.add_argument("--mkreport", required=True)
    p.add_argument("--idle-s", type=float, default=10.0)
    args = p.parse_args()
    target = e2elib.Target("native")
    e2elib.isolate_network(target)  # may start this script again, isolated

    size = os.path.getsize(args.exe32)
    print("crashsend.exe (win32-release): %d bytes (%.1f KiB)" % (size, size / 1024.0))
    print("  imports: %s" % ", ".join(imports(args.exe32)))

    token = subprocess.run([args.mkreport, "--entries", "3"], stdout=subprocess.PIPE,
                           check=True).stdout.decode("ascii").strip()
    size = os.path.getsize(args.exe)
    print("crashsend (native-release): %d bytes, report data %d bytes"
          % (size, len(e2elib.token_data(token))))
    code, peak, got = full_run(target, args.exe, token)
    print("  full run: exit %r, %d bytes received, peak resident memory %s KiB"
          % (code, got, peak))
    ns, woke, watched = idle_cpu(target, args.exe, token, args.idle_s)
    print("  dialog waiting: %.2f ms of CPU in %.1f s (%.4f%% of one core), %d wake-ups (%.1f/s)"
          % (ns / 1e6, watched, 100.0 * ns / 1e9 / watched, woke, woke / watched))
    return 0 if code == 0 and got > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
