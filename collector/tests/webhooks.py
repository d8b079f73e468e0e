"""webhooks - the running crashcollect telling a receiver on loopback about
new crash groups and spikes: each signed with the shared secret, once per
group, one spike for a burst, /api/webhooks showing the queue, and what was
not acknowledged while the receiver was down sent after a restart, in order.

  webhooks.py --exe build/native/collector/crashcollect
"""

import argparse
import hashlib
import hmac
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collib  # noqa: E402
from collib import Collector, Checks, packet  # noqa: E402

SECRET = "webhook-test-secret-0123456789"
PUBLIC = "https://crashes.example.com"
WAIT_S = 20


def report(variant, quad=(1, 2, 0, 7)):
    """Report data whose signature differs for every variant (the top
    frame's offset moves), of the game version quad."""
    r = collib.e2elib.decode_record(collib.e2elib.WORKED_RECORD)
    r["items"] = []
    m, off = r["frames"][0]
    r["frames"][0] = (m, off + 0x40 * variant)
    r["quad_present"], r["quad"] = 1, list(quad)
    return packet(collib.log_entry(collib.e2elib.encode_record(r), count=1))


class Receiver:
    """An HTTP receiver on loopback recording every POST it answers 200."""

    def __init__(self, port=0):
        self.got = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n)
                with outer.lock:
                    outer.got.append((dict(self.headers), body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d/hooks/SECRETPATH" % self.port

    def events(self):
        with self.lock:
            return [(h, json.loads(b.decode("utf-8")), b) for h, b in self.got]

    def wait(self, pred):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            ev = self.events()
            if pred(ev):
                return ev
            time.sleep(0.05)
        return self.events()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def of(ev, kind, group=None):
    return [e for e in ev if e[1]["event"] == kind and (group is None or e[1]["group"] == group)]


def signed(h, raw):
    want = "sha256=" + hmac.new(SECRET.encode(), raw, hashlib.sha256).hexdigest()
    return hmac.compare_digest(h.get("X-Crashcollect-Signature", ""), want)


def sig_of(col, groups_before):
    """The crash groups not in groups_before."""
    st, j = col.api("/api/groups?limit=1000")
    return [g["group"] for g in j["groups"] if g["group"] not in groups_before]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    args = ap.parse_args()
    c = Checks()
    d = collib.temp_dir("crashcollect-hooks-")
    secret_file = os.path.join(d, "secret")
    with open(secret_file, "w") as f:
        f.write(SECRET + "\n")
    rx = Receiver()
    port = rx.port
    opts = ["--webhook", rx.url(), "--webhook-secret-file", secret_file, "--public-url", PUBLIC + "/",
            "--spike-window", "1", "--spike-min", "5"]

    with Collector(args.exe, opts, workdir=d) as col:
        seen = []

        def new_sig():
            s = sig_of(col, seen)
            seen.extend(s)
            return s[0] if len(s) == 1 else None

        c.check("a first report of group A", col.send(report(1)) and col.wait_stored(1) == 1)
        a = new_sig()
        ev = rx.wait(lambda ev: len(of(ev, "new_group")) >= 1)
        news = of(ev, "new_group")
        c.check("the receiver is told of the new group A", len(news) == 1 and news[0][1]["group"] == a,
                repr([e[1] for e in ev]))
        if news:
            h, body, raw = news[0]
            c.check("the body is signed with the shared secret", signed(h, raw), repr(h))
            c.check("the event and a delivery id are in the headers",
                    h.get("X-Crashcollect-Event") == "new_group" and len(h.get("X-Crashcollect-Delivery", "")) == 32,
                    repr(h))
            c.check("the body names the group, its version, count, first report and page",
                    body["version"] == "1.2.0.7" and body["reports"] == 1 and body["first_seen"].endswith("Z")
                    and body["url"] == PUBLIC + "/groups/" + a and body["title"] in body["text"]
                    and body["url"] in body["text"],
                    repr(body))

        c.check("a second report of group A", col.send(report(1)) and col.wait_stored(2) == 2)
        c.check("a first report of group B", col.send(report(2)) and col.wait_stored(3) == 3)
        b = new_sig()
        ev = rx.wait(lambda ev: len(of(ev, "new_group", b)) >= 1)
        c.check("B is told, and A's second report told nothing before it (events come in order)",
                [e[1]["group"] for e in of(ev, "new_group")] == [a, b], repr([e[1] for e in ev]))

        # A burst of twelve reports of group C within the minute's window.
        for _ in range(12):
            col.send(report(3))
        c.check("a burst of group C stored", col.wait_stored(15) == 15)
        g = new_sig()
        c.check("then a first report of group D", col.send(report(4)) and col.wait_stored(16) == 16)
        dgrp = new_sig()
        ev = rx.wait(lambda ev: len(of(ev, "new_group", dgrp)) >= 1)
        spikes = of(ev, "spike")
        c.check("the burst of C was told as one spike, not one per report",
                len(spikes) == 1 and spikes[0][1]["group"] == g and spikes[0][1]["reports"] >= 6,
                repr([e[1] for e in spikes]))
        c.check("every event is signed", all(signed(h, raw) for h, _, raw in ev))
        st, j = col.api("/api/webhooks")
        hooks = j["webhooks"] if j else []
        c.check("/api/webhooks shows the URL without its path, its last answer and an empty queue",
                st == 200 and len(hooks) == 1 and hooks[0]["url"] == "http://127.0.0.1:%d/..." % port
                and hooks[0]["last_status"] == 200 and hooks[0]["queued"] == 0 and hooks[0]["delivered"] == len(ev)
                and j["unexamined"] == 0,
                repr(j))

        # The receiver goes down; a new group meanwhile waits in the outbox.
        rx.close()
        c.check("a first report of group E while the receiver is down", col.send(report(5)) and col.wait_stored(17) == 17)
        e = new_sig()
        deadline = time.monotonic() + WAIT_S
        hooks = []
        while time.monotonic() < deadline:
            hooks = col.api("/api/webhooks")[1]["webhooks"]
            if hooks[0]["queued"] == 1 and hooks[0]["last_error"]:
                break
            time.sleep(0.05)
        c.check("/api/webhooks shows E queued and the failed try", hooks and hooks[0]["queued"] == 1
                and hooks[0]["last_error"], repr(hooks))
        c.check("the collector stops on SIGTERM", col.stop() == 0)
        out = col.text()
        c.check("the secret and the URL's path are never logged", SECRET not in out and "SECRETPATH" not in out)

    rx2 = Receiver(port)
    with Collector(args.exe, opts, workdir=d, db=os.path.join(d, "c.db")) as col:
        seen.extend(sig_of(col, []))
        ev = rx2.wait(lambda ev: len(of(ev, "new_group", e)) >= 1)
        c.check("after the restart, with the receiver up, E is told once", len(of(ev, "new_group", e)) == 1,
                repr([x[1] for x in ev]))
        c.check("a first report of group F", col.send(report(6)) and col.wait_stored(18) == 18)
        f = new_sig()
        ev = rx2.wait(lambda ev: len(of(ev, "new_group", f)) >= 1)
        c.check("and F after it, in order, nothing else", [x[1]["group"] for x in ev] == [e, f],
                repr([x[1] for x in ev]))
        col.stop()
    rx2.close()

    for name, bad, word in (
            ("a webhook that is not http or https", ["--webhook", "ftp://127.0.0.1/x"], "--webhook"),
            ("a webhook with a shared PostgreSQL store but no outbox of its own",
             ["--webhook", rx.url(), "--store", "postgresql://u@127.0.0.1:1/db"], "--webhook-outbox")):
        with Collector(args.exe, bad, workdir=d, expect_start=False) as col:
            col.proc.wait(timeout=30)
            c.check(name + " is refused at the start", col.proc.returncode != 0 and word in col.stderr())
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
