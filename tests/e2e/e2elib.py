"""e2elib - helpers for the end-to-end tests of the real sender program.

Runs the program natively or under Wine (through the build tree's
wine-run.sh, which sets WINEPREFIX and WINEDEBUG), builds payload tokens,
opens a loopback listener that records connections, and holds the
sender's single-instance lock from a helper process. Every wait is
bounded; nothing here needs the network beyond 127.0.0.1.
"""

import argparse
import os
import pty
import select
import signal
import socket
import struct
import subprocess
import sys
import time

LOGENTRY_MAGIC = 8982

# The worked example crash record of the encoding (62 bytes): code
# 0xC0000005, words 1 and 2, one frame (module 1, offset 16), one module
# (stamp 32, name "ab"), no third text, no quad, one text item "hi".
# report_tests (HandFixtureIsWhatTheLibraryWrites) checks that the
# library's crashrec_encode writes exactly these bytes and that its
# signature text is WORKED_SIGNATURE.
WORKED_RECORD = bytes.fromhex(
    "050000c0" "01000000" "02000000" "00000000"
    "01000000" "01000000" "10000000"
    "01000000" "20000000" "02000000" "6162"
    "00000000" "0000"
    "01000000" "04000000" "02000000" "6869")
WORKED_SIGNATURE = "3E9F-3B24"


def log_entry(payload, count=1, magic=LOGENTRY_MAGIC):
    """One log entry frame: magic, count and length words, then the payload."""
    return struct.pack("<III", magic, count, len(payload)) + payload


def hex_token(data, length=None, lower=False):
    """Token 3 of the command line: the 16-bit little-endian length (the
    data's own unless given), then the data, two hex digits a byte."""
    n = len(data) if length is None else length
    text = struct.pack("<H", n).hex() + data.hex()
    return text if lower else text.upper()


# A complete valid report: one entry holding the worked example record.
VALID_DATA = log_entry(WORKED_RECORD)
VALID_TOKEN = hex_token(VALID_DATA)


class Target:
    """How to start a program of the build: natively, or under Wine."""

    def __init__(self, kind, wine_run=None):
        if kind not in ("native", "win32"):
            raise ValueError("target must be native or win32")
        self.kind = kind
        self.wine_run = wine_run
        if kind == "win32" and not (wine_run and os.path.exists(wine_run)):
            raise ValueError("win32 needs --wine-run pointing at the build tree's wine-run.sh")

    def command(self, exe, args):
        if self.kind == "win32":
            return ["/bin/sh", self.wine_run, exe] + list(args)
        return [exe] + list(args)


def environment(kestride=None, extra=None):
    """The test's environment with KESTRIDE set to kestride, or removed
    when kestride is None."""
    env = dict(os.environ)
    env.pop("KESTRIDE", None)
    if kestride is not None:
        env["KESTRIDE"] = kestride
    if extra:
        env.update(extra)
    return env


class Result:
    def __init__(self, code, elapsed, timed_out, stdout, stderr):
        self.code = code
        self.elapsed = elapsed
        self.timed_out = timed_out
        self.stdout = stdout
        self.stderr = stderr


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass


def env_verdict(target, lockhold, kestride):
    """What the sender's environment gate says in a program started the way
    the sender is: "env-ok" or "env-refused" (lockhold's env mode)."""
    r = run(target, lockhold, ["env"], kestride=kestride, timeout=60)
    return r.stdout.decode("ascii", "replace").strip()


def run(target, exe, args, kestride=None, timeout=60, extra_env=None):
    """Runs the program to its end, at most timeout seconds; a program
    still running then is killed and reported as timed out."""
    start = time.monotonic()
    proc = subprocess.Popen(target.command(exe, args), env=environment(kestride, extra_env),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        return Result(proc.returncode, time.monotonic() - start, False, out, err)
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        out, err = proc.communicate()
        return Result(None, time.monotonic() - start, True, out, err)


def run_on_terminal(target, exe, args, keys, kestride=None, timeout=60, settle_s=0.3):
    """Native only: runs the program with a fresh pseudo-terminal as its
    standard input (where the terminal dialog shows), waits until it has
    written something there and a short while more, types keys, and
    collects what it wrote until it ends (at most timeout seconds)."""
    if target.kind != "native":
        raise ValueError("a terminal run is native only")
    master, slave = pty.openpty()
    start = time.monotonic()
    proc = subprocess.Popen(target.command(exe, args), env=environment(kestride),
                            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    os.close(slave)
    screen = b""
    typed = False
    shown_at = None
    deadline = start + timeout
    try:
        while proc.poll() is None and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b""
                screen += chunk
                if chunk and shown_at is None:
                    shown_at = time.monotonic()
            if not typed and shown_at is not None and time.monotonic() - shown_at >= settle_s:
                os.write(master, keys)
                typed = True
        timed_out = proc.poll() is None
        if timed_out:
            _kill_group(proc)
        out, err = proc.communicate()
        return Result(None if timed_out else proc.returncode, time.monotonic() - start,
                      timed_out, out, err), screen.decode("latin-1")
    finally:
        os.close(master)


class Listener:
    """A TCP listener on 127.0.0.1 and an ephemeral port that accepts and
    records every connection and the bytes that arrive on it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.connections = []  # one bytes object per closed connection

    def accept_for(self, seconds):
        """Accepts what arrives within the given time; returns the number of
        connections accepted during the call."""
        deadline = time.monotonic() + seconds
        got = 0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return got
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return got
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                continue
            got += 1
            self.connections.append(self._drain(conn, deadline))

    @staticmethod
    def _drain(conn, deadline):
        data = b""
        conn.setblocking(False)
        with conn:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([conn], [], [], deadline - time.monotonic())
                if not ready:
                    break
                try:
                    chunk = conn.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
        return data

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class LockHolder:
    """Runs the lockhold helper, which takes the sender's single-instance
    lock and keeps it until its standard input closes (or its own time
    limit passes)."""

    def __init__(self, target, exe, limit_s=60, wait_s=30):
        self.proc = subprocess.Popen(target.command(exe, [str(limit_s)]), env=environment(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.line = self._first_line(wait_s)

    def _first_line(self, wait_s):
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + wait_s
        data = b""
        while b"\n" not in data and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
            if not ready:
                break
            chunk = os.read(fd, 256)
            if not chunk:
                break
            data += chunk
        return data.decode("ascii", "replace").strip()

    def release(self, wait_s=30):
        """Closes the helper's input and waits for it; returns its exit code."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=wait_s)
        except subprocess.TimeoutExpired:
            _kill_group(self.proc)
            return self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


class Checks:
    """Collects named check results and prints a summary."""

    def __init__(self):
        self.failures = []
        self.count = 0

    def check(self, name, ok, detail=""):
        self.count += 1
        status = "ok  " if ok else "FAIL"
        print("%s %s%s" % (status, name, (" - " + detail) if detail and not ok else ""))
        sys.stdout.flush()
        if not ok:
            self.failures.append(name)
        return ok

    def finish(self):
        print("%d checks, %d failed" % (self.count, len(self.failures)))
        return 1 if self.failures else 0


def common_arguments(description):
    """The command-line options every end-to-end script takes."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--exe", required=True, help="the sender program")
    p.add_argument("--target", required=True, choices=("native", "win32"))
    p.add_argument("--wine-run", default=None, help="the build tree's wine-run.sh (win32)")
    p.add_argument("--lockhold", default=None, help="the lockhold helper")
    return p
