"""service - the running crashcollect over real loopback sockets and a real
SQLite file: start-up lines and bad options, every reason a connection
gives no report, eviction under a flood of idle connections, the per-peer
cap, the reading threads sharing the limit and the cap, the token, escaping on the pages and in CSV, the API's errors,
SIGTERM and kill -9 under load, restart, a full disk, the database file
deleted or replaced.

  service.py --exe build/native/collector/crashcollect [--only NAME]
"""

import argparse
import calendar
import csv
import io
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collib  # noqa: E402
from collib import Collector, Checks, packet, report_data, send_to, db_rows, Load, WORKED_SIGNATURE  # noqa: E402

HOSTILE = "<script>alert(1)</script>\"=cmd|' /C calc'!A0\", <b>bold</b> & more"


def case_startup_and_options(exe, c):
    with Collector(exe) as col:
        lines = col.lines()
        c.check("startup: exactly the two lines, reports first",
                len(lines) >= 2 and lines[0].startswith("reports on 127.0.0.1:")
                and lines[1].startswith("web on http://127.0.0.1:") and lines[1].endswith("/"), repr(lines))
        c.check("startup: the ports differ and are real", col.report_port != col.web_port and col.report_port > 0)
        # A finished connection's read time-out (10 s by default) must not hold the stop.
        col.send(b"xx")
        t0 = time.monotonic()
        code = col.stop()
        took = time.monotonic() - t0
        c.check("SIGTERM when idle: exit 0 at once", code == 0 and took < 3, "%r %.2f" % (code, took))
    tmp = collib.temp_dir()
    bad = [
        ["--max-connections", "0"],
        ["--read-timeout", "x"],
        ["--reports", "nohost"],
        ["--web", "127.0.0.1:99999"],
        ["--no-such-option"],
        ["--web-token-file", os.path.join(tmp, "missing")],
        ["--max-connections", "0x10"],
        ["--max-connections", " 5"],
        ["--max-connections", "5 "],
        ["--peer-rate", "+5"],
        ["--retain-days", "1e3"],
        ["--read-timeout", "99999999999"],
        ["--store", ""],
        ["--proxy-protocol"],
        ["--trusted-proxy", "127.0.0.2"],
        ["--proxy-protocol", "--trusted-proxy", "haproxy.example"],
        ["--session-hours", "0"],
        ["--tls-cert", "web.crt"],
        ["--io-threads", "65"],
        ["--io-threads", "-1"],
    ]
    for args in bad:
        with Collector(exe, args, workdir=tmp, expect_start=False) as col:
            code = col.proc.wait(timeout=30)
            err = col.stderr()
            c.check("bad options %s: exit 2 with a message of one line" % args,
                    code == 2 and err.strip() != "" and "\n" not in err.strip(), "%s %r" % (code, err))
    c.check("an empty --store made no database in the current directory",
            not os.path.exists(os.path.join(tmp, "crashcollect.db")))
    short = os.path.join(tmp, "short.token")
    with open(short, "w") as f:
        f.write("short\n")
    with Collector(exe, ["--web-token-file", short], workdir=tmp, expect_start=False) as col:
        code = col.proc.wait(timeout=30)
        c.check("a token too short to be safe is refused", code == 2 and "token" in col.stderr())
    with Collector(exe, ["--web", "0.0.0.0:0"], workdir=tmp, expect_start=False) as col:
        code = col.proc.wait(timeout=30)
        err = col.stderr()
        c.check("web on 0.0.0.0 without a token file refuses to start, saying why",
                code == 2 and "0.0.0.0" in err and "--web-token-file" in err, "%s %r" % (code, err))
    # The default database is crashcollect.db in the current directory.
    with Collector(exe, [], workdir=tmp, db="crashcollect.db") as col:
        ok = col.send(packet(report_data())) and col.wait_stored(1) == 1
    c.check("the database is created where --db says", ok and os.path.exists(os.path.join(tmp, "crashcollect.db")))


def case_rejects(exe, c):
    with Collector(exe, ["--read-timeout", "400"]) as col:
        port = col.report_port
        data = report_data(comment="fine")
        bad_record = log_entry_bytes(b"\x05\x00\x00\xc0\x01")  # a whole entry, a record cut after 5 bytes
        cases = [
            ("bad_tag", b"xb" + struct.pack("<H", len(data)) + data, True),
            ("bad_length", b"sb\x00\x00", True),
            ("bad_length", b"sb" + struct.pack("<H", 1025) + b"\x00" * 1025, True),
            ("bad_entries", packet(b"\x00" * 20), True),
            ("bad_entries", packet(data + b"\x00"), True),
            ("bad_record", packet(bad_record), True),
        ]
        for reason, payload, _ in cases:
            c.check("%s: the collector closes the connection" % reason, col.send(payload))
        # Closed early: half a packet, then the client closes.
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(packet(data)[:10])
        # Too slow: half a packet and then nothing; the collector closes it.
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(packet(data)[:10])
            s.settimeout(10)
            closed = s.recv(10) == b""
        took = time.monotonic() - t0
        c.check("timeout: closed by the collector after about --read-timeout", closed and 0.3 < took < 5, "%.2f" % took)
        c.check("a valid report after all that is stored", col.send(packet(data)) and col.wait_stored(1) == 1)
        time.sleep(0.3)
        st = col.stats()
        want = {"bad_tag": 1, "bad_length": 2, "bad_entries": 2, "bad_record": 1, "closed_early": 1, "timeout": 1}
        got = {k: st["rejected"].get(k) for k in want}
        c.check("every reason counted", got == want, repr(st["rejected"]))
        c.check("none of them stored as a report", st["reports"] == 1, repr(st))
        status, rj = col.api("/api/rejects")
        reasons = sorted(r["reason"] for r in rj["rejects"])
        c.check("the whole but broken ones are kept with reason, peer and bytes",
                reasons == ["bad_entries", "bad_entries", "bad_record"]
                and any(r["hex"] == bad_record.hex().upper() and r["peer"] == "127.0.0.1" for r in rj["rejects"]),
                repr(rj))
        log = col.text()
        c.check("one log line per reject, with its reason", log.count("report rejected") == 8
                and "reason=timeout" in log and "reason=bad_tag" in log, log)


def log_entry_bytes(payload, count=1):
    return collib.log_entry(payload, count=count)


def case_eviction(exe, c):
    limit = 64
    with Collector(exe, ["--max-connections", str(limit), "--read-timeout", "20000"]) as col:
        port = col.report_port
        idle = []
        stop = threading.Event()

        def flood():
            while not stop.is_set() and len(idle) < 400:
                try:
                    idle.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                except OSError:
                    time.sleep(0.01)

        t = threading.Thread(target=flood)
        t.start()
        time.sleep(0.2)
        results = []
        senders = [threading.Thread(target=lambda i=i: results.append(col.send(packet(report_data(count=i)))))
                   for i in range(1, 21)]
        for s in senders:
            s.start()
            time.sleep(0.01)
        for s in senders:
            s.join(timeout=30)
        t.join(timeout=30)
        stored = col.wait_stored(20)
        st = col.stats()
        c.check("every valid report arrived through the flood", stored == 20 and all(results) and len(results) == 20,
                "%s %r" % (stored, st))
        c.check("idle connections were evicted, the open ones within the limit",
                st["rejected"]["evicted"] >= len(idle) - limit and st["connections"] <= limit,
                "%d idle, %r" % (len(idle), st))
        stop.set()
        for s in idle:
            s.close()


def case_eviction_while_behind(exe, c):
    """Reports held back while the store is behind still win over a flood
    of idle connections. Another connection to the database holds its
    write lock, so the writer waits (up to its busy time-out) and the
    listener holds new packets back."""
    limit = 16
    with Collector(exe, ["--max-connections", str(limit), "--read-timeout", "20000"]) as col:
        lock = collib.sqlite3.connect(col.db, isolation_level=None, timeout=10)
        lock.execute("BEGIN IMMEDIATE")
        try:
            c.check("a first report is read", col.send(packet(report_data(count=1))))
            time.sleep(0.2)  # it waits for the lock: the store is behind
            real = []
            for i in range(5):
                s = socket.create_connection(("127.0.0.1", col.report_port))
                s.sendall(packet(report_data(count=100 + i, comment="held %d" % i)))
                real.append(s)
            time.sleep(0.1)
            idle = [socket.create_connection(("127.0.0.1", col.report_port)) for _ in range(60)]
            closed = 0
            for s in real:
                s.settimeout(5)
                try:
                    closed += s.recv(10) == b""
                except OSError:
                    pass
                s.close()
            deadline = time.monotonic() + 5
            st = col.stats()
            while st["rejected"]["evicted"] < 60 - limit and time.monotonic() < deadline:
                time.sleep(0.05)
                st = col.stats()
            c.check("nothing is stored while the lock is held", closed == 5 and st["reports"] == 0,
                    "%d closed, %r" % (closed, st))
            c.check("the idle ones made the room", st["rejected"]["evicted"] >= 60 - limit, repr(st))
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        # Evicted, the held ones would be lost: this is the check that tells.
        c.check("all six are stored once the lock is gone, the held ones read rather than evicted",
                col.wait_stored(6, timeout=20) == 6
                and sorted(r[0] for r in db_rows(col.db, "SELECT count FROM reports")) == [1, 100, 101, 102, 103, 104])
        for s in idle:
            s.close()


def case_held_timeout(exe, c):
    """A connection held back unread while the store is behind, whose whole
    packet waits in the kernel when its read time runs out, is reset: an
    orderly close would tell its sender the report was taken, and it was
    never read. The sender looks only after the close, when the kernel
    keeps an orderly close as the end of the stream even though the reset
    for the unread bytes follows it."""
    with Collector(exe, ["--read-timeout", "400"]) as col:
        lock = collib.sqlite3.connect(col.db, isolation_level=None, timeout=10)
        lock.execute("BEGIN IMMEDIATE")
        try:
            # The first one's commit waits for the lock; the second waits for
            # a commit to take it: the store is behind.
            c.check("held: a first report is read", col.send(packet(report_data(count=1))))
            time.sleep(0.3)
            c.check("held: a second report is read", col.send(packet(report_data(count=3))))
            time.sleep(0.2)
            held = socket.create_connection(("127.0.0.1", col.report_port))
            held.sendall(packet(report_data(count=2, comment="held")))
            time.sleep(1.0)  # past its read time, before the writer gives up on the lock
            st = col.stats()
            held.settimeout(5)
            try:
                seen = "orderly close" if held.recv(10) == b"" else "bytes"
            except OSError as e:
                seen = "reset" if isinstance(e, ConnectionResetError) else repr(e)
            held.close()
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        # Control: it really ran out of time while held, unread.
        c.check("held: the held connection timed out", st["rejected"]["timeout"] == 1 and st["reports"] == 0,
                repr(st))
        c.check("held: its sender sees a reset, not an orderly close", seen == "reset", seen)
        c.check("held: the two read are stored, the reset one is not",
                col.wait_stored(2) == 2 and sorted(r[0] for r in db_rows(col.db, "SELECT count FROM reports")) == [1, 3])


def wait_drained(col, timeout=30):
    """Waits until nothing waits in the collector's queue."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and col.stats()["pending"] > 0:
        time.sleep(0.05)


def case_burst(exe, c):
    """Bursts above what the store takes, at a small connection limit and
    then with the writer's queue full (another connection holds the
    database's write lock): every report whose connection the collector
    closed after reading it is stored; the others were never read (their
    senders saw no clean close). Half packets that stall are what makes
    room at the limit."""
    limit = 8
    with Collector(exe, ["--max-connections", str(limit), "--read-timeout", "3000"]) as col:
        port = col.report_port
        stalled = []

        def stall():
            for _ in range(30):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=5)
                    s.sendall(packet(report_data())[:6])
                    stalled.append(s)
                except OSError:
                    pass
                time.sleep(0.03)

        staller = threading.Thread(target=stall)
        staller.start()
        load = Load(port, threads=48, first=1000)
        time.sleep(2.0)
        done = load.stop()
        staller.join(timeout=30)
        n = len(done)
        stored = col.wait_stored(n, timeout=30)
        wait_drained(col)
        counts = set(r[0] for r in db_rows(col.db, "SELECT count FROM reports"))
        missing = [d for d, _ in done if d not in counts]
        st = col.stats()
        c.check("burst at the limit: a load ran (%d read whole)" % n, n > 200)
        c.check("burst at the limit: stalled half packets made room", st["rejected"]["evicted"] > 0, repr(st))
        c.check("burst at the limit: every report read whole is stored", not missing and stored >= n,
                "%d missing of %d" % (len(missing), n))
        for s in stalled:
            s.close()

        # The queue: the writer waits for the lock, the queue fills, then
        # connections wait unread until the lock goes.
        lock = collib.sqlite3.connect(col.db, isolation_level=None, timeout=10)
        lock.execute("BEGIN IMMEDIATE")
        before = st["reports"]
        load = Load(port, threads=48, first=100000)
        deadline = time.monotonic() + 60
        top = 0
        while time.monotonic() < deadline:
            top = max(top, col.stats()["pending"])
            if top >= 10000:
                break
            time.sleep(0.1)
        time.sleep(1.0)
        lock.execute("ROLLBACK")
        lock.close()
        done = load.stop()
        n = len(done)
        col.wait_stored(before + n, timeout=60)
        # Reports whose senders gave up waiting may be stored too, so the
        # count can reach n while the last batch is still on its way.
        wait_drained(col)
        counts = set(r[0] for r in db_rows(col.db, "SELECT count FROM reports"))
        missing = [d for d, _ in done if d not in counts]
        st = col.stats()
        c.check("queue full: the queue did fill (%d waiting at most)" % top, top >= 10000)
        c.check("queue full: every report read whole is stored (%d)" % n, not missing and n >= 10000,
                "%d missing of %d" % (len(missing), n))
        c.check("queue full: none read and dropped", st["rejected"]["queue_full"] == 0, repr(st))


def case_log_flood(exe, c):
    """Refusals anyone can cause write a few lines, then one sum a reason
    an interval, however many there are."""
    tmp = collib.temp_dir()
    token = "Zq9-x7Tt.Lm2~Rk5+Wv8/Ye3="
    path = collib.write_token(tmp, token)
    with Collector(exe, ["--read-timeout", "200", "--web-token-file", path], workdir=tmp) as col:
        for _ in range(300):
            col.send(b"xx\x00\x00")
        web_flood = time.monotonic()
        for _ in range(50):
            col.get("/api/stats", {})
        with socket.create_connection(("127.0.0.1", col.report_port)) as s:
            s.sendall(b"sb")
            time.sleep(0.5)  # a timeout too
        lines = col.lines()
        own = [l for l in lines if "report rejected" in l]
        c.check("flood: the first few refusals of each reason have lines of their own",
                len([l for l in own if "reason=bad_tag" in l]) == 5 and len([l for l in own if "reason=timeout" in l]) == 1,
                repr(own[:20]))
        c.check("flood: the first few refused web requests have lines of their own",
                col.text().count("web unauthorized") == 5)
        c.check("flood: all are counted",
                col.api("/api/stats", collib.bearer(token))[1]["rejected"]["bad_tag"]
                == 300)
        # The interval ends about 10 s after the first refusal.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and "reports rejected reason=bad_tag unlogged=295" not in col.text():
            time.sleep(0.1)
        c.check("flood: the rest are summed in one line when the interval ends",
                "reports rejected reason=bad_tag unlogged=295 seconds=10" in col.text()
                and "reason=timeout unlogged" not in col.text(), col.text()[-500:])
        time.sleep(max(0.0, web_flood + 10.5 - time.monotonic()))
        col.get("/api/stats", {})  # a refusal after the interval, in case it is summed only then
        c.check("flood: the refused web requests are summed too",
                "web refused reason=no_token unlogged=45 seconds=10" in col.text(), col.text()[-500:])
        c.check("flood: the log stayed small", len(col.text()) < 4000, "%d bytes" % len(col.text()))


def case_peer_rate(exe, c):
    with Collector(exe, ["--peer-rate", "3"]) as col:
        sent = [col.send(packet(report_data(count=i))) for i in range(5)]
        time.sleep(0.2)
        st = col.stats()
        c.check("the peer cap stores 3 of 5 and counts the rest", all(sent) and col.wait_stored(3) == 3
                and st["rejected"]["rate_limited"] == 2, repr(st))
        c.check("the cap is logged as the reason", col.text().count("reason=rate_limited") == 2)


def closed_by_reset(s, wait=5):
    """What the collector did to an idle connection of ours: "reset",
    "open" (nothing within wait seconds) or "orderly close"."""
    s.settimeout(wait)
    try:
        return "orderly close" if s.recv(10) == b"" else "bytes"
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "open"


def case_io_threads(exe, c):
    """Several reading threads share one limit and one per-peer cap: the
    connections go to the threads in turn, so consecutive ones sit on
    different threads. Many peers at once are all stored; one peer's
    reports spread over every thread still meet a single cap; at the
    connection limit the oldest idle connection makes room whichever
    thread holds it, and a younger one stays."""
    with Collector(exe, ["--io-threads", "4", "--peer-rate", "5"]) as col:
        port = col.report_port
        results = []
        lock = threading.Lock()

        def peer(n):
            for k in range(4):
                ok = send_to(port, packet(report_data(count=n * 10 + k)), source="127.0.0.%d" % n)
                with lock:
                    results.append(ok)

        peers = [threading.Thread(target=peer, args=(n,)) for n in range(10, 26)]
        for t in peers:
            t.start()
        for t in peers:
            t.join(timeout=60)
        stored = col.wait_stored(64)
        rows = db_rows(col.db, "SELECT DISTINCT peer FROM reports")
        c.check("threads: 16 peers x 4 reports side by side, all stored under the cap",
                len(results) == 64 and all(results) and stored == 64 and len(rows) == 16, "%d %r" % (stored, rows))
        burst = []
        one = [threading.Thread(target=lambda i=i: burst.append(
            send_to(port, packet(report_data(count=1000 + i)), source="127.0.0.9"))) for i in range(20)]
        for t in one:
            t.start()
        for t in one:
            t.join(timeout=60)
        time.sleep(0.3)
        st = col.stats()
        from_one = db_rows(col.db, "SELECT count(*) FROM reports WHERE peer = '127.0.0.9'")[0][0]
        c.check("threads: one peer's 20 reports over every thread meet one cap of 5",
                len(burst) == 20 and from_one == 5 and st["rejected"]["rate_limited"] == 15, "%d %r" % (from_one, st))
        # Control: the other peers' counts were not touched by that one's.
        c.check("threads: another peer still has its own cap",
                col.send(packet(report_data(count=2000))) and col.wait_stored(70) == 70)

    with Collector(exe, ["--io-threads", "4", "--max-connections", "2", "--read-timeout", "20000"]) as col:
        port = col.report_port

        def idle():
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            time.sleep(0.1)  # taken in this order
            return s

        first, second = idle(), idle()
        deadline = time.monotonic() + 5
        while col.stats()["connections"] < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        c.check("limit: a report at the limit of 2 gets in", col.send(packet(report_data(count=1))))
        seen = (closed_by_reset(first), closed_by_reset(second, 0.3))
        c.check("limit: the oldest idle one made room, the younger one is still open",
                seen == ("reset", "open"), repr(seen))
        third = idle()
        c.check("limit: a second report gets in", col.send(packet(report_data(count=2))))
        seen = (closed_by_reset(second), closed_by_reset(third, 0.3))
        c.check("limit: again the oldest made room, on whichever thread it was", seen == ("reset", "open"), repr(seen))
        st = col.stats()
        c.check("limit: two evicted, both reports stored, one idle connection left",
                st["rejected"]["evicted"] == 2 and col.wait_stored(2) == 2 and st["connections"] == 1, repr(st))
        for s in (first, second, third):
            s.close()


def case_token(exe, c):
    tmp = collib.temp_dir()
    token = "Zq9-x7Tt.Lm2~Rk5+Wv8/Ye3="
    path = collib.write_token(tmp, token)
    with Collector(exe, ["--web-token-file", path], workdir=tmp, headers=collib.bearer(token)) as col:
        c.check("a report arrives", col.send(packet(report_data(comment="secret comment")))
                and col.wait_stored(1) == 1)
        cases = [
            ("no token", {}, 401),
            ("wrong token", collib.bearer("x" * len(token)), 401),
            ("right token", collib.bearer(token), 200),
        ]
        for name, headers, want in cases:
            for p in ("/api/stats", "/api/signatures", "/"):
                status, _, body = col.get(p, headers)
                c.check("%s on %s gives %d" % (name, p, want), status == want, "%d" % status)
                if want == 401:
                    c.check("%s on %s shows nothing of the reports" % (name, p), b"secret" not in body)
        status, headers, body = col.get("/login", method="POST", body=b"token=wrong-token-value-here",
                                        headers={"Content-Type": "application/x-www-form-urlencoded"})
        c.check("a wrong token at the login form is 401 without a cookie", status == 401 and "Set-Cookie" not in headers)
        status, headers, _ = col.get("/login", method="POST", body=("token=" + urlq(token)).encode(),
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        cookie = headers.get("Set-Cookie", "")
        c.check("the login form sets an HttpOnly, SameSite=Strict cookie",
                status == 303 and "HttpOnly" in cookie and "SameSite=Strict" in cookie, "%d %r" % (status, cookie))
        session = cookie.split(";")[0]
        c.check("the cookie holds a random session id that expires, not the token",
                re.fullmatch(r"crashcollect_session=[0-9a-f]{64}", session) and "Max-Age=43200" in cookie
                and token not in cookie and "Secure" not in cookie, cookie)
        status, _, body = col.get("/", {"Cookie": session})
        c.check("the cookie opens the page", status == 200 and b"Top crashers" in body)
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        for name, cookie_text in [("the token itself as the session", "crashcollect_session=" + token),
                                  ("the token in the old cookie", "crashcollect_token=" + token),
                                  ("a made-up session", "crashcollect_session=" + "ab" * 32)]:
            status, _, _ = col.get("/", {"Cookie": cookie_text})
            c.check("%s does not open the page" % name, status == 401, str(status))
        for name, where, body in [("in the address", "/login?token=" + urlq(token), b""),
                                 ("in the address beside a form", "/login?x=1", ("token=" + urlq(token)).encode())]:
            status, headers, _ = col.get(where, method="POST", body=body, headers=form)
            c.check("a token %s is refused without a cookie" % name, status == 400 and "Set-Cookie" not in headers,
                    "%d %r" % (status, headers.get("Set-Cookie")))
        status, headers, _ = col.get("/logout", method="POST", body=b"", headers={"Cookie": session})
        c.check("logout ends the session in the browser",
                status == 303 and "Max-Age=0" in headers.get("Set-Cookie", ""), repr(headers.get("Set-Cookie")))
        status, _, _ = col.get("/", {"Cookie": session})
        c.check("and on the server: the id no longer opens the page", status == 401, str(status))
        log = col.text()
        c.check("401s are logged without the token", "web unauthorized" in log and token not in log
                and "wrong_token" in log)
    with Collector(exe, ["--web-token-file", path, "--session-hours", "1"], workdir=tmp) as col:
        _, headers, _ = col.get("/login", method="POST", body=("token=" + urlq(token)).encode(),
                                headers={"Content-Type": "application/x-www-form-urlencoded"})
        c.check("--session-hours sets the session's lifetime", "Max-Age=3600" in headers.get("Set-Cookie", ""),
                repr(headers.get("Set-Cookie")))


def urlq(s):
    import urllib.parse
    return urllib.parse.quote(s, safe="")


def case_escaping_and_api(exe, c):
    with Collector(exe) as col:
        ok = col.send(packet(report_data(comment=HOSTILE))) and col.wait_stored(1) == 1
        c.check("a report with a hostile comment is stored", ok)
        status, lst = col.api("/api/signatures")
        g = lst["signatures"][0]
        c.check("the list has the shape the studio scripts read",
                status == 200 and g["signature"] == WORKED_SIGNATURE and g["reports"] == 1 and g["comments"] == 1
                and g["code"] == "C0000005"
                and g["top_frame"] == {"module": "ab", "offset": "0x00000010", "stamp": "0x00000020"}
                and g["first_seen"].endswith("Z"), repr(g))
        status, sig = col.api("/api/signatures/" + WORKED_SIGNATURE)
        r = sig["reports"][0]
        c.check("the signature lists its report with the comment as sent",
                status == 200 and r["comment"] == HOSTILE and r["peer"] == "127.0.0.1" and r["count"] == 1
                and r["version"] is None and sig["daily"][0]["reports"] == 1 and sig["frames"][0]["module"] == "ab",
                repr(sig))
        status, rep = col.api("/api/reports/%d" % r["id"])
        c.check("the report is decoded in full", status == 200 and rep["comment"] == HOSTILE
                and rep["entries"][0]["length"] > 0 and rep["record"]["items"][-1]["text"] == HOSTILE)
        status, _, raw = col.get("/api/reports/%d/raw" % r["id"])
        c.check("raw gives the data bytes exactly", status == 200 and raw == report_data(comment=HOSTILE))
        group = col.api("/api/groups")[1]["groups"][0]["group"]
        for path in ("/signatures", "/signatures/" + WORKED_SIGNATURE, "/reports/%d" % r["id"], "/groups/" + group):
            status, headers, body = col.get(path)
            text = body.decode("utf-8")
            c.check("page %s escapes the comment" % path,
                    status == 200 and "<script>alert" not in text and "<b>bold" not in text
                    and "&lt;script&gt;alert(1)&lt;/script&gt;" in text, text[:300])
            c.check("page %s allows no script" % path, "script-src" not in headers.get("Content-Security-Policy", "x")
                    and "default-src 'none'" in headers.get("Content-Security-Policy", ""))
        for path in ("/api/signatures.csv", "/api/signatures/%s/reports.csv" % WORKED_SIGNATURE):
            status, _, body = col.get(path)
            rows = list(csv.reader(io.StringIO(body.decode("utf-8"))))
            c.check("%s quotes the comment into one field" % path,
                    status == 200 and len(rows) == 2 and rows[1][-1] == HOSTILE and len(rows[1]) == len(rows[0]),
                    repr(rows))
        errors = [
            ("/api/reports/999", 404), ("/api/reports/abc", 404), ("/api/signatures/0000-0000", 404),
            ("/api/signatures/zz", 404), ("/api/nothing", 404), ("/api/signatures?limit=0", 400),
            ("/api/signatures?limit=abc", 400), ("/api/signatures?version=1.2.3", 400),
            ("/api/signatures?code=xyz", 400), ("/api/signatures?since=yesterday", 400),
            ("/api/signatures?offset=-1", 400),
        ]
        for path, want in errors:
            status, headers, body = col.get(path)
            ok = status == want and headers.get("Content-Type", "").startswith("application/json")
            try:
                ok = ok and "error" in collib.json.loads(body)
            except ValueError:
                ok = False
            c.check("%s gives %d with a JSON error" % (path, want), ok, "%d %r" % (status, body[:100]))
        status, _, _ = col.get("/nowhere")
        c.check("an unknown page is 404", status == 404)
        filters = [("code=C0000005", 1), ("code=0xC0000094", 0), ("q=calc", 1), ("q=nothing-like-it", 0),
                   ("q=AB", 1), ("version=1.2.3.4", 0), ("since=2999-01-01", 0), ("since=2000-01-01T00:00:00Z", 1)]
        for q, want in filters:
            status, lst = col.api("/api/signatures?" + q)
            c.check("filter %s selects %d" % (q, want), status == 200 and len(lst["signatures"]) == want)


def case_sigterm_under_load(exe, c):
    with Collector(exe) as col:
        load = Load(col.report_port, threads=8)
        # A connection half way through its packet when the stop comes.
        data = packet(report_data(count=7, comment="finished during the stop"))
        s = socket.create_connection(("127.0.0.1", col.report_port))
        s.sendall(data[:20])
        time.sleep(1.0)
        col.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        s.sendall(data[20:])
        s.settimeout(5)
        finished = s.recv(10) == b""
        s.close()
        code = col.stop(timeout=30)
        done = load.stop()
        counts = set(r[0] for r in db_rows(col.db, "SELECT count FROM reports"))
        missing = [d for d, _ in done if d not in counts]
        c.check("SIGTERM under load exits 0", code == 0, repr(code))
        c.check("a load ran (%d reports read whole)" % len(done), len(done) > 50)
        c.check("every report read whole is stored", not missing, "%d missing of %d" % (len(missing), len(done)))
        c.check("an open connection could finish within the grace second", finished and 7 in counts)
        ok = db_rows(col.db, "PRAGMA integrity_check")[0][0]
        c.check("the file is sound", ok == "ok")


def case_kill9_under_load(exe, c):
    with Collector(exe) as col:
        load = Load(col.report_port, threads=8)
        time.sleep(1.5)
        killed_at = time.monotonic()
        os.kill(col.proc.pid, signal.SIGKILL)
        col.proc.wait()
        done = load.stop()
        db = col.db
        workdir = col.dir
    ok = db_rows(db, "PRAGMA integrity_check")[0][0]
    c.check("after kill -9 the database is sound", ok == "ok", ok)
    with Collector(exe, db=db, workdir=workdir) as col:
        counts = set(r[0] for r in db_rows(db, "SELECT count FROM reports"))
        promised = [n for n, t in done if t < killed_at - 0.1]
        missing = [n for n in promised if n not in counts]
        c.check("a load ran (%d read whole before the kill)" % len(promised), len(promised) > 50)
        c.check("every report read whole 100 ms before the kill is there after a restart", not missing,
                "%d missing of %d" % (len(missing), len(promised)))
        c.check("the restarted service counts them", col.wait_stored(len(counts)) == len(counts))
        c.check("and takes new ones", col.send(packet(report_data(count=1))) and col.wait_stored(len(counts) + 1)
                == len(counts) + 1)


def case_restart_keeps_everything(exe, c):
    tmp = collib.temp_dir()
    db = os.path.join(tmp, "keep.db")
    with Collector(exe, db=db, workdir=tmp) as col:
        for i in range(5):
            col.send(packet(report_data(count=i, comment="c%d" % i if i % 2 else None)))
        col.send(b"sb\x00\x00")
        col.send(packet(b"\x01" * 30))
        col.wait_stored(5)
        _, before = col.api("/api/signatures/" + WORKED_SIGNATURE)
        _, rej_before = col.api("/api/rejects")
        c.check("stopped cleanly", col.stop() == 0)
    with Collector(exe, db=db, workdir=tmp) as col:
        _, after = col.api("/api/signatures/" + WORKED_SIGNATURE)
        _, rej_after = col.api("/api/rejects")
        c.check("a restart keeps reports, counts and comments", after == before and after["report_count"] == 5
                and after["comments"] == 2, repr(after))
        c.check("and the rejects", rej_after == rej_before and len(rej_after["rejects"]) == 1)


def case_full_disk(exe, c):
    """A real full disk: the database on a small tmpfs of a private mount
    namespace, most of it taken by a filler file that is removed later
    (through the service's own view of its mounts, /proc/PID/root)."""
    probe = subprocess.run(["unshare", "-m", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) \
        if os.geteuid() == 0 and shutil.which("unshare") else None
    if probe is None or probe.returncode != 0:
        print("full disk: skipped, a private tmpfs needs root and mount namespaces")
        return
    tmp = collib.temp_dir()
    mnt = os.path.join(tmp, "small")
    os.makedirs(mnt)
    db = os.path.join(mnt, "c.db")
    script = ("mount -t tmpfs -o size=3m tmpfs '%s' && "
              "dd if=/dev/zero of='%s/filler' bs=64k count=36 2>/dev/null && exec '%s' \"$@\"" %
              (mnt, mnt, os.path.abspath(exe)))
    col = Collector("/usr/bin/unshare", ["-m", "--propagation", "private", "sh", "-c", script, "crashcollect",
                                         "--db", db, "--reports", "127.0.0.1:0", "--web", "127.0.0.1:0",
                                         "--log-reports"],
                    workdir=tmp, db=db)
    with col:
        sent = 0
        stored_before = 0
        for i in range(3000):  # until the store says it is failing
            col.send(packet(report_data(count=i, comment="filling the disk %d" % i)))
            sent += 1
            if i % 50 == 49:
                st = col.stats()
                if st["pending"] > 0 and "store failing" in col.text():
                    break
        time.sleep(1.0)
        st = col.stats()
        stored_before = st["reports"]
        c.check("full disk: the store fails and says so once", col.text().count("store failing") == 1
                and st["pending"] > 0, "%r %s" % (st, col.text()[-300:]))
        c.check("full disk: /api/stats says the store is failing, and why",
                st["store"]["ok"] is False and "full" in (st["store"]["error"] or ""), repr(st))
        more = [col.send(packet(report_data(count=10000 + i, comment="held"))) for i in range(20)]
        time.sleep(1.2)
        st = col.stats()
        c.check("full disk: still accepting, nothing more counts as stored",
                all(more) and st["reports"] == stored_before and st["pending"] >= 20, repr(st))
        logged = col.text().count("report stored")
        c.check("full disk: the log counts only what committed", logged == stored_before,
                "%d logged, %d stored" % (logged, stored_before))
        os.remove("/proc/%d/root%s/filler" % (col.proc.pid, mnt))
        total = sent + 20
        got = col.wait_stored(total, timeout=30)
        c.check("room again: everything held is committed", got == total and "store recovered" in col.text(),
                "%d of %d" % (got, total))
        st = col.stats()
        c.check("room again: /api/stats says the store is well", st["store"] == {"ok": True, "error": None}, repr(st))
        c.check("full disk: stops cleanly", col.stop() == 0)
    shutil.rmtree(tmp, ignore_errors=True)


def iso_seconds(line):
    """The time of a log line ("2026-12-31T03:04:05.678Z ...") as seconds since 1970."""
    stamp = line.split(" ", 1)[0]
    return calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) + int(stamp[20:23]) / 1000.0


def case_lost_file(exe, c):
    # The database file deleted, or replaced by another, under load: the
    # collector notices within a second, commits nothing more, stops
    # taking reports and exits 1.
    for how in ("deleted", "replaced"):
        with Collector(exe) as col:
            load = Load(col.report_port, threads=4)
            col.wait_stored(50, timeout=15)
            # A sender part way through its packet when the file goes.
            part = packet(report_data(count=7))
            half = socket.create_connection(("127.0.0.1", col.report_port), timeout=5)
            half.sendall(part[:10])
            at = time.time()
            if how == "deleted":
                os.remove(col.db)
            else:
                shutil.copyfile(col.db, col.db + ".new")
                os.rename(col.db + ".new", col.db)
            # The rest of its packet right after the loss is noticed, before
            # a graceful stop's second of grace would be over.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and " store lost " not in col.text():
                time.sleep(0.01)
            try:
                half.sendall(part[10:])
                told = half.recv(16) != b""  # an orderly close would read as delivered
            except OSError:
                told = True
            half.close()
            c.check("lost file (%s): a sender part way through sees the failure" % how, told)
            try:
                rc = col.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                rc = None
            load.stop()
            lines = col.lines()
            lost = [i for i, l in enumerate(lines) if " store lost reason=%s " % how in l]
            c.check("lost file (%s): noticed, logged and exit 1" % how,
                    rc == 1 and len(lost) == 1 and "stopped outcome=store_lost" in lines[-1], repr(lines[-3:]))
            if lost:
                c.check("lost file (%s): noticed within a second" % how, iso_seconds(lines[lost[0]]) - at < 1.0,
                        "%.2f s" % (iso_seconds(lines[lost[0]]) - at))
                c.check("lost file (%s): nothing committed after it" % how,
                        not any(" reports stored " in l for l in lines[lost[0]:])
                        and any(" reports stored " in l for l in lines[:lost[0]]), repr(lines[lost[0]:][:5]))
            refused = not send_to(col.report_port, packet(report_data(count=5)), timeout=2)
            c.check("lost file (%s): no report is taken any more" % how, refused)


def case_quiet_sheds_read_handles(exe, c):
    """Once nothing has happened for a moment, the web side closes its idle
    read handles but the one used last (their page caches are most of its
    memory); requests open them again and answer as before."""
    with Collector(exe) as col:
        busy = col.stats()["read_handles"]  # nothing done yet: nothing shed yet
        for i in range(3):
            col.send(packet(report_data(count=i, comment="c%d" % i)))
        col.wait_stored(3)
        st, before = col.api("/api/signatures")
        quiet = busy
        deadline = time.monotonic() + 10
        while quiet > 1 and time.monotonic() < deadline:
            time.sleep(0.5)  # longer than the quiet spell: each look is a request of its own
            quiet = col.stats()["read_handles"]
        c.check("a quiet spell closes the idle read handles but one", busy > 1 and quiet == 1,
                "%d then %d" % (busy, quiet))
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(col.api("/api/signatures"))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        c.check("requests side by side open them again and answer the same",
                len(answers) == 4 and all(a == (st, before) for a in answers) and st == 200, repr(answers[:1]))
        col.send(packet(report_data(count=9)))
        col.wait_stored(4)
        c.check("and see what was stored since", col.stats()["reports"] == 4)
        c.check("stops cleanly", col.stop() == 0)


CASES = {
    "startup": case_startup_and_options,
    "rejects": case_rejects,
    "eviction": case_eviction,
    "eviction_behind": case_eviction_while_behind,
    "held_timeout": case_held_timeout,
    "burst": case_burst,
    "log_flood": case_log_flood,
    "peer_rate": case_peer_rate,
    "io_threads": case_io_threads,
    "token": case_token,
    "escaping": case_escaping_and_api,
    "sigterm": case_sigterm_under_load,
    "kill9": case_kill9_under_load,
    "restart": case_restart_keeps_everything,
    "full_disk": case_full_disk,
    "lost_file": case_lost_file,
    "quiet_sheds": case_quiet_sheds_read_handles,
}


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--exe", required=True)
    p.add_argument("--only", default=None)
    a = p.parse_args()
    c = Checks()
    for name, fn in CASES.items():
        if a.only and name != a.only:
            continue
        print("== %s" % name)
        sys.stdout.flush()
        try:
            fn(a.exe, c)
        except Exception as e:  # a case that breaks is a failure, the others still run
            c.check("%s ran to its end" % name, False, repr(e))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
