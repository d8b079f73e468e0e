"""desktop_dialog - figures of the native sender's consent dialog: how long
from the start until the dialog is on the screen, the memory the process
holds while it waits, and the processor time its polls take while nobody
answers; for the desktop dialog (GTK) and, beside it, the terminal one.

Not a test. Run it on an X display of its own, on a Release build:
  cmake --preset native-release && cmake --build build/native-release
  sh tests/gui/with-xvfb.sh -- python3 bench/desktop_dialog.py \\
      [--build build/native-release] [--runs 10] [--idle 5]
"""

import argparse
import os
import pty
import select
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2elib  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def memory_kib(pid, field):
    """VmRSS (all resident pages, shared libraries included) or RssAnon
    (the process's own) from /proc."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def start(exe, terminal):
    env = e2elib.environment("Y", {"DISPLAY": None} if terminal else None)
    args = [exe, "127.0.0.1", str(e2elib.closed_port()), e2elib.VALID_TOKEN]
    if terminal:
        master, slave = pty.openpty()
        proc = subprocess.Popen(args, env=env, stdin=slave, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(slave)
        return proc, master
    proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    return proc, None


def wait_shown(proc, master, timeout=20):
    """Seconds until the dialog shows: the window exists and is mapped, or
    the terminal has its prompt."""
    t0 = time.monotonic()
    screen = b""
    while time.monotonic() - t0 < timeout and proc.poll() is None:
        if master is not None:
            ready, _, _ = select.select([master], [], [], 0.005)
            if ready:
                screen += os.read(master, 4096)
                if b"Comments: " in screen:
                    return time.monotonic() - t0
        else:
            code, out = e2elib.xdotool("search", "--onlyvisible", "--name",
                                       "^%s$" % e2elib.DIALOG_TITLE)
            if code == 0 and out.strip():
                return time.monotonic() - t0
            time.sleep(0.005)
    return None


def measure(exe, terminal, runs, idle):
    shown, rss, anon, cpu = [], [], [], []
    for i in range(runs):
        proc, master = start(exe, terminal)
        try:
            t = wait_shown(proc, master)
            if t is None:
                raise RuntimeError("the dialog did not show")
            shown.append(t * 1000)
            if i == 0:
                time.sleep(0.5)
                c0 = cpu_s(proc.pid)
                time.sleep(idle)
                cpu.append((cpu_s(proc.pid) - c0) / idle * 100)
            rss.append(memory_kib(proc.pid, "VmRSS") / 1024)
            anon.append(memory_kib(proc.pid, "RssAnon") / 1024)
        finally:
            e2elib._kill_group(proc)
            proc.wait()
            if master is not None:
                os.close(master)
    return shown, rss, anon, cpu


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", default="build/native-release")
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--idle", type=float, default=5.0, help="seconds of idle dialog for the CPU figure")
    a = p.parse_args()
    exe = os.path.join(a.build, "launcher", "crashsend")
    if not os.environ.get("DISPLAY"):
        print("no X display: run it under tests/gui/with-xvfb.sh")
        return 1
    print("crashsend %s, %d runs each" % (exe, a.runs))
    for name, terminal in (("desktop (GTK)", False), ("terminal", True)):
        shown, rss, anon, cpu = measure(exe, terminal, a.runs, a.idle)
        print("%-14s shown after: median %6.1f ms (min %6.1f, max %6.1f)   "
              "resident while waiting: %5.1f MiB (own %5.1f MiB)   processor while idle: %.2f %%"
              % (name, statistics.median(shown), min(shown), max(shown),
                 statistics.median(rss), statistics.median(anon), cpu[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
