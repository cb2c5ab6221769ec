#!/usr/bin/env python3
"""Times the archive maintainer against plain file operations that move the
same bytes, on seeded generated inputs, and prints one table per run.

Every command runs as a whole process with S, so no index tool is started
and the figures measure the archive work alone, but for W11, which times
the index tool and the index step against a read of the archive and the
same update with S. Usage: see README.md.
"""
import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Callable, Optional

FIXED_DATE = 1187804340  # 2007-08-22 17:39:00 UTC, the date of every input
MEMORY_TARGET_KB = 8192  # worker threads and their batches of member files included
SLACK_BYTES = 4096  # headers and signature on top of the bytes that must move
SIGNATURE_BYTES = 8
READ_CALLS = ("read", "pread64", "readv", "preadv", "preadv2")
WRITE_CALLS = ("write", "pwrite64", "writev", "pwritev", "pwritev2",
               "copy_file_range", "sendfile", "splice")
TRACE_LINE = re.compile(r"^(?:(\d+)\s+)?([a-z_0-9]+)\((.*)\)\s+=\s+(\S+)")
# With several threads strace splits a call that another thread interrupts:
# "openat(... <unfinished ...>", later "<... openat resumed>...) = 3".
UNFINISHED_LINE = re.compile(r"^(?:(\d+)\s+)?([a-z_0-9]+)\((.*) <unfinished \.\.\.>$")
RESUMED_LINE = re.compile(r"^(?:(\d+)\s+)?<\.\.\. ([a-z_0-9]+) resumed>(.*)\)\s+=\s+(\S+)")
FD_TOKEN = re.compile(r"^(\d+)<(.*?)>(?:\(deleted\))?$")


@dataclass
class Sizes:
    big_files: int       # W1..W7
    series_runs: int     # W8
    small_files: int     # W9
    tail_members: int    # W10
    objects: int         # W11
    large_files: int     # W13: the count and size of its large files
    large_bytes: int
    repeats: int
    series_repeats: int


QUICK = Sizes(big_files=50, series_runs=20, small_files=200, tail_members=2000,
              objects=30, large_files=5, large_bytes=2 << 20, repeats=3,
              series_repeats=1)
FULL = Sizes(big_files=2000, series_runs=300, small_files=20000,
             tail_members=100_000, objects=2000, large_files=5,
             large_bytes=200 << 20, repeats=5, series_repeats=5)


SHORT_RUNS_TOTAL = 0.3
MAX_SAMPLES = 61


@dataclass
class Command:
    """One process to run: argv, its directory and where stdout goes."""
    argv: list
    cwd: str
    stdout: str = os.devnull
    append: bool = False
    env: Optional[dict] = None  # added to the runner's environment


@dataclass
class Timing:
    median: float = 0.0
    peak_kb: int = 0


@dataclass
class Trace:
    calls: int = 0
    read_bytes: int = 0
    written_bytes: int = 0
    archive_written: int = 0
    archive_lowest_write: Optional[int] = None
    by_name: dict = field(default_factory=dict)
    threads: set = field(default_factory=set)  # the ids strace saw

    def add(self, other):
        self.calls += other.calls
        self.read_bytes += other.read_bytes
        self.written_bytes += other.written_bytes
        self.archive_written += other.archive_written
        for name, count in other.by_name.items():
            self.by_name[name] = self.by_name.get(name, 0) + count

    def top(self, count=3):
        ranked = sorted(self.by_name.items(), key=lambda item: -item[1])
        return " ".join(f"{name}:{n}" for name, n in ranked[:count])


@dataclass
class Row:
    workload: str
    command: str
    timing: Timing
    limit_name: str = "-"
    limit: Optional[Timing] = None
    members: int = 0
    trace: Optional[Trace] = None
    must_move: Optional[int] = None
    # Most bytes an update may write when it leaves the members before the
    # first change where they are.
    first_change: Optional[int] = None
    append_bound: bool = False

    def ratio(self):
        if not self.limit or self.limit.median <= 0:
            return None
        return self.timing.median / self.limit.median

    def calls_per_member(self, start_up_calls=0):
        if not self.trace or not self.members:
            return None
        return (self.trace.calls - start_up_calls) / self.members


class Runner:
    def __init__(self, ar, spawn, workdir, strace, ranlib=None):
        self.ar = ar
        self.ranlib = ranlib
        self.spawn = spawn
        self.strace = strace
        self.failures = []
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "TZ": "UTC", "LC_ALL": "C", "TMPDIR": workdir}

    def run(self, command, prefix=()):
        """Runs one process through the spawner; returns (seconds, peak KB)."""
        argv = [self.spawn, command.stdout, "a" if command.append else "w",
                "--", *prefix, *command.argv]
        env = dict(self.env, **(command.env or {}))
        with tempfile.TemporaryFile() as err:
            done = subprocess.run(argv, cwd=command.cwd, env=env,
                                  stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=err,
                                  check=True)
            nanoseconds, peak_kb, status, _ = map(int, done.stdout.split())
            if status != 0:
                err.seek(0)
                self.failures.append(
                    f"{' '.join(command.argv[:4])}...: status {status}: "
                    f"{err.read().decode(errors='replace')}")
        return nanoseconds / 1e9, peak_kb

    def time(self, command, setup=None, repeats=5):
        """Median of several runs after one warm-up; setup is not timed.
        A command of a few milliseconds runs more often, until the samples
        add up to SHORT_RUNS_TOTAL seconds, so that its median is steady."""
        samples, peak = [], 0
        index = 0
        while (index <= repeats or
               (sum(samples) < SHORT_RUNS_TOTAL and len(samples) < MAX_SAMPLES)):
            if setup:
                setup()
            elapsed, rss = self.run(command)
            if index > 0:
                samples.append(elapsed)
            peak = max(peak, rss)
            index += 1
        return Timing(statistics.median(samples), peak)

    def trace(self, command, setup=None, archive=None):
        """Counts the system calls of one run and sums the bytes moved;
        follows the writes that land in the archive."""
        if not self.strace:
            return None
        if setup:
            setup()
        with tempfile.NamedTemporaryFile(suffix=".trace") as log:
            self.run(command, ["strace", "-f", "-qq", "-y", "-s", "0",
                               "-o", log.name])
            return parse_trace(log.name, archive)


class ArchiveWrites:
    """Follows the file position of every descriptor open on the archive, so
    that each write into it is known with its offset."""

    def __init__(self, archive):
        self.archive = os.path.realpath(archive) if archive else None
        self.positions = {}
        self.written = 0
        self.lowest = None

    def descriptor(self, token):
        match = FD_TOKEN.match(token.strip())
        if match and self.archive and match.group(2) == self.archive:
            return int(match.group(1))
        return None

    def wrote(self, offset, count):
        self.written += count
        # The signature, struck and written back by a journaled update, is
        # no member that moves.
        if offset == 0 and count == SIGNATURE_BYTES:
            return
        self.lowest = offset if self.lowest is None else min(self.lowest,
                                                             offset)

    def advance(self, fd, count, writing):
        position = self.positions.get(fd, 0)
        if writing:
            self.wrote(position, count)
        self.positions[fd] = position + count

    def see(self, name, args, result):
        if self.archive is None or result < 0:
            return
        if name == "openat":
            return  # the result token is handled by see_open
        fd = self.descriptor(args[0]) if args else None
        if name in ("read", "readv") and fd is not None:
            self.advance(fd, result, writing=False)
        elif name in ("write", "writev") and fd is not None:
            self.advance(fd, result, writing=True)
        elif name in ("pwrite64", "pwritev") and fd is not None:
            self.wrote(int(args[-1]), result)  # the offset comes last
        elif name == "lseek" and fd is not None:
            self.positions[fd] = result
        elif name == "copy_file_range":
            self.see_copy(args, result)
        elif name == "sendfile":
            out = self.descriptor(args[0])
            if out is not None:
                self.advance(out, result, writing=True)

    def see_copy(self, args, result):
        source, target = self.descriptor(args[0]), self.descriptor(args[2])
        if source is not None and args[1] == "NULL":
            self.advance(source, result, writing=False)
        if target is None:
            return
        if args[3] == "NULL":
            self.advance(target, result, writing=True)
        else:
            self.wrote(int(re.match(r"\[(\d+)", args[3]).group(1)), result)

    def see_open(self, result_token):
        fd = self.descriptor(result_token)
        if fd is not None:
            self.positions[fd] = 0


def parse_trace(path, archive=None):
    trace = Trace()
    writes = ArchiveWrites(archive)
    unfinished = {}  # thread -> the arguments written before the break
    with open(path, errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            match = TRACE_LINE.match(line)
            if match:
                thread, *call = match.groups()
            elif match := UNFINISHED_LINE.match(line):
                unfinished[match.group(1)] = match.group(3)
                trace.threads.add(match.group(1))
                continue
            elif match := RESUMED_LINE.match(line):
                thread, name, rest, result = match.groups()
                call = [name, unfinished.pop(thread, "") + rest, result]
            else:
                continue
            trace.threads.add(thread)
            count_call(trace, writes, *call)
    trace.archive_written = writes.written
    trace.archive_lowest_write = writes.lowest
    return trace


def count_call(trace, writes, name, args_text, result_text):
    trace.calls += 1
    trace.by_name[name] = trace.by_name.get(name, 0) + 1
    number = re.match(r"-?\d+", result_text)
    result = int(number.group(0)) if number else -1
    if result > 0 and name in READ_CALLS + ("copy_file_range",):
        trace.read_bytes += result
    if result > 0 and name in WRITE_CALLS:
        trace.written_bytes += result
    if name == "openat":
        writes.see_open(result_text)
    else:
        writes.see(name, args_text.split(", "), result)


# --- inputs -----------------------------------------------------------------

def member_name(prefix, index):
    # Every third name is over 16 characters, so it takes the extended form.
    if index % 3 == 2:
        return f"{prefix}_long_object_name_{index:05d}.o"
    return f"{prefix}{index:05d}.o"


def write_input(path, data):
    with open(path, "wb") as out:
        out.write(data)
    os.utime(path, (FIXED_DATE, FIXED_DATE))


def make_inputs(directory, prefix, count, low, high, rng):
    os.makedirs(directory, exist_ok=True)
    names = []
    for index in range(count):
        name = member_name(prefix, index)
        write_input(os.path.join(directory, name),
                    rng.randbytes(rng.randint(low, high)))
        names.append(name)
    return names


def member_offsets(archive):
    """Offsets of every member's header, and the archive's length."""
    with open(archive, "rb") as source:
        data = source.read()
    offsets, position = [], 8
    while position + 60 <= len(data):
        offsets.append(position)
        size = int(data[position + 48:position + 58].decode().strip())
        position += 60 + size + (size & 1)
    return offsets, len(data)


def write_archive(path, count, low, high, rng):
    """An archive of count members of low-high random bytes, written
    straight, without a file per member; returns the member names."""
    names = []
    with open(path, "wb") as out:
        out.write(b"!<arch>\n")
        for index in range(count):
            name, size = f"w10_{index:06d}.o", rng.randint(low, high)
            out.write(f"{name:<16}{FIXED_DATE:<12}{0:<6}{0:<6}{0o100644:<8o}"
                      f"{size:<10}`\n".encode())
            out.write(rng.randbytes(size) + (b"\n" if size & 1 else b""))
            names.append(name)
    return names


def same_file_bytes(first, second):
    """In pieces: W13's files are hundreds of MB."""
    with open(first, "rb") as a, open(second, "rb") as b:
        while True:
            piece = a.read(1 << 24)
            if piece != b.read(1 << 24):
                return False
            if not piece:
                return True


def same_directories(expected_dir, actual_dir, names):
    return all(same_file_bytes(os.path.join(expected_dir, name),
                               os.path.join(actual_dir, name))
               for name in names)


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.unlink(path)


def fresh_dir(path):
    remove(path)
    os.makedirs(path)


# --- workloads --------------------------------------------------------------

class Bench:
    def __init__(self, runner, root, sizes, seed):
        self.runner = runner
        self.root = root
        self.sizes = sizes
        self.rng = random.Random(seed)
        self.rows = []
        self.notes = []
        self.figures = []  # lines beside the tables: W14's journal sizes
        self.t_median = {}

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def ar(self, letters, archive, operands=(), cwd=None, stdout=os.devnull):
        return Command([self.runner.ar, letters, archive, *operands],
                       cwd or self.root, stdout)

    def measure(self, workload, text, command, setup=None, limit_name="-",
                limit=None, limit_setup=None, members=0, must_move=None,
                archive=None):
        repeats = self.sizes.repeats
        timing = self.runner.time(command, setup, repeats)
        limit_timing = (self.runner.time(limit, limit_setup, repeats)
                        if limit else None)
        row = Row(workload, text, timing, limit_name, limit_timing, members,
                  self.runner.trace(command, setup, archive), must_move)
        self.rows.append(row)
        print(f"  {workload} {text}: {timing.median * 1000:.1f} ms",
              file=sys.stderr, flush=True)
        return row

    def create_and_read(self, label, prefix, count, low, high):
        """q and r into a new archive, then t, tv, p and x of it."""
        inputs = self.path(f"{prefix}_in")
        names = make_inputs(inputs, prefix, count, low, high, self.rng)
        archive, replaced = self.path(f"{prefix}.a"), self.path("r.a")
        cat_all = Command(["cat", *names], inputs, self.path("cat.out"))
        cleanup_cat = lambda: remove(self.path("cat.out"))
        self.measure(label[0], f"q of {count} files", self.ar(
            "qcS", archive, names, inputs), lambda: remove(archive),
            "cat inputs > file", cat_all, cleanup_cat, count)
        serial_q = self.ar("qcS", archive, names, inputs)
        serial_q.env = {"AR_THREADS": "1"}
        self.measure(label[0], f"q of {count} files, serial (AR_THREADS=1)",
                     serial_q, lambda: remove(archive), "cat inputs > file",
                     cat_all, cleanup_cat, count)
        self.measure(label[1], f"r of {count} files", self.ar(
            "rcS", replaced, names, inputs), lambda: remove(replaced),
            "cat inputs > file", cat_all, cleanup_cat, count)
        if not same_file_bytes(archive, replaced):
            self.notes.append(f"{label[1]}: r and q gave different archives")
        remove(replaced)
        remove(self.path("cat.out"))
        self.list_print_extract(label, archive, inputs, names)
        return archive, inputs, names

    def list_print_extract(self, label, archive, inputs, names):
        count = len(names)
        t_row = self.measure(label[2], "t", self.ar("tS", archive),
                             members=count)
        self.t_median[label[2]] = t_row.timing.median
        self.measure(label[2], "tv", self.ar("tvS", archive),
                     limit_name="t", limit=self.ar("tS", archive),
                     members=count)
        if label[3]:
            self.measure(label[3], "p of all members", self.ar(
                "pS", archive), limit_name="cat archive > /dev/null",
                limit=Command(["cat", archive], self.root), members=count)
        out_dir, copy_dir = self.path("x.out"), self.path("cp.out")
        # x as it runs by default (on worker threads), then in one thread.
        for serial in (False, True):
            command = self.ar("xS", archive, cwd=out_dir)
            if serial:
                command.env = {"AR_EXTRACT_THREADS": "1"}
            row = self.measure(label[4], "x of all members", command,
                               lambda: fresh_dir(out_dir), "cp inputs dir/",
                               Command(["cp", *names, copy_dir], inputs),
                               lambda: fresh_dir(copy_dir), count)
            row.command += (", serial (AR_EXTRACT_THREADS=1)" if serial
                            else f", {worker_threads(row.trace)} worker threads")
            if not same_directories(inputs, out_dir, names):
                self.notes.append(f"{label[4]}: {row.command}: extracted files "
                                  "differ from inputs")
        # x again over the files it left, against cp over the files cp left.
        self.runner.run(Command(["cp", *names, copy_dir], inputs))
        row = self.measure(label[4], "x over existing files", self.ar(
            "xS", archive, cwd=out_dir), None, "cp inputs over dir/",
            Command(["cp", *names, copy_dir], inputs), None, count)
        row.command += f", {worker_threads(row.trace)} worker threads"
        if not same_directories(inputs, out_dir, names):
            self.notes.append(f"{label[4]}: {row.command}: extracted files "
                              "differ from inputs")
        remove(out_dir)
        remove(copy_dir)

    def one_member_updates(self, archive, inputs, names):
        """W6 and W7 on a working copy, restored before every run."""
        work, limit_out = self.path("work.a"), self.path("member.out")
        restore = lambda: shutil.copyfile(archive, work)
        offsets, length = member_offsets(archive)
        middle = len(names) // 2
        middle_name = names[middle]
        from_middle = length - offsets[middle]
        after_middle = length - offsets[middle + 1]
        member_bytes = offsets[middle + 1] - offsets[middle]
        count = len(names)

        new_dir = self.path("new")
        os.makedirs(new_dir, exist_ok=True)
        size = os.path.getsize(os.path.join(inputs, middle_name))
        write_input(os.path.join(new_dir, middle_name), self.rng.randbytes(size))
        extra = "w6_appended_object_file.o"
        write_input(os.path.join(new_dir, extra), self.rng.randbytes(size))

        updates = (
            ("W6", "r middle member, same size", "rS", middle_name, new_dir,
             offsets[middle], member_bytes),
            ("W6", "r adding one file at the end", "rS", extra, new_dir,
             length, 60 + len(extra) + size + (size & 1)),
            ("W7", "d middle member", "dS", middle_name, self.root,
             offsets[middle], after_middle),
            ("W7", "m middle member to the end", "mS", middle_name, self.root,
             offsets[middle], from_middle))
        for workload, text, letters, name, cwd, first_change, must_move in updates:
            member_file = os.path.join(new_dir if letters == "rS" else inputs,
                                       name)
            row = self.measure(
                workload, text, self.ar(letters, work, [name], cwd), restore,
                "cat member > file",
                Command(["cat", member_file], self.root, limit_out),
                members=count, must_move=must_move, archive=work)
            row.first_change = first_change
            row.append_bound = first_change == length
        for path in (work, limit_out, new_dir):
            remove(path)

    def series(self):
        """W8: one file per run, r against q, from no archive at all."""
        count = self.sizes.series_runs
        inputs = self.path("w8_in")
        names = make_inputs(inputs, "w8", count, 20_000, 80_000, self.rng)
        archive = self.path("w8.a")
        r_runs = [self.ar("rcS", archive, [name], inputs) for name in names]
        q_runs = [self.ar("qcS", archive, [name], inputs) for name in names]
        cat_runs = [Command(["cat", name], inputs, archive, append=True)
                    for name in names]
        r_timing, q_timing, cat_timing = self.time_series_side_by_side(
            [r_runs, q_runs, cat_runs], archive)
        r_trace = self.trace_series(r_runs, archive)
        r_archive = self.path("w8_r.a")
        os.replace(archive, r_archive)
        q_trace = self.trace_series(q_runs, archive)
        if not same_file_bytes(archive, r_archive):
            self.notes.append("W8: r one by one and q one by one differ")
        self.rows.append(Row("W8", f"{count} runs of r, one file each",
                             r_timing, f"{count} runs of q", q_timing, count,
                             r_trace))
        self.rows.append(Row("W8", f"{count} runs of q, one file each",
                             q_timing, f"{count} runs of cat >> archive",
                             cat_timing, count, q_trace))
        for path in (archive, r_archive, inputs):
            remove(path)

    def time_series_side_by_side(self, series, archive):
        """Median over repeats of the summed times of each whole series.
        Every repeat runs each series once, one after the other, so that a
        drift of the machine falls on all of them alike."""
        totals = [[] for _ in series]
        peaks = [0] * len(series)
        for index in range(self.sizes.series_repeats + 1):
            for which, commands in enumerate(series):
                remove(archive)
                total = 0.0
                for command in commands:
                    elapsed, rss = self.runner.run(command)
                    total += elapsed
                    peaks[which] = max(peaks[which], rss)
                if index > 0:
                    totals[which].append(total)
        timings = [Timing(statistics.median(t), p) for t, p in zip(totals, peaks)]
        print("  W8 series: " + ", ".join(f"{t.median * 1000:.0f} ms" for t in timings),
              file=sys.stderr, flush=True)
        return timings

    def trace_series(self, commands, archive):
        """Counts the calls of the whole series (None without strace); the
        archive it leaves is the series' result either way."""
        remove(archive)
        if not self.runner.strace:
            for command in commands:
                self.runner.run(command)
            return None
        total = Trace()
        for command in commands:
            total.add(self.runner.trace(command))
        return total

    def many_small_members(self):
        """W9: 20000 small files; t and tv, x, then r and d of them all."""
        count = self.sizes.small_files
        archive, inputs, names = self.create_and_read(
            ("W9", "W9", "W9", None, "W9"), "w9", count, 100, 2000)
        work = self.path("w9_work.a")
        restore = lambda: shutil.copyfile(archive, work)
        self.measure("W9", f"r of all {count} members (operands)",
                     self.ar("rS", work, names, inputs), restore,
                     "cat inputs > file",
                     Command(["cat", *names], inputs, self.path("cat.out")),
                     members=count)
        self.measure("W9", f"d of all {count} members (operands)",
                     self.ar("dS", work, names), restore, members=count)
        for path in (work, archive, inputs, self.path("cat.out")):
            remove(path)

    def tail_copy(self):
        """W10: d and m of the middle member of many small members, against
        a plain copy of the archive's bytes from that member on."""
        count = self.sizes.tail_members
        archive, work = self.path("w10.a"), self.path("w10_work.a")
        names = write_archive(archive, count, 200, 4000, self.rng)
        restore = lambda: shutil.copyfile(archive, work)
        offsets, length = member_offsets(archive)
        middle = count // 2
        tail_out = self.path("tail.out")
        tail_copy = Command(["dd", f"if={archive}", f"of={tail_out}", "bs=1M",
                             "iflag=skip_bytes", f"skip={offsets[middle]}",
                             "status=none"], self.root)
        for letters, text, must_move in (
                ("dS", "d", length - offsets[middle + 1]),
                ("mS", "m", length - offsets[middle])):
            row = self.measure(
                "W10", f"{text} middle member of {count} members of 200-4000 B",
                self.ar(letters, work, [names[middle]]), restore,
                "dd of the tail > file", tail_copy, lambda: remove(tail_out),
                members=count, must_move=must_move, archive=work)
            row.first_change = offsets[middle]
        for path in (archive, work, tail_out):
            remove(path)

    def compile_objects(self, directory, count):
        """count C units of a dozen functions each (a third with names over
        16 characters), compiled by the host's gcc; their object names."""
        os.makedirs(directory)
        sources = []
        for i in range(count):
            stem = f"unit_{i:04d}" if i % 3 else f"module_with_a_longer_name_{i:04d}"
            body = [f"int counter_{i};",
                    f"static int helper_{i}(int x) {{ return x * {i} + 1; }}"]
            body += [f"int function_{i}_{k}(int a, int b) {{ int s = 0; "
                     f"for (int j = 0; j < a; j++) s += helper_{i}(j) ^ (b + {k}); "
                     f"counter_{i} += s; return s; }}" for k in range(12)]
            write_input(os.path.join(directory, stem + ".c"),
                        ("\n".join(body) + "\n").encode())
            sources.append(stem + ".c")
        jobs = max(1, len(os.sched_getaffinity(0)))
        batch = max(1, len(sources) // jobs + 1)
        compilers = [subprocess.Popen(["gcc", "-O2", "-g", "-c", *sources[i:i + batch]],
                                      cwd=directory)
                     for i in range(0, len(sources), batch)]
        if any(compiler.wait() != 0 for compiler in compilers):
            raise RuntimeError("gcc failed on the generated units")
        for source in sources:
            os.utime(os.path.join(directory, source[:-2] + ".o"),
                     (FIXED_DATE, FIXED_DATE))
        return [source[:-2] + ".o" for source in sources]

    def index_tool(self):
        """W11: the index tool on an archive of real objects from scratch,
        against one read of the archive; an rcs of one changed object with
        the index step, against the same rcs with S."""
        if not self.runner.ranlib or shutil.which("gcc") is None:
            self.notes.append("W11: no index tool given or no gcc: not measured")
            return
        count = self.sizes.objects
        inputs = self.path("w11_in")
        names = self.compile_objects(inputs, count)
        plain, indexed = self.path("w11.a"), self.path("w11_indexed.a")
        work = self.path("w11_work.a")
        self.runner.run(self.ar("qcS", plain, names, inputs))
        shutil.copyfile(plain, indexed)
        self.runner.run(Command([self.runner.ranlib, indexed], self.root))
        self.measure("W11", f"index {count} objects from scratch",
                     Command([self.runner.ranlib, work], self.root),
                     lambda: shutil.copyfile(plain, work),
                     "cat archive > /dev/null", Command(["cat", plain], self.root),
                     members=count, archive=work)
        # The middle object compiled anew from a changed unit.
        middle = names[count // 2]
        changed_dir = self.path("w11_changed")
        os.makedirs(changed_dir)
        with open(os.path.join(inputs, middle[:-2] + ".c")) as unit:
            source = unit.read().replace("+ 1; }", "+ 2; }", 1)
        write_input(os.path.join(changed_dir, middle[:-2] + ".c"), source.encode())
        subprocess.run(["gcc", "-O2", "-g", "-c", middle[:-2] + ".c"], cwd=changed_dir,
                       check=True)
        restore = lambda: shutil.copyfile(indexed, work)
        version = subprocess.run([self.runner.ar, "--version"], capture_output=True,
                                 text=True).stdout
        if f"index tool: {os.path.realpath(self.runner.ranlib)}" not in version:
            self.notes.append("W11: the archiver does not start the index tool given; "
                              "the rcs row is left out")
        else:
            self.measure("W11", "rcs of one changed object, index step on",
                         self.ar("rcs", work, [middle], changed_dir), restore,
                         "the same rcS", self.ar("rcS", work, [middle], changed_dir),
                         restore, members=count, archive=work)
        for path in (inputs, changed_dir, plain, indexed, work):
            remove(path)

    def synced_updates(self):
        """W12: q, r, d and m with AR_SYNC=1, each beside the same run
        without it and beside the plain operation with its sync, and one
        fdatasync of a 4 KiB write on the same disk, the unit of a sync's
        own cost."""
        count = self.sizes.big_files
        inputs = self.path("w12_in")
        names = make_inputs(inputs, "w12", count, 20_000, 80_000, self.rng)
        archive, work = self.path("w12.a"), self.path("w12_work.a")
        out = self.path("w12.out")
        synced = lambda command: Command(command.argv, command.cwd, command.stdout,
                                         env={"AR_SYNC": "1"})
        unsynced = lambda command: Command(command.argv, command.cwd, command.stdout,
                                           env={"AR_SYNC": "0"})
        self.measure("W12", "fdatasync of one 4 KiB write",
                     Command(["dd", "if=/dev/zero", f"of={out}", "bs=4k", "count=1",
                              "conv=fdatasync", "status=none"], self.root),
                     lambda: remove(out))
        q = self.ar("qcS", archive, names, inputs)
        cat_sync = Command(["sh", "-c", 'cat "$@" > ../w12.out && sync ../w12.out', "sh",
                            *names], inputs)
        for text, command in (("without AR_SYNC", unsynced(q)), ("AR_SYNC=1", synced(q))):
            self.measure("W12", f"q of {count} files, {text}", command,
                         lambda: remove(archive), "cat inputs > file && sync",
                         cat_sync, lambda: remove(out), count)
        offsets, length = member_offsets(archive)
        middle = len(names) // 2
        name = names[middle]
        restore = lambda: shutil.copyfile(archive, work)
        new_dir = self.path("w12_new")
        os.makedirs(new_dir, exist_ok=True)
        size = os.path.getsize(os.path.join(inputs, name))
        write_input(os.path.join(new_dir, name), self.rng.randbytes(size))
        tail = lambda start: Command(
            ["dd", f"if={archive}", f"of={out}", "bs=1M", "iflag=skip_bytes",
             f"skip={start}", "conv=fsync", "status=none"], self.root)
        member_sync = Command(["sh", "-c", f'cat "$1" > {out} && sync {out}', "sh",
                               os.path.join(new_dir, name)], self.root)
        for letters, text, cwd, limit_name, limit in (
                ("rS", "r middle member, same size", new_dir, "cat member > file && sync",
                 member_sync),
                ("dS", "d middle member", self.root, "dd conv=fsync of the bytes behind it",
                 tail(offsets[middle + 1])),
                ("mS", "m middle member to the end", self.root,
                 "dd conv=fsync of the bytes from it", tail(offsets[middle]))):
            command = self.ar(letters, work, [name], cwd)
            for variant, run in (("without AR_SYNC", unsynced(command)),
                                 ("AR_SYNC=1", synced(command))):
                self.measure("W12", f"{text}, {variant}", run, restore, limit_name,
                             limit, lambda: remove(out), members=count, archive=work)
        runs = self.sizes.series_runs
        series = self.path("w12_series.a")
        r_runs = [self.ar("rcS", series, [n], inputs) for n in names[:runs]]
        cat_runs = [Command(["sh", "-c", f'cat "$1" >> {series} && sync {series}', "sh", n],
                            inputs) for n in names[:runs]]
        timings = self.time_series_side_by_side(
            [[unsynced(c) for c in r_runs], [synced(c) for c in r_runs], cat_runs], series)
        trace = self.trace_series([synced(c) for c in r_runs], series)
        self.rows.append(Row("W12", f"{runs} runs of r, one file each, without AR_SYNC",
                             timings[0], f"{runs} runs of cat >> archive && sync",
                             timings[2], runs, None))
        self.rows.append(Row("W12", f"{runs} runs of r, one file each, AR_SYNC=1",
                             timings[1], f"{runs} runs of cat >> archive && sync",
                             timings[2], runs, trace))
        for path in (archive, work, out, series, inputs, new_dir):
            remove(path)

    def large_members(self):
        """W13: q of a few large files into a new archive against cat of
        them into one file, and x of their members against cp of them."""
        count, size = self.sizes.large_files, self.sizes.large_bytes
        inputs = self.path("w13_in")
        names = make_inputs(inputs, "w13", count, size, size, self.rng)
        archive, cat_out = self.path("w13.a"), self.path("w13_cat.out")
        out_dir, copy_dir = self.path("w13_x.out"), self.path("w13_cp.out")
        each = f"{count} files of {size_text(size)}"
        self.measure("W13", f"q of {each}", self.ar("qcS", archive, names, inputs),
                     lambda: remove(archive), "cat inputs > file",
                     Command(["cat", *names], inputs, cat_out),
                     lambda: remove(cat_out), count)
        remove(cat_out)
        self.measure("W13", f"x of {count} members of {size_text(size)}",
                     self.ar("xS", archive, cwd=out_dir), lambda: fresh_dir(out_dir),
                     "cp inputs dir/", Command(["cp", *names, copy_dir], inputs),
                     lambda: fresh_dir(copy_dir), count)
        if not same_directories(inputs, out_dir, names):
            self.notes.append("W13: extracted files differ from inputs")
        for path in (archive, inputs, out_dir, copy_dir):
            remove(path)

    def journal_bytes(self, command, setup, archive_path):
        """The bytes a run writes into its undo journal, from strace: the
        nameless file it makes beside the archive, then links into place."""
        setup()
        log = self.path("journal.strace")
        traced = Command(["strace", "-f", "-qq", "-y", "-o", log, "-e",
                          "trace=write,pwrite64", *command.argv], command.cwd)
        subprocess.run(traced.argv, cwd=traced.cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        total = 0
        with open(log) as lines:
            for line in lines:
                match = re.search(r"^(?:\d+\s+)?p?write(?:64)?\(\d+<([^>]*)>.*= (\d+)$",
                                  line)
                path = match.group(1) if match else ""
                # The staging file is nameless too, but in TMPDIR.
                if (os.path.dirname(path) == os.path.dirname(archive_path)
                        and ("#" in path or "ar-journal" in path)):
                    total += int(match.group(2))
        remove(log)
        return total

    def large_rewrites(self):
        """W14: d and m of the first of five large members and r of the
        middle one by a file of the same size, against dd moving the same
        bytes in place; the journal's size beside each."""
        count, size = self.sizes.large_files, self.sizes.large_bytes
        inputs = self.path("w14_in")
        names = make_inputs(inputs, "w14", count, size, size, self.rng)
        archive, work = self.path("w14.a"), self.path("w14_work.a")
        subprocess.run(self.ar("qcS", archive, names).argv, cwd=inputs, check=True)
        restore = lambda: shutil.copyfile(archive, work)
        offsets, length = member_offsets(archive)
        first_length = offsets[1] - offsets[0]
        dd = lambda *args: (f"dd if={work} of={work} bs=1M conv=notrunc status=none "
                            "iflag=skip_bytes,count_bytes oflag=seek_bytes " + " ".join(args))
        shell = lambda text: Command(["sh", "-c", text], self.root)
        move_down = dd(f"skip={offsets[1]}", f"seek={offsets[0]}")
        cut = f"truncate -s {length - first_length} {work}"
        middle = count // 2
        replacement = os.path.join(inputs, names[middle])
        data_at = offsets[middle] + 60
        for letters, operands, text, plain_text, plain in (
                ("dS", [names[0]], f"d of the first of {count} members of {size_text(size)}",
                 "dd of the rest down in place, truncate", shell(f"{move_down} && {cut}")),
                ("mS", [names[0]], f"m of the first of {count} members to the end",
                 "dd of it to the end, of all down in place, truncate",
                 shell(f"{dd(f'skip={offsets[0]}', f'seek={length}', f'count={first_length}')}"
                       f" && {dd(f'skip={offsets[1]}', f'seek={offsets[0]}')} && "
                       f"truncate -s {length} {work}")),
                ("rS", [replacement], f"r of the middle of {count} members, same size",
                 "dd of the file over it in place",
                 shell(f"dd if={replacement} of={work} bs=1M conv=notrunc status=none "
                       f"oflag=seek_bytes seek={data_at}"))):
            command = self.ar(letters, work, operands, inputs)
            self.measure("W14", text, command, restore, plain_text, plain, restore, count,
                         archive=work)
            self.figures.append(f"W14 {text}: journal of "
                              f"{size_text(self.journal_bytes(command, restore, work))}")
        for path in (archive, work, inputs):
            remove(path)

    def startup(self):
        empty = self.path("empty.a")
        with open(empty, "wb") as out:
            out.write(b"!<arch>\n")
        self.measure("W0", "t of an empty archive (start-up cost)",
                     self.ar("tS", empty), members=0)
        remove(empty)

    def run_all(self, only=None):
        """Every workload, or the groups of those named in only (W1 to W7
        share their inputs, so naming one of them runs them all)."""
        wanted = lambda *names: only is None or any(n in only for n in names)
        if wanted("W0"):
            self.startup()
        if wanted("W1", "W2", "W3", "W4", "W5", "W6", "W7"):
            archive, inputs, names = self.create_and_read(
                ("W1", "W2", "W3", "W4", "W5"), "w1", self.sizes.big_files,
                20_000, 80_000)
            self.one_member_updates(archive, inputs, names)
            remove(archive)
            remove(inputs)
        if wanted("W8"):
            self.series()
        if wanted("W9"):
            self.many_small_members()
        if wanted("W10"):
            self.tail_copy()
        if wanted("W11"):
            self.index_tool()
        if wanted("W12"):
            self.synced_updates()
        if wanted("W13"):
            self.large_members()
        if wanted("W14"):
            self.large_rewrites()


# --- report -----------------------------------------------------------------

def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def size_text(count):
    if count is None:
        return "-"
    for unit, scale in (("MB", 1 << 20), ("KB", 1 << 10)):
        if count >= scale:
            return f"{count / scale:.1f} {unit}"
    return f"{count} B"


def print_table(headers, lines):
    widths = [max(len(str(cell)) for cell in column)
              for column in zip(headers, *lines)]
    for cells in [headers, ["-" * width for width in widths], *lines]:
        print("| " + " | ".join(str(cell).ljust(width)
                                for cell, width in zip(cells, widths)) + " |")


def per_member_text(value):
    return f"{value:.3f}" if value is not None else "-"


def time_table(rows):
    start_up = rows[0].trace.calls if rows[0].trace else 0
    lines = []
    for row in rows:
        ratio = row.ratio()
        lines.append([row.workload, row.command, ms(row.timing.median),
                      row.limit_name, ms(row.limit.median) if row.limit else "-",
                      f"{ratio:.2f}" if ratio is not None else "-",
                      per_member_text(row.calls_per_member()),
                      per_member_text(row.calls_per_member(start_up)),
                      f"{row.timing.peak_kb} KB"])
    print_table(["workload", "command", "median", "limit", "limit median",
                 "ratio", "syscalls/member", "beyond start-up", "peak RSS"],
                lines)


def io_table(rows):
    lines = []
    for row in rows:
        trace = row.trace
        if not trace:
            lines.append([row.workload, row.command] + ["-"] * 7)
            continue
        lowest = trace.archive_lowest_write
        lines.append([row.workload, row.command, trace.calls,
                      size_text(trace.read_bytes),
                      size_text(trace.written_bytes),
                      size_text(row.must_move),
                      size_text(trace.archive_written)
                      if row.first_change is not None else "-",
                      lowest if lowest is not None else "-", trace.top()])
    print_table(["workload", "command", "syscalls", "read", "written",
                 "must move", "into archive", "lowest archive write",
                 "most frequent calls"], lines)


def worker_threads(trace):
    """The threads beside the main one that strace saw; without strace, the
    program's rule: one less than the usable CPUs, at most 3, none on one or
    two CPUs."""
    if trace:
        return len(trace.threads) - 1 if len(trace.threads) > 1 else 0
    cpus = len(os.sched_getaffinity(0))
    return 0 if cpus <= 2 else min(cpus - 1, 3)


def find(rows, workload, start):
    return next((row for row in rows if row.workload == workload
                 and row.command.startswith(start)), None)


def ratio_check(rows, workload, start, bound):
    row = find(rows, workload, start)
    ratio = row.ratio() if row else None
    return (f"{workload} {row.command if row else start}: ratio <= {bound}",
            f"{ratio:.2f}" if ratio is not None else "n/a",
            ratio is not None and ratio <= bound)


def series_against_cat_check(rows, runs, bound):
    """The r series against the cat series that the q row is timed with."""
    r_row = find(rows, "W8", f"{runs} runs of r")
    q_row = find(rows, "W8", f"{runs} runs of q")
    ratio = (r_row.timing.median / q_row.limit.median
             if r_row and q_row and q_row.limit else None)
    return (f"W8 {runs} runs of r against {runs} runs of cat >>: ratio <= {bound}",
            f"{ratio:.2f}" if ratio is not None else "n/a",
            ratio is not None and ratio <= bound)


def sync_checks(rows):
    """Each AR_SYNC=1 row of W12: at most 4 syncs per update (5 for one that
    creates the archive: the q row, and the first run of the series), and its
    time at most that of the same run without it plus its syncs' own time
    (its syncs times one fdatasync of a 4 KiB write), plus 20%."""
    unit = find(rows, "W12", "fdatasync of one 4 KiB write")
    checks = []
    for row in rows:
        if row.workload != "W12" or not row.command.endswith("AR_SYNC=1"):
            continue
        plain = find(rows, "W12", row.command.replace("AR_SYNC=1", "without AR_SYNC"))
        updates = row.members if row.command.startswith(tuple("0123456789")) else 1
        syncs = (sum(row.trace.by_name.get(n, 0) for n in ("fsync", "fdatasync"))
                 if row.trace else None)
        creating = 1 if row.command.startswith(("q of", f"{updates} runs")) else 0
        allowed = 4 * updates + creating
        checks.append((f"W12 {row.command}: at most 4 syncs per update, 5 where it "
                       f"creates the archive: {allowed}",
                       str(syncs) if syncs is not None else "n/a (no strace)",
                       syncs is not None and syncs <= allowed))
        if plain and unit and syncs is not None:
            bound = (plain.timing.median + syncs * unit.timing.median) * 1.2
            checks.append((f"W12 {row.command}: <= (the run without it + {syncs} x "
                           f"{ms(unit.timing.median)}) x 1.2 = {ms(bound)}",
                           ms(row.timing.median), row.timing.median <= bound))
    return checks


def read_calls(trace):
    """The calls that read or position in a file: what reading and skipping
    members costs."""
    return sum(trace.by_name.get(name, 0) for name in READ_CALLS + ("lseek",))


def calls_check(rows, workload, bound):
    """Reading and skipping calls per member, beyond those of a run on an
    empty archive (the loader's reads and the signature's)."""
    row = find(rows, workload, "t")
    base = rows[0].trace if rows and rows[0].trace else None
    value = None
    if row and row.trace and base and row.members:
        value = (read_calls(row.trace) - read_calls(base)) / row.members
    return (f"{workload} t: reading and skipping calls/member <= {bound}",
            f"{value:.3f}" if value is not None else "n/a (no strace)",
            value is not None and value <= bound)


def written_checks(rows):
    """Updates leave the members before the first change where they are and
    write into the archive only the bytes that must move."""
    checks = []
    for row in rows:
        if row.first_change is None:
            continue
        trace = row.trace
        lowest = trace.archive_lowest_write if trace else None
        bound = row.must_move + SLACK_BYTES
        ok = (trace is not None and trace.archive_written <= bound
              and (lowest is None or lowest >= row.first_change))
        checks.append((
            f"{row.workload} {row.command}: no archive write before offset "
            f"{row.first_change}, at most {size_text(bound)}",
            (f"lowest {lowest}, {size_text(trace.archive_written)}"
             if trace else "n/a (no strace)"), ok))
    return checks


def copy_calls_check(rows, start, bound):
    """The calls of a W10 update that copy or write member bytes."""
    row = find(rows, "W10", start)
    value = (sum(row.trace.by_name.get(name, 0) for name in
                 ("copy_file_range", "pwrite64", "pwritev"))
             if row and row.trace else None)
    return (f"W10 {row.command if row else start}: copy_file_range and pwrite "
            f"calls <= {bound}",
            str(value) if value is not None else "n/a (no strace)",
            value is not None and value <= bound)


def append_check(rows, t_median):
    row = next((r for r in rows if r.append_bound), None)
    if not row or "W3" not in t_median:
        return []
    bound = 2 * row.limit.median + t_median["W3"]
    return [(f"W6 {row.command}: <= 2 x limit + one t "
             f"({ms(bound)})", ms(row.timing.median),
             row.timing.median <= bound)]


def memory_check(rows):
    over = [f"{row.workload} {row.command}: {row.timing.peak_kb} KB"
            for row in rows if row.timing.peak_kb >= MEMORY_TARGET_KB]
    peak = max(row.timing.peak_kb for row in rows)
    return [(f"peak RSS < {MEMORY_TARGET_KB} KB in every row",
             "; ".join(over) if over else f"largest {peak} KB", not over)]


def targets(bench):
    rows = bench.rows
    checks = [ratio_check(rows, w, start, 1.2) for w, start in
              (("W1", "q"), ("W2", "r"), ("W4", "p"),
               ("W5", "x of all members, serial"))]
    # q and r into a new archive, their member files opened and read on
    # worker threads; and q in one thread.
    checks += [ratio_check(rows, w, start, bound) for w, start, bound in
               (("W1", "q of", 0.7), ("W2", "r of", 0.7), ("W9", "q of", 0.5))]
    checks.append(ratio_check(rows, "W9", f"q of {bench.sizes.small_files} files, "
                              "serial", 0.95))
    # The default x, on worker threads, against cp in the same run.
    checks += [ratio_check(rows, w, "x of all members", 0.35)
               for w in ("W5", "W9")]
    checks.append(ratio_check(rows, "W5", "x over existing files", 0.35))
    checks += [calls_check(rows, "W3", 1.0), calls_check(rows, "W9", 0.1),
               ratio_check(rows, "W3", "tv", 1.5)]
    checks += written_checks(rows) + append_check(rows, bench.t_median)
    checks.append(ratio_check(rows, "W8", f"{bench.sizes.series_runs} runs of r",
                              1.5))
    checks.append(series_against_cat_check(rows, bench.sizes.series_runs, 1.15))
    # One-member d and m of many small members: near a copy of the tail,
    # with copy and write calls that do not grow with the members.
    checks += [ratio_check(rows, "W10", start, 2.5) for start in ("d ", "m ")]
    checks += [copy_calls_check(rows, start, 16) for start in ("d ", "m ")]
    checks += memory_check(rows)
    # The index tool from scratch against one read of the archive, and the
    # index step's share of an rcs.
    checks.append(ratio_check(rows, "W11", "index", 1.0))
    checks.append(ratio_check(rows, "W11", "rcs", 1.5))
    checks += sync_checks(rows)
    # Large members: at the speed of cat and cp; d and m of one of them near
    # dd moving the same bytes in place, r near dd over it.
    checks += [ratio_check(rows, "W13", start, 1.1) for start in ("q of", "x of")]
    checks += [ratio_check(rows, "W14", start, bound)
               for start, bound in (("d of", 1.5), ("m of", 1.3), ("r of", 2.5))]
    return checks


def report(bench):
    print()
    load = " ".join(f"{value:.2f}" for value in os.getloadavg())
    print(f"{len(os.sched_getaffinity(0))} usable CPUs; load average at the end "
          f"{load}")
    print()
    time_table(bench.rows)
    print()
    io_table(bench.rows)
    print()
    checks = targets(bench)  # in quick mode too, so that it proves they run
    if bench.sizes is QUICK:
        print("quick mode: the sizes are too small to judge the targets; "
              "no verdict")
    else:
        print_table(["target", "measured", "met"],
                    [[name, value, "met" if ok else "NOT MET"]
                     for name, value, ok in checks])
    for figure in bench.figures:
        print(figure)
    for note in bench.notes:
        print(f"warning: {note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ar", required=True, help="the program to measure")
    parser.add_argument("--ranlib", help="the index tool the program starts (W11)")
    parser.add_argument("--spawn", required=True,
                        help="the runner built from spawn.cc")
    parser.add_argument("--quick", action="store_true",
                        help="tiny sizes: only proves the benchmark works")
    parser.add_argument("--seed", type=int, default=8)
    parser.add_argument("--only", metavar="W8,W10",
                        help="run only these workloads (targets of the others "
                        "show as not measured)")
    args = parser.parse_args()

    strace = shutil.which("strace") is not None
    if not strace:
        print("strace not found: no system-call or byte counts",
              file=sys.stderr)
    root = tempfile.mkdtemp(prefix="ar-bench.")
    runner = Runner(os.path.abspath(args.ar), os.path.abspath(args.spawn), root,
                    strace, os.path.abspath(args.ranlib) if args.ranlib else None)
    bench = Bench(runner, root, QUICK if args.quick else FULL, args.seed)
    try:
        bench.run_all(set(args.only.split(",")) if args.only else None)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    report(bench)
    for failure in runner.failures[:10]:
        print(f"command failed: {failure}", file=sys.stderr)
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main())
