"""scale_pg - scale_bench on PostgreSQL: starts a private server (initdb in a
temporary directory, a free loopback port, fsync on), runs scale_bench
against a database of it and adds the server's own figures (database and
WAL size). Figures, not a test. Runs in a network namespace of its own
when it can.

  python3 collector/bench/scale_pg.py --bench build/bench/collector/scale_bench \
      --collector build/bench/collector/crashcollect [scale_bench's options...]
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import collib  # noqa: E402
import pgnode  # noqa: E402

NETNS_ENV = "CRS_SCALEPG_NETNS"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--collector", required=True)
    a, rest = ap.parse_known_args()
    if os.environ.get(NETNS_ENV) != "1" and os.geteuid() == 0 and shutil.which("unshare"):
        sys.stdout.flush()
        os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, dict(os.environ, **{NETNS_ENV: "1"}))
    if os.environ.get(NETNS_ENV) == "1":
        collib.e2elib._loopback_up()
    pg = pgnode.Postgres()
    try:
        pg.psql("CREATE DATABASE scale", db="postgres")
        r = subprocess.run([os.path.abspath(a.bench), "--collector", os.path.abspath(a.collector),
                            "--store", pg.url(db="scale")] + rest, timeout=6 * 3600)
        size = int(pg.psql("SELECT pg_database_size('scale')", db="scale")[0][0])
        wal = int(pg.psql("SELECT coalesce(sum(size), 0) FROM pg_ls_waldir()", db="scale")[0][0])
        print("PostgreSQL: database %.1f MiB, WAL directory %.1f MiB (the server's own, bounded by max_wal_size)"
              % (size / 1048576.0, wal / 1048576.0))
        return r.returncode
    finally:
        pg.close()


if __name__ == "__main__":
    sys.exit(main())
