"""pg_bench - reports a second committed, on loopback, by one collector on
SQLite, one collector on PostgreSQL and three collectors on PostgreSQL
behind HAProxy; with the processor time each part spent, to say where the
time goes. Figures, not a test. Runs in a network namespace of its own.

  nice -n 10 python3 collector/bench/pg_bench.py --exe build/native-release/collector/crashcollect
      [--reports 20000] [--senders 8]

Each report is one connection carrying one packet of about 100 bytes (a
record with a comment), 400 signatures. The senders are processes of
their own, each with threads, so that they are not what is measured.
"""

import argparse
import multiprocessing
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import collib  # noqa: E402
import pgnode  # noqa: E402

NETNS_ENV = "CRS_PGBENCH_NETNS"
KINDS = 400


def _sender(port, serials, threads):
    packets = [collib.packet(pgnode.report(s % KINDS, s)[0]) for s in serials]
    lock = threading.Lock()
    todo = list(reversed(packets))

    def run():
        while True:
            with lock:
                if not todo:
                    return
                p = todo.pop()
            for _ in range(3):
                if collib.send_to(port, p, timeout=20):
                    break

    ts = [threading.Thread(target=run) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def cpu_s(pids):
    """User and system seconds of the processes (and their threads)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / tick


def pg_pids(pg):
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
            with open("/proc/%s/status" % pid) as f:
                st = f.read()
        except OSError:
            continue
        if b"postgres" in cmd and pg.user and ("Uid:\t%d" % pg.user.pw_uid) in st:
            out.append(int(pid))
    return out


def run_one(label, port, stored, n, senders, collector_pids, pg=None, db=None):
    """Sends n reports from the sender processes; returns the figures."""
    per = n // senders
    base = int(time.time() * 1000) % 1000000 * 100
    chunks = [range(base + i * per, base + (i + 1) * per) for i in range(senders)]
    pgp = pg_pids(pg) if pg else []
    c0, p0 = cpu_s(collector_pids), cpu_s(pgp)
    x0 = int(pg.psql("SELECT xact_commit FROM pg_stat_database WHERE datname = '%s'" % db)[0][0]) if pg else 0
    start = time.monotonic()
    procs = [multiprocessing.Process(target=_sender, args=(port, ch, 16)) for ch in chunks]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    sent_s = time.monotonic() - start
    deadline = time.monotonic() + 120
    have = 0
    while time.monotonic() < deadline:
        have = stored()
        if have >= per * senders:
            break
        time.sleep(0.02)
    took = time.monotonic() - start
    c1, p1 = cpu_s(collector_pids), cpu_s(pgp)
    time.sleep(1.5)  # the server's counters reach pg_stat_database within a second
    x1 = int(pg.psql("SELECT xact_commit FROM pg_stat_database WHERE datname = '%s'" % db)[0][0]) if pg else 0
    total = per * senders
    line = ("%-34s %6d reports  %7.0f committed/s  (sent in %.2f s, all committed in %.2f s)  "
            "collector CPU %.2f s" % (label, have, have / took, sent_s, took, c1 - c0))
    if pg:
        size = int(pg.psql("SELECT pg_database_size('%s')" % db)[0][0])
        line += ", PostgreSQL CPU %.2f s, %d transactions (%.0f reports each), database %.1f MB" % (
            p1 - p0, x1 - x0, total / max(1, x1 - x0), size / 1e6)
    print(line)
    sys.stdout.flush()
    return have / took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--reports", type=int, default=20000)
    ap.add_argument("--senders", type=int, default=8)
    a = ap.parse_args()
    if os.environ.get(NETNS_ENV) != "1" and os.geteuid() == 0 and shutil.which("unshare"):
        sys.stdout.flush()
        os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, dict(os.environ, **{NETNS_ENV: "1"}))
    if os.environ.get(NETNS_ENV) == "1":
        collib.e2elib._loopback_up()
    exe = os.path.abspath(a.exe)
    work = tempfile.mkdtemp(prefix="crs-pgbench-")
    print("%d reports of %d signatures, %d sender processes x 16 threads, %d processors"
          % (a.reports, KINDS, a.senders, os.cpu_count()))
    pg = pgnode.Postgres()
    cols, ha = [], None
    try:
        # SQLite, one collector.
        with collib.Collector(exe, workdir=os.path.join(work, "lite") if os.makedirs(os.path.join(work, "lite"))
                              is None else work) as lite:
            run_one("SQLite, 1 collector", lite.report_port, lambda: lite.stats()["reports"], a.reports, a.senders,
                    [lite.proc.pid])
        for n_cols, db, via in ((1, "direct", False), (1, "one", True), (3, "three", True)):
            pg.psql("CREATE DATABASE %s" % db, db="postgres")
            url = pg.url(db=db)
            cols = [pgnode.collector(exe, url, work, "%s-c%d" % (db, i)) for i in range(n_cols)]
            port = cols[0].report_port
            if via:
                ha = pgnode.HAProxy([(c.report_port, c.web_port) for c in cols], os.path.join(work))
                ha.wait_up(n_cols)
                port = ha.port

            def stored(db=db):
                return int(pg.psql("SELECT count(*) FROM reports", db=db)[0][0])

            label = "PostgreSQL, %d collector%s%s" % (n_cols, "s" if n_cols > 1 else "", ", HAProxy" if via else "")
            run_one(label, port, stored, a.reports, a.senders, [c.proc.pid for c in cols], pg, db)
            if ha:
                ha.close()
            ha = None
            for c in cols:
                c.close()
            cols = []
    finally:
        if ha:
            ha.close()
        for c in cols:
            c.close()
        pg.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
