"""multinode - crashcollect beyond one machine: three collectors on one
PostgreSQL 15 server (initdb in a temporary directory, run as an
unprivileged user) behind HAProxy in TCP mode with health checks, all on
loopback in a network namespace of the test's own.

  the store: the same JSON as the SQLite store for the same reports, the
      password in no log line or error, a previous-version database
      upgraded in place;
  kill: 5000 reports of 300 signatures from concurrent senders, one
      collector killed with kill -9 midway and started again; every report
      stored at most once, none missing but those in flight to the killed
      collector, per-signature counts as sent, the three APIs agree;
  outage: PostgreSQL stopped for a few seconds under load; nothing that a
      collector read whole is lost.

  multinode.py --exe build/native/collector/crashcollect [--only NAME]
"""

import argparse
import collections
import concurrent.futures
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collib  # noqa: E402
import pgnode  # noqa: E402
from collib import Checks, Collector, packet, send_to, e2elib  # noqa: E402

NETNS_ENV = "CRS_MULTINODE_NETNS"
SETTLE_S = 30


class Senders:
    """Threads that send reports serial first..last (signature serial % kinds)
    through one port, each on its own connection, once; for each they note
    when it began and ended and whether the far side closed it cleanly
    after taking all bytes."""

    def __init__(self, port, first, last, kinds, threads=16):
        self.port, self.kinds = port, kinds
        self.todo = collections.deque(range(first, last + 1))
        self.lock = threading.Lock()
        self.seen = {}  # serial -> (start, end, closed cleanly, signature)
        self.workers = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        for w in self.workers:
            w.start()

    def _run(self):
        while True:
            with self.lock:
                if not self.todo:
                    return
                serial = self.todo.popleft()
            data, sig = pgnode.report(serial % self.kinds, serial)
            t0 = time.monotonic()
            ok = send_to(self.port, packet(data), timeout=20)
            with self.lock:
                self.seen[serial] = (t0, time.monotonic(), ok, sig)

    def done(self):
        with self.lock:
            return len(self.seen)

    def wait_done(self, n, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.done() < n:
            time.sleep(0.01)

    def join(self):
        for w in self.workers:
            w.join(timeout=120)
        return dict(self.seen)


def stored_rows(pg, db):
    """serial -> [report ids] of every stored report, with its signature."""
    rows = pg.psql("SELECT id, signature, comment FROM reports", db=db)
    out = collections.defaultdict(list)
    sigs = {}
    for rid, sig, comment in rows:
        s = pgnode.serial_of(comment)
        out[s].append(int(rid))
        sigs[s] = sig
    return out, sigs


def wait_settled(pg, db, expect_max, timeout=SETTLE_S):
    """Waits until the number of stored reports stops growing (or reaches
    expect_max); returns it."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        n = int(pg.psql("SELECT count(*) FROM reports", db=db)[0][0])
        if n >= expect_max:
            return n
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since > 3:
            return n
        time.sleep(0.2)
    return last


def api_views(cols):
    """What each collector's API says: its stats' totals and the full list."""
    views = []
    for col in cols:
        st, stats = col.api("/api/stats")
        st2, sigs = col.api("/api/signatures?limit=1000")
        views.append((st, st2, stats and stats.get("reports"), stats and stats.get("signatures"), sigs))
    return views


def logs_clean(c, name, texts):
    c.check("%s: the password is in no log line or error" % name,
            all(pgnode.PG_PASSWORD not in t for t in texts))


def start_three(exe, url, work):
    return [pgnode.collector(exe, url, work, "c%d" % i) for i in range(1, 4)]


# --- the store ------------------------------------------------------------


def case_store(exe, c, pg, work):
    # The same reports into a SQLite collector and a PostgreSQL one give
    # the same answers, but for times and peers.
    pg.psql("CREATE DATABASE shape", db="postgres")
    url = pg.url(db="shape")
    # 5, 4, 2 and 1 reports of four signatures, so that the lists' order
    # does not hang on the times of arrival, which differ between the two.
    versions = [(1, 1, 0, 0), (1, 10, 0, 0), (1, 1, 5, 2), (2, 0, 0, 1)]
    kinds = [0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3]
    reports = [pgnode.report(kind, 900000 + k, code=0xC0000005 if k % 2 else None,
                             version=versions[kind] if k != 4 else None) for k, kind in enumerate(kinds)]
    with Collector(exe) as lite, pgnode.collector(exe, url, work, "shape") as pgc:
        for data, _ in reports:
            lite.send(packet(data))
            pgc.send(packet(data))
        lite.send(packet(b"not log entries"))
        pgc.send(packet(b"not log entries"))
        c.check("store: both stored the 12 reports", lite.wait_stored(12) == 12 and pgc.wait_stored(12) == 12)

        def strip(j):
            if isinstance(j, dict):
                # a list's cursor holds a time: only whether there is one
                return {k: (v is not None if k in ("next", "reports_next") else strip(v)) for k, v in j.items()
                        if k not in ("first_seen", "last_seen", "received_at", "peer", "id", "at")}
            if isinstance(j, list):
                # rows tied on count fall in the order of their times, which differ here
                return sorted((strip(v) for v in j), key=repr)
            return j

        a, b = lite.api("/api/signatures")[1], pgc.api("/api/signatures")[1]
        c.check("store: the signature list is the same as SQLite's", strip(a) == strip(b) and len(a["signatures"]) == 4,
                "%r\n%r" % (a, b))
        sig = a["signatures"][0]["signature"]
        a, b = lite.api("/api/signatures/" + sig)[1], pgc.api("/api/signatures/" + sig)[1]
        c.check("store: one signature is the same as SQLite's", strip(a) == strip(b) and len(a["reports"]) == 5,
                "%r\n%r" % (a, b))
        grp = lite.api("/api/groups")[1]["groups"][0]["group"]
        for col in (lite, pgc):
            for body in ({"state": "resolved", "version": "1.2.0.7"}, {"state": "ignored"}):
                col.get("/api/groups/%s/state" % grp, method="POST", body=json.dumps(body).encode(),
                        headers={"Content-Type": "application/json"})
        a, b = lite.api("/api/groups/" + grp)[1], pgc.api("/api/groups/" + grp)[1]
        c.check("store: a group's state and its history are the same as SQLite's",
                strip(a) == strip(b) and b["state"] == "ignored" and [h["to"] for h in b["history"]] == ["ignored", "resolved"]
                and b["history"][1]["version"] == "1.2.0.7", "%r\n%r" % (a, b))
        a, b = lite.api("/api/groups?state=ignored")[1], pgc.api("/api/groups?state=ignored")[1]
        c.check("store: the groups of one state are the same as SQLite's",
                strip(a) == strip(b) and [g["group"] for g in b["groups"]] == [grp], "%r\n%r" % (a, b))
        a, b = lite.api("/api/rejects")[1], pgc.api("/api/rejects")[1]
        c.check("store: the rejects are the same as SQLite's", strip(a) == strip(b) and len(a["rejects"]) == 1)
        rid = b["rejects"][0]["id"]
        ids = [r["id"] for r in pgc.api("/api/signatures/" + sig)[1]["reports"]]
        st, body = pgc.api("/api/reports/%d" % ids[0])
        c.check("store: a report comes back from its bytes", st == 200 and body["signature"] == sig, repr(body))
        c.check("store: ids of reports and rejects", rid >= 1 and len(set(ids)) == 5)
        # The same queries on both stores give the same answers: filters,
        # prefixes, pages by offset and by cursor, a signature's pages.
        queries = ["/api/signatures?q=serial-90000", "/api/signatures?q=no-such-text", "/api/signatures?q=%25",
                   "/api/signatures?code=C0000005", "/api/signatures?version=1.1", "/api/signatures?version=1.10",
                   "/api/signatures?version=1", "/api/signatures?version=2.0.0.1&q=serial",
                   "/api/signatures?since=2000-01-01", "/api/signatures?limit=2", "/api/signatures?limit=2&offset=2",
                   "/api/signatures/%s?limit=1" % sig, "/api/signatures/%s?limit=2&offset=1" % sig]
        for q in queries:
            (sa, a), (sb, b) = lite.api(q), pgc.api(q)
            c.check("store: %s is the same as SQLite's" % q, sa == sb == 200 and strip(a) == strip(b),
                    "%r\n%r" % (a, b))
        pages = {}
        for name, col in (("sqlite", lite), ("postgresql", pgc)):
            seen, after = [], ""
            for _ in range(4):
                body = col.api("/api/signatures?limit=3" + after)[1]
                seen += [s["signature"] for s in body["signatures"]]
                if not body["next"]:
                    break
                after = "&after=" + body["next"]
            pages[name] = seen
        c.check("store: pages by cursor give every signature once on both stores",
                sorted(pages["sqlite"]) == sorted(pages["postgresql"]) == sorted(set(pages["sqlite"]))
                and len(pages["sqlite"]) == 4, repr(pages))
        older = pgc.api("/api/signatures/%s?limit=1" % sig)[1]["reports_next"]
        a = lite.api("/api/signatures/%s?limit=1" % sig)[1]["reports_next"]
        (sa, la), (sb, lb) = lite.api("/api/signatures/%s?before=%d" % (sig, a)), \
            pgc.api("/api/signatures/%s?before=%d" % (sig, older))
        c.check("store: a signature's older reports by before= are the same as SQLite's",
                sa == sb == 200 and strip(la) == strip(lb) and len(lb["reports"]) == 4, "%r\n%r" % (la, lb))
        st, body = pgc.api("/api/signatures?q=SERIAL-900003")
        c.check("store: the text filter finds a comment regardless of case, as SQLite's does",
                st == 200 and [s["signature"] for s in body["signatures"]] == [reports[3][1]]
                and strip(body) == strip(lite.api("/api/signatures?q=SERIAL-900003")[1]), repr(body))
        # Record texts are bytes, not always UTF-8 (a Windows code page):
        # such a report is stored, and the writer goes on after it.
        pgc.send(packet(collib.report_data(comment=b"caf\xe9 \xff\xfe")))
        pgc.send(packet(reports[0][0]))
        c.check("store: a report with texts that are not UTF-8 is stored, and the next one after it",
                pgc.wait_stored(14) == 14, repr(pgc.stats()))
        texts = [pgc.text()]
    logs_clean(c, "store", texts)

    # A wrong password: a clear error, without the password given.
    bad = pg.url(db="shape").replace(pgnode.PG_PASSWORD, "Wr0ng-Pw-77x")
    d = os.path.join(work, "bad")
    os.makedirs(d)
    col = Collector(exe, args=["--store", bad], workdir=d, expect_start=False)
    try:
        rc = col.proc.wait(timeout=30)
        err = col.stderr()
    finally:
        col.close()
    c.check("store: a wrong password ends the start with a clear error",
            rc == 1 and "cannot be reached" in err and "Wr0ng-Pw-77x" not in err and "postgresql://" in err, err)

    # A database of the previous version is brought up to date in place.
    pg.psql("CREATE DATABASE old", db="postgres")
    pg.psql("CREATE TABLE crashcollect_schema(version INTEGER NOT NULL); INSERT INTO crashcollect_schema VALUES(1);"
            "CREATE TABLE reports(id BIGSERIAL PRIMARY KEY, received_ms BIGINT NOT NULL, peer TEXT NOT NULL,"
            " data BYTEA NOT NULL)", db="old")
    for k in range(3):
        data, _ = pgnode.report(k, 800000 + k)
        pg.psql("INSERT INTO reports(received_ms, peer, data) VALUES(%d, '10.0.0.%d', '\\x%s')"
                % (1700000000000 + k, k, data.hex()), db="old")
    pg.psql("INSERT INTO reports(received_ms, peer, data) VALUES(1700000000009, '10.0.0.9', '\\x00')", db="old")
    with pgnode.collector(exe, pg.url(db="old"), work, "old") as col:
        st = col.stats()
        c.check("store: the previous version is upgraded in place",
                st["reports"] == 3 and st["signatures"] == 3 and pg.psql("SELECT version FROM crashcollect_schema",
                                                                         db="old") == [["3"]], repr(st))
        c.check("store: its row that does not decode is kept as a reject",
                len(col.api("/api/rejects")[1]["rejects"]) == 1)


# --- kill -9 of one collector under load ------------------------------------


def case_kill(exe, c, pg, work):
    pg.psql("CREATE DATABASE multi", db="postgres")
    url = pg.url(db="multi")
    cols = start_three(exe, url, work)
    ha = None
    try:
        ha = pgnode.HAProxy([(col.report_port, col.web_port) for col in cols], work)
        c.check("kill: HAProxy finds the three collectors up", ha.wait_up(3), ha.command("show stat"))
        total, kinds = 5000, 300
        # The first 3000 with the kill at their middle; the rest once HAProxy
        # has the collector started again back in its rotation.
        snd = Senders(ha.port, 1, 3000, kinds)
        snd.wait_done(1500)
        victim = cols[1]
        before_kill = len([l for l in victim.lines() if " report stored " in l])
        kill_at = time.monotonic()
        os.killpg(victim.proc.pid, signal.SIGKILL)
        victim.proc.wait()
        old_text = victim.text()
        time.sleep(1.0)
        ports = ["--reports", "127.0.0.1:%d" % victim.report_port, "--web", "127.0.0.1:%d" % victim.web_port]
        restarted_at = time.monotonic()
        cols[1] = pgnode.collector(exe, url, work, "c2-again", extra=ports)
        victim.close()
        seen = snd.join()
        c.check("kill: HAProxy takes the collector started again back", ha.wait_up(3))
        seen.update(Senders(ha.port, 3001, total, kinds).join())
        c.check("kill: every report was sent", len(seen) == total)
        c.check("kill: the killed collector was storing before the kill", before_kill > 50, str(before_kill))
        c.check("kill: reports went on arriving while it was down",
                any(kill_at < t0 and t1 < restarted_at and ok for t0, t1, ok, _ in seen.values()))
        wait_settled(pg, "multi", total)
        stored, _ = stored_rows(pg, "multi")
        dups = {s: ids for s, ids in stored.items() if len(ids) > 1}
        c.check("kill: no report is stored twice", not dups, repr(list(dups.items())[:5]))
        c.check("kill: every stored report was sent", set(stored) <= set(seen))
        # Missing: read whole (closed cleanly) but never committed, which
        # only the killed process may have done, around the kill.
        missing = [s for s, (t0, t1, ok, _) in seen.items() if ok and s not in stored]
        stray = [s for s in missing if not (kill_at - 1.0 <= seen[s][1] and seen[s][0] <= kill_at + 0.5)]
        c.check("kill: reports missing were all in flight at the kill", not stray,
                "%d missing, %d away from the kill: %r" % (len(missing), len(stray), stray[:5]))
        print("     (%d reports read whole by the killed collector were not committed)" % len(missing))
        c.check("kill: few were in flight (what half a second brings at most)", len(missing) <= 200, str(len(missing)))
        failed = [s for s, v in seen.items() if not v[2]]
        c.check("kill: the senders saw few failures, all at the kill",
                len(failed) <= 16 and all(seen[s][1] >= kill_at - 1.0 and seen[s][0] <= kill_at + 0.5
                                          for s in failed), "%d failed" % len(failed))
        restarted_log = cols[1].lines()
        c.check("kill: the collector started again stores reports",
                any(" report stored " in l for l in restarted_log))

        # Per-signature counts: what was sent, less what never arrived.
        expect = collections.Counter(v[3] for s, v in seen.items() if s in stored)
        sent = collections.Counter(v[3] for v in seen.values())
        lost = collections.Counter(seen[s][3] for s in seen if s not in stored)
        c.check("kill: several hundred signatures", len(sent) == kinds)
        views = api_views(cols)
        sigs = views[0][4]["signatures"] if views[0][4] else []
        got = {s["signature"]: s["reports"] for s in sigs}
        c.check("kill: per-signature counts are those sent less those lost",
                got == dict(expect) and all(sent[k] - lost[k] == got.get(k, 0) for k in sent),
                "%d signatures listed, %d expected" % (len(got), len(expect)))
        c.check("kill: the three collectors' APIs agree",
                all(v[0] == 200 and v[1] == 200 for v in views) and all(v[2:] == views[0][2:] for v in views)
                and views[0][2] == len(stored), repr([v[2:4] for v in views]))
        logged = []
        for t in [old_text] + [col.text() for col in cols]:
            logged += [l.split(" id=")[1].split()[0] for l in t.splitlines() if " report stored " in l]
        c.check("kill: ids logged as stored are unique across collectors", len(logged) == len(set(logged))
                and len(logged) >= len(stored) - len(missing) - 16, "%d logged" % len(logged))
        logs_clean(c, "kill", [old_text] + [col.text() for col in cols])
    finally:
        if ha:
            ha.close()
        for col in cols:
            col.close()


# --- PostgreSQL away for a few seconds under load -----------------------------


def case_outage(exe, c, pg, work):
    pg.psql("CREATE DATABASE outage", db="postgres")
    url = pg.url(db="outage")
    cols = start_three(exe, url, work)
    ha = None
    try:
        ha = pgnode.HAProxy([(col.report_port, col.web_port) for col in cols], work)
        c.check("outage: HAProxy finds the three collectors up", ha.wait_up(3))
        total = 3000
        snd = Senders(ha.port, 100001, 100000 + total, 200, threads=12)
        snd.wait_done(total // 4)
        down_at = time.monotonic()
        pg.stop("fast")
        time.sleep(1.5)
        st, during = cols[0].api("/api/stats")
        time.sleep(1.5)
        up_at = time.monotonic()
        pg.start()
        seen = snd.join()
        c.check("outage: reports arrived while the database was down",
                sum(1 for t0, t1, ok, _ in seen.values() if ok and down_at < t0 and t1 < up_at) > 100)
        # Each collector retries with a growing pause, so a busy machine may
        # see its first commit after the outage some seconds later: wait for
        # every one to say it recovered before counting what settled.
        deadline = time.monotonic() + SETTLE_S
        while time.monotonic() < deadline and not all("store recovered" in col.text() for col in cols):
            time.sleep(0.2)
        wait_settled(pg, "outage", total, timeout=60)
        stored, _ = stored_rows(pg, "outage")
        closed = [s for s, v in seen.items() if v[2]]
        c.check("outage: /api/stats answers from memory while the database is down",
                st == 200 and during["reports"] is None and during["store"]["ok"] is False
                and during["store"]["error"] and during["pending"] >= 0
                and pgnode.PG_PASSWORD not in repr(during), repr(during))
        c.check("outage: every sender saw its report taken", len(closed) == total, str(len(closed)))
        c.check("outage: nothing read whole is lost", all(s in stored for s in closed),
                "%d of %d stored" % (sum(1 for s in closed if s in stored), len(closed)))
        c.check("outage: nothing is stored twice", all(len(v) == 1 for v in stored.values()))
        texts = [col.text() for col in cols]
        c.check("outage: the collectors noticed the store failing and recovering",
                all("store failing" in t and "store recovered" in t for t in texts))
        views = api_views(cols)
        c.check("outage: the three collectors' APIs agree after it",
                all(v[0] == 200 and v[1] == 200 for v in views) and all(v[2:] == views[0][2:] for v in views)
                and views[0][2] == total, repr([v[:4] for v in views]))
        logs_clean(c, "outage", texts)
    finally:
        if ha:
            ha.close()
        for col in cols:
            col.close()
        if not pg.running:
            pg.start()


# --- a commit whose answer never comes -----------------------------------------


class CuttingProxy:
    """A TCP relay to the database that, once armed, lets the next COMMIT of
    a pipelined batch through, waits until the server has surely committed
    it, notes how many reports the database then holds, and cuts the
    connection before the answer goes back."""

    def __init__(self, pg, db):
        self.pg, self.db = pg, db
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.armed = threading.Event()
        self.cuts = []  # reports held right after each cut commit
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            try:
                u = socket.create_connection(("127.0.0.1", self.pg.port), timeout=10)
            except OSError:
                c.close()
                continue
            cut = threading.Event()
            threading.Thread(target=self._pump, args=(c, u, True, cut), daemon=True).start()
            threading.Thread(target=self._pump, args=(u, c, False, cut), daemon=True).start()

    def _pump(self, src, dst, upstream, cut):
        try:
            while True:
                b = src.recv(65536)
                if not b or cut.is_set():
                    break
                hit = upstream and self.armed.is_set() and b"\x00COMMIT\x00" in b
                if hit:
                    cut.set()  # the answers stop here
                dst.sendall(b)
                if hit:
                    self.armed.clear()
                    time.sleep(0.5)
                    self.cuts.append(int(self.pg.psql("SELECT count(*) FROM reports", db=self.db)[0][0]))
                    break
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.stopping = True
        self.sock.close()


def case_unsure(exe, c, pg, work):
    pg.psql("CREATE DATABASE unsure", db="postgres")
    proxy = CuttingProxy(pg, "unsure")
    url = "postgresql://%s:%s@127.0.0.1:%d/unsure" % (pgnode.PG_USER, pgnode.PG_PASSWORD, proxy.port)
    try:
        with pgnode.collector(exe, url, work, "unsure") as col:
            proxy.armed.set()
            n = 40
            for k in range(n):
                col.send(packet(pgnode.report(k % 5, 700000 + k)[0]))
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and (not proxy.cuts or
                                                   len([l for l in col.lines() if " report stored " in l]) < n):
                time.sleep(0.05)
            c.check("unsure: the connection was cut after a COMMIT that the server carried out",
                    len(proxy.cuts) == 1 and proxy.cuts[0] > 0, repr(proxy.cuts))
            stored, _ = stored_rows(pg, "unsure")
            logged = [int(l.split(" id=")[1].split()[0]) for l in col.lines() if " report stored " in l]
            c.check("unsure: every report is stored once", len(stored) == n and all(len(v) == 1 for v in stored.values()),
                    "%d serials, %r" % (len(stored), [v for v in stored.values() if len(v) > 1][:3]))
            c.check("unsure: the collector logged each under the id it is stored under",
                    sorted(logged) == sorted(i for v in stored.values() for i in v), "%d logged" % len(logged))
            c.check("unsure: the cut was seen as a failure and then recovered",
                    "store failing" in col.text() and "store recovered" in col.text())
            c.check("unsure: the API counts each once", col.stats()["reports"] == n)
    finally:
        proxy.close()


def case_many(exe, c, pg, work):
    # A text that more reports hold than a store gathers at first: both
    # stores list the same signatures, whether a signature is among the
    # first matches, found in its own newest reports, or the list falls
    # back to every match (cstore_impl.h's CSTORE_SEARCH_FIRST_MATCHES and
    # CSTORE_PG_SEARCH_FIRST_MATCHES).
    pg.psql("CREATE DATABASE many", db="postgres")
    url = pg.url(db="many")
    # 16 signatures hold the text in every report, 1 301 to 1 316 of them
    # (counts of their own: the lists' order does not hang on the times of
    # arrival, which differ between the two)
    each = 1300
    plain = b"plain"
    batches = [[pgnode.report(k, k * 10000 + i, comment=b"a common crash %d" % i)[0]
                for k in range(1, 17) for i in range(each + k)],
               # signature 0 first in the list, only its newest report with
               # the text; signature 30 with a few reports, never the text;
               # signature 32 with one, past the first matches
               [pgnode.report(0, i, comment=plain)[0] for i in range(each + 50)]
               + [pgnode.report(30, i, comment=plain)[0] for i in range(3)]
               + [pgnode.report(32, 0, comment=b"a common crash, later")[0]],
               [pgnode.report(0, 99999, comment=b"A Common Crash, newest")[0]],
               # then newer reports of signature 32 without the text, more
               # than are looked at in one signature
               [pgnode.report(32, i, comment=plain)[0] for i in range(1, 21)],
               # and one above all without the text
               [pgnode.report(31, i, comment=plain)[0] for i in range(each + 200)]]
    sig0 = pgnode.report(0, 0)[1]

    def send_all(col, datas):
        with concurrent.futures.ThreadPoolExecutor(16) as ex:
            return sum(ex.map(lambda d: col.send(packet(d), timeout=30), datas))

    def strip(j):
        if isinstance(j, dict):
            return {k: (v is not None if k in ("next",) else strip(v)) for k, v in j.items()
                    if k not in ("first_seen", "last_seen", "newest_comment")}
        if isinstance(j, list):
            return [strip(v) for v in j]
        return j

    def pages(col):
        seen, after = [], ""
        for _ in range(10):
            body = col.api("/api/signatures?q=common%20crash&limit=5" + after)[1]
            seen += [s["signature"] for s in body["signatures"]]
            if not body["next"]:
                break
            after = "&after=" + body["next"]
        return seen

    with Collector(exe) as lite, pgnode.collector(exe, url, work, "many") as pgc:
        stored = 0
        for n, datas in enumerate(batches):
            for col in (lite, pgc):
                send_all(col, datas)
            stored += len(datas)
            c.check("many: both stored batch %d" % n,
                    lite.wait_stored(stored, 120) == stored and pgc.wait_stored(stored, 120) == stored)
            if n < 2:
                continue
            when = ("walked", "its match past the newest reports", "one without it above all")[n - 2]
            (sa, a), (sb, b) = lite.api("/api/signatures?q=common%20crash"), pgc.api("/api/signatures?q=common%20crash")
            names = [s["signature"] for s in b["signatures"]]
            c.check("many (%s): the text's signatures, the same on both stores" % when,
                    sa == sb == 200 and strip(a) == strip(b) and len(names) == 18 and names[0] == sig0,
                    "%r\n%r" % (a, b))
            q = "/api/signatures?q=common%20crash&limit=4&offset=3"
            (sa, a), (sb, b) = lite.api(q), pgc.api(q)
            c.check("many (%s): a page from an offset, the same on both stores" % when,
                    sa == sb == 200 and strip(a) == strip(b) and [s["signature"] for s in b["signatures"]] == names[3:7],
                    "%r\n%r" % (a, b))
            c.check("many (%s): pages by cursor, the same on both stores" % when,
                    pages(lite) == pages(pgc) == names)


CASES = {"store": case_store, "many": case_many, "unsure": case_unsure, "kill": case_kill, "outage": case_outage}


def isolate():
    """Runs the rest of the script in a network namespace of its own."""
    if os.environ.get(NETNS_ENV) == "1":
        e2elib._loopback_up()
        return
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("     (not root: running beside the machine's other services)")
        return
    sys.stdout.flush()
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, dict(os.environ, **{NETNS_ENV: "1"}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--only")
    a = ap.parse_args()
    isolate()
    c = Checks()
    work = tempfile.mkdtemp(prefix="crs-multinode-")
    pg = pgnode.Postgres()
    try:
        for name, fn in CASES.items():
            if a.only and name != a.only:
                continue
            t0 = time.monotonic()
            fn(a.exe, c, pg, os.path.join(work, name) if os.makedirs(os.path.join(work, name)) is None else work)
            print("     (%s: %.1f s)" % (name, time.monotonic() - t0))
        logs_clean(c, "server", [open(pg.log, errors="replace").read()])
    finally:
        pg.close()
        shutil.rmtree(work, ignore_errors=True)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
