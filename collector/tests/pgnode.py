"""pgnode - the parts of a collector deployment beyond one machine, for the
tests and the benchmark: a private PostgreSQL 15 server made with initdb in
a temporary directory and run as an unprivileged user, HAProxy in TCP mode
in front of several crashcollect processes (from the committed sample
configuration), and reports with many distinct signatures, each carrying a
serial of its own in its comment. Every wait is bounded; everything started
is stopped by close(), also after a failure.
"""

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import collib
from collib import e2elib

HERE = os.path.dirname(os.path.abspath(__file__))
HAPROXY_SAMPLE = os.path.join(HERE, "..", "deploy", "haproxy.cfg")
PG_USER = "crashcollect"
PG_PASSWORD = "s3cret-Pw-9aVq"  # the tests look for it in every log
PG_DB = "crashes"


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pg_bin(name):
    for d in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    found = shutil.which(name)
    if not found:
        raise RuntimeError("PostgreSQL's %s is not installed" % name)
    return found


def _runas_user():
    """The unprivileged user the server runs as when we are root."""
    for name in ("postgres", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    raise RuntimeError("no unprivileged user to run PostgreSQL as")


class Postgres:
    """A PostgreSQL server of its own: data, socket and log in a temporary
    directory, a free loopback port, password authentication."""

    def __init__(self, fsync=True):
        self.dir = tempfile.mkdtemp(prefix="crs-pg-")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "server.log")
        self.port = free_port()
        self.fsync = fsync
        self.user = None
        if os.geteuid() == 0:
            self.user = _runas_user()
            os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.dir, 0o700)
        pwfile = os.path.join(self.dir, "pw")
        with open(pwfile, "w") as f:
            f.write(PG_PASSWORD + "\n")
        if self.user:
            os.chown(pwfile, self.user.pw_uid, self.user.pw_gid)
        self._run([pg_bin("initdb"), "-D", self.data, "-U", PG_USER, "--pwfile", pwfile,
                   "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"], timeout=120)
        os.unlink(pwfile)
        self.running = False
        self.start()
        self.psql("CREATE DATABASE %s" % PG_DB, db="postgres")

    def _cmd(self, argv):
        if self.user:
            return ["runuser", "-u", self.user.pw_name, "--"] + argv
        return argv

    def _run(self, argv, timeout=60, check=True, env=None):
        r = subprocess.run(self._cmd(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout, env=env, cwd=self.dir)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (argv[0], r.stdout.decode("utf-8", "replace")))
        return r

    def start(self):
        opts = ("-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s "
                "-c max_connections=100 -c fsync=%s -c log_min_messages=warning"
                % (self.port, self.dir, "on" if self.fsync else "off"))
        self._run([pg_bin("pg_ctl"), "-D", self.data, "-l", self.log, "-o", opts, "-w", "-t", "60", "start"],
                  timeout=90)
        self.running = True

    def stop(self, mode="fast"):
        if self.running:
            self._run([pg_bin("pg_ctl"), "-D", self.data, "-m", mode, "-w", "-t", "60", "stop"], timeout=90,
                      check=False)
            self.running = False

    def url(self, password=True, db=PG_DB):
        auth = "%s:%s" % (PG_USER, PG_PASSWORD) if password else PG_USER
        return "postgresql://%s@127.0.0.1:%d/%s" % (auth, self.port, db)

    def psql(self, sql, db=PG_DB):
        """Rows of a query as lists of texts (psql, unaligned, tab-separated)."""
        env = dict(os.environ, PGPASSWORD=PG_PASSWORD)
        r = subprocess.run([pg_bin("psql"), "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                            "-h", "127.0.0.1", "-p", str(self.port), "-U", PG_USER, "-d", db, "-c", sql],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60, env=env)
        if r.returncode != 0:
            raise RuntimeError("psql: %s" % r.stderr.decode("utf-8", "replace"))
        out = r.stdout.decode("utf-8")
        return [line.split("\t") for line in out.splitlines() if line]

    def close(self):
        self.stop("immediate")
        shutil.rmtree(self.dir, ignore_errors=True)


class HAProxy:
    """HAProxy from the sample configuration, listening on a free port and
    balancing over the given (report port, web port) backends, with its
    health checks on the collectors' web side."""

    def __init__(self, backends, workdir):
        self.port = free_port()
        self.stats_sock = os.path.join(workdir, "haproxy.sock")
        self.cfg = os.path.join(workdir, "haproxy.cfg")
        with open(HAPROXY_SAMPLE) as f:
            text = f.read()
        servers = "".join("    server c%d 127.0.0.1:%d check port %d\n" % (i + 1, r, w)
                          for i, (r, w) in enumerate(backends))
        start, end = text.index("    server c1"), text.rindex("\n", 0, text.index("# end of servers")) + 1
        text = text[:start] + servers + text[end:]
        text = text.replace("bind 0.0.0.0:7171", "bind 127.0.0.1:%d" % self.port)
        # HAProxy reaches the collectors from an address of its own, the one
        # they trust to send PROXY headers; the tests' direct senders use
        # 127.0.0.1 and send none.
        text = text.replace("    balance leastconn\n", "    balance leastconn\n    source %s\n" % PROXY_SOURCE, 1)
        # a test's few connections; the sample's figure needs a descriptor limit a test machine may not give
        text = text.replace("maxconn 8000", "maxconn 500", 1)
        text = text.replace("stats socket /run/haproxy/crashcollect.sock",
                            "stats socket %s" % self.stats_sock)
        with open(self.cfg, "w") as f:
            f.write(text)
        self.log_path = os.path.join(workdir, "haproxy.out")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["/usr/sbin/haproxy", "-db", "-f", self.cfg], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("haproxy ended: %s" % open(self.log_path, "rb").read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("haproxy did not listen")

    def command(self, text):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(self.stats_sock)
        s.sendall(text.encode() + b"\n")
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
        s.close()
        return out.decode("utf-8", "replace")

    def servers_up(self):
        """Names of the servers the health checks find up."""
        up = []
        for line in self.command("show stat").splitlines():
            f = line.split(",")
            if len(f) > 17 and f[0] == "collectors" and f[1] not in ("FRONTEND", "BACKEND") and f[17] == "UP":
                up.append(f[1])
        return up

    def wait_up(self, n, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.servers_up()) >= n:
                return True
            time.sleep(0.1)
        return False

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


# --- reports --------------------------------------------------------------

_WORKED = e2elib.decode_record(e2elib.WORKED_RECORD)


def report(kind, serial, code=None, version=None, comment=None):
    """Report data of signature number kind (its first frame's offset moved
    by kind) with the comment "serial-N", or the given one (and the version
    quad when given); returns (data, signature text)."""
    r = dict(_WORKED)
    if version is not None:
        r["quad_present"] = 1
        r["quad"] = tuple(version)
    frames = list(r["frames"])
    m, off = frames[0]
    frames[0] = (m, (off + 16 * (kind + 1)) & 0xFFFFFFFF)
    r["frames"] = frames
    if code is not None:
        r["code"] = code
    r["items"] = [(e2elib.ITEM_TEXT, comment if comment is not None else b"serial-%d" % serial)]
    payload = e2elib.encode_record(r)
    return e2elib.log_entry(payload, count=1), e2elib.signature_text(payload)


def serial_of(comment):
    if comment and comment.startswith("serial-"):
        return int(comment[len("serial-"):])
    return None


PROXY_SOURCE = "127.0.0.2"
TRUSTING = ["--proxy-protocol", "--trusted-proxy", PROXY_SOURCE]  # a collector behind HAProxy


def collector(exe, url, workdir, name, extra=()):
    d = os.path.join(workdir, name)
    os.makedirs(d, exist_ok=True)
    # The tests follow single reports through the per-report log lines.
    return collib.Collector(exe, args=["--store", url, "--log-reports"] + TRUSTING + list(extra), workdir=d)
