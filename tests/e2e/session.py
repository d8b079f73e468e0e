#!/usr/bin/env python3
"""session - natively the sender's terminal dialog still asks, and the
report still goes, after the game that started it has ended: once when the
game led the terminal's session (its end hangs up the foreground group),
once when a shell takes the terminal back from the game (a read from the
background would stop the sender). The sender is started as a game starts
it, in the game's process group, on a terminal that is the session's
controlling terminal, as in a login shell.

Driven by ctest:
  session.py --exe crashsend --target native
"""

import os
import pty
import select
import signal
import subprocess
import sys
import time

import e2elib
from e2elib import VALID_DATA, VALID_TOKEN, merge_comment, packet

WAIT_S = 30


def wait_byte(fd, seconds):
    ready, _, _ = select.select([fd], [], [], seconds)
    return bool(ready) and os.read(fd, 1) != b""


def game(exe, args, env, go_r, note_w):
    """Once the terminal's foreground, starts the sender in this process's
    group, says its pid, ends when told (or after WAIT_S)."""
    deadline = time.monotonic() + WAIT_S
    while os.tcgetpgrp(0) != os.getpgrp() and time.monotonic() < deadline:
        time.sleep(0.01)
    sender = subprocess.Popen([exe] + args, env=env)
    os.write(note_w, b"%d\n" % sender.pid)
    wait_byte(go_r, WAIT_S)
    os._exit(0)


def session(slave, exe, args, env, go_r, note_w, game_leads):
    """In a fresh child: the terminal's session with the terminal as its
    controlling terminal. Either the game is the session's leader, or a
    shell leads it, runs the game in the foreground and takes the terminal
    back when the game has ended (then says "back" and waits)."""
    os.login_tty(slave)
    if game_leads:
        game(exe, args, env, go_r, note_w)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        game(exe, args, env, go_r, note_w)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # the game did it first
    os.tcsetpgrp(0, pid)
    os.waitpid(pid, 0)
    os.tcsetpgrp(0, os.getpgrp())
    os.write(note_w, b"back\n")
    wait_byte(go_r, WAIT_S)
    os._exit(0)


class Screen:
    """What the terminal shows, read from its master side; bounded waits."""

    def __init__(self, master):
        self.master = master
        self.data = b""

    def pump(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if ready:
            try:
                self.data += os.read(self.master, 4096)
            except OSError:
                pass

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while text not in self.data and time.monotonic() < deadline:
            self.pump(0.05)
        return text in self.data


def read_line(fd, seconds):
    out = b""
    deadline = time.monotonic() + seconds
    while not out.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        out += chunk
    return out.decode("ascii", "replace").strip()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def one_case(checks, exe, name, game_leads):
    comment = b"went on after the game (%s)" % (b"leader" if game_leads else b"shell")
    with e2elib.Listener() as lis:
        env = e2elib.environment("Y", {"DISPLAY": None, "WAYLAND_DISPLAY": None,
                                       "ASAN_OPTIONS": "detect_leaks=0"})
        args = ["127.0.0.1", str(lis.port), VALID_TOKEN]
        master, slave = pty.openpty()
        go_r, go_w = os.pipe()
        note_r, note_w = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                os.close(master)
                session(slave, exe, args, env, go_r, note_w, game_leads)
            finally:
                os._exit(3)
        for fd in (slave, go_r, note_w):
            os.close(fd)
        screen = Screen(master)
        sender = 0
        try:
            line = read_line(note_r, WAIT_S)
            sender = int(line) if line.isdigit() else 0
            shown = screen.wait_for(b"Comments: ", WAIT_S)
            checks.check(name + ": the dialog shows", shown, screen.data[-300:].decode("latin-1"))
            if not shown:
                return
            checks.check(name + ": the sender leads a session of its own",
                         sender > 0 and os.getsid(sender) == sender)
            os.write(go_w, b"g")  # the game ends
            if game_leads:
                deadline = time.monotonic() + WAIT_S
                while os.waitpid(child, os.WNOHANG)[0] == 0 and time.monotonic() < deadline:
                    screen.pump(0.05)
                gone = time.monotonic() < deadline
                if gone:
                    child = 0  # reaped
            else:
                gone = read_line(note_r, WAIT_S) == "back"
            checks.check(name + ": the game has ended before the player answers", gone)
            screen.pump(0.3)
            checks.check(name + ": the sender still runs after the game", alive(sender))
            os.write(master, comment + b"\r")
            lis.accept_until(1, WAIT_S)
            checks.check(name + ": the report goes with the comment",
                         lis.connections == [packet(merge_comment(VALID_DATA, comment))],
                         repr(lis.connections)[:200])
            deadline = time.monotonic() + WAIT_S
            while alive(sender) and time.monotonic() < deadline:
                screen.pump(0.05)
            checks.check(name + ": the sender ends after sending", not alive(sender))
        finally:
            if sender > 0 and alive(sender):
                os.kill(sender, signal.SIGKILL)
            try:
                os.write(go_w, b"gg")  # whoever still waits ends
            except BrokenPipeError:
                pass
            if child:
                deadline = time.monotonic() + 10
                while os.waitpid(child, os.WNOHANG)[0] == 0 and time.monotonic() < deadline:
                    time.sleep(0.05)
            for fd in (master, go_w, note_r):
                os.close(fd)


def main():
    a = e2elib.common_arguments(__doc__.splitlines()[0]).parse_args()
    if a.target != "native":
        print("session: native only")
        return 2
    # A network namespace of its own: the sender's single-instance lock
    # lives there, away from other copies of the system on this machine.
    e2elib.isolate_network(e2elib.Target(a.target))
    checks = e2elib.Checks()
    for name, game_leads in (("the game leads the terminal's session and exits", True),
                             ("a shell takes the terminal back from the game", False)):
        one_case(checks, a.exe, name, game_leads)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
