"""triage - crash groups' states on the running crashcollect: resolved in a
version, a report below it leaves it so, one at or above it makes it
regressed and sends one signed regression webhook; the state API wants the
token; the page's buttons work only from the page itself (its session's
anti-forgery token, its own Origin); ignored groups tell nothing; states
outlive a restart.

  triage.py --exe build/native/collector/crashcollect
"""

import argparse
import http.server
import json
import os
import re
import shutil
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402
import collib  # noqa: E402
from collib import Collector, Checks  # noqa: E402
from webhooks import Receiver, report, of, signed, SECRET  # noqa: E402

TOKEN = "Tr1age-Token.Value~0123456789"
BEARER = collib.bearer(TOKEN)


def sig_list(col):
    """The crash groups' ids."""
    st, j = col.api("/api/groups?limit=1000")
    return [g["group"] for g in j["groups"]]


def state_of(col, group):
    st, j = col.api("/api/groups/" + group)
    return j if st == 200 else {"state": "status %d" % st}


def post_state(col, sig, body, headers):
    h = dict(headers)
    h["Content-Type"] = "application/json"
    raw = body if isinstance(body, bytes) else json.dumps(body).encode()
    st, _, out = col.get("/api/groups/%s/state" % sig, headers=h, method="POST", body=raw)
    try:
        return st, json.loads(out.decode("utf-8"))
    except ValueError:
        return st, None


def page_session(col, sig, cookies):
    """The session cookie and the form token the group's page gives."""
    st, h, body = col.get("/groups/" + sig, headers={"Cookie": cookies})
    m = re.search(r'crashcollect_forms=([0-9a-f]+)', h.get("Set-Cookie", ""))
    t = re.search(rb'name="form_token" value="([0-9a-f]+)"', body)
    return st, (m.group(1) if m else None), (t.group(1).decode() if t else None), body


def post_form(col, sig, fields, cookies, origin):
    h = {"Content-Type": "application/x-www-form-urlencoded"}
    if cookies:
        h["Cookie"] = cookies
    if origin:
        h["Origin"] = origin
    st, hh, _ = col.get("/groups/%s/state" % sig, headers=h, method="POST",
                        body=urllib.parse.urlencode(fields).encode())
    return st, hh.get("Location", "")


def barrier(col, rx, variant, n_stored):
    """Sends a first report of a new group and waits for its new_group: the
    alerts look at what was committed in order, so what came before it has
    been looked at too. Returns (its signature, the events so far)."""
    before = set(sig_list(col))
    ok = col.send(report(variant)) and col.wait_stored(n_stored) == n_stored
    new = [s for s in sig_list(col) if s not in before]
    g = new[0] if ok and len(new) == 1 else None
    return g, rx.wait(lambda ev: g is not None and len(of(ev, "new_group", g)) >= 1)


def case_states(exe, c):
    d = collib.temp_dir("crashcollect-triage-")
    with open(os.path.join(d, "secret"), "w") as f:
        f.write(SECRET + "\n")
    rx = Receiver()
    opts = ["--webhook", rx.url(), "--webhook-secret-file", os.path.join(d, "secret"),
            "--web-token-file", collib.write_token(d, TOKEN), "--spike-window", "1", "--spike-min", "5"]
    with Collector(exe, opts, workdir=d, headers=BEARER) as col:
        own = "http://127.0.0.1:%d" % col.web_port
        c.check("a first report of group A in 1.2.0.7", col.send(report(1)) and col.wait_stored(1) == 1)
        a = sig_list(col)[0]
        rx.wait(lambda ev: len(of(ev, "new_group", a)) >= 1)
        c.check("a new group is open with no history",
                state_of(col, a).get("state") == "open" and state_of(col, a).get("history") == [])

        st, _ = post_state(col, a, {"state": "resolved", "version": "1.2.0.7"}, {})
        c.check("the state API without the token gets 401 and changes nothing",
                st == 401 and state_of(col, a)["state"] == "open", st)
        st, j = post_state(col, a, {"state": "resolved", "version": "1.2.0.7"}, BEARER)
        c.check("resolved in 1.2.0.7 through the API, answered with the group",
                st == 200 and j["state"] == "resolved" and j["resolved_in"] == "1.2.0.7" and j["group"] == a
                and j["history"][0]["from"] == "open" and j["history"][0]["to"] == "resolved"
                and j["history"][0]["version"] == "1.2.0.7" and j["history"][0]["actor"] == "api"
                and j["history"][0]["at"].endswith("Z"), repr(j))
        for name, body, want in (
                ("a state that is not one", {"state": "fixed"}, 400),
                ("regressed, which only a report makes", {"state": "regressed"}, 400),
                ("a version that is not A.B.C.D", {"state": "resolved", "version": "1.2"}, 400),
                ("a version with ignored", {"state": "ignored", "version": "1.2.0.7"}, 400),
                ("a body that is not JSON", b"state=open", 400),
                ("a state that is not a text", {"state": 1}, 400),
                ("another site's page", {"state": "open"}, 403)):
            h = dict(BEARER, Origin="http://evil.example") if want == 403 else BEARER
            st, j = post_state(col, a, body, h)
            c.check("refused: %s (%d)" % (name, want),
                    st == want and j and j.get("error") and state_of(col, a)["state"] == "resolved", "%s %r" % (st, j))
        st, j = post_state(col, a, {"state": "resolved", "version": "1.2.0.7"}, BEARER)
        c.check("asking again for the same state keeps one change", st == 200 and len(j["history"]) == 1, repr(j))

        c.check("a report of A from 1.2.0.6", col.send(report(1, (1, 2, 0, 6))) and col.wait_stored(2) == 2)
        b, ev = barrier(col, rx, 2, 3)
        c.check("an older version leaves A resolved and sends nothing",
                b and state_of(col, a)["state"] == "resolved" and not of(ev, "regression"), repr([e[1] for e in ev]))

        c.check("a report of A from 1.2.0.7", col.send(report(1)) and col.wait_stored(4) == 4)
        ev = rx.wait(lambda ev: len(of(ev, "regression")) >= 1)
        reg = of(ev, "regression")
        c.check("the fixed version sends one regression for A, signed",
                len(reg) == 1 and reg[0][1]["group"] == a and reg[0][1]["version"] == "1.2.0.7"
                and reg[0][0].get("X-Crashcollect-Event") == "regression" and signed(reg[0][0], reg[0][2])
                and "came back" in reg[0][1]["text"], repr([e[1] for e in ev]))
        j = state_of(col, a)
        c.check("the API shows A regressed, still naming the fix that did not hold, by the system",
                j["state"] == "regressed" and j["resolved_in"] == "1.2.0.7" and j["history"][0]["to"] == "regressed"
                and j["history"][0]["actor"] == "system" and j["history"][0]["version"] == "1.2.0.7", repr(j))
        c.check("a later version of a regressed group", col.send(report(1, (1, 2, 0, 8))) and col.wait_stored(5) == 5)
        g, ev = barrier(col, rx, 3, 6)
        c.check("sends no second regression", g and len(of(ev, "regression")) == 1, repr([e[1] for e in ev]))

        def listed(q):
            st, j = col.api("/api/groups?limit=1000" + q)
            return [(g["group"], g["state"]) for g in j["groups"]] if st == 200 else st
        c.check("the groups' list filters by state, a group never set counting as open",
                listed("&state=regressed") == [(a, "regressed")] and sorted(listed("&state=open")) == sorted(
                    [(b, "open"), (g, "open")]) and listed("&state=ignored") == [] and listed("&state=fixed") == 400,
                repr([listed(""), listed("&state=open")]))
        st, _ = post_state(col, "0123456789abcdef", {"state": "ignored"}, BEARER)
        c.check("a group never seen cannot be given a state", st == 404 and listed("&state=ignored") == [], st)

        # The page, signed in by its cookie as a browser is.
        st, h, _ = col.get("/login", method="POST", body=("token=" + urllib.parse.quote(TOKEN)).encode(),
                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        signed_in = h.get("Set-Cookie", "").split(";")[0]
        c.check("signed in", st == 303 and signed_in.startswith("crashcollect_session="), repr(h))
        st, sid, form, body = page_session(col, a, signed_in)
        c.check("the group's page shows regressed and its history, with the buttons and a session",
                st == 200 and b"regressed" in body and b">system<" in body and b"Resolve" in body and sid and form,
                body[-2000:])
        session = signed_in + "; crashcollect_forms=" + (sid or "")
        other = signed_in + "; crashcollect_forms=" + "0" * 32
        for name, fields, cookies, origin, want in (
                ("no anti-forgery token", {"state": "ignored"}, session, own, 403),
                ("a wrong anti-forgery token", {"state": "ignored", "form_token": "0" * 64}, session, own, 403),
                ("another session's cookie", {"state": "ignored", "form_token": form}, other, own, 403),
                ("another site's Origin", {"state": "ignored", "form_token": form}, session, "http://evil.example", 403),
                ("no sign-in cookie", {"state": "ignored", "form_token": form}, "crashcollect_forms=" + (sid or ""),
                 own, 401)):
            st, _ = post_form(col, a, fields, cookies, origin)
            c.check("a cross-site form post is refused and changes nothing: %s" % name,
                    st == want and state_of(col, a)["state"] == "regressed", st)
        st, loc = post_form(col, a, {"state": "ignored", "form_token": form}, session, own)
        j = state_of(col, a)
        c.check("the page's own Ignore button ignores A (by the page) and goes back to its page",
                st == 303 and loc == "/groups/" + a and j["state"] == "ignored" and j["history"][0]["actor"] == "page",
                "%s %s %r" % (st, loc, j))

        # An ignored group tells nothing, even when it spikes.
        for _ in range(8):
            col.send(report(1))
        c.check("a burst of the ignored A", col.wait_stored(14) == 14)
        g, ev = barrier(col, rx, 4, 15)
        c.check("sends no spike", g and not of(ev, "spike", a), repr([e[1] for e in of(ev, "spike")]))
        for _ in range(8):
            col.send(report(4))
        c.check("the same burst of a group that is not ignored", col.wait_stored(23) == 23)
        ev = rx.wait(lambda ev: len(of(ev, "spike", g)) >= 1)
        c.check("sends its spike (the control)", len(of(ev, "spike", g)) == 1, repr([e[1] for e in of(ev, "spike")]))
        c.check("the collector stops", col.stop() == 0)

    with Collector(exe, opts, workdir=d, db=os.path.join(d, "c.db"), headers=BEARER) as col:
        j = state_of(col, a)
        c.check("after a restart A is still ignored with its whole history",
                j["state"] == "ignored" and [x["to"] for x in j["history"]] == ["ignored", "regressed", "resolved"],
                repr(j))
        st, j = post_state(col, a, {"state": "open"}, BEARER)
        c.check("and can be reopened", st == 200 and j["state"] == "open" and j["resolved_in"] is None, repr(j))
    rx.close()


def case_no_token(exe, c):
    """Without a token (loopback) the page's posts are held to its Origin."""
    with Collector(exe) as col:
        own = "http://127.0.0.1:%d" % col.web_port
        c.check("a report", col.send(report(1)) and col.wait_stored(1) == 1)
        a = sig_list(col)[0]
        st, sid, form, _ = page_session(col, a, "")
        session = "crashcollect_forms=" + (sid or "")
        for name, origin in (("another site's Origin", "http://evil.example"), ("no Origin", None),
                             ("a look-alike Origin", own + ".evil.example")):
            st, _ = post_form(col, a, {"state": "ignored", "form_token": form}, session, origin)
            c.check("without a token, a form post with %s is refused" % name,
                    st == 403 and state_of(col, a)["state"] == "open", st)
        st, _ = post_form(col, a, {"state": "resolved", "version": "", "form_token": form}, session, own)
        j = state_of(col, a)
        c.check("the page's own form resolves it (no version: any report regresses it)",
                st == 303 and j["state"] == "resolved" and j["resolved_in"] is None, repr(j))
        st, _ = post_state(col, a, {"state": "open"}, {"Origin": "http://evil.example"})
        c.check("the API refuses another site's Origin too", st == 403 and state_of(col, a)["state"] == "resolved", st)
        c.check("a report of a group resolved in no version", col.send(report(1, (1, 0, 0, 0))) and col.wait_stored(2) == 2)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and state_of(col, a)["state"] != "regressed":
            time.sleep(0.05)
        c.check("makes it regressed, webhooks or not", state_of(col, a)["state"] == "regressed")


class Attacker:
    """Another site on loopback (another port, another origin) whose page
    posts a form to the collector's group page as soon as it loads."""

    def __init__(self, action):
        page = ('<!doctype html><html><body><form method="post" action="%s">'
                '<input name="state" value="ignored"><input name="form_token" value="%s"></form>'
                '<script>document.forms[0].submit()</script></body></html>' % (action, "0" * 64)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def case_browser(exe, chromium, c):
    """A real browser on another site's page posting to the group's page."""
    with Collector(exe) as col:
        c.check("browser: a report", col.send(report(1)) and col.wait_stored(1) == 1)
        a = sig_list(col)[0]
        evil = Attacker("http://127.0.0.1:%d/groups/%s/state" % (col.web_port, a))
        try:
            code, _ = browser.run_browser(chromium, ["--virtual-time-budget=5000", "--dump-dom", evil.url])
        finally:
            evil.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "form refused" not in col.text():
            time.sleep(0.05)
        c.check("browser: Chromium posted the other site's form (the control: the collector saw it)",
                code == 0 and "form refused reason=origin" in col.text(), "%r %r" % (code, col.text()[-500:]))
        c.check("browser: and the group is still open", state_of(col, a)["state"] == "open")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    args = ap.parse_args()
    c = Checks()
    case_states(args.exe, c)
    case_no_token(args.exe, c)
    case_browser(args.exe, args.chromium, c)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
