"""webside - the collector's web side under slow and many clients, with
HAProxy in front of the reports as shipped (collector/deploy/haproxy.cfg):

  slow: some 440 connections from many loopback addresses trickle request
      head bytes while reports keep arriving through HAProxy; the pages and
      the API keep answering, HAProxy's health check keeps the collector
      up, every report taken is stored, the trickling connections are
      closed at the head deadline although bytes keep coming, and the log
      stays short;
  heads: what one connection may do: keep-alive, a head too long, a
      refused request whose body is never read, /healthz without a token;
      at the cap in total the oldest idle connection makes room;
  proxy: players behind HAProxy's PROXY protocol v2 header are counted
      and stored under their own addresses; the header is taken only from
      the trusted address;
  tls: the web side over HTTPS (a certificate made by openssl): health,
      a Secure session cookie, keep-alive, plain HTTP refused.

  webside.py --exe build/native/collector/crashcollect [--only NAME]
"""

import argparse
import http.client
import collections
import os
import resource
import selectors
import socket
import ssl
import subprocess
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pgnode  # noqa: E402
import collib  # noqa: E402
from collib import Collector, Checks, Load, packet, report_data, db_rows  # noqa: E402

TOKEN = "webside-token-0123456789abcdef"
HEAD_S = 10.0      # the collector's deadline for a whole request head
PEER_CAP = 32      # web connections from one address
TOTAL_CAP = 512    # web connections in all


def collector(exe, work, extra=()):
    tf = collib.write_token(work, TOKEN)
    return Collector(exe, args=["--web-token-file", tf] + pgnode.TRUSTING + list(extra), workdir=work,
                     headers=collib.bearer(TOKEN))


class Tricklers:
    """Connections from the given source addresses that send a request head
    a byte every `every` seconds and never finish it; one thread drives
    them all. For each it notes when it opened and when the far side
    closed it."""

    def __init__(self, port, sources, every=0.3, head=b"GET /login HTTP/1.1\r\nHost: x\r\nX-Slow: "):
        self.sel = selectors.DefaultSelector()
        self.opened, self.closed = {}, {}
        self.socks = []
        for src in sources:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((src, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            if head:
                s.sendall(head)
            s.setblocking(False)
            self.opened[s] = time.monotonic()
            self.socks.append(s)
            self.sel.register(s, selectors.EVENT_READ)
        self.every = every
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        next_byte = time.monotonic()
        while not self.stopping.is_set() and len(self.closed) < len(self.socks):
            for key, _ in self.sel.select(timeout=0.05):
                s = key.fileobj
                try:
                    gone = s.recv(4096) == b""
                except (BlockingIOError, InterruptedError):
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    self.closed[s] = time.monotonic()
                    self.sel.unregister(s)
            if time.monotonic() >= next_byte:
                next_byte += self.every
                for s in self.socks:
                    if s not in self.closed:
                        try:
                            s.send(b"a")
                        except OSError:
                            pass

    def open_now(self):
        return len(self.socks) - len(self.closed)

    def lifetimes(self):
        return [self.closed[s] - self.opened[s] for s in self.socks if s in self.closed]

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        for s in self.socks:
            s.close()


def raw_request(port, data, timeout=5.0, read_all=True):
    """Sends data on one connection; returns (bytes answered, whether the
    far side closed, seconds taken)."""
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    out, closed = b"", False
    with s:
        s.sendall(data)
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    closed = True
                    break
                out += b
                if not read_all and b"\r\n\r\n" in out:
                    break
        except socket.timeout:
            pass
        except ConnectionResetError:
            closed = True
    return out, closed, time.monotonic() - t0


def case_slow(exe, c, work):
    with collector(exe, work) as col:
        ha = pgnode.HAProxy([(col.report_port, col.web_port)], work)
        try:
            c.check("slow: HAProxy finds the collector up", ha.wait_up(1), ha.command("show stat"))
            load = Load(ha.port, threads=4)
            # 400 trickling connections from 20 addresses, and 40 from one
            # more, over its cap of 32.
            sources = ["127.0.1.%d" % (1 + i // 20) for i in range(400)] + ["127.0.2.1"] * 40
            tr = Tricklers(col.web_port, sources)
            started = time.monotonic()
            pages, down, lock = [], [], threading.Lock()
            stop_readers = threading.Event()

            def reader(path, headers):
                while not stop_readers.is_set():
                    t0 = time.monotonic()
                    try:
                        st, _, _ = col.get(path, headers=headers, timeout=5)
                    except OSError as e:
                        st = repr(e)
                    with lock:
                        pages.append((path, st, time.monotonic() - t0))
                    time.sleep(0.05)

            readers = [threading.Thread(target=reader, args=("/login", {}), daemon=True) for _ in range(4)]
            readers += [threading.Thread(target=reader, args=("/api/stats", col.headers), daemon=True)
                        for _ in range(12)]
            time.sleep(0.5)
            for r in readers:
                r.start()
            held_at_5s = None
            while time.monotonic() - started < HEAD_S + 3:
                if len(ha.servers_up()) != 1:
                    down.append(time.monotonic() - started)
                if held_at_5s is None and time.monotonic() - started >= 5:
                    held_at_5s = tr.open_now()
                time.sleep(0.2)
            stop_readers.set()
            for r in readers:
                r.join(timeout=10)
            done = load.stop()
            tr.stop()

            c.check("slow: the trickling connections were held open, not refused (control)",
                    held_at_5s is not None and held_at_5s >= 380, repr(held_at_5s))
            lives = tr.lifetimes()
            c.check("slow: every trickling connection was closed by the collector", len(lives) == len(sources),
                    "%d of %d" % (len(lives), len(sources)))
            c.check("slow: none outlived the head deadline although bytes kept coming",
                    lives and max(lives) < HEAD_S + 2.0, "longest %.1f s" % max(lives or [0]))
            c.check("slow: most lived until the deadline",
                    sum(1 for t in lives if t >= HEAD_S - 1.0) >= 380, sorted(lives)[:10])
            c.check("slow: the connections over one address's cap were closed at once",
                    sum(1 for t in lives if t < 1.0) >= 8, sorted(lives)[:10])
            print("     (%d pages answered, slowest %.2f s; %d reports through HAProxy; trickling connections "
                  "lived %.1f to %.1f s)" % (len(pages), max([p[2] for p in pages] or [0]), len(done),
                                             min(lives or [0]), max(lives or [0])))
            bad = [p for p in pages if p[1] != 200 or p[2] > 4.5]
            c.check("slow: the pages and the API answered throughout",
                    len(pages) > 200 and not bad, "%d answered, %d slow or failed: %r" % (len(pages), len(bad), bad[:5]))
            c.check("slow: HAProxy kept the collector up throughout", not down, repr(down[:5]))
            c.check("slow: reports kept arriving through HAProxy", len(done) > 100, str(len(done)))
            stored = col.wait_stored(len(done), timeout=20)
            c.check("slow: every report taken through HAProxy is stored", stored == len(done),
                    "%d of %d" % (stored, len(done)))
            closed_lines = [l for l in col.lines() if " web closed " in l]
            c.check("slow: a few log lines for hundreds of closed connections",
                    0 < len(closed_lines) <= 20 and any("reason=head_timeout" in l for l in closed_lines)
                    and any("reason=peer_connections" in l for l in closed_lines), repr(closed_lines))
        finally:
            ha.close()


def case_heads(exe, c, work):
    with collector(exe, work) as col:
        port = col.web_port
        auth = ("Authorization: Bearer %s\r\n" % TOKEN).encode()
        # Two requests on one connection, sent together: both answered.
        two = b"GET /api/stats HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n"
        out, _, _ = raw_request(port, two + two[:-2] + b"Connection: close\r\n\r\n")
        c.check("heads: two requests on one connection are both answered",
                out.count(b"HTTP/1.1 200 OK") == 2, out[:300])
        # A head longer than the limit: 431 and the close.
        out, closed, _ = raw_request(port, b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n")
        c.check("heads: a head too long is answered 431 and closed", out.startswith(b"HTTP/1.1 431 ") and closed,
                out[:200])
        # Without the token a request with a body is refused at its head:
        # the answer comes at once and the connection closes, the body unread.
        out, closed, took = raw_request(
            port, b"POST /api/symbols HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nMODULE", timeout=8)
        c.check("heads: a refused request with a body is answered at once, and closed",
                out.startswith(b"HTTP/1.1 401 ") and closed and took < 4.0, "%r %s %.1f" % (out[:100], closed, took))
        # The same with the token: the body is awaited (the control).
        out, closed, took = raw_request(
            port, b"POST /api/symbols HTTP/1.1\r\nHost: x\r\n" + auth + b"Content-Length: 100\r\n\r\nMODULE",
            timeout=3)
        c.check("heads: with the token the body is awaited (control)", out == b"" and not closed, repr(out[:100]))
        # The health check needs no token and says what waits.
        out, closed, _ = raw_request(port, b"GET /healthz HTTP/1.0\r\n\r\n")
        c.check("heads: /healthz answers without a token, from memory",
                out.startswith(b"HTTP/1.1 200 ") and b'"status":"ok"' in out and b'"pending":' in out and closed,
                out[:300])
        st, _, _ = col.get("/", headers={})
        c.check("heads: the pages still want the token (control)", st == 401)
        # At the cap in total the connection that has waited longest for a
        # head makes room for a new one.
        idle = Tricklers(port, ["127.0.3.%d" % (1 + i // PEER_CAP) for i in range(TOTAL_CAP)], every=3600)
        time.sleep(0.5)
        full = idle.open_now()
        st, _, _ = col.get("/login", headers={}, timeout=5)
        time.sleep(0.3)
        c.check("heads: at the cap in total a new request is answered, the oldest idle connection closed",
                full == TOTAL_CAP and st == 200 and idle.open_now() < TOTAL_CAP
                and any("reason=evicted" in l for l in col.lines()), "%d open, %r" % (full, st))
        idle.stop()


def send_from(src, port, payload, timeout=10):
    """send_to from the given source address."""
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((src, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    except OSError:
        return False
    with s:
        try:
            s.sendall(payload)
            while s.recv(4096):
                pass
            return True
        except OSError:
            return False


def proxy_v2(src, dst="127.0.0.1", sport=40000, dport=7171):
    return (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" + socket.inet_aton(src) + socket.inet_aton(dst)
            + struct.pack(">HH", sport, dport))


def case_proxy(exe, c, work):
    # 50 players behind HAProxy, one report each, under a cap of 10 a
    # minute per address: all stored, each under its player's address.
    with collector(exe, work, ["--peer-rate", "10"]) as col:
        ha = pgnode.HAProxy([(col.report_port, col.web_port)], work)
        try:
            c.check("proxy: HAProxy finds the collector up", ha.wait_up(1), ha.command("show stat"))
            players = ["127.0.5.%d" % (1 + i) for i in range(50)]
            sent = [send_from(p, ha.port, packet(report_data(count=i + 1))) for i, p in enumerate(players)]
            # One more player sends 12: its own cap still holds (the control).
            greedy = [send_from("127.0.6.1", ha.port, packet(report_data(count=100 + i))) for i in range(12)]
            c.check("proxy: every report went through HAProxy", all(sent) and all(greedy))
            stored = col.wait_stored(60, timeout=15)
            c.check("proxy: the 50 players' reports are all stored, and 10 of the greedy one's",
                    stored == 60, str(stored))
            st = col.stats()
            c.check("proxy: the cap counted each player on its own (2 over it)",
                    st["rejected"]["rate_limited"] == 2, repr(st["rejected"]))
            peers = collections.Counter(r[0] for r in db_rows(col.db, "SELECT peer FROM reports"))
            want = collections.Counter(dict([(p, 1) for p in players] + [("127.0.6.1", 10)]))
            c.check("proxy: each report is stored under its player's address, none under HAProxy's",
                    peers == want, repr(peers.most_common(3)))
        finally:
            ha.close()
        # Straight to the collector: a player's own connection carries no
        # header; one from the trusted address without a header, and a
        # header from anyone else, are refused.
        c.check("proxy: a player's direct connection is taken as before",
                col.send(packet(report_data(count=500))) and col.wait_stored(61) == 61)
        def refused_as(reason, src, data):
            before = col.stats()["rejected"]
            send_from(src, col.report_port, data)
            time.sleep(0.2)
            after = col.stats()["rejected"]
            return {k: after[k] - before[k] for k in after if after[k] != before[k]} == {reason: 1}

        c.check("proxy: no header from the trusted address is bad_proxy",
                refused_as("bad_proxy", pgnode.PROXY_SOURCE, packet(report_data(count=501))))
        c.check("proxy: a header from another address is bad_tag",
                refused_as("bad_tag", "127.0.0.1", proxy_v2("10.9.8.7") + packet(report_data(count=502))))
        c.check("proxy: neither is stored", col.stats()["reports"] == 61)
        peers = [r[0] for r in db_rows(col.db, "SELECT peer FROM reports")]
        c.check("proxy: the direct report keeps its own address", peers.count("127.0.0.1") == 1
                and "10.9.8.7" not in peers)


def make_cert(work, name):
    cert, key = os.path.join(work, name + ".crt"), os.path.join(work, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


def case_tls(exe, c, work):
    cert, key = make_cert(work, "web")
    _, other_key = make_cert(work, "other")
    col = Collector(exe, ["--tls-cert", cert, "--tls-key", other_key], workdir=work, expect_start=False)
    with col:
        rc = col.proc.wait(timeout=30)
        err = col.stderr()
    c.check("tls: a key that is not the certificate's stops the start with one line",
            rc == 1 and "does not belong" in err and err.count("\n") == 1, "%r %r" % (rc, err))
    with collector(exe, work, ["--tls-cert", cert, "--tls-key", key]) as col:
        c.check("tls: the start line says https", any(l.startswith("web on https://") for l in col.lines()))
        ctx = ssl.create_default_context(cafile=cert)

        def conn():
            return http.client.HTTPSConnection("127.0.0.1", col.web_port, context=ctx, timeout=10)

        # Silent connections, more than there are handler threads, wait for
        # their handshakes on the event loop and hold no handler.
        silent = Tricklers(col.web_port, ["127.0.7.%d" % (1 + i // 10) for i in range(40)], every=3600, head=b"")
        h = conn()
        h.request("GET", "/healthz")
        r = h.getresponse()
        c.check("tls: /healthz over HTTPS", r.status == 200 and b'"status":"ok"' in r.read())
        h.close()
        h = conn()
        h.request("POST", "/login", body="token=" + TOKEN, headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = h.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie", "")
        c.check("tls: the session cookie is Secure over HTTPS", r.status == 303 and "; Secure" in cookie, cookie)
        # Two requests on one connection: the connection goes back to the
        # event loop between them, its TLS state with it.
        answers = []
        for path in ("/", "/api/stats"):
            h.request("GET", path, headers={"Cookie": cookie.split(";")[0]})
            r = h.getresponse()
            answers.append((r.status, len(r.read())))
        h.close()
        c.check("tls: the cookie opens the pages, two requests on one connection",
                [a[0] for a in answers] == [200, 200] and all(a[1] > 0 for a in answers), repr(answers))
        c.check("tls: meanwhile 40 silent connections were still waiting for their handshakes (control)",
                silent.open_now() == 40, str(silent.open_now()))
        silent.stop()
        out, closed, _ = raw_request(col.web_port, b"GET /healthz HTTP/1.0\r\n\r\n")
        c.check("tls: plain HTTP gets no answer and is closed", b"HTTP/1." not in out and closed, out[:100])
        time.sleep(0.2)
        c.check("tls: the failed handshake is logged", any("reason=tls_failed" in l for l in col.lines()))


CASES = {"heads": case_heads, "slow": case_slow, "proxy": case_proxy, "tls": case_tls}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--only")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    c = Checks()
    for name, fn in CASES.items():
        if a.only and name != a.only:
            continue
        work = collib.temp_dir("crs-webside-")
        t0 = time.monotonic()
        fn(a.exe, c, work)
        print("     (%s: %.1f s)" % (name, time.monotonic() - t0))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
