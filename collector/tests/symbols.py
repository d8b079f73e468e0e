"""symbols - the running crashcollect naming frames with symbol files: an
upload needs the token when one is set, a bad file is refused, reports
stored before the upload are shown with their functions, a module without
symbols is shown as before, and a restart loads what was uploaded.

  symbols.py --exe build/native/collector/crashcollect
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collib  # noqa: E402
from collib import Collector, Checks, packet, report_data  # noqa: E402

TOKEN = "symbols-test-token-0123456789"
FUNCTION = "Renderer::draw_frame(int)"


def worked_frames():
    r = collib.e2elib.decode_record(collib.e2elib.WORKED_RECORD)
    return r["frames"], r["modules"]


def symbol_text(module, stamp, start, size, name):
    return ("CRASHSYM 1\nMODULE %08X %s\nFUNC %X %X %s\n" % (stamp, module, start, size, name)).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    args = ap.parse_args()
    c = Checks()
    frames, modules = worked_frames()
    top_mod, top_off = frames[0]
    stamp, name = modules[top_mod - 1]
    name = name.decode("utf-8") if isinstance(name, bytes) else name
    back = min(top_off, 0x10)  # the frame lies this far into the function
    other = [i for i, (m, _) in enumerate(frames) if m != top_mod and m != 0]

    d = collib.temp_dir("crashcollect-sym-")
    symdir = os.path.join(d, "symbols")
    os.mkdir(symdir)
    token_file = collib.write_token(d, TOKEN)
    auth = collib.bearer(TOKEN)
    good = symbol_text(name, stamp, top_off - back, 0x100, FUNCTION)
    args_ = ["--symbols", symdir, "--web-token-file", token_file]

    with Collector(args.exe, args_, workdir=d, headers=auth) as col:
        c.check("a report stored before any symbols", col.send(packet(report_data())) and col.wait_stored(1) == 1)
        st, j = col.api("/api/reports/1")
        c.check("without symbols a frame has no function (control)",
                st == 200 and "function" not in j["record"]["frames"][0], json.dumps(j)[:200])

        st, _, _ = col.get("/api/symbols", headers={}, method="POST", body=good)
        c.check("an upload without the token: 401", st == 401, str(st))
        st, _, _ = col.get("/api/symbols", headers={"Authorization": "Bearer wrong-token-0123456789"},
                           method="POST", body=good)
        c.check("an upload with a wrong token: 401", st == 401, str(st))
        for what, body in (("garbage", b"\x00\x01not a symbol file"),
                           ("overlapping ranges", good + b"FUNC %X 10 other\n" % top_off)):
            st, _, b = col.get("/api/symbols", method="POST", body=body)
            c.check("a bad symbol file (%s): 400 with a reason" % what,
                    st == 400 and b"error" in b, "%s %r" % (st, b[:120]))
        st, _, b = col.get("/api/symbols", method="POST", body=good)
        c.check("an upload with the token: 201", st == 201, "%s %r" % (st, b[:200]))
        reply = json.loads(b.decode()) if st == 201 else {}
        c.check("the upload names its module, stamp and count",
                reply.get("module") == name and reply.get("stamp") == "0x%08X" % stamp and reply.get("functions") == 1,
                repr(reply))

        st, j = col.api("/api/reports/1")
        f0 = j["record"]["frames"][0] if st == 200 else {}
        c.check("the old report's top frame now has its function",
                f0.get("function") == FUNCTION and f0.get("function_offset") == "0x%X" % back, repr(f0))
        if other:
            fo = j["record"]["frames"][other[0]]
            c.check("a frame of a module without symbols is shown as before", "function" not in fo, repr(fo))
        st, s = col.api("/api/signatures/" + j.get("signature", ""))
        c.check("the signature's frames and its top symbolised frame",
                st == 200 and s["frames"][0].get("function") == FUNCTION
                and (s.get("top_symbolized_frame") or {}).get("function") == FUNCTION, json.dumps(s)[:300])
        st, lst = col.api("/api/signatures")
        c.check("the list's top frame has its function",
                st == 200 and lst["signatures"][0]["top_frame"].get("function") == FUNCTION, json.dumps(lst)[:300])
        st, _, page = col.get("/signatures/" + j.get("signature", ""))
        c.check("the signature page shows the function, escaped",
                st == 200 and ("Renderer::draw_frame(int)+0x%X" % back).encode() in page, repr(page[:200]))
        c.check("the log names the upload without the token",
                any("symbols added" in l for l in col.lines()) and TOKEN not in col.text())

    kept = [f for f in os.listdir(symdir) if f.endswith(".sym")]
    c.check("the upload was kept in the symbols directory", len(kept) == 1, repr(os.listdir(symdir)))
    with Collector(args.exe, args_, workdir=d, db=os.path.join(d, "c.db"), headers=auth) as col:
        st, j = col.api("/api/reports/1")
        c.check("after a restart the kept symbols name the frame",
                st == 200 and j["record"]["frames"][0].get("function") == FUNCTION, json.dumps(j)[:200])
        c.check("the restart logs what it loaded", any("symbols loaded files=1 skipped=0" in l for l in col.lines()),
                repr(col.lines()[-5:]))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
