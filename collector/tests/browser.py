"""browser - a real headless Chromium loads the collector's top-crashers
page and a signature page from a running collector; the rendered DOM must
show the signature and the player's comment as text (a hostile comment
stays text, never markup), and a screenshot of each page is kept.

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
        pages = [("top", base + "/"), ("signature", base + "/signatures/" + WORKED_SIGNATURE)]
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
        top_dom = run_browser(a.chromium, ["--dump-dom", base + "/"])[1]
        c.check("the top page has its 30-day chart and the report count",
                "<svg" in top_dom and re.search(r'class="num">3<', top_dom) is not None)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
