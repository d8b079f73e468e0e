#!/usr/bin/env python3
"""package - a studio's road from the README alone: the build tree installed
into a fresh prefix, the two games of examples/studio (C alone, and C++)
built against it with the README's commands as written, each crashed with
the sender the prefix holds beside it, the report stored by a collector,
and after the README's symbol upload the crash's frame named."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "collector", "tests"))
import crashgame  # noqa: E402
import e2elib  # noqa: E402
from collib import Collector  # noqa: E402

CRASHED_IN = "crash_null"
README_WEB = "http://127.0.0.1:8080/"


def readme_block(readme, marker):
    """The shell lines of the fenced block after <!-- marker -->, with
    continued lines joined."""
    m = re.search(r"<!-- %s -->\s*```sh\n(.*?)```" % re.escape(marker), readme, re.S)
    if not m:
        raise SystemExit("README: no block marked %s" % marker)
    return m.group(1).replace("\\\n", " ").splitlines()


def sh(line, cwd, env):
    return subprocess.run(["/bin/sh", "-eu", "-c", line], cwd=cwd, env=env, capture_output=True,
                          timeout=300)


class Game:
    def __init__(self, target, path):
        self.target = target
        self.game = path


def main():
    p = e2elib.common_arguments(__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="the build tree to install")
    p.add_argument("--source", required=True)
    p.add_argument("--collector", required=True)
    p.add_argument("--crashtool", required=True)
    a = p.parse_args()
    target = e2elib.Target(a.target, a.wine_run)
    e2elib.isolate_network(target)
    c = e2elib.Checks()
    with open(os.path.join(a.source, "README.md"), encoding="utf-8") as f:
        readme = f.read()

    work = tempfile.mkdtemp(prefix="package-e2e-")
    prefix = os.path.join(work, "prefix")
    env = dict(os.environ, PREFIX=prefix,
               PATH=os.path.dirname(os.path.abspath(a.crashtool)) + os.pathsep + os.environ["PATH"])
    shutil.copytree(os.path.join(a.source, "examples", "studio"), os.path.join(work, "examples", "studio"))

    # The install line, with this test's own tree in place of the release
    # tree the README builds first.
    preset = "native-release" if a.target == "native" else "win32-release"
    for line in readme_block(readme, "package-install: " + a.target):
        if line.startswith("cmake --install"):
            r = sh(line.replace("build/" + preset, a.build), work, env)
            c.check("README: " + line, r.returncode == 0, r.stderr.decode("latin-1")[-2000:])
    exe = ".exe" if a.target == "win32" else ""
    sender = ["crashsend" + exe] + (["crashsend-gtk.so"] if a.target == "native" else [])
    for name in sender:
        c.check("the prefix holds bin/" + name, os.path.isfile(os.path.join(prefix, "bin", name)))

    # The games' commands as written; the lines that run a game are this
    # test's own, below, with the collector's port.
    for line in readme_block(readme, "package-games: " + a.target):
        if line.startswith("cmake "):
            r = sh(line, work, env)
            c.check("README: " + line, r.returncode == 0,
                    (r.stdout + r.stderr).decode("latin-1")[-3000:])
    if c.failures:
        return c.finish()
    if a.target == "win32":
        for name in ("game.exe", "game_cxx.exe", "crashsend.exe"):
            e2elib.wine_unmanaged(a.wine_run, name)

    symdir = os.path.join(work, "symbols")
    os.mkdir(symdir)
    with Collector(a.collector, ["--symbols", symdir], workdir=work) as col:
        web = "http://127.0.0.1:%d/" % col.web_port
        for n, name in enumerate(("game", "game_cxx"), start=1):
            game = os.path.join(prefix, "bin", name + exe)
            for line in readme_block(readme, "package-symbols"):
                line = line.replace('"$PREFIX/bin/game"', '"%s"' % game).replace(README_WEB, web)
                r = sh(line, work, env)
                c.check("%s: README: %s" % (name, line), r.returncode == 0,
                        (r.stdout + r.stderr).decode("latin-1")[-1000:])
            args = ["--host", "127.0.0.1", "--port", str(col.report_port), "--crash", "null",
                    "--log", os.path.join(work, name + ".log") if a.target == "native"
                    else "Z:" + os.path.join(work, name + ".log").replace("/", "\\")]
            g = Game(target, game)
            o = crashgame.run_native(g, args) if a.target == "native" else crashgame.run_win32(g, args)
            c.check("%s crashes and the sender beside it asks" % name, o.shown, crashgame.describe(o))
            c.check("%s: the report is stored" % name, col.wait_stored(n, timeout=30) == n)
            st, j = col.api("/api/reports/%d" % n)
            frames = j["record"]["frames"] if st == 200 else []
            top = frames[0] if frames else {}
            c.check("%s: the top frame is the game's, named %s" % (name, CRASHED_IN),
                    top.get("module") == name + exe
                    and (top.get("function") or "").split("(")[0] == CRASHED_IN, repr(top))
    shutil.rmtree(work, ignore_errors=True)
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
