#!/usr/bin/env python3
"""Random SIGKILLs during updates of a large archive.

Builds an archive of 40 members of 5 MB (200 MB), then, for d, m and r of
one member near its start, kills the run with SIGKILL at a random instant of
its undisturbed duration, runs a plain `t` after it and checks that the
archive is then the old or the new one byte for byte. Prints, per command,
how many of the killed runs left a torn archive (one that `t` refuses, or
neither old nor new) and how many left a file beside the archive or in
TMPDIR. Slow (some minutes): not part of the default test run.

Usage: random_kill.py --ar PROGRAM [--kills N] [--members N] [--member-mb N]
                      [--seed N] [--work-dir DIR]
"""

import argparse
import hashlib
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

FIXED_DATE = 1187804340


def header(name, size):
    fields = (f"{name:<16}{FIXED_DATE:<12}{0:<6}{0:<6}{0o100644:<8o}"
              f"{size:<10}`\n")
    return fields.encode()


def build_archive(path, members, member_bytes, rng):
    with open(path, "wb") as f:
        f.write(b"!<arch>\n")
        for index in range(members):
            data = rng.randbytes(member_bytes + index)
            f.write(header(f"m{index:02d}.o", len(data)) + data)
            if len(data) % 2:
                f.write(b"\n")


def digest(path):
    if not os.path.exists(path):
        return None
    sha = hashlib.sha1()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            sha.update(chunk)
    return sha.hexdigest()


def left_files(run_dir):
    found = [name for name in os.listdir(run_dir)
             if name not in ("lib.a", "tmp", "new")]
    found += ["tmp/" + name for name in os.listdir(os.path.join(run_dir, "tmp"))]
    return found


class Bench:
    def __init__(self, program, work_dir, members, member_bytes, rng):
        self.program = program
        self.work_dir = work_dir
        self.run_dir = os.path.join(work_dir, "run")
        self.master = os.path.join(work_dir, "master.a")
        self.rng = rng
        os.makedirs(os.path.join(self.run_dir, "tmp"))
        os.makedirs(os.path.join(self.run_dir, "new"))
        build_archive(self.master, members, member_bytes, rng)
        # r replaces m05.o by a larger file.
        with open(os.path.join(self.run_dir, "new", "m05.o"), "wb") as f:
            f.write(rng.randbytes(member_bytes + 4099))
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("COMMAND_MODE", "TMPDIR")}
        self.env.update(TMPDIR=os.path.join(self.run_dir, "tmp"), LC_ALL="C")

    def fresh(self):
        path = os.path.join(self.run_dir, "lib.a")
        if os.path.exists(path):
            os.unlink(path)
        shutil.copyfile(self.master, path)

    def start(self, args):
        return subprocess.Popen([self.program] + args, cwd=self.run_dir,
                                env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def undisturbed(self, args):
        """The new archive's digest and the median duration of three runs."""
        times = []
        for _ in range(3):
            self.fresh()
            begin = time.monotonic()
            if self.start(args).wait() != 0:
                raise SystemExit(f"undisturbed run failed: {args}")
            times.append(time.monotonic() - begin)
        return digest(os.path.join(self.run_dir, "lib.a")), statistics.median(times)

    def killed(self, args, delay):
        self.fresh()
        process = self.start(args)
        time.sleep(delay)
        process.send_signal(signal.SIGKILL)
        process.wait()
        listing = subprocess.run([self.program, "t", "lib.a"], cwd=self.run_dir,
                                 env=self.env, stdin=subprocess.DEVNULL,
                                 capture_output=True)
        return (listing.returncode, digest(os.path.join(self.run_dir, "lib.a")),
                left_files(self.run_dir))


COMMANDS = [
    ("d", ["dS", "lib.a", "m05.o"]),
    ("m", ["mS", "lib.a", "m05.o"]),
    ("r", ["rS", "lib.a", "new/m05.o"]),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ar", required=True)
    parser.add_argument("--kills", type=int, default=100)
    parser.add_argument("--members", type=int, default=40)
    parser.add_argument("--member-mb", type=int, default=5)
    parser.add_argument("--seed", type=int, default=18)
    parser.add_argument("--work-dir")
    options = parser.parse_args()
    rng = random.Random(options.seed)
    work_dir = tempfile.mkdtemp(prefix="random-kill.", dir=options.work_dir)
    try:
        bench = Bench(os.path.abspath(options.ar), work_dir, options.members,
                      options.member_mb * 1000 * 1000, rng)
        old = digest(bench.master)
        size_mb = os.path.getsize(bench.master) / 1e6
        print(f"archive: {options.members} members, {size_mb:.0f} MB; "
              f"{options.kills} kills per command; load average "
              f"{os.getloadavg()[0]:.2f}", flush=True)
        for name, args in COMMANDS:
            new, duration = bench.undisturbed(args)
            torn = left = 0
            for _ in range(options.kills):
                status, after, files = bench.killed(args, rng.uniform(0, duration))
                # What a killed run left beside the archive is cleared for
                # the next one; a journal that t did not take stays counted.
                for entry in files:
                    path = os.path.join(bench.run_dir, entry)
                    os.unlink(path)
                torn += status != 0 or after not in (old, new)
                left += bool(files)
            print(f"{name}: undisturbed {duration * 1000:.0f} ms; "
                  f"torn {torn} of {options.kills}; "
                  f"left a file {left} of {options.kills}", flush=True)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
