"""groups - crash groups and the release view on the running collector, on
both stores: two builds of a game (other stamps, shifted offsets) crashing
in one function make one group, so do two callers of it, another function
makes another; ranks and "new" over three versions; reports stored before
their module's symbols are regrouped once the symbols arrive while reports
keep coming; new grouping rules regroup at the next start; the SQLite file
and PostgreSQL give the same answers.

  groups.py --exe build/native/collector/crashcollect
"""

import argparse
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collib  # noqa: E402
from collib import Collector, Checks, packet  # noqa: E402
from collib import e2elib  # noqa: E402

RENDER = 0x5F00AA11  # render.dll, the same in every build
AUDIO = 0x7A0D1000   # audio.dll, whose symbols come late
# game.exe in three builds: its own stamp each, its code moved by shift.
BUILDS = [(0x11110001, 0x000), (0x11110002, 0x400), (0x11110003, 0x800)]
VERSIONS = ["1.0.0.1", "1.0.0.2", "1.0.0.3"]

# Functions of game.exe at their offsets in the first build.
GAME_FUNCS = [(0x2000, "Inventory::AddItem(int)"), (0x2200, "Inventory::Remove(int)"), (0x2400, "Level::Load()"),
              (0x3000, "Ui::Click()"), (0x3100, "Loot::Pick()"), (0x3200, "Scene::Draw()")]
ADD, REMOVE, LOAD, CLICK, PICK, DRAW = (f[0] for f in GAME_FUNCS)


def sym_text(module, stamp, funcs):
    return ("CRASHSYM 1\nMODULE %08X %s\n" % (stamp, module) +
            "".join("FUNC %X 100 %s\n" % (start, name) for start, name in funcs)).encode()


def report(build, frames, serial, vary=True, versioned=True, comment=None):
    """Report data of game build number build; frames are (module, offset)
    with module "game" (offset in the first build's terms), "render" or
    "audio". vary moves the frames a little per serial, so that one group
    holds several player signatures. The comment is "serial-N" unless
    given."""
    stamp, shift = BUILDS[build]
    mods = [(stamp, b"game.exe"), (RENDER, b"render.dll"), (AUDIO, b"audio.dll")]
    index = {"game": 1, "render": 2, "audio": 3}
    r = dict(e2elib.decode_record(e2elib.WORKED_RECORD))
    r["frames"] = [(index[m], off + (shift if m == "game" else 0) + 0x10 + (serial % 7 if vary else 0)) for m, off in frames]
    r["modules"] = mods
    r["quad_present"] = 1 if versioned else 0
    r["quad"] = [int(p) for p in VERSIONS[build].split(".")]
    r["items"] = [(e2elib.ITEM_TEXT, comment.encode() if comment else b"serial-%d" % serial)]
    return packet(e2elib.log_entry(e2elib.encode_record(r), count=1))


X = [("game", ADD), ("game", CLICK)]
X2 = [("game", ADD), ("game", PICK)]       # the same crash from another caller
Y = [("game", REMOVE), ("game", CLICK)]
Z = [("render", 0x1100), ("game", DRAW)]
W = [("game", LOAD), ("game", DRAW)]
MUTE = [("audio", 0x500), ("audio", 0x900)]  # no symbols at first: its signature names it
# Per version: (frames, how many).
PLAN = [[(X, 2), (X2, 1), (Y, 2)], [(Y, 4), (X, 2), (Z, 1)], [(Z, 5), (X2, 3), (W, 1)]]


def wait_regrouped(col, passes, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        g = col.stats()["regroup"]
        if g["passes"] >= passes and not g["running"] and not g["pending"]:
            return g
        time.sleep(0.05)
    return col.stats()["regroup"]


def by_title(col, query=""):
    st, j = col.api("/api/groups?limit=1000" + query)
    assert st == 200, (st, j)
    return {g["title"]: g for g in j["groups"]}


def view(col):
    """What the two stores must agree on: everything but times, ids and the
    group of the reports sent as load (how many got through varies)."""
    groups = {t: g for t, g in by_title(col).items() if t != collib.WORKED_SIGNATURE}
    out = {"groups": sorted((g["title"], g["reports"], g["signatures"], g["first_version"], g["last_version"])
                            for g in groups.values())}
    out["versions"] = col.api("/api/versions")[1]
    for v in VERSIONS:
        j = col.api("/api/versions/" + v)[1]
        out[v] = [(g["title"], g["reports"], g["rank"], g["previous_rank"], g["new"]) for g in j["top_groups"]]
    for title, g in sorted(groups.items()):
        d = col.api("/api/groups/" + g["group"])[1]
        out[title] = ([(v["version"], v["reports"]) for v in d["versions"]],
                      sorted(s["reports"] for s in d["signature_list"]), len(d["reports"]))
    return out


def scenario(c, exe, name, store_args, workdir):
    """Runs everything on one store; returns its view."""
    symdir = os.path.join(workdir, "symbols")
    os.makedirs(symdir, exist_ok=True)
    args = store_args + ["--symbols", symdir]
    with Collector(exe, args, workdir=workdir) as col:
        for stamp, shift in BUILDS:
            st, _, _ = col.get("/api/symbols", method="POST",
                               body=sym_text("game.exe", stamp, [(s + shift, n) for s, n in GAME_FUNCS]))
            c.check("%s: game.exe %08X symbols taken" % (name, stamp), st == 201)
        col.get("/api/symbols", method="POST", body=sym_text("render.dll", RENDER, [(0x1100, "R_DrawMesh")]))
        serial = 0
        for build, plan in enumerate(PLAN):
            for frames, n in plan:
                for _ in range(n):
                    serial += 1
                    col.send(report(build, frames, serial))
        mute_sent = 4
        for _ in range(mute_sent):
            serial += 1
            col.send(report(0, MUTE, serial, vary=False, versioned=False))
        c.check("%s: every report stored" % name, col.wait_stored(serial) == serial)
        groups = by_title(col)
        x = groups.get("Inventory::AddItem(int)")
        c.check("%s: three builds and two callers of one function make one group" % name,
                x is not None and x["reports"] == 8 and x["first_version"] == "1.0.0.1" and
                x["last_version"] == "1.0.0.3" and x["signatures"] >= 4, json.dumps(x))
        c.check("%s: other functions make other groups" % name,
                {"Inventory::Remove(int)", "R_DrawMesh", "Level::Load()"} <= set(groups), str(sorted(groups)))
        d = col.api("/api/groups/" + x["group"])[1] if x else {}
        c.check("%s: the group's versions, newest first" % name,
                [(v["version"], v["reports"]) for v in d.get("versions", [])] ==
                [("1.0.0.3", 3), ("1.0.0.2", 2), ("1.0.0.1", 3)], json.dumps(d.get("versions")))
        c.check("%s: the group's frames are named and its top frame is the one naming it" % name,
                d.get("top_frame", {}).get("function") == "Inventory::AddItem(int)" and
                d["frames"][1].get("function") in ("Ui::Click()", "Loot::Pick()"), json.dumps(d.get("frames")))
        c.check("%s: the group lists its reports, newest first" % name,
                len(d.get("reports", [])) == 8 and d["reports"][0]["comment"] == "serial-20" and
                d["report_count"] == 8, json.dumps(d.get("reports", [])[:1]))
        mute = [g for t, g in groups.items() if t.count("-") == 1 and len(t) == 9]
        c.check("%s: without symbols a report keeps its player's signature as its group" % name,
                len(mute) == 1 and mute[0]["reports"] == mute_sent, str(sorted(groups)))

        # The release view.
        st, vs = col.api("/api/versions")
        c.check("%s: versions newest first with their counts" % name,
                st == 200 and [(v["version"], v["reports"], v["groups"], v["new_groups"]) for v in vs["versions"]] ==
                [("1.0.0.3", 9, 3, 1), ("1.0.0.2", 7, 3, 1), ("1.0.0.1", 5, 2, 2)], json.dumps(vs))
        ranks = {}
        for v in VERSIONS:
            j = col.api("/api/versions/" + v)[1]
            ranks[v] = [(g["title"], g["rank"], g["previous_rank"], g["new"]) for g in j["top_groups"]]
        c.check("%s: ranks in the first version, every group new" % name,
                ranks["1.0.0.1"][:2] == [("Inventory::AddItem(int)", 1, None, True),
                                         ("Inventory::Remove(int)", 2, None, True)], str(ranks["1.0.0.1"]))
        c.check("%s: ranks change in the second, the render crash is new there" % name,
                ranks["1.0.0.2"] == [("Inventory::Remove(int)", 1, 2, False), ("Inventory::AddItem(int)", 2, 1, False),
                                     ("R_DrawMesh", 3, None, True)], str(ranks["1.0.0.2"]))
        c.check("%s: and in the third" % name,
                ranks["1.0.0.3"] == [("R_DrawMesh", 1, 3, False), ("Inventory::AddItem(int)", 2, 2, False),
                                     ("Level::Load()", 3, None, True)], str(ranks["1.0.0.3"]))
        new3 = by_title(col, "&new_in=1.0.0.3")
        c.check("%s: new_in gives the groups first seen there" % name, list(new3) == ["Level::Load()"], str(list(new3)))
        in_v1 = by_title(col, "&version=1.0.0.1")
        c.check("%s: a version filter counts that version's reports" % name,
                in_v1.get("Inventory::AddItem(int)", {}).get("reports") == 3 and "R_DrawMesh" not in in_v1,
                str({t: g["reports"] for t, g in in_v1.items()}))
        c.check("%s: a version prefix matches its builds" % name,
                by_title(col, "&version=1.0").get("Inventory::AddItem(int)", {}).get("reports") == 8)
        c.check("%s: q finds function names" % name, list(by_title(col, "&q=" + urllib.parse.quote("::Remove"))) ==
                ["Inventory::Remove(int)"])
        for bad in ("version=1.x", "new_in=1.2", "code=zz", "limit=0", "since=never"):
            st, j = col.api("/api/groups?" + bad)
            c.check("%s: /api/groups?%s is refused with 400" % (name, bad), st == 400 and j.get("status") == 400)
        for path in ("/api/groups/0123456789abcdef", "/api/groups/zz", "/api/versions/9.9.9.9", "/api/versions/x"):
            c.check("%s: %s gives 404" % (name, path), col.api(path)[0] == 404)

        # The signature's group is resolved before its symbols arrive.
        if mute:
            col.get("/api/groups/%s/state" % mute[0]["group"], method="POST",
                    body=json.dumps({"state": "resolved", "version": "1.0.0.9"}).encode(),
                    headers={"Content-Type": "application/json"})
        # Symbols for audio.dll arrive while reports keep coming.
        before = col.stats()["regroup"]["passes"]
        load = collib.Load(col.report_port, threads=2)
        st, _, _ = col.get("/api/symbols", method="POST",
                           body=sym_text("audio.dll", AUDIO, [(0x500, "Mixer::Mix()"), (0x900, "Mixer::Run()")]))
        g = wait_regrouped(col, before + 1)
        done = load.stop()
        c.check("%s: the upload starts a regrouping that finishes" % name,
                st == 201 and g["passes"] >= before + 1 and g["reason"] == "symbols" and g["moved"] >= mute_sent,
                json.dumps(g))
        total = serial + len(done)
        c.check("%s: every report sent meanwhile is stored" % name, col.wait_stored(total) == total)
        groups = by_title(col)
        c.check("%s: the signature's group emptied and the named one filled" % name,
                groups.get("Mixer::Mix()", {}).get("reports") == mute_sent and
                not any(m["title"] in groups for m in mute), str(sorted(groups)))
        c.check("%s: what arrived meanwhile went to its own group" % name,
                sum(gr["reports"] for gr in groups.values()) == total)
        if mute:
            c.check("%s: the emptied group is gone" % name, col.api("/api/groups/" + mute[0]["group"])[0] == 404)
        named = col.api("/api/groups/" + groups.get("Mixer::Mix()", {}).get("group", "none"))[1] or {}
        c.check("%s: the named group keeps the state and history the signature's group was given" % name,
                named.get("state") == "resolved" and named.get("resolved_in") == "1.0.0.9"
                and [(x["from"], x["to"], x["actor"]) for x in named.get("history", [])] == [("open", "resolved", "api")],
                json.dumps({k: named.get(k) for k in ("state", "resolved_in", "history")}))
        # A regrouping on request looks at every report and moves none.
        before = col.stats()["regroup"]["passes"]
        st, _, body = col.get("/api/regroup", method="POST", body=b"")
        g = wait_regrouped(col, before + 1)
        c.check("%s: POST /api/regroup looks at every report again" % name,
                st == 202 and g["reason"] == "request" and g["checked"] == total and g["moved"] == 0, json.dumps(g))
        st, _, _ = col.get("/api/regroup", method="POST", body=b"", headers={"Origin": "http://evil.example"})
        c.check("%s: a regroup posted from another site's page is refused" % name, st == 403)
        result = view(col)
        col.stop()

    # New rules at the next start: the reports are grouped under them.
    rules = os.path.join(workdir, "rules.txt")
    with open(rules, "w") as f:
        f.write("skip ^Inventory::AddItem\n")
    with Collector(exe, args + ["--grouping-rules", rules], workdir=workdir) as col:
        g = wait_regrouped(col, 1)
        groups = by_title(col)
        c.check("%s: new rules regroup at start" % name, g["reason"] == "rules" and g["moved"] >= 8, json.dumps(g))
        c.check("%s: the skipped function's reports joined their callers' groups" % name,
                "Inventory::AddItem(int)" not in groups and groups.get("Loot::Pick()", {}).get("reports") == 4 and
                groups.get("Ui::Click()", {}).get("reports") == 4, str(sorted(groups)))
        col.stop()
    with Collector(exe, args + ["--grouping-rules", rules], workdir=workdir) as col:
        time.sleep(1.5)
        g = col.stats()["regroup"]
        c.check("%s: a restart under the same rules regroups nothing" % name, g["passes"] == 0 and not g["running"],
                json.dumps(g))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--no-pg", action="store_true")
    args = ap.parse_args()
    c = Checks()
    d = collib.temp_dir("crashcollect-groups-")
    lite = scenario(c, args.exe, "sqlite", ["--db", os.path.join(d, "c.db")], os.path.join(d, "sqlite"))
    if not args.no_pg:
        import pgnode
        pg = pgnode.Postgres(fsync=False)
        try:
            shared = scenario(c, args.exe, "postgresql", ["--store", pg.url()], os.path.join(d, "pg"))
        finally:
            pg.close()
        c.check("both stores give the same answers", lite == shared,
                json.dumps({k: (lite.get(k), shared.get(k)) for k in lite if lite.get(k) != shared.get(k)})[:2000])
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
