"""collib - helpers for the tests of the running collector: start and stop
crashcollect on free loopback ports with a private database, send packets
over real sockets, and read the web side. Every wait is bounded.
"""

import atexit
import json
import os
import select
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import e2elib  # noqa: E402  (the packet, frame and worked record of the sender's tests)
from e2elib import Checks, packet, log_entry, WORKED_RECORD, WORKED_SIGNATURE  # noqa: E402,F401

START_WAIT_S = 30


def report_data(count=1, comment=None):
    """Report data of the worked record (signature WORKED_SIGNATURE) in one
    entry with the given count word; with a comment merged as the last
    text item when given."""
    r = e2elib.decode_record(WORKED_RECORD)
    r["items"] = []  # the worked record's own text item would read as a comment
    if comment is not None:
        r["items"].append((e2elib.ITEM_TEXT, comment.encode("utf-8") if isinstance(comment, str) else comment))
    return log_entry(e2elib.encode_record(r), count=count)


# The directories the collectors made for themselves: a test may still read
# a stopped collector's files (a restart on its database), so they go when
# the test's process ends.
_own_dirs = []
atexit.register(lambda: [shutil.rmtree(d, ignore_errors=True) for d in _own_dirs])


def temp_dir(prefix="crashcollect-"):
    """A private directory, removed when the test's process ends."""
    d = tempfile.mkdtemp(prefix=prefix)
    _own_dirs.append(d)
    return d


class Collector:
    """crashcollect with a private temporary directory and database."""

    def __init__(self, exe, args=(), db=None, workdir=None, expect_start=True, headers=None):
        self.exe = exe = os.path.abspath(exe)
        self.dir = workdir or temp_dir()
        self.db = db or os.path.join(self.dir, "c.db")
        self.out_path = os.path.join(self.dir, "out-%d.txt" % int(time.monotonic() * 1e6))
        self.out = open(self.out_path, "wb")
        self.headers = headers or {}
        cmd = [exe]
        if "--db" not in args and "--store" not in args:
            cmd += ["--db", self.db]
        for opt in ("--reports", "--web"):
            if opt not in args:
                cmd += [opt, "127.0.0.1:0"]
        cmd += list(args)
        # Its own temporary files (the symbols of uploads) go in its
        # directory too: a collector stopped by SIGKILL cannot remove them.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.PIPE,
                                     cwd=self.dir, start_new_session=True, env=dict(os.environ, TMPDIR=self.dir))
        self.report_port = self.web_port = None
        if expect_start:
            self._wait_start()

    def _wait_start(self):
        deadline = time.monotonic() + START_WAIT_S
        while time.monotonic() < deadline and self.proc.poll() is None:
            lines = self.lines()
            for line in lines:
                if line.startswith("reports on 127.0.0.1:"):
                    self.report_port = int(line.rsplit(":", 1)[1])
                if line.startswith(("web on http://127.0.0.1:", "web on https://127.0.0.1:")):
                    self.web_port = int(line.rsplit(":", 1)[1].rstrip("/"))
            if self.report_port and self.web_port:
                return
            time.sleep(0.02)
        err = self.stderr() if self.proc.poll() is not None else "(still running)"
        raise RuntimeError("crashcollect did not start: %r %r" % (self.text(), err))

    def text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self):
        return self.text().splitlines()

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends sig and waits for the end; returns the exit code (None when
        it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            return None
        return self.proc.returncode

    def stderr(self):
        try:
            return self.proc.stderr.read().decode("utf-8", "replace")
        except (OSError, ValueError):
            return ""

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.out.close()
        if self.proc.stderr:
            self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- the report side ---------------------------------------------------

    def send(self, payload, timeout=10):
        """Sends the bytes on one connection and waits until the collector
        closes it. True when it closed it (it read what it wanted)."""
        return send_to(self.report_port, payload, timeout)

    # --- the web side ------------------------------------------------------

    def get(self, path, headers=None, method="GET", body=None, timeout=10):
        """(status, headers, body bytes) of a request to the web side."""
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.web_port, path), data=body,
                                     headers=self.headers if headers is None else headers, method=method)
        opener = urllib.request.build_opener(NoRedirect)
        try:
            with opener.open(req, timeout=timeout) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def api(self, path, headers=None):
        status, _, body = self.get(path, headers)
        return status, json.loads(body.decode("utf-8")) if body else None

    def stats(self):
        return self.api("/api/stats")[1]

    def wait_stored(self, n, timeout=15):
        """Waits until /api/stats counts n reports; returns the last count."""
        deadline = time.monotonic() + timeout
        got = -1
        while time.monotonic() < deadline:
            got = self.stats()["reports"]
            if got >= n:
                return got
            time.sleep(0.05)
        return got


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def bearer(token):
    """The request headers that carry `token` to the web side."""
    return {"Authorization": "Bearer " + token}


def write_token(work, token):
    """Writes `token` to the file `work`/token for --web-token-file and
    returns the file's path."""
    path = os.path.join(work, "token")
    with open(path, "w") as f:
        f.write(token + "\n")
    return path


def send_to(port, payload, timeout=10, half=None, source=None):
    """One connection (from the loopback address source when given):
    sends payload, then waits for the other side to close. True when it
    did within the time-out."""
    deadline = time.monotonic() + timeout
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                     source_address=(source, 0) if source else None)
    except OSError:
        return False
    with s:
        try:
            s.sendall(payload)
            while time.monotonic() < deadline:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                if not s.recv(4096):
                    return True
        except OSError:
            return False
    return False


def db_rows(path, sql, args=()):
    """Rows of a query on the database file, opened read-only."""
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


class Load:
    """Threads that send distinct reports (count words from a start value)
    one connection after another until stopped; each report whose
    connection the collector closed after reading it is noted with the
    time the close arrived."""

    def __init__(self, port, threads=8, first=1000):
        self.port = port
        self.done = []  # (count, monotonic time the close arrived)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.next = first
        self.workers = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        for w in self.workers:
            w.start()

    def _take(self):
        with self.lock:
            self.next += 1
            return self.next

    def _run(self):
        while not self.stopping.is_set():
            count = self._take()
            if send_to(self.port, packet(report_data(count=count)), timeout=5):
                with self.lock:
                    self.done.append((count, time.monotonic()))
            else:
                time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        for w in self.workers:
            w.join(timeout=15)
        return list(self.done)
