#!/usr/bin/env python3
"""symbolized - the whole road with names: the example game crashes through
a null pointer, its capture starts the real sender, the player accepts, the
collector stores the report, and with the game's symbol file (written by
crashtool symbols from its debug information, uploaded to the collector)
the report's top frame and its signature page name the function that
crashed, and every frame of the game is placed at the source line and in
the inlined calls that llvm-symbolizer gives for the same address."""
import json
import os
import shutil
import struct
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


def image_base(path):
    """Where a PE image asks to be loaded: llvm-symbolizer takes addresses,
    frames carry offsets from the base."""
    with open(path, "rb") as f:
        b = f.read(4096)
    pe = struct.unpack_from("<I", b, 0x3C)[0]
    magic = struct.unpack_from("<H", b, pe + 24)[0]
    return struct.unpack_from("<I", b, pe + 24 + 28)[0] if magic == 0x10B else struct.unpack_from("<Q", b, pe + 24 + 24)[0]


def symbolizer_chains(game, base, offsets):
    """llvm-symbolizer's (function, file, line) for each offset, innermost first."""
    exe = shutil.which("llvm-symbolizer") or shutil.which("llvm-symbolizer-14")
    out = subprocess.run([exe, "--inlines", "--obj=" + game] + ["0x%x" % (base + o) for o in offsets],
                         capture_output=True, text=True, timeout=60).stdout
    chains = []
    for block in (b for b in out.split("\n\n") if b.strip()):
        lines = block.strip("\n").split("\n")
        chain = []
        for fn, where in zip(lines[0::2], lines[1::2]):
            path, line, _col = where.rsplit(":", 2)
            chain.append((fn, "" if path == "??" else path, int(line)))
        chains.append(chain)
    return chains


def our_chain(frame):
    """The frame's chain as the API gives it, innermost first."""
    return [(i["function"], i.get("file", ""), i.get("line", 0)) for i in frame.get("inlined", [])] + \
        [(frame["function"], frame.get("file", ""), frame.get("line", 0))]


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
        named = [f for f in frames if f.get("module") == ctx.module and "function" in f]
        c.check("the top frame carries its source line (the game is built with -g)",
                os.path.basename(top.get("file", "")) == "crashgame.c" and top.get("line", 0) > 0, repr(top))
        if named:
            base = image_base(a.game) if ctx.target.kind == "win32" else 0
            want = symbolizer_chains(a.game, base, [int(f["offset"], 16) for f in named])
            got = [our_chain(f) for f in named]
            c.check("every game frame's function, file:line and inlined calls are llvm-symbolizer's",
                    got == want, "\n".join("%s  vs  %s" % (g, w) for g, w in zip(got, want) if g != w)[:2000])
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
