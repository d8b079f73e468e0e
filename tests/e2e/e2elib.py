"""e2elib - helpers for the end-to-end tests of the real sender program.

Runs the program natively or under Wine (through the build tree's
wine-run.sh, which sets WINEPREFIX and WINEDEBUG), builds payload tokens,
opens a loopback listener that records connections, and holds the
sender's single-instance lock from a helper process. Every wait is
bounded; nothing here needs the network beyond 127.0.0.1.
"""

import argparse
import fcntl
import os
import pty
import select
import shutil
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
    when kestride is None, and the variables of extra set (removed where
    their value is None)."""
    env = dict(os.environ)
    env.pop("KESTRIDE", None)
    env.pop("CRASHSEND_DEBUG", None)  # the diagnostic only where a test asks for it
    if kestride is not None:
        env["KESTRIDE"] = kestride
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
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


def read_terminal(master, wait_s=0.05):
    """Waits up to wait_s for what the programs on a pseudo-terminal write
    there. Returns it; b"" once no writer is left (the terminal's end of
    file, or EIO on Linux); None when nothing came in the wait."""
    ready, _, _ = select.select([master], [], [], wait_s)
    if not ready:
        return None
    try:
        return os.read(master, 4096)
    except OSError:
        return b""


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
            chunk = read_terminal(master)
            if chunk:
                screen += chunk
                if shown_at is None:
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
        return self.accept_until(None, seconds)

    def accept_until(self, count, seconds):
        """Accepts until count connections have been recorded in this call
        (any number when count is None) or the time is up; returns the
        number accepted. It returns as soon as the count is reached."""
        deadline = time.monotonic() + seconds
        got = 0
        while count is None or got < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                break
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                continue
            got += 1
            self.connections.append(self._drain(conn, deadline))
        return got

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


# --- a network namespace of the test's own (native) ---------------------------
#
# The native sender's single-instance lock is an abstract Unix socket, one
# per network namespace: a sender that runs anywhere else on the machine
# (a player's, another test run's) would refuse every launch of the tests.
# In a namespace of their own with only loopback in it, the tests see
# neither that lock nor anybody else's ports.

ISOLATED_ENV = "CRS_E2E_NETNS"
LOCK_NAME = "MyKestrideMutex9283"


def _loopback_up():
    """Brings lo up in the current network namespace (SIOCSIFFLAGS)."""
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def _unshare_command():
    """The unshare invocation that gives a new network namespace here, or
    None: as root a plain one, otherwise one inside a user namespace."""
    if not shutil.which("unshare"):
        return None
    for cmd in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        if cmd == ["unshare", "-n"] and os.geteuid() != 0:
            continue
        try:
            r = subprocess.run(cmd + ["true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if r.returncode == 0:
            return cmd
    return None


def lock_holders():
    """The processes (pid, command line) that hold the sender's lock in
    this network namespace, found through the abstract socket's inode."""
    want = "@" + LOCK_NAME
    inodes = set()
    try:
        with open("/proc/net/unix") as f:
            next(f)
            for line in f:
                parts = line.split()
                if len(parts) >= 8 and parts[7] == want:
                    inodes.add("socket:[%s]" % parts[6])
    except OSError:
        return []
    holders = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if not any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) in inodes for fd in fds):
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            holders.append((int(pid), cmd))
        except OSError:
            continue
    return holders


def isolate_network(target):
    """Native: runs the rest of this script in a network namespace of its
    own with loopback up (re-executing it under unshare), where the system
    allows one. Where it does not, the script goes on here, and when
    another process holds the sender's lock it says which one and ends
    with 1, since every launch would then be refused. Returns whether the
    script runs isolated."""
    if target.kind != "native":
        return False
    if os.environ.get(ISOLATED_ENV) == "1":
        _loopback_up()
        return True
    cmd = _unshare_command()
    if cmd is not None:
        sys.stdout.flush()
        env = dict(os.environ)
        env[ISOLATED_ENV] = "1"
        os.execvpe(cmd[0], cmd + ["--", sys.executable] + sys.argv, env)
    holders = lock_holders()
    print("     (no network namespace of our own: running beside the machine's senders)")
    if holders:
        for pid, cmd in holders:
            print("FAIL the sender's single-instance lock is held by pid %d: %s" % (pid, cmd))
        sys.exit(1)
    return False


def common_arguments(description):
    """The command-line options every end-to-end script takes."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--exe", required=True, help="the sender program")
    p.add_argument("--target", required=True, choices=("native", "win32"))
    p.add_argument("--wine-run", default=None, help="the build tree's wine-run.sh (win32)")
    p.add_argument("--lockhold", default=None, help="the lockhold helper")
    return p


# --- report data: packets, frames and crash records, in Python --------------
#
# An encoder and decoder of their own, written from the formats and not
# from the library, so that what the sender sends after a comment merge can
# be foretold independently of the code under test.

CODE_SHORT = 0xE0000001
CODE_ACCESS = 0xC0000005
ITEM_BYTE, ITEM_WORDS, ITEM_RAW16, ITEM_TEXT = 1, 2, 3, 4
RECORD_MAX = 512


def packet(data):
    """The report packet on the wire: "sb", the 16-bit length, the data."""
    return b"sb" + struct.pack("<H", len(data)) + data


def token_data(token):
    """The data bytes that a hex token (length digits first) carries."""
    raw = bytes.fromhex(token.strip())
    n = raw[0] | raw[1] << 8
    if len(raw) != 2 + n:
        raise ValueError("token announces %d bytes but carries %d" % (n, len(raw) - 2))
    return raw[2:]


def split_entries(data):
    """The log entries of report data as (offset, count, payload); raises
    ValueError unless the data are frames back to back."""
    out = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 12:
            raise ValueError("a rest of %d bytes after the entries" % (len(data) - pos))
        magic, count, length = struct.unpack_from("<III", data, pos)
        if magic != LOGENTRY_MAGIC or length > RECORD_MAX or len(data) - pos - 12 < length:
            raise ValueError("no log entry at offset %d" % pos)
        out.append((pos, count, data[pos + 12:pos + 12 + length]))
        pos += 12 + length
    if not out:
        raise ValueError("no log entry")
    return out


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n):
        if self.left() < n:
            raise ValueError("the record ends early at byte %d" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def text(self):
        return self.take(self.u32())


def decode_record(payload):
    """A full crash record as a dict (texts as bytes, b"" for absent)."""
    r = _Reader(payload)
    rec = {"code": r.u32()}
    if rec["code"] == CODE_SHORT:
        raise ValueError("a short record carries no items")
    rec["word1"], rec["word2"], rec["str_flag"] = r.u32(), r.u32(), r.u32()
    rec["str1"] = rec["str2"] = b""
    if rec["str_flag"]:
        rec["str1"], rec["str2"] = r.text(), r.text()
    rec["frames"] = [(r.u32(), r.u32()) for _ in range(r.u32())]
    rec["modules"] = [(r.u32(), r.text()) for _ in range(r.u32())]
    rec["str3"] = r.text()
    rec["quad_present"] = r.u16()
    rec["quad"] = [r.u16() for _ in range(4)] if rec["quad_present"] else [0, 0, 0, 0]
    rec["items"] = []
    if r.left() >= 4:  # a record may end before its item count
        for _ in range(r.u32()):
            kind = r.u32()
            if kind == ITEM_BYTE:
                body = r.take(1) if rec["code"] == CODE_ACCESS else b""
            elif kind == ITEM_WORDS:
                body = r.take(68 if rec["code"] == CODE_ACCESS else 64)
            elif kind == ITEM_RAW16:
                body = r.take(16)
            elif kind == ITEM_TEXT:
                body = r.text()
            else:
                body = b""
            rec["items"].append((kind, body))
    return rec


def encode_record(rec):
    """The bytes of a full record; raises ValueError when they do not fit
    the record's 512 bytes."""
    def text(b):
        return struct.pack("<I", len(b)) + b

    out = struct.pack("<IIII", rec["code"], rec["word1"], rec["word2"], rec["str_flag"])
    if rec["str_flag"]:
        out += text(rec["str1"]) + text(rec["str2"])
    out += struct.pack("<I", len(rec["frames"]))
    out += b"".join(struct.pack("<II", m, o) for m, o in rec["frames"])
    out += struct.pack("<I", len(rec["modules"]))
    out += b"".join(struct.pack("<I", s) + text(name) for s, name in rec["modules"])
    out += text(rec["str3"]) + struct.pack("<H", rec["quad_present"])
    if rec["quad_present"]:
        out += struct.pack("<4H", *rec["quad"])
    items = rec["items"]
    out += struct.pack("<I", len(items))
    for kind, body in items:
        out += struct.pack("<I", kind)
        if kind == ITEM_TEXT:
            out += text(body)
        elif kind == ITEM_BYTE:
            out += body[:1] if rec["code"] == CODE_ACCESS else b""
        elif kind == ITEM_WORDS:
            out += body[:68] if rec["code"] == CODE_ACCESS else body[:64]
        else:
            out += body
    if len(out) > RECORD_MAX:
        raise ValueError("the record does not fit %d bytes" % RECORD_MAX)
    return out


DATA_MAX = 1024


def merge_comment(data, comment, utf8=False):
    """The report data after the comment (bytes) has been merged: the last
    entry's record gains a last text item and is written again in place,
    with the entry's count carried over; earlier entries stay as they are.
    A comment that does not fit (the data past 1024 bytes, the record past
    512, the entry past the buffer) is cut to its longest prefix that does,
    between two UTF-8 characters when utf8 is set; when no byte fits, or
    the record is a short one that carries no items, the data stay as they
    are. An empty comment changes nothing."""
    entries = split_entries(data)
    offset, count, payload = entries[-1]
    if struct.unpack_from("<I", payload)[0] == CODE_SHORT:
        return data
    for cut in range(len(comment), 0, -1):
        if utf8 and cut < len(comment) and comment[cut] & 0xC0 == 0x80:
            continue  # inside a character
        if cut + len(data) + 8 > DATA_MAX:
            continue
        rec = decode_record(payload)
        rec["items"].append((ITEM_TEXT, comment[:cut]))
        try:
            entry = log_entry(encode_record(rec), count=count)
        except ValueError:
            continue
        if offset + len(entry) <= DATA_MAX:
            return data[:offset] + entry
    return data


def _crc32_bzip2(data, crc=0xFFFFFFFF):
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def signature_text(payload):
    """The signature text ("XXXX-XXXX") of a full record: CRC-32/BZIP2 over
    the (stamp, offset) pairs of the frames that name a module."""
    rec = decode_record(payload)
    frames, modules = rec["frames"], rec["modules"]
    sig = 0
    if 0 < len(frames) <= 64:
        crc = 0xFFFFFFFF
        for m, off in frames:
            if m == 0:
                continue
            if m > len(modules):
                crc = None
                break
            crc = _crc32_bzip2(struct.pack("<II", modules[m - 1][0], off), crc)
        sig = 0 if crc is None else crc ^ 0xFFFFFFFF
    return "%04X-%04X" % (sig >> 16, sig & 0xFFFF)


def closed_port():
    """A loopback port with nothing listening on it (free a moment ago)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# --- the sender on a terminal, step by step (native) --------------------------

class TerminalRun:
    """Native only: the program with a fresh pseudo-terminal as its
    standard input, driven step by step: wait for a text on the terminal,
    type, wait for the end. Every wait is bounded; close() kills a program
    that is still running."""

    def __init__(self, target, exe, args, kestride=None, extra_env=None):
        if target.kind != "native":
            raise ValueError("a terminal run is native only")
        self.master, slave = pty.openpty()
        self.start = time.monotonic()
        self.proc = subprocess.Popen(target.command(exe, args),
                                     env=environment(kestride, extra_env),
                                     stdin=slave, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        os.close(slave)
        self.screen = b""
        self.stderr = b""
        self.ended_at = None
        self.open_fds = [self.master, self.proc.stderr.fileno()]

    def _pump(self, seconds):
        """Collects output for up to the given time; returns True when
        something arrived. A side that has ended (end of file, or EIO on
        the terminal once the program has gone) is not read again."""
        fds = [f for f in self.open_fds]
        got = False
        if fds:
            ready, _, _ = select.select(fds, [], [], max(0.0, seconds))
        else:
            ready = []
            time.sleep(max(0.0, seconds))
        for fd in ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                self.open_fds.remove(fd)
                continue
            got = True
            if fd == self.master:
                self.screen += chunk
            else:
                self.stderr += chunk
        if self.ended_at is None and self.proc.poll() is not None:
            self.ended_at = time.monotonic()
        return got

    def text(self):
        return self.screen.decode("latin-1")

    def wait_for(self, text, timeout):
        """True once the terminal shows text; False when the program ended
        or the time passed first."""
        deadline = time.monotonic() + timeout
        want = text.encode("latin-1")
        while want not in self.screen:
            if self.proc.poll() is not None:
                self._pump(0.05)  # what it wrote last
                return want in self.screen
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._pump(min(left, 0.05))
        return True

    def send(self, keys):
        os.write(self.master, keys)

    def wait(self, timeout):
        """Waits for the end (at most timeout seconds; a program still
        running then is killed). Returns a Result; its elapsed counts from
        the start."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._pump(min(0.05, max(0.0, deadline - time.monotonic())))
        timed_out = self.proc.poll() is None
        if timed_out:
            _kill_group(self.proc)
            self.proc.wait()
        if self.ended_at is None:
            self.ended_at = time.monotonic()
        while self._pump(0):  # whatever is still buffered
            pass
        return Result(None if timed_out else self.proc.returncode, self.ended_at - self.start,
                      timed_out, b"", self.stderr)

    def close(self):
        if self.proc.poll() is None:
            _kill_group(self.proc)
            self.proc.wait()
        if self.proc.stderr:
            self.proc.stderr.close()
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- the sender's dialog on an X display, with real input (win32) ------------

DIALOG_TITLE = "Abnormal Termination"


def xdotool(*args, timeout=10):
    """Runs xdotool on the display of DISPLAY; returns (exit code, stdout)."""
    try:
        r = subprocess.run(["xdotool"] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, ""
    return r.returncode, r.stdout.decode("ascii", "replace")


def dialog_windows(title=DIALOG_TITLE):
    """The X windows whose name is exactly the title."""
    code, out = xdotool("search", "--name", "^%s$" % title)
    return [w for w in out.split() if w.isdigit()] if code == 0 else []


def wine_unmanaged(wine_run, exe_name, timeout=60):
    """Asks Wine to run the program's windows unmanaged and undecorated by
    any window manager: Wine then draws the caption and its close box
    itself, and destroying a window does not wait for a window manager that
    is not there. Returns True when both settings were written."""
    key = "HKCU\\Software\\Wine\\AppDefaults\\%s\\X11 Driver" % exe_name
    ok = True
    for name in ("Managed", "Decorated"):
        try:
            r = subprocess.run(["/bin/sh", wine_run, "reg", "add", key, "/v", name, "/d", "N",
                                "/f"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=timeout)
            ok = ok and r.returncode == 0
        except subprocess.TimeoutExpired:
            ok = False
    return ok


class DisplayRun:
    """The program started in the background with its windows on the X
    display of DISPLAY, driven with real input through the X server
    (xdotool: keys go to the window that has the input focus; there is no
    window manager, so focus is given with windowfocus). Every wait is
    bounded; close() kills a program that is still running."""

    def __init__(self, target, exe, args, kestride=None, extra_env=None, title=DIALOG_TITLE):
        self.title = title
        self.window = None
        self.seen = set()  # every window of the title seen while watching
        self.start = time.monotonic()
        self.proc = subprocess.Popen(target.command(exe, args),
                                     env=environment(kestride, extra_env),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.ended_at = None

    def _note_end(self):
        if self.ended_at is None and self.proc.poll() is not None:
            self.ended_at = time.monotonic()
        return self.ended_at is not None

    def find_window(self, timeout, exclude=()):
        """Waits for a window of the title (other than those excluded);
        returns its id, or None when the program ended or the time passed
        first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [w for w in dialog_windows(self.title) if w not in exclude]
            self.seen.update(found)
            if found:
                self.window = found[0]
                return self.window
            if self._note_end():
                return None
            time.sleep(0.05)
        return None

    def watch_until_end(self, timeout):
        """Watches for windows of the title until the program ends (at most
        timeout seconds); returns the set of windows seen."""
        deadline = time.monotonic() + timeout
        while not self._note_end() and time.monotonic() < deadline:
            self.seen.update(dialog_windows(self.title))
            time.sleep(0.05)
        return self.seen

    def geometry(self):
        """(x, y, width, height) of the window on the screen, or None."""
        code, out = xdotool("getwindowgeometry", "--shell", self.window)
        if code != 0:
            return None
        v = dict(line.split("=", 1) for line in out.split() if "=" in line)
        try:
            return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])
        except (KeyError, ValueError):
            return None

    def focus(self, settle_s=0.3):
        ok = xdotool("windowfocus", self.window)[0] == 0
        time.sleep(settle_s)
        return ok

    def key(self, *keys, settle_s=0.2):
        ok = xdotool("key", "--delay", "60", *keys)[0] == 0
        time.sleep(settle_s)
        return ok

    def type(self, text, settle_s=0.3):
        ok = xdotool("type", "--delay", "15", "--", text, timeout=30)[0] == 0
        time.sleep(settle_s)
        return ok

    def click(self, x, y, settle_s=0.2):
        """A left click at (x, y) inside the window."""
        ok = xdotool("mousemove", "--window", self.window, x, y, "click", "1")[0] == 0
        time.sleep(settle_s)
        return ok

    def shot(self, path):
        """Saves the window (the whole screen when the window cannot be
        taken alone) as a PNG; True when the file was written."""
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        for source in (self.window, "root"):
            if source is None:
                continue
            try:
                r = subprocess.run(["import", "-window", str(source), "png:" + path],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=20)
            except subprocess.TimeoutExpired:
                continue
            if r.returncode == 0 and os.path.exists(path) and os.path.getsize(path) > 0:
                return True
        return False

    def running(self):
        return not self._note_end()

    def wait(self, timeout):
        """Waits for the end (at most timeout seconds; a program still
        running then is killed). Returns a Result; its elapsed counts from
        the start."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(self.proc)
            self.proc.wait()
            return Result(None, time.monotonic() - self.start, True, b"", b"")
        self._note_end()
        return Result(self.proc.returncode, self.ended_at - self.start, False, b"", b"")

    def close(self):
        if self.proc.poll() is None:
            _kill_group(self.proc)
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
