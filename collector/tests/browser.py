"""browser - a real headless Chromium loads the collector's pages from a
running collector: the signatures' list and a signature page, where the
rendered DOM must show the signature and the player's comment as text (a
hostile comment stays text, never markup); and the crash groups' pages of
three builds of a game with their symbols: the top groups, a version's
top crashers with their rank changes and "new" badges, a group with its
versions, chart, player signatures, frames and comments, the versions'
list, and the links from the old pages to their group. A screenshot of
each page is kept.

  browser.py --collector crashcollect --shots DIR [--chromium PATH]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collib  # noqa: E402
from collib import Collector, Checks, packet, report_data, WORKED_SIGNATURE  # noqa: E402
import groups as gx  # noqa: E402

COMMENT = "crashed when I opened the map <img src=x onerror=alert(1)>"
BROWSER_WAIT_S = 90


def chromium_command(exe, profile, args):
    cmd = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--user-data-dir=" + profile]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.append("--no-sandbox")  # Chromium will not start as root otherwise
    return cmd + args


def run_browser(exe, args):
    profile = tempfile.mkdtemp(prefix="crashcollect-chromium-")
    try:
        r = subprocess.run(chromium_command(exe, profile, args), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BROWSER_WAIT_S,
                           start_new_session=True)
        return r.returncode, r.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return None, ""
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--collector", required=True)
    p.add_argument("--shots", required=True)
    p.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    a = p.parse_args()
    c = Checks()
    os.makedirs(a.shots, exist_ok=True)
    with Collector(a.collector) as col:
        ok = all(col.send(packet(report_data(count=i, comment=COMMENT if i == 2 else None))) for i in range(1, 4))
        c.check("three reports stored, one with a comment", ok and col.wait_stored(3) == 3)
        base = "http://127.0.0.1:%d" % col.web_port
        pages = [("signatures", base + "/signatures"), ("signature", base + "/signatures/" + WORKED_SIGNATURE)]
        for name, url in pages:
            code, dom = run_browser(a.chromium, ["--dump-dom", url])
            c.check("%s: Chromium rendered the page" % name, code == 0 and "</html>" in dom, repr(code))
            c.check("%s: the signature is on it" % name, WORKED_SIGNATURE in dom)
            text = re.sub(r"<[^>]*>", "", dom)  # the page's text, markup taken away
            c.check("%s: the comment shows as text" % name,
                    "crashed when I opened the map &lt;img src=x onerror=alert(1)&gt;" in dom
                    and "crashed when I opened the map" in text)
            c.check("%s: the comment made no element" % name, "<img" not in dom and "onerror=alert(1)>" not in dom)
            c.check("%s: nothing loaded from elsewhere" % name,
                    not re.search(r"""(src|href)=["']?(https?:)?//""", dom))
            shot = os.path.join(os.path.abspath(a.shots), "collector_%s.png" % name)
            if os.path.exists(shot):
                os.remove(shot)
            code, _ = run_browser(a.chromium, ["--screenshot=" + shot, "--window-size=1400,800",
                                               "--hide-scrollbars", url])
            c.check("%s: screenshot kept in %s" % (name, shot),
                    code == 0 and os.path.exists(shot) and os.path.getsize(shot) > 1000)
        top_dom = run_browser(a.chromium, ["--dump-dom", base + "/signatures"])[1]
        c.check("the signatures' page has its 30-day chart and the report count",
                "<svg" in top_dom and re.search(r'class="num">3<', top_dom) is not None)
    group_pages(c, a)
    return c.finish()


# A symbol name that is markup: it must stay text on every page.
HOSTILE_FUNC = "Level::Load<img src=x onerror=alert(2)>()"


def rows(dom, table_class):
    """The cells' texts of each body row of the table of that class."""
    m = re.search(r'<table class="%s">.*?<tbody>(.*?)</tbody>' % table_class, dom, re.S)
    if not m:
        return []
    return [[re.sub(r"<[^>]*>", " ", cell).split() for cell in re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)]
            for row in re.findall(r"<tr>(.*?)</tr>", m.group(1), re.S)]


def shot(c, a, name, url):
    path = os.path.join(os.path.abspath(a.shots), "collector_%s.png" % name)
    if os.path.exists(path):
        os.remove(path)
    code, _ = run_browser(a.chromium, ["--screenshot=" + path, "--window-size=1400,900", "--hide-scrollbars", url])
    c.check("%s: screenshot kept in %s" % (name, path), code == 0 and os.path.exists(path) and os.path.getsize(path) > 1000)


def group_pages(c, a):
    funcs = [(off, HOSTILE_FUNC if off == gx.LOAD else name) for off, name in gx.GAME_FUNCS]
    symdir = tempfile.mkdtemp(prefix="crashcollect-browser-symbols-")
    with Collector(a.collector, ["--symbols", symdir]) as col:
        for stamp, shift in gx.BUILDS:
            col.get("/api/symbols", method="POST", body=gx.sym_text("game.exe", stamp, [(o + shift, n) for o, n in funcs]))
        col.get("/api/symbols", method="POST", body=gx.sym_text("render.dll", gx.RENDER, [(0x1100, "R_DrawMesh")]))
        serial = 0
        for build, plan in enumerate(gx.PLAN):
            for frames, n in plan:
                for _ in range(n):
                    serial += 1
                    col.send(gx.report(build, frames, serial, comment=COMMENT if serial == 3 else None))
        c.check("groups: every report stored", col.wait_stored(serial) == serial)
        listed = {g["title"]: g for g in col.api("/api/groups")[1]["groups"]}
        x = listed.get("Inventory::AddItem(int)", {})
        base = "http://127.0.0.1:%d" % col.web_port

        def dom_of(name, path):
            code, dom = run_browser(a.chromium, ["--dump-dom", base + path])
            c.check("%s: Chromium rendered the page" % name, code == 0 and "</html>" in dom, repr(code))
            c.check("%s: a symbol name that is markup stays text" % name,
                    "onerror=alert(2)>" not in dom and "<img" not in dom)
            c.check("%s: nothing loaded from elsewhere" % name, not re.search(r"""(src|href)=["']?(https?:)?//""", dom))
            return dom

        dom = dom_of("top groups", "/")
        table = rows(dom, "groups")
        c.check("top groups: most reports first, each named by its function",
                [r[0][0] for r in table[:2]] == ["Inventory::AddItem(int)", "Inventory::Remove(int)"], str(table))
        c.check("top groups: the group new in the newest version has the only badge",
                [r[0][0] for r in table if "new" in r[0]] == ["Level::Load&lt;img"], str(table))
        c.check("top groups: the version selector lists the three versions, newest first",
                re.findall(r'<option value="([0-9.]+)"', dom) == ["1.0.0.3", "1.0.0.2", "1.0.0.1"])
        shot(c, a, "groups", base + "/")

        # Ranks of the newest version against the one before: R_DrawMesh up
        # from 3 to 1, AddItem stays 2nd, Level::Load is new.
        dom = dom_of("version on the top page", "/?version=1.0.0.3")
        ranked = [(r[0], r[1], r[2][0], r[3]) for r in rows(dom, "ranked")]
        c.check("version on the top page: ranks with their changes and the new badge",
                ranked == [(["1"], ["▲", "2"], "R_DrawMesh", ["5"]), (["2"], ["="], "Inventory::AddItem(int)", ["3"]),
                           (["3"], ["new"], "Level::Load&lt;img", ["1"])], str(ranked))
        c.check("version on the top page: the version is chosen in the selector",
                '<option value="1.0.0.3" selected="">' in dom)
        shot(c, a, "version_top", base + "/?version=1.0.0.3")
        dom = dom_of("version page", "/versions/1.0.0.2")
        ranked = [(r[0], r[1], r[2][0]) for r in rows(dom, "ranked")]
        c.check("version page: a rank down, a rank up and a new group",
                ranked == [(["1"], ["▲", "1"], "Inventory::Remove(int)"), (["2"], ["▼", "1"], "Inventory::AddItem(int)"),
                           (["3"], ["new"], "R_DrawMesh")], str(ranked))
        c.check("version page: its counts and the version before",
                re.search(r"<dt>Reports</dt><dd>7</dd>", dom) is not None and 'href="/versions/1.0.0.1"' in dom)
        shot(c, a, "version", base + "/versions/1.0.0.2")
        dom = dom_of("versions", "/versions")
        c.check("versions: each with its reports, groups and new groups",
                [[x[0] for x in r] for r in rows(dom, "versions")] ==
                [["1.0.0.3", "9", "3", "1"], ["1.0.0.2", "7", "3", "1"], ["1.0.0.1", "5", "2", "2"]])

        path = "/groups/" + x.get("group", "none")
        dom = dom_of("group", path)
        c.check("group: its versions newest first",
                [[x[0] for x in r[:2]] for r in rows(dom, "versions")] == [["1.0.0.3", "3"], ["1.0.0.2", "2"], ["1.0.0.1", "3"]])
        chart = re.search(r'<svg class="chart".*?</svg>', dom, re.S)
        c.check("group: its chart has a bar per version, oldest first",
                chart is not None and re.findall(r"<title>([0-9.]+): (\d+) reports</title>", chart.group(0)) ==
                [("1.0.0.1", "3"), ("1.0.0.2", "2"), ("1.0.0.3", "3")])
        sigs = rows(dom, "signatures")
        c.check("group: its player signatures, linked to their pages",
                len(sigs) == x.get("signatures") and dom.count('href="/signatures/') >= len(sigs) > 1, str(sigs))
        c.check("group: its newest report's frames, named",
                "Inventory::AddItem(int)+0x" in dom and "Loot::Pick()+0x" in dom)
        c.check("group: the player's comment shows as text",
                "crashed when I opened the map &lt;img src=x onerror=alert(1)&gt;" in dom)
        shot(c, a, "group", base + path)

        st, r = col.api("/api/groups/" + x.get("group", "none") + "?limit=1")
        report_id, sig = r["reports"][0]["id"], r["signature_list"][0]["signature"]
        for name, page in (("signature page", "/signatures/" + sig), ("report page", "/reports/%d" % report_id)):
            dom = dom_of(name, page)
            c.check("%s: links to its group" % name, 'href="%s">Inventory::AddItem(int)</a>' % path in dom)
    shutil.rmtree(symdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
