#!/usr/bin/env python3
"""crashtool from the outside: each subcommand's work, and every kind of
bad input ending with one line on standard error and exit code 1."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def tool(*argv, check=None):
    p = subprocess.run([ARGS.crashtool, *argv], capture_output=True, text=True, timeout=30)
    if check is not None:
        assert p.returncode == check, (argv, p.returncode, p.stdout, p.stderr)
    return p


class LogCommands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "crash.bin")

    def tearDown(self):
        self.dir.cleanup()

    def test_counted_writes_raise_the_count_and_list_shows_them(self):
        a = tool("sample", check=0).stdout.strip()
        b = tool("sample", "--frames", "2", check=0).stdout.strip()
        self.assertEqual(tool("log", "add", self.log, a, check=0).stdout, "count 1\n")
        self.assertEqual(tool("log", "add", self.log, a, check=0).stdout, "count 2\n")
        self.assertEqual(tool("log", "add", self.log, b, "--count", "4", check=0).stdout, "count 4\n")
        self.assertEqual(tool("log", "find", self.log, a, check=0).stdout, "count 2\n")
        lines = tool("log", "list", self.log, check=0).stdout.splitlines()
        self.assertEqual(len(lines), 3)
        self.assertIn("count 2", lines[0])
        self.assertIn("count 4", lines[1])
        self.assertEqual(lines[2], "2 entries")
        # Listing names each entry's signature, the one a player would see.
        self.assertRegex(lines[0], r"signature [0-9A-F]{4}-[0-9A-F]{4} code C0000005")
        tool("log", "clear", self.log, check=0)
        self.assertFalse(os.path.exists(self.log))
        self.assertEqual(tool("log", "find", self.log, a).returncode, 1)

    def test_sample_packet_holds_the_printed_data(self):
        pkt = os.path.join(self.dir.name, "r.pkt")
        token = tool("sample", "--entries", "3", "--packet", pkt, check=0).stdout.strip()
        raw = open(pkt, "rb").read()
        n = int(token[2:4] + token[0:2], 16)
        self.assertEqual(raw[:2], b"sb")
        self.assertEqual(raw[4:].hex().upper(), token[4:])
        self.assertEqual(len(raw), 4 + n)
        # The packet reads back as the same report data.
        self.assertEqual(tool("log", "add", self.log, "--packet", pkt, check=0).stdout, "count 1\n")
        self.assertEqual(tool("log", "find", self.log, token, check=0).stdout, "count 1\n")


class DecodeEncode(unittest.TestCase):
    def test_decode_gives_the_sample_fields(self):
        j = json.loads(tool("decode", tool("sample", "--entries", "2", "--text", "it broke", check=0).stdout.strip(),
                            check=0).stdout)
        rec = j["record"]
        self.assertEqual([e["count"] for e in j["entries"]], [1, 1])
        self.assertEqual(rec["code"], "C0000005")
        self.assertEqual(rec["code_name"], "access violation")
        self.assertEqual(rec["program"], "game.exe")
        self.assertEqual(rec["version"], "1.4.2.2231")
        self.assertEqual([f["module"] for f in rec["frames"]], ["render.dll", "render.dll", "game.exe", "game.exe"])
        self.assertEqual(rec["frames"][0]["offset"], "0x00013F80")
        self.assertEqual(j["comment"], "it broke")
        self.assertRegex(j["signature"], r"^[0-9A-F]{4}-[0-9A-F]{4}$")

    def test_decode_then_encode_gives_the_same_bytes(self):
        cases = [[], ["--entries", "3"], ["--entries", "2", "--text", "comment"], ["--frames", "0"],
                 ["--frames", "16"], ["--code", "E0000001"], ["--count", "4294967295"], ["--code", "C00000FD"]]
        for argv in cases:
            with self.subTest(" ".join(argv)):
                token = tool("sample", *argv, check=0).stdout.strip()
                j = tool("decode", "--all", token, check=0).stdout
                p = subprocess.run([ARGS.crashtool, "encode", "-"], input=j, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout.strip(), token)

    def test_log_decode_and_text(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "l.bin")
            for frames in ("1", "2", "2"):
                tool("log", "add", log, tool("sample", "--frames", frames, check=0).stdout.strip(), check=0)
            last = json.loads(tool("decode", "--log", log, check=0).stdout)
            every = json.loads(tool("decode", "--log", log, "--all", check=0).stdout)
            self.assertEqual(len(every), 2)
            self.assertEqual(every[1], last)
            self.assertEqual(last["count"], 2)
            self.assertIn("signature: " + last["signature"], tool("decode", "--text", "--log", log, check=0).stdout)


class Send(unittest.TestCase):
    def test_delivers_to_a_receiver_and_fails_on_a_closed_port(self):
        token = tool("sample", "--text", "hello", check=0).stdout.strip()
        with tempfile.TemporaryDirectory() as d:
            raw = os.path.join(d, "got.pkt")
            recv = subprocess.Popen([ARGS.sbdrecv, "--once", "--raw", raw, "--timeout", "10000",
                                     "127.0.0.1", "0"], stdout=subprocess.PIPE, text=True)
            try:
                line = recv.stdout.readline()
                port = line.strip().rsplit(":", 1)[1]
                self.assertEqual(tool("send", "127.0.0.1", port, token, check=0).stdout.strip(),
                                 "sent %d bytes" % ((len(token) - 4) // 2))
                recv.wait(timeout=20)
            finally:
                if recv.poll() is None:
                    recv.kill()
                recv.wait()
            self.assertEqual(open(raw, "rb").read()[4:].hex().upper(), token[4:])
            # A record given as JSON goes out as the same bytes.
            jfile = os.path.join(d, "r.json")
            with open(jfile, "w") as f:
                f.write(tool("decode", "--all", token, check=0).stdout)
            raw2 = os.path.join(d, "got2.pkt")
            recv = subprocess.Popen([ARGS.sbdrecv, "--once", "--raw", raw2, "--timeout", "10000",
                                     "127.0.0.1", "0"], stdout=subprocess.PIPE, text=True)
            try:
                port2 = recv.stdout.readline().strip().rsplit(":", 1)[1]
                tool("send", "127.0.0.1", port2, "--json", jfile, check=0)
                recv.wait(timeout=20)
            finally:
                if recv.poll() is None:
                    recv.kill()
                recv.wait()
            self.assertEqual(open(raw2, "rb").read()[4:].hex().upper(), token[4:])
            # The port the receiver used is closed now: a refusal, exit 1.
            p = tool("send", "127.0.0.1", port, token)
            self.assertEqual(p.returncode, 1)
            self.assertTrue(p.stderr.strip())


class Symbols(unittest.TestCase):
    def test_symbol_file_of_each_format(self):
        for path, module in ((ARGS.elf, os.path.basename(ARGS.elf)), (ARGS.exe, "symfixture.exe")):
            if not path:
                continue
            out = tool("symbols", path, check=0).stdout.splitlines()
            self.assertTrue(out[0].startswith("MODULE ") and out[0].endswith(" " + module), out[0])
            names = {line.split(" ", 4)[4] for line in out if line.startswith("FUNC ")}
            self.assertTrue({"fixture_alpha", "fixture_beta", "fixture_gamma"} <= names, path)


class BadJson(unittest.TestCase):
    def test_every_malformed_record_is_refused(self):
        base = json.loads(tool("decode", tool("sample", check=0).stdout.strip(), check=0).stdout)
        def broken(path, value):
            j = json.loads(json.dumps(base))
            node = j
            for k in path[:-1]:
                node = node[k]
            if value is KeyError:
                del node[path[-1]]
            else:
                node[path[-1]] = value
            return json.dumps(j)
        cases = {
            "no code": (["record", "code"], KeyError),
            "a code that is no hex": (["record", "code"], "xyz"),
            "short but not E0000001": (["record", "short"], True),
            "a frame offset of 9 digits": (["record", "frames", 0, "offset"], "0x123456789"),
            "modules out of order": (["record", "modules", 0, "index"], 2),
            "a version of five parts": (["record", "version"], "1.2.3.4.5"),
            "a version number above 65535": (["record", "version"], "1.2.3.65536"),
            "a register missing": (["record", "items", 1, "registers"], {}),
            "code bytes too short": (["record", "items", 2, "hex"], "00"),
            "an item of unknown type": (["record", "items", 0, "type"], 9),
            "a negative count": (["count"], -1),
            "frames not a list": (["record", "frames"], {}),
        }
        for name, (path, value) in cases.items():
            with self.subTest(name):
                p = subprocess.run([ARGS.crashtool, "encode", "-"], input=broken(path, value),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 1, p.stdout)
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)


class GroupCommand(unittest.TestCase):
    """The key a report's JSON would get on the collector, for a studio
    tuning its grouping rules."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.report = os.path.join(d, "r.json")
        with open(self.report, "w") as f:
            f.write(tool("decode", tool("sample", "--frames", "3", check=0).stdout.strip(), check=0).stdout)
        with open(self.report) as f:
            self.report_json = json.load(f)
        # The sample's frames: render.dll 0x13F80, render.dll 0x2B16, game.exe 0xA2C4.
        self.syms = os.path.join(d, "syms")
        os.mkdir(self.syms)
        with open(os.path.join(self.syms, "render.sym"), "w") as f:
            f.write("CRASHSYM 1\nMODULE 4F2A9B70 render.dll\nFUNC 13F00 100 R_DrawMesh\nFUNC 2B00 40 R_Submit\n")

    def tearDown(self):
        self.dir.cleanup()

    def group(self, *argv):
        line = tool("group", *argv, check=0).stdout
        gid, key = line.rstrip("\n").split(" ", 1)
        self.assertRegex(gid, r"^[0-9a-f]{16}$")
        return gid, key

    def rules(self, text):
        path = os.path.join(self.dir.name, "rules.txt")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_keys_from_symbols_rules_and_named_frames(self):
        signature = self.report_json["signature"]
        # Without symbols the player's signature is the key.
        self.assertEqual(self.group(self.report)[1], signature)
        gid, key = self.group(self.report, "--symbols", self.syms)
        self.assertEqual(key, "R_DrawMesh")
        # Rules replace the built-in ones: a skip moves to the next frame,
        # a prefix adds it, frames caps the chain.
        self.assertEqual(self.group(self.report, "--symbols", self.syms, "--rules", self.rules("skip ^R_DrawMesh$\n"))[1],
                         "R_Submit")
        self.assertEqual(self.group(self.report, "--symbols", self.syms, "--rules", self.rules("prefix ^R_\n"))[1],
                         "R_DrawMesh | R_Submit | game.exe+0x0000A2C4")
        self.assertEqual(self.group(self.report, "--symbols", self.syms,
                                    "--rules", self.rules("frames 2\nprefix ^R_\n"))[1], "R_DrawMesh | R_Submit")
        # Functions already in the JSON (as the collector's API writes them)
        # name the frames without a symbols directory, from standard input too.
        named = dict(self.report_json)
        named["record"] = dict(named["record"])
        named["record"]["frames"] = [dict(f) for f in named["record"]["frames"]]
        named["record"]["frames"][0]["function"] = "R_DrawMesh"
        p = subprocess.run([ARGS.crashtool, "group", "-"], input=json.dumps(named), capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, gid + " R_DrawMesh\n")

    def test_bad_rules_name_their_line(self):
        p = tool("group", self.report, "--rules", self.rules("skip ^a\nskip (\n"))
        self.assertEqual(p.returncode, 1)
        self.assertIn("line 2: bad pattern", p.stderr)
        self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)


class BadInput(unittest.TestCase):
    def test_every_subcommand_fails_with_one_line(self):
        d = tempfile.mkdtemp()
        junk = os.path.join(d, "junk")
        with open(junk, "wb") as f:
            f.write(b"xx\x00\x01")
        good = tool("sample", check=0).stdout.strip()
        cases = [
            ("no subcommand", []),
            ("unknown subcommand", ["frobnicate"]),
            ("log without operation", ["log"]),
            ("list of a missing log", ["log", "list", os.path.join(d, "none.bin")]),
            ("list of a file that is no log", ["log", "list", junk]),
            ("add of a token with a bad digit", ["log", "add", os.path.join(d, "l"), "0100ZZ"]),
            ("add of a token whose length lies", ["log", "add", os.path.join(d, "l"), "0500AABB"]),
            ("add of a zero length", ["log", "add", os.path.join(d, "l"), "0000"]),
            ("add of data that are no entries", ["log", "add", os.path.join(d, "l"), "0200AABB"]),
            ("add of a packet with a wrong tag", ["log", "add", os.path.join(d, "l"), "--packet", junk]),
            ("add of two sources", ["log", "add", os.path.join(d, "l"), good, "--raw", junk]),
            ("add with a path too long", ["log", "add", "/tmp/" + "x" * 300, good]),
            ("find without data", ["log", "find", os.path.join(d, "l")]),
            ("sample with too many frames", ["sample", "--frames", "99"]),
            ("sample with a bad code", ["sample", "--code", "xyz"]),
            ("sample that does not fit", ["sample", "--entries", "20", "--frames", "16", "--text", "x" * 400]),
            ("decode of data that are no entries", ["decode", "0200AABB"]),
            ("decode of a missing log", ["decode", "--log", os.path.join(d, "none.bin")]),
            ("encode of a missing file", ["encode", os.path.join(d, "none.json")]),
            ("encode of no JSON", ["encode", junk]),
            ("send to a port below 1024", ["send", "127.0.0.1", "80", good]),
            ("send of bad data", ["send", "127.0.0.1", "5000", "01"]),
            ("symbols of a missing file", ["symbols", os.path.join(d, "none")]),
            ("symbols of a non-binary", ["symbols", junk]),
            ("group of no JSON", ["group", junk]),
            ("group under missing rules", ["group", junk, "--rules", os.path.join(d, "none")]),
            ("group with a missing symbols directory", ["group", junk, "--symbols", os.path.join(d, "none")]),
        ]
        for name, argv in cases:
            with self.subTest(name):
                p = tool(*argv)
                self.assertEqual(p.returncode, 1, (p.stdout, p.stderr))
                self.assertTrue(p.stderr.strip(), "a message on standard error")
                self.assertNotIn("Traceback", p.stderr)

    def test_a_missing_or_unknown_subcommand_names_them_all(self):
        names = ["log", "decode", "encode", "send", "sample", "group", "symbols", "upload"]
        for argv in ([], ["frobnicate"], ["frobnicate", "--help"]):
            with self.subTest(" ".join(argv)):
                p = tool(*argv, check=1)
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)
                for n in names:
                    self.assertIn(n, p.stderr)
        p = tool("--help", check=0)
        for n in names:
            self.assertIn(n, p.stdout)

    def test_help_of_every_subcommand(self):
        for argv in ([], ["log"], ["log", "list"], ["log", "add"], ["log", "find"], ["log", "clear"],
                     ["sample"], ["symbols"], ["send"], ["decode"], ["encode"], ["group"]):
            with self.subTest(" ".join(argv)):
                p = tool(*argv, "--help", check=0)
                self.assertIn("Usage", p.stdout)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--crashtool", required=True)
    ap.add_argument("--elf", default="")
    ap.add_argument("--exe", default="")
    ap.add_argument("--sbdrecv", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=1)
