"""symstore - the running crashcollect's store of symbol files: crashtool
upload sends a file with source lines and inlined calls and the frames of a
stored report show them (API and page); a record's module name is its first
31 characters; names that a sanitiser would make alike stay apart; an
over-long name, an upload over --max-symbol-mib and a wrong token are
refused without leaving a file, the token before the body is read;
concurrent uploads of one module leave one file that agrees with its index;
any content type is taken; files put in the directory by hand (the old
format, and the text format without an index) are loaded at start.

  symstore.py --exe build/native/collector/crashcollect --crashtool build/native/tools/crashtool
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collib  # noqa: E402
from collib import Collector, Checks, packet, log_entry  # noqa: E402

TOKEN = "symstore-test-token-0123456789"
LONG = "libstudio_render_backend_vulkan_x86_64.so"  # 41 characters; a record keeps 31
STAMP = 0x5EED0001


def record_packet(modules, frames):
    """A report whose record names these modules ((stamp, name bytes)) and
    frames ((1-based module, offset))."""
    r = collib.e2elib.decode_record(collib.WORKED_RECORD)
    r["items"] = []
    r["modules"] = modules
    r["frames"] = frames
    return packet(log_entry(collib.e2elib.encode_record(r)))


def module_text(name, stamp, body):
    return ("MODULE Linux x86_64 %08X0000000000000000000000000 %s\n" % (stamp, name) + body).encode()


# A function with a line record of its own and a call inlined two deep.
CHAIN = ("FILE 1 /src/render/backend.cpp\nFILE 2 /src/render/math.h\n"
         "INLINE_ORIGIN 0 Vec4::dot(Vec4 const&) const\nINLINE_ORIGIN 1 fast_sqrt(float)\n"
         "FUNC 2000 100 0 Backend::submit(Frame&)\n"
         "INLINE 0 88 1 0 2040 20\nINLINE 1 12 2 1 2048 8\n"
         "2000 40 80 1\n2040 8 7 2\n2048 8 3 2\n2050 b0 90 1\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--crashtool", required=True)
    args = ap.parse_args()
    c = Checks()
    d = collib.temp_dir("crashcollect-symstore-")
    symdir = os.path.join(d, "symbols")
    os.mkdir(symdir)
    token_file = collib.write_token(d, TOKEN)
    auth = collib.bearer(TOKEN)

    # Put in by hand before the start: an old-format file and a text-format
    # file without an index.
    with open(os.path.join(symdir, "handmade_old-00000042.sym"), "wb") as f:
        f.write(b"CRASHSYM 1\nMODULE 00000042 old.dll\nFUNC 100 100 OldThing::run()\n")
    with open(os.path.join(symdir, "whatever.sym"), "wb") as f:
        f.write(module_text("new.dll", 0x43, "FILE 0 n.c\nFUNC 100 100 0 new_thing\n100 100 9 0\n"))

    args_ = ["--symbols", symdir, "--web-token-file", token_file, "--max-symbol-mib", "1"]
    mods = [(STAMP, LONG[:31].encode()), (0x77, b"my game.dll"), (0x77, b"my_game.dll"), (0x42, b"old.dll"),
            (0x43, b"new.dll"), (STAMP, b"libstudio_render")]
    frames = [(1, 0x204A), (2, 0x110), (3, 0x110), (4, 0x180), (5, 0x150), (6, 0x204A)]

    def frames_of(col):
        st, j = col.api("/api/reports/1")
        return j["record"]["frames"] if st == 200 else []

    with Collector(args.exe, args_, workdir=d, headers=auth) as col:
        c.check("both files put in by hand are loaded",
                any("symbols loaded files=2 skipped=0" in l for l in col.lines()), repr(col.lines()[-5:]))
        c.check("a report stored", col.send(record_packet(mods, frames)) and col.wait_stored(1) == 1)
        f = frames_of(col)
        c.check("the old-format file and the unindexed file name their frames",
                f and f[3].get("function") == "OldThing::run()" and f[4].get("function") == "new_thing"
                and f[4].get("file") == "n.c" and f[4].get("line") == 9, repr(f[3:5]))
        c.check("the unindexed file has an index once used",
                os.path.exists(os.path.join(symdir, "whatever.sym.idx")), repr(os.listdir(symdir)))
        c.check("before the upload the long-named module's frame has no function (control)",
                f and "function" not in f[0], repr(f[:1]))

        up = os.path.join(d, "backend.sym")
        with open(up, "wb") as fh:
            fh.write(module_text(LONG, STAMP, CHAIN))
        url = "http://127.0.0.1:%d" % col.web_port
        p = subprocess.run([args.crashtool, "upload", up, "--url", url], capture_output=True, text=True, timeout=60)
        c.check("crashtool upload without the token fails with the collector's reason",
                p.returncode == 1 and "401" in p.stderr, p.stderr)
        p = subprocess.run([args.crashtool, "upload", up, "--url", url, "--token-file", token_file],
                           capture_output=True, text=True, timeout=60)
        c.check("crashtool upload sends the file", p.returncode == 0 and LONG in p.stderr, p.stderr)
        f = frames_of(col)
        f0 = f[0] if f else {}
        c.check("the frame of the record's 31-character name: function, file, line",
                f0.get("function") == "Backend::submit(Frame&)" and f0.get("function_offset") == "0x4A"
                and f0.get("file") == "/src/render/backend.cpp" and f0.get("line") == 88, repr(f0))
        c.check("and its inlined calls, innermost first",
                f0.get("inlined") == [{"function": "fast_sqrt(float)", "file": "/src/render/math.h", "line": 3},
                                      {"function": "Vec4::dot(Vec4 const&) const", "file": "/src/render/math.h",
                                       "line": 12}], repr(f0.get("inlined")))
        c.check("a shorter name that only begins the module's is another module",
                len(f) > 5 and "function" not in f[5], repr(f[5:6]))
        st, _, page = col.get("/reports/1")
        c.check("the report page shows file:line and the inlined calls under their frame",
                st == 200 and b"/src/render/backend.cpp:88" in page and b"inlined fast_sqrt(float)" in page
                and page.find(b"Backend::submit") < page.find(b"inlined Vec4::dot"), repr(page[:200]))

        # Names a sanitiser would make alike, each with its own functions.
        for name, fn in (("my game.dll", "spaced"), ("my_game.dll", "underscored")):
            st, _, b = col.get("/api/symbols", method="POST", body=module_text(name, 0x77, "FUNC 100 100 0 %s\n" % fn))
            c.check("upload of %r" % name, st == 201, "%s %r" % (st, b[:200]))
        f = frames_of(col)
        c.check("modules whose names sanitise alike keep their own symbols",
                len(f) > 2 and f[1].get("function") == "spaced" and f[2].get("function") == "underscored",
                repr(f[1:3]))

        # Refusals that leave nothing behind.
        before = sorted(os.listdir(symdir))
        st, _, b = col.get("/api/symbols", method="POST", body=module_text("x" * 250, 1, "FUNC 1 1 0 f\n"))
        c.check("an over-long module name: 400 with a reason", st == 400 and b"too long" in b, "%s %r" % (st, b[:200]))
        big = module_text("big.dll", 1, "".join("FUNC %x 10 0 function_number_%d\n" % (16 * i, i)
                                                for i in range(40000)))
        st, _, b = col.get("/api/symbols", method="POST", body=big, timeout=30)
        c.check("an upload over --max-symbol-mib: 413", st == 413, "%s %r" % (st, b[:200]))
        st, _, b = col.get("/api/symbols", method="POST", body=b"MODULE broken\n")
        c.check("a malformed file: 400", st == 400, "%s %r" % (st, b[:200]))
        c.check("the refused uploads leave no file", sorted(os.listdir(symdir)) == before,
                "%r vs %r" % (sorted(os.listdir(symdir)), before))

        # The token before the body: a huge declared body is not waited for.
        s = socket.create_connection(("127.0.0.1", col.web_port), timeout=5)
        s.sendall(b"POST /api/symbols HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong-token-0123456789\r\n"
                  b"Content-Length: 900000000\r\n\r\nMODULE")
        try:
            head = s.recv(200)
        except socket.timeout:
            head = b""
        s.close()
        c.check("a wrong token is answered 401 before the body is read", head.startswith(b"HTTP/1.1 401"), repr(head))

        # Any content type, past the 8 KiB that form bodies were held to.
        form = module_text("form.dll", 5, "".join("FUNC %x 10 0 f%d\n" % (16 * i, i) for i in range(2000)))
        for ctype in ("application/x-www-form-urlencoded", "application/octet-stream"):
            h = dict(auth)
            h["Content-Type"] = ctype
            st, _, b = col.get("/api/symbols", headers=h, method="POST", body=form)
            c.check("a %d-byte upload as %s: 201" % (len(form), ctype),
                    st == 201 and json.loads(b).get("functions") == 2000, "%s %r" % (st, b[:200]))

        # Concurrent uploads of one module: each answered, one file kept.
        results = []

        def one(i):
            body = module_text("race.dll", 9, "FUNC 100 100 0 racer_%d\n" % i)
            results.append((i, col.get("/api/symbols", method="POST", body=body, timeout=30)[0]))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        c.check("eight concurrent uploads of one module: all 201", sorted(s for _, s in results) == [201] * 8,
                repr(results))
        race = [n for n in os.listdir(symdir) if n.startswith("race")]
        c.check("one file and its index for the module, no temporary file left",
                sorted(race) == ["race.dll-00000009.sym", "race.dll-00000009.sym.idx"]
                and not [n for n in os.listdir(symdir) if n.startswith(".")], repr(sorted(os.listdir(symdir))))

    with Collector(args.exe, args_, workdir=d, db=os.path.join(d, "c.db"), headers=auth) as col:
        f = frames_of(col)
        c.check("after a restart every kept file names its frames",
                len(f) > 4 and f[0].get("function") == "Backend::submit(Frame&)" and f[0].get("inlined")
                and f[1].get("function") == "spaced" and f[2].get("function") == "underscored"
                and f[3].get("function") == "OldThing::run()", json.dumps(f)[:600])
        with open(os.path.join(symdir, "race.dll-00000009.sym"), "rb") as fh:
            kept = fh.read().decode().split()[-1]
        col.send(record_packet([(9, b"race.dll")], [(1, 0x120)]))
        col.wait_stored(2)
        st, j = col.api("/api/reports/2")
        got = j["record"]["frames"][0].get("function") if st == 200 else None
        c.check("the raced module is named by the file that was kept", got == kept, "%r vs %r" % (got, kept))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
