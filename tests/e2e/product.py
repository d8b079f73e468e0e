#!/usr/bin/env python3
"""product - the studio's name given at build time reaches what the player
reads: this source configured with CRASHSEND_PRODUCT="Studio X", natively
and with MinGW, builds a sender whose dialogs ask to report to Studio X
and that holds the default name nowhere. Natively the terminal dialog of
the built sender is read on a pseudo-terminal (the desktop dialog is
handed the same text by the sender); the Windows dialog's template and
its non-fatal message are read from crashsend.exe. The sender of the
default tree, run the same way, names the default studio (the control).

Driven by ctest natively:
  product.py --exe crashsend --source DIR --work DIR --toolchain FILE
"""

import os
import subprocess
import sys

import e2elib
from e2elib import VALID_TOKEN

PRODUCT = "Studio X"
DEFAULT = "Morvendale"
ASK = "Report problem to %s?"
BUILD_TIMEOUT_S = 600


def build(source, tree, targets, toolchain=None):
    """Configures and builds the targets in tree; None on success, else the
    end of the failing step's output."""
    conf = ["cmake", "-S", source, "-B", tree, "-DCMAKE_BUILD_TYPE=Release", "-DCRS_TESTS=OFF",
            "-DCRASHSEND_PRODUCT=" + PRODUCT]
    if toolchain:
        conf.append("-DCMAKE_TOOLCHAIN_FILE=" + toolchain)
    for cmd in (conf, ["cmake", "--build", tree, "-j4", "--target"] + targets):
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=BUILD_TIMEOUT_S)
        if r.returncode != 0:
            return r.stdout.decode("utf-8", "replace")[-1500:]
    return None


def terminal_text(exe):
    """What the sender's terminal dialog shows; Esc declines."""
    target = e2elib.Target("native")
    with e2elib.Listener() as lis, e2elib.TerminalRun(
            target, exe, ["127.0.0.1", str(lis.port), VALID_TOKEN], kestride="Y",
            extra_env={"DISPLAY": None, "WAYLAND_DISPLAY": None, "ASAN_OPTIONS": "detect_leaks=0"}) as run:
        run.wait_for("Comments: ", 30)
        run.send(b"\x1b")
        run.wait(30)
        return run.text()


def holds(path, text):
    """Whether the file holds text as single bytes or as UTF-16LE."""
    with open(path, "rb") as f:
        data = f.read()
    return text.encode("latin-1") in data or text.encode("utf-16-le") in data


def main():
    p = e2elib.common_arguments(__doc__.splitlines()[0])
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--toolchain", required=True)
    a = p.parse_args()
    e2elib.isolate_network(e2elib.Target("native"))
    c = e2elib.Checks()

    shown = terminal_text(a.exe)
    c.check("the default tree's sender asks to report to %s" % DEFAULT, ASK % DEFAULT in shown, shown[-300:])

    native = os.path.join(a.work, "native")
    failed = build(a.source, native, ["crashsend", "crashsend_gtk"])
    if c.check("a native tree with CRASHSEND_PRODUCT builds the sender", failed is None, failed or ""):
        exe = os.path.join(native, "launcher", "crashsend")
        module = os.path.join(native, "launcher", "crashsend-gtk.so")
        shown = terminal_text(exe)
        c.check("its terminal dialog asks to report to %s" % PRODUCT,
                ASK % PRODUCT in shown and DEFAULT not in shown, shown[-300:])
        c.check("the sender holds both messages with %s" % PRODUCT,
                holds(exe, "terminated abruptly.\n" + ASK % PRODUCT) and
                holds(exe, "goes on.\n" + ASK % PRODUCT))
        c.check("neither the sender nor its desktop module holds %s" % DEFAULT,
                not holds(exe, DEFAULT) and os.path.exists(module) and not holds(module, DEFAULT))

    win32 = os.path.join(a.work, "win32")
    failed = build(a.source, win32, ["crashsend"], a.toolchain)
    if c.check("a MinGW tree with CRASHSEND_PRODUCT builds crashsend.exe", failed is None, failed or ""):
        exe = os.path.join(win32, "launcher", "crashsend.exe")
        c.check("the dialog's template asks to report to %s" % PRODUCT,
                ("terminated abruptly.\n" + ASK % PRODUCT).encode("utf-16-le") in open(exe, "rb").read())
        c.check("the non-fatal message asks to report to %s" % PRODUCT, holds(exe, "goes on.\n" + ASK % PRODUCT))
        c.check("crashsend.exe holds %s nowhere" % DEFAULT, not holds(exe, DEFAULT))
    return c.finish()


if __name__ == "__main__":
    sys.exit(main())
