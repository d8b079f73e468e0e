#!/usr/bin/env python3
"""symbolized - the whole road with names: the example game crashes through
a null pointer, its capture starts the real sender, the player accepts, the
collector stores the report, and with the game's symbol file (written by
crashtool symbols, uploaded to the collector) the report's top frame and
its signature page name the function that crashed."""
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "collector", "tests"))
import crashgame  # noqa: E402
import e2elib  # noqa: E402
from collib import Collector  # noqa: E402

CRASHED_IN = "crash_null"


def main():
    p = e2elib.common_arguments(__doc__.splitlines()[0])
    p.add_argument("--game", required=True)
    p.add_argument("--nm", required=True)
    p.add_argument("--collector", required=True)
    p.add_argument("--crashtool", required=True)
    a = p.parse_args()
    e2elib.isolate_network(e2elib.Target(a.target, a.wine_run))
    ctx = crashgame.Context(a)
    c = ctx.checks
    if ctx.target.kind == "win32":
        for exe in (ctx.game, ctx.exe):
            e2elib.wine_unmanaged(a.wine_run, os.path.basename(exe))
    work = tempfile.mkdtemp(prefix="symbolized-")
    symdir = os.path.join(work, "symbols")
    os.mkdir(symdir)
    sym = subprocess.run([a.crashtool, "symbols", a.game], capture_output=True, timeout=60)
    if not c.check("crashtool writes the game's symbol file", sym.returncode == 0 and sym.stdout.startswith(b"MODULE "),
                   sym.stderr.decode("latin-1")):
        return c.finish()
    with Collector(a.collector, ["--symbols", symdir], workdir=work) as col:
        st, _, body = col.get("/api/symbols", method="POST", body=sym.stdout,
                              headers={"Content-Type": "text/plain"})
        c.check("the collector takes the symbols", st == 201, "%s %r" % (st, body[:200]))
        o = ctx.run(ctx.game_args("null", col.report_port, os.path.join(work, "crash.log")))
        c.check("the game crashes and the sender's dialog shows", o.shown, crashgame.describe(o))
        c.check("the report is stored", col.wait_stored(1, timeout=30) == 1)
        st, j = col.api("/api/reports/1")
        frames = j["record"]["frames"] if st == 200 else []
        top = frames[0] if frames else {}
        c.check("the top frame is the game's, named %s" % CRASHED_IN,
                top.get("module") == ctx.module and top.get("function") == CRASHED_IN, repr(top))
        sig = j.get("signature", "") if st == 200 else ""
        c.check("the report's signature is the one the dialog showed",
                ctx.target.kind != "native" or crashgame.shown_signature(o) in (None, sig),
                "%r %r" % (crashgame.shown_signature(o), sig))
        st, _, page = col.get("/signatures/" + sig)
        c.check("the signature page names the function", st == 200 and CRASHED_IN.encode() in page,
                page[:300].decode("latin-1"))
        st, s = col.api("/api/signatures/" + sig)
        c.check("the signature's top symbolised frame is %s" % CRASHED_IN,
                st == 200 and (s.get("top_symbolized_frame") or {}).get("function") == CRASHED_IN,
                json.dumps(s)[:300])
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
