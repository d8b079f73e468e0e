"""sym_bench - the collector's symbol store at a big game's size. Figures,
not a test; each beside a baseline run beside it on the same machine:

  - a generated symbol file of --mib MiB (functions with line records and
    inlined calls) uploaded with crashtool upload: its time against
    copying the same file on the same disk, and the collector's peak
    resident memory against the same collector before the upload;
  - frames named from that file at --rate lookups a second (the API's
    report frames, every one at another address of the file) for
    --seconds: the rate held and the collector's resident memory, against
    the same requests to a collector without the file (frames unnamed);
  - the collector's start with --dir-gib GiB of symbol files in its
    directory (the uploaded file with its index, the rest sparse files of
    the same size: a first MiB of symbol text, then a hole; never indexed)
    against its start with an empty directory.

  nice -n 10 python3 collector/bench/sym_bench.py --exe build/native-release/collector/crashcollect
      --crashtool build/native-release/tools/crashtool [--mib 300] [--rate 1000] [--seconds 10] [--dir-gib 10]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import collib  # noqa: E402
from collib import Collector, packet, log_entry  # noqa: E402

TOKEN = "sym-bench-token-0123456789abcdef"
MODULE = "biggame.so"
STAMP = 0x5EED0300
FUNC_SIZE = 0x100  # every function this long, one after another from FIRST
FIRST = 0x1000
LINES_PER_FUNC = 12
REPORTS = 200


def generate(path, mib):
    """A symbol file of about mib MiB; returns its count of functions."""
    want = mib << 20
    n = written = 0
    with open(path, "w", buffering=1 << 20) as f:
        f.write("MODULE Linux x86_64 %08X0000000000000000000000000 %s\n" % (STAMP, MODULE))
        f.write("INFO CODE_ID %08X000000000000000000000000\n" % STAMP)
        for i in range(2000):
            f.write("FILE %d /studio/game/src/subsystem_%d/part_%d.cpp\n" % (i, i // 40, i))
        for i in range(4000):
            f.write("INLINE_ORIGIN %d engine::math::helper_%d<float>(float const&, float const&)\n" % (i, i))
        written = f.tell()
        while written < want:
            a = FIRST + n * FUNC_SIZE
            out = ["FUNC %x %x 10 game::world::System%d::update_%d(float, game::world::Context&)\n"
                   % (a, FUNC_SIZE, n % 5000, n)]
            if n % 3 == 0:
                out.append("INLINE 0 %d %d %d %x 40\n" % (100 + n % 50, n % 2000, n % 4000, a + 0x40))
                out.append("INLINE 1 %d %d %d %x 10\n" % (20 + n % 30, (n + 1) % 2000, (n + 7) % 4000, a + 0x50))
            step = FUNC_SIZE // LINES_PER_FUNC
            for k in range(LINES_PER_FUNC):
                size = step if k < LINES_PER_FUNC - 1 else FUNC_SIZE - step * k
                out.append("%x %x %d %d\n" % (a + k * step, size, 10 + (n + k) % 900, n % 2000))
            text = "".join(out)
            f.write(text)
            written += len(text)
            n += 1
    return n


def rss_kib(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Sampler:
    """The largest resident size of a process, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.samples = pid, 0, []
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                v = rss_kib(self.pid)
            except OSError:
                return
            self.samples.append(v)
            self.peak = max(self.peak, v)
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._t.join()
        return self.peak


def report_packets(functions, rng):
    """REPORTS reports of the module, each with as many frames as a record
    holds, every frame at a random address of the file's functions."""
    base = collib.e2elib.decode_record(collib.WORKED_RECORD)
    base["items"] = []
    base["modules"] = [(STAMP, MODULE.encode())]
    out = []
    for _ in range(REPORTS):
        frames = []
        while True:
            fn = rng.randrange(functions)
            frames.append((1, FIRST + fn * FUNC_SIZE + rng.randrange(FUNC_SIZE)))
            try:
                collib.e2elib.encode_record(dict(base, frames=frames + [(1, 0)]))
            except ValueError:
                break
        r = dict(base, frames=frames)
        out.append((packet(log_entry(collib.e2elib.encode_record(r))), len(frames)))
    return out


def name_at_rate(col, per_report, rate, seconds):
    """Asks for the reports' frames, paced to rate frames a second; returns
    (frames asked for, frames named, seconds taken, largest RSS in KiB,
    last RSS in KiB)."""
    s = Sampler(col.proc.pid)
    asked = named = 0
    start = time.monotonic()
    i = 0
    while time.monotonic() - start < seconds:
        n = i % REPORTS + 1
        st, j = col.api("/api/reports/%d" % n)
        frames = j["record"]["frames"] if st == 200 else []
        asked += len(frames)
        named += sum(1 for f in frames if "function" in f)
        i += 1
        due = start + asked / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
    took = time.monotonic() - start
    last = rss_kib(col.proc.pid)
    return asked, named, took, s.stop(), last


def start_time(exe, args, workdir, runs=3):
    """The fastest of runs starts: from exec until the web side listens."""
    best = None
    for _ in range(runs):
        t0 = time.monotonic()
        with Collector(exe, args, workdir=workdir, db=os.path.join(workdir, "start.db"),
                       headers=collib.bearer(TOKEN)) as col:
            took = time.monotonic() - t0
            loaded = [l for l in col.lines() if "symbols loaded" in l]
        best = took if best is None else min(best, took)
    return best, loaded[-1] if loaded else "(no symbols line)"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--crashtool", required=True)
    ap.add_argument("--mib", type=int, default=300)
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--dir-gib", type=int, default=10)
    ap.add_argument("--keep", action="store_true", help="leave the temporary directory")
    a = ap.parse_args()
    rng = random.Random(23)
    d = tempfile.mkdtemp(prefix="crashcollect-symbench-")
    try:
        symdir = os.path.join(d, "symbols")
        os.mkdir(symdir)
        token_file = collib.write_token(d, TOKEN)
        auth = collib.bearer(TOKEN)

        src = os.path.join(d, "biggame.sym")
        t0 = time.monotonic()
        functions = generate(src, a.mib)
        size = os.path.getsize(src)
        print("generated %s: %.0f MiB, %d functions, %d line records, %d inlined calls (%.1f s)"
              % (MODULE, size / 2**20, functions, functions * LINES_PER_FUNC, 2 * ((functions + 2) // 3),
                 time.monotonic() - t0), flush=True)
        packets = report_packets(functions, rng)

        t0 = time.monotonic()
        with open(src, "rb") as fi, open(os.path.join(d, "copy.sym"), "wb") as fo:
            shutil.copyfileobj(fi, fo, 1 << 20)
            fo.flush()
            os.fsync(fo.fileno())
        copy_s = time.monotonic() - t0
        os.unlink(os.path.join(d, "copy.sym"))

        args = ["--symbols", symdir, "--web-token-file", token_file, "--max-symbol-mib", "1024"]
        with Collector(a.exe, args, workdir=d, headers=auth) as col:
            for p, _ in packets:
                col.send(p)
            col.wait_stored(REPORTS, timeout=120)
            idle = rss_kib(col.proc.pid)

            # Baseline: the same requests, no symbols to name them.
            asked0, named0, took0, peak0, _ = name_at_rate(col, packets[0][1], a.rate, a.seconds)

            s = Sampler(col.proc.pid)
            t0 = time.monotonic()
            p = subprocess.run([a.crashtool, "upload", src, "--url", "http://127.0.0.1:%d" % col.web_port,
                                "--token-file", token_file], capture_output=True, text=True, timeout=1800)
            up_s = time.monotonic() - t0
            up_peak = s.stop()
            if p.returncode != 0:
                print("upload failed: %s" % p.stderr.strip())
                return 1
            print("upload: %.1f s (%.0f MiB/s), copying it on the same disk (and syncing) %.1f s: ratio %.1f"
                  % (up_s, size / 2**20 / up_s, copy_s, up_s / copy_s))
            print("  collector RSS peak during the upload %.1f MiB, before it %.1f MiB (ratio %.2f); %s"
                  % (up_peak / 1024, idle / 1024, up_peak / max(idle, 1), p.stderr.strip()))

            asked, named, took, peak, last = name_at_rate(col, packets[0][1], a.rate, a.seconds)
            print("naming: %d frames in %.1f s = %.0f lookups/s (asked for %d/s), %d named"
                  % (asked, took, asked / took, a.rate, named))
            print("  collector RSS peak %.1f MiB, at the end %.1f MiB; baseline without the file: %d frames"
                  " in %.1f s (%.0f/s, %d named), RSS peak %.1f MiB: ratio %.2f"
                  % (peak / 1024, last / 1024, asked0, took0, asked0 / took0, named0, peak0 / 1024,
                     peak / max(peak0, 1)))

            # Unpaced, four clients at once: how far above the rate it goes.
            counts = [0] * 4

            def flat_out(k):
                end = time.monotonic() + min(a.seconds, 5)
                i = k
                while time.monotonic() < end:
                    st, j = col.api("/api/reports/%d" % (i % REPORTS + 1))
                    counts[k] += len(j["record"]["frames"]) if st == 200 else 0
                    i += 4

            s = Sampler(col.proc.pid)
            t0 = time.monotonic()
            ts = [threading.Thread(target=flat_out, args=(k,)) for k in range(4)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            print("  unpaced, 4 clients: %.0f lookups/s, RSS peak %.1f MiB"
                  % (sum(counts) / (time.monotonic() - t0), s.stop() / 1024))

        # Start with a directory of dir_gib GiB: the indexed file and sparse ones.
        empty = os.path.join(d, "empty")
        os.mkdir(empty)
        base_s, base_line = start_time(a.exe, ["--symbols", empty, "--web-token-file", token_file], d)
        total = sum(os.path.getsize(os.path.join(symdir, n)) for n in os.listdir(symdir))
        k = 0
        while total < a.dir_gib << 30:
            k += 1
            name = "sparse_%03d.so" % k
            path = os.path.join(symdir, name + "-%08X.sym" % (STAMP + k))
            with open(path, "wb") as f:
                f.write(("MODULE Linux x86_64 %08X0000000000000000000000000 %s\n" % (STAMP + k, name)).encode())
                # A real first MiB (a start reads no more than the head of a
                # file without an index), then a hole.
                f.write(b"FILE 0 a.c\n")
                f.write(b"".join(b"FUNC %x 10 0 f%d\n%x 10 1 0\n" % (0x1000 + 16 * i, i, 0x1000 + 16 * i)
                                 for i in range(40000)))
                f.truncate(size)
            total += size
        full_s, full_line = start_time(a.exe, ["--symbols", symdir, "--web-token-file", token_file], d)
        print("start with %.1f GiB in %d symbol files: %.3f s (%s); with an empty directory %.3f s: ratio %.1f"
              % (total / 2**30, len([n for n in os.listdir(symdir) if n.endswith(".sym")]), full_s, full_line,
                 base_s, full_s / base_s))
        return 0
    finally:
        if a.keep:
            print("kept", d)
        else:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
