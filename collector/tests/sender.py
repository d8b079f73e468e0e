"""sender - the real crashsend delivers to the real collector: natively,
with its terminal dialog on a pseudo-terminal. The report lands under the
signature the dialog showed, with the comment typed there; a declined
dialog stores nothing.

  sender.py --collector crashcollect --crashsend crashsend --mkreport mkreport
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collib  # noqa: E402
from collib import Collector, Checks  # noqa: E402
import e2elib  # noqa: E402

COMMENT = "froze at the boss <i>again</i> & \"twice\""


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--collector", required=True)
    p.add_argument("--crashsend", required=True)
    p.add_argument("--mkreport", required=True)
    a = p.parse_args()
    c = Checks()
    target = e2elib.Target("native")
    # Away from the senders that run elsewhere on the machine (their lock).
    e2elib.isolate_network(target)
    token = subprocess.run([a.mkreport, "--entries", "2"], stdout=subprocess.PIPE, check=True,
                           timeout=30).stdout.decode().strip()
    with Collector(a.collector, ["--log-reports"]) as col:
        port = str(col.report_port)
        r, screen = e2elib.run_on_terminal(target, a.crashsend, ["127.0.0.1", port, token],
                                           b"\x1b", kestride="Y", timeout=60)
        c.check("declined: the sender ends with 0", r.code == 0, repr(r.code))
        time.sleep(0.5)
        c.check("declined: nothing stored", col.stats()["reports"] == 0)

        r, screen = e2elib.run_on_terminal(target, a.crashsend, ["127.0.0.1", port, token],
                                           COMMENT.encode() + b"\r", kestride="Y", timeout=60)
        c.check("accepted: the sender ends with 0", r.code == 0, "%r %r" % (r.code, r.stderr))
        m = re.search(r"CRC: ([0-9A-F]{4}-[0-9A-F]{4})", screen)
        c.check("the dialog showed a signature", m is not None, screen)
        shown = m.group(1) if m else "none"
        c.check("the report is stored", col.wait_stored(1) == 1)
        _, lst = col.api("/api/signatures")
        sigs = [g["signature"] for g in lst["signatures"]]
        c.check("listed under the signature the dialog showed", sigs == [shown], "%r vs %s" % (sigs, shown))
        status, g = col.api("/api/signatures/" + shown)
        c.check("with the comment typed in the dialog", status == 200 and g["reports"][0]["comment"] == COMMENT,
                repr(g))
        rid = g["reports"][0]["id"] if status == 200 else 0
        status, rep = col.api("/api/reports/%d" % rid)
        c.check("both log entries arrived, the last one carrying the comment",
                status == 200 and len(rep["entries"]) == 2 and rep["record"]["items"][-1]["text"] == COMMENT)
        status, _, page = col.get("/signatures/" + shown)
        c.check("the signature page shows the comment, escaped",
                status == 200 and b"froze at the boss &lt;i&gt;again&lt;/i&gt; &amp; &quot;twice&quot;" in page)
        c.check("the log line says stored, without the comment",
                ("report stored id=%d signature=%s" % (rid, shown)) in col.text() and "boss" not in col.text())
        c.check("the service stops cleanly", col.stop() == 0)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
