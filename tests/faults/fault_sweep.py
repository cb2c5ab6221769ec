#!/usr/bin/env python3
"""Fault-injection sweep for the archive maintainer's updating commands.

For each command shape, an undisturbed run under strace counts the write-like
system calls the program makes. Then, for every syscall name and every call
number N, a run fails call N with ENOSPC, another with EIO, two more get
SIGINT and SIGTERM delivered at call N, and one more gets one of the other
signals that end the process (SIGUSR1, SIGALRM, SIGPIPE and their kin, taken
in turn from call to call, so that each of them meets every phase of a run).
Reads past the loader's (of the archive and of the member files) get EIO and
the signals likewise. After each run the archive must be byte-identical to
what it was before the run or to what the undisturbed run made, no "ar.*"
file may be left in the temporary directory or the archive's directory, and
the program must not have crashed.

A second pass repeats the error and signal sweep with copy_file_range refused
for the whole run, so that the buffered fallback (write, pwrite64) is swept
too. A last pass runs growing updates under a file-size limit, with SIGXFSZ
at its default action and ignored, and expects "File too large" with the
archive as it was before the member that did not fit. A last pass sweeps x
on worker threads (shape x-threads): the archive stays, and no extracted
file is left cut short.

The recovery pass kills every update with SIGKILL at each write-like call
in turn, and makes every data write fail with EIO from the N-th on. After
each run a plain `t` must exit 0, the archive must then be the old or the
new one byte for byte (for q after EIO, the old one plus whole members), and
nothing may be left beside the archive or in TMPDIR: no temporary file and
no undo journal. With --preload, a device pass makes every write-like call
fail with EIO from the N-th of the run on, whatever file it writes (the
journal's own writes included), under the same rule. It also checks that a
second run that arrives while a
recovery holds the lock fails at once with the lock-busy report, and, held
by the fault library at each write-like call of an r of a large file in
turn (whose data go from the file itself at the copy back), that cutting
the file there leaves the new archive or fails with the file's report and
the old one.

Usage: fault_sweep.py PROGRAM [--jobs N] [--work-dir DIR] [--only SHAPE,...]
       [--skip SHAPE,...] [--preload LIBRARY]
                      [--recovery-only]
--recovery-only runs the recovery pass alone and prints its figures, also
for a program that has no recovery (to measure how often it tears).
Exit status: 0 when every run kept the rule, 1 on any violation, 77 when
strace is missing or cannot trace here.
"""

import argparse
import concurrent.futures
import itertools
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

FIXED_DATE = 1187804340
SIGNATURE = b"!<arch>\n"
RUN_TIMEOUT = 30

# Every call that can change a file or the directory beside it. Those the
# program does not make simply count 0 and are not swept.
WRITE_LIKE = [
    "write", "pwrite64", "writev", "pwritev", "pwritev2", "copy_file_range",
    "sendfile", "splice", "ftruncate", "truncate", "fallocate", "link",
    "linkat", "rename", "renameat", "renameat2", "fchmod", "fchmodat",
    "unlink", "unlinkat", "fsync", "fdatasync",
]
# Reads fail with EIO only. The dynamic loader reads too, before the
# program starts; those first calls are not swept.
READ_LIKE = ["read", "pread64", "readv", "preadv", "preadv2"]
CRASH_SIGNALS = {signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE,
                 signal.SIGILL, signal.SIGTRAP, signal.SIGSYS}
SIGNALS = [("signal", "SIGINT"), ("signal", "SIGTERM")]
# Further signals whose default action ends the process; one of them, in
# turn, at each call number. Cores are switched off for the whole sweep.
ROTATED_SIGNALS = ["SIGUSR1", "SIGALRM", "SIGPIPE", "SIGHUP", "SIGUSR2",
                   "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGQUIT", "SIGRTMIN",
                   "SIGRTMAX"]
WRITE_FAULTS = [("error", "ENOSPC"), ("error", "EIO")] + SIGNALS
READ_FAULTS = [("error", "EIO")] + SIGNALS
# Makes the kernel copy unavailable, as between file systems that cannot
# share it; the program then copies through a buffer.
NO_KERNEL_COPY = ["-e", "inject=copy_file_range:error=EXDEV:when=1+"]


# ---------------------------------------------------------------- fixture

def header(name_field, size, date=FIXED_DATE, uid=0, gid=0, mode=0o100644):
    fields = (f"{name_field:<16}{date:<12}{uid:<6}{gid:<6}{mode:<8o}"
              f"{size:<10}`\n")
    assert len(fields) == 60
    return fields.encode()


def member(name, data, name_area=None, pad=b"\n"):
    """A member in the short form, or in the long form when the name needs
    it or name_area is given (the name, then NUL bytes up to name_area)."""
    raw_name = name.encode()
    if name_area is None and len(raw_name) <= 16 and b" " not in raw_name:
        body = header(name, len(data)) + data
    else:
        if name_area is None:
            name_area = (len(raw_name) + 3) // 4 * 4
        area = raw_name + b"\0" * (name_area - len(raw_name))
        body = header(f"#1/{name_area}", name_area + len(data)) + area + data
    return body + (pad if (len(body) - 60) % 2 else b"")


def member_data(index, size):
    return bytes((index * 131 + i * 7) % 251 for i in range(size))


def fixture_size(i):
    """Two members larger than the copy buffer, m20.o and m28.o, so that
    moving one of them, or the members in front of them, moves members
    inside the archive; an empty one; the rest under 3000 bytes."""
    return (0 if i == 9 else 300 * 1024 + 1 if i == 20 else 260 * 1024 + 5 if i == 28
            else (i * 757 + 13) % 3000)


def fixture_members():
    """Three dozen members: short and long names, odd and even sizes (see
    fixture_size), an odd name area and one
    odd-sized member whose pad byte is a space rather than a newline."""
    members = []
    for i in range(36):
        if i % 4 == 3:
            name = f"member_with_a_long_name_{i:02d}.o"
        elif i == 14:
            name = "has space.o"
        elif i == 15:
            name = "exactly16chars.o"
        else:
            name = f"m{i:02d}.o"
        size = fixture_size(i)
        data = member_data(i, size)
        if i == 11:
            members.append(member(name, data, name_area=len(name)))
        elif i == 22 and size % 2:
            members.append(member(name, data, pad=b" "))
        else:
            members.append(member(name, data))
    return members


def variant_fixture_members():
    """The same members in the System V variant: a symbol table, a name
    table in an order of its own, "name/" and "/N" names."""
    members = [header("/", 8) + b"\0\0\0\0sym\0"]
    names = [data_name for data_name in
             (f"member_with_a_long_name_{i:02d}.o" for i in range(3, 36, 4))]
    table = b"".join(name.encode() + b"/\n" for name in reversed(names))
    members.append(header("//", len(table)) + table)
    for i in range(36):
        name = (f"member_with_a_long_name_{i:02d}.o" if i % 4 == 3
                else "has space.o" if i == 14 else f"m{i:02d}.o")
        if i % 4 == 3:
            field = f"/{table.index(name.encode() + b'/')}"
        else:
            field = name + "/"
        size = fixture_size(i)
        data = member_data(i, size)
        members.append(header(field, size) + data + (b"\n" if size % 2 else b""))
    return members


def indexed_fixture_members():
    """The fixture's members behind a table of contents, as the index tool
    writes it: every third member named by one symbol, in room to spare.
    An update renews the table in its place."""
    members = fixture_members()
    count = len(range(0, len(members), 3))
    names = b"".join(f"symbol_{i:02d}".encode() + b"\0" for i in range(0, len(members), 3))
    size = 4 + 4 * count + len(names) + 64
    offset = len(SIGNATURE) + 60 + size
    offsets = []
    for i, body in enumerate(members):
        if i % 3 == 0:
            offsets.append(offset)
        offset += len(body)
    data = count.to_bytes(4, "big") + b"".join(o.to_bytes(4, "big") for o in offsets)
    data += names
    data += b"\0" * (size - len(data))
    return [header("/", size, date=0) + data] + members


SOURCES = {
    "m10.o": 4097,                   # replaces the middle member m10.o
    "m12.o": 97,                     # replaces m12.o by as many bytes
    "new_member.o": 1235,
    "q1.o": 777,
    "an_appended_file_with_a_long_name.o": 2048,
    "q3.o": 131 * 1024 + 3,
    "big.o": 3 * 1024 * 1024 + 1,    # for the file-size limit
    "m08.o": 260 * 1024 + 3,         # grows m08.o: the members behind move up
    "m20.o": 1001,                   # shrinks the large m20.o: those behind move down
    "m24.o": (1 << 20) + 5,          # a large new member, copied from its file
}

# name, arguments, whether the archive exists before the run (True, or
# "variant" for the fixture in the System V variant, "indexed" for the one
# with a table of contents in front), and whether a prefix of
# whole appended members is an acceptable outcome (q only: members appended
# before a fatal error stay in the archive).
SHAPES = [
    ("q-three", ["qS", "lib.a", "src/q1.o",
                 "src/an_appended_file_with_a_long_name.o", "src/q3.o"],
     True, True),
    ("q-create", ["qcS", "lib.a", "src/q1.o",
                  "src/an_appended_file_with_a_long_name.o", "src/q3.o"],
     False, True),
    ("r-middle", ["rS", "lib.a", "src/m10.o"], True, False),
    ("r-end", ["rS", "lib.a", "src/new_member.o"], True, False),
    ("r-same", ["rS", "lib.a", "src/m12.o"], True, False),
    ("r-before", ["rbS", "m05.o", "lib.a", "src/new_member.o", "src/m10.o"],
     True, False),
    ("r-create", ["rcS", "lib.a", "src/q1.o", "src/new_member.o"], False, False),
    # q and r adding at the end with their files opened and read on workers.
    ("q-threads", ["qS", "lib.a", "src/q1.o",
                   "src/an_appended_file_with_a_long_name.o", "src/q3.o"],
     True, True),
    ("r-threads", ["rcS", "lib.a", "src/q1.o", "src/new_member.o", "src/q3.o"],
     False, False),
    ("m-end", ["mS", "lib.a", "m06.o"], True, False),
    ("d-middle", ["dS", "lib.a", "m17.o"], True, False),
    ("d-last", ["dS", "lib.a", "member_with_a_long_name_35.o"], True, False),
    # Members that move far enough move inside the archive itself, the
    # journal holding only what nothing else will: toward the front (d, m
    # to the end, r by a smaller file), toward the end (m to the front, r
    # by a larger file, in two steps), behind a renewed table of contents.
    ("d-shift", ["dS", "lib.a", "m20.o"], True, False),
    ("m-shift", ["mS", "lib.a", "m20.o"], True, False),
    ("m-shift-front", ["mbS", "m00.o", "lib.a", "m28.o"], True, False),
    ("r-shift-down", ["rS", "lib.a", "src/m20.o"], True, False),
    ("r-shift-up", ["rS", "lib.a", "src/m08.o"], True, False),
    ("d-shift-indexed", ["dS", "lib.a", "m20.o"], "indexed", False),
    ("r-direct", ["rS", "lib.a", "src/m24.o"], True, False),
    # A table of contents in front of this program's own form, renewed in
    # its place by every update that moves members.
    ("r-indexed", ["rS", "lib.a", "src/m10.o"], "indexed", False),
    ("d-indexed", ["dS", "lib.a", "m17.o"], "indexed", False),
    # The variant: the symbol table goes, the name table is written anew.
    ("r-variant", ["rS", "lib.a", "src/m10.o",
                   "src/an_appended_file_with_a_long_name.o"], "variant", False),
]


# The environment of a shape's runs beyond the runner's own.
SHAPE_ENV = {"q-threads": {"AR_THREADS": "3"}, "r-threads": {"AR_THREADS": "3"}}


def command_of(shape_name):
    return shape_name.split("-")[0]


def write_sources(src_dir):
    os.makedirs(src_dir)
    for index, (name, size) in enumerate(SOURCES.items()):
        path = os.path.join(src_dir, name)
        with open(path, "wb") as f:
            f.write(member_data(100 + index, size))
        os.utime(path, (FIXED_DATE + 60, FIXED_DATE + 60))


# ---------------------------------------------------------------- running

class Runner:
    def __init__(self, program, work_dir, preload=None):
        self.program = program
        self.preload = preload  # the fault library, for the device pass
        self.work_dir = work_dir
        self.src_dir = os.path.join(work_dir, "src")
        self.fixture = SIGNATURE + b"".join(fixture_members())
        self.variant_fixture = SIGNATURE + b"".join(variant_fixture_members())
        self.indexed_fixture = SIGNATURE + b"".join(indexed_fixture_members())
        self.run_numbers = itertools.count(1)
        write_sources(self.src_dir)

    def archive_before(self, exists):
        """The archive a shape starts from, by its "exists" entry: None
        when it has none."""
        if exists == "variant":
            return self.variant_fixture
        if exists == "indexed":
            return self.indexed_fixture
        return self.fixture if exists else None

    def new_run_dir(self, archive):
        run_dir = os.path.join(self.work_dir, f"run{next(self.run_numbers)}")
        os.makedirs(os.path.join(run_dir, "tmp"))
        os.symlink(self.src_dir, os.path.join(run_dir, "src"))
        if archive is not None:
            with open(os.path.join(run_dir, "lib.a"), "wb") as f:
                f.write(archive)
        return run_dir

    def run(self, run_dir, args, strace_args=(), limit=None,
            on_limit=signal.SIG_DFL, extra_env=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("COMMAND_MODE", "TMPDIR", "AR_EXTRACT_THREADS",
                            "AR_THREADS")}
        env.update(TMPDIR=os.path.join(run_dir, "tmp"), LC_ALL="C", TZ="UTC")
        env.update(extra_env or {})
        argv = [self.program] + args
        if strace_args:
            argv = ["strace", "-f", "-qq"] + list(strace_args) + argv

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, on_limit)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        try:
            return subprocess.run(
                argv, cwd=run_dir, env=env, stdin=subprocess.DEVNULL,
                capture_output=True, timeout=RUN_TIMEOUT,
                preexec_fn=limit_file_size if limit is not None else None)
        except subprocess.TimeoutExpired:
            return None


def read_archive(run_dir):
    path = os.path.join(run_dir, "lib.a")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


KEPT_IN_RUN_DIR = ("lib.a", "src", "tmp", "strace.log")


def everything_left(run_dir):
    """Whatever a run left beside the archive (a journal included) or in
    TMPDIR."""
    found = [f"{name} beside the archive" for name in os.listdir(run_dir)
             if name not in KEPT_IN_RUN_DIR]
    found += [f"{name} in TMPDIR"
              for name in os.listdir(os.path.join(run_dir, "tmp"))]
    return found


def leftovers(run_dir):
    found = []
    for label, directory in (("archive directory", run_dir),
                             ("TMPDIR", os.path.join(run_dir, "tmp"))):
        found += [f"{name} in {label}" for name in os.listdir(directory)
                  if name.startswith("ar.") or name.endswith(".ar-journal")]
    return found


def split_members(data):
    """The stored members of an archive body (behind the signature)."""
    pieces, offset = [], 0
    while offset < len(data):
        size = int(data[offset + 48:offset + 58].decode().strip())
        length = 60 + size + (size & 1)
        pieces.append(data[offset:offset + length])
        offset += length
    return pieces


def acceptable_outcomes(before, after, prefixes):
    """Archive contents the rule allows after a disturbed run: as before, as
    after an undisturbed run and, for q, the old archive plus the first k
    appended members. A missing archive appears with its signature in one
    step and a failure after that keeps it, so the bare signature counts as
    "the old archive" where the run creates one."""
    outcomes = {before, after}
    base = before if before is not None else SIGNATURE
    outcomes.add(base)
    if prefixes:
        appended = split_members(after[len(base):])
        for k in range(len(appended) + 1):
            outcomes.add(base + b"".join(appended[:k]))
    return outcomes


def count_calls(runner, args, archive, strace_extra=(), expect_status=0,
                extra_env=None):
    """How often the program calls each write-like or read-like syscall, and
    the archive it leaves."""
    run_dir = runner.new_run_dir(archive)
    log = os.path.join(run_dir, "strace.log")
    result = runner.run(run_dir, args,
                        ["-o", log, "-e", "signal=none",
                         "-e", "trace=" + ",".join(WRITE_LIKE + READ_LIKE)]
                        + list(strace_extra), extra_env=extra_env)
    if result is None or result.returncode != expect_status:
        raise SystemExit(f"undisturbed run failed: {args}: "
                         f"{result.stderr.decode() if result else 'timeout'}")
    # strace counts the calls of each thread apart (the journal's copy reads
    # the archive on a helper of its own): call N of a kind is made where
    # some thread makes N of them.
    per_thread = {}
    with open(log) as f:
        for line in f:
            match = re.match(r"(?:(\d+)\s+)?(\w+)\(", line)
            if match:
                key = (match.group(1), match.group(2))
                per_thread[key] = per_thread.get(key, 0) + 1
    counts = {}
    for (_, syscall), count in per_thread.items():
        counts[syscall] = max(counts.get(syscall, 0), count)
    outcome = read_archive(run_dir)
    shutil.rmtree(run_dir)
    return counts, outcome


def describe_exit(result):
    if result is None:
        return "hung"
    if result.returncode < 0:
        return "killed by " + signal.Signals(-result.returncode).name
    return f"exit {result.returncode}"


def crash_problems(result):
    """A crash or a sanitizer report of a run that ended."""
    problems = []
    if result.returncode < 0 and -result.returncode in CRASH_SIGNALS:
        problems.append("crashed: " + describe_exit(result))
    if b"Sanitizer" in result.stderr or b"runtime error" in result.stderr:
        problems.append("sanitizer report")
    return problems


def completion_problems(result, archive, expected, left):
    """A success without the whole update, and files a run left behind."""
    problems = []
    if result.returncode == 0 and archive != expected:
        problems.append("exit 0 without the complete update")
    if left:
        problems.append("left behind: " + " ".join(left))
    return problems


def check_run(result, archive, left, fault, outcomes, expected):
    """The violations of one disturbed run, as text; empty when it kept the
    rule."""
    if result is None:
        return ["hung"]
    problems = crash_problems(result)
    kind, value = fault
    if kind == "signal":
        # The signal may wait while it is blocked, but it is never lost.
        if result.returncode != -signal.Signals[value]:
            problems.append(f"{value} not obeyed: {describe_exit(result)}")
    elif result.returncode not in (0, 1):
        problems.append("unexpected " + describe_exit(result))
    if archive not in outcomes:
        problems.append("archive neither old nor new: "
                        + ("missing" if archive is None
                           else f"{len(archive)} bytes"))
    problems += completion_problems(result, archive, expected, left)
    return problems


def sweep_one(runner, shape, syscall, n, fault, before, outcomes, expected,
              strace_extra):
    name, args, _, _ = shape
    kind, value = fault
    run_dir = runner.new_run_dir(before)
    if kind == "signal":
        value = int(signal.Signals[value])  # strace knows no SIGRTMIN by name
    inject = f"inject={syscall}:{kind}={value}:when={n}"
    strace_args = ["-o", "/dev/null", "-e", inject] + list(strace_extra)
    result = runner.run(run_dir, args, strace_args,
                        extra_env=SHAPE_ENV.get(name))
    problems = check_run(result, read_archive(run_dir), leftovers(run_dir),
                         fault, outcomes, expected)
    shutil.rmtree(run_dir)
    if not problems:
        return None
    command = " ".join(["strace", "-f"] + strace_args + ["PROG"] + args)
    return f"{shape[0]}: {command}: {'; '.join(problems)}"


def sweep(runner, shapes, pool):
    """Submits every injected run; returns (command, future) pairs."""
    # A usage error makes the program stop as soon as it has started, so its
    # reads are those of the loader.
    startup, _ = count_calls(runner, [], None, expect_status=1)
    print("  loader reads, not swept: "
          + ", ".join(f"{k} {v}" for k, v in sorted(startup.items())
                      if k in READ_LIKE), flush=True)
    jobs = []
    for mode, strace_extra in (("kernel copy", ()),
                               ("buffered copy", NO_KERNEL_COPY)):
        for shape in shapes:
            name, args, exists, prefixes = shape
            before = runner.archive_before(exists)
            counts, expected = count_calls(runner, args, before, strace_extra,
                                           extra_env=SHAPE_ENV.get(name))
            outcomes = acceptable_outcomes(before, expected, prefixes)
            swept = {k: v for k, v in counts.items()
                     if not (strace_extra and k == "copy_file_range")}
            print(f"  {name} ({mode}): "
                  + ", ".join(f"{k} {v}" for k, v in sorted(swept.items())),
                  flush=True)
            for syscall, total in swept.items():
                is_read = syscall in READ_LIKE
                first = startup.get(syscall, 0) + 1 if is_read else 1
                for n in range(first, total + 1):
                    rotated = ("signal",
                               ROTATED_SIGNALS[n % len(ROTATED_SIGNALS)])
                    faults = (READ_FAULTS if is_read else WRITE_FAULTS) + [rotated]
                    if is_read and name in SHAPE_ENV:
                        # strace counts calls per thread, and the files are
                        # read on several: a signal at call N may never be
                        # sent, so only errors are swept there.
                        faults = [f for f in READ_FAULTS if f[0] == "error"]
                    for fault in faults:
                        jobs.append((command_of(name), pool.submit(
                            sweep_one, runner, shape, syscall, n, fault,
                            before, outcomes, expected, strace_extra)))
    return jobs


# ------------------------------------------------------ file-size limit

def limit_one(runner, label, args, limit, on_limit, expected):
    run_dir = runner.new_run_dir(runner.fixture)
    result = runner.run(run_dir, args, limit=limit, on_limit=on_limit)
    archive = read_archive(run_dir)
    left = leftovers(run_dir)
    shutil.rmtree(run_dir)
    problems = []
    if result is None:
        problems.append("hung")
    elif result.returncode != 1:
        problems.append("expected exit 1, got " + describe_exit(result))
    elif b"File too large" not in result.stderr:
        problems.append("no 'File too large' report: "
                        + result.stderr.decode(errors="replace").strip())
    if archive != expected:
        problems.append("archive neither as before nor as before the member "
                        "that did not fit")
    if left:
        problems.append("left behind: " + " ".join(left))
    if not problems:
        return None
    disposition = "ignored" if on_limit == signal.SIG_IGN else "default"
    return (f"{label}: ulimit -f {limit} bytes, SIGXFSZ {disposition}: PROG "
            + " ".join(args) + ": " + "; ".join(problems))


def limit_jobs(runner, pool):
    """Growing updates under a file-size limit that the new archive would
    pass: just above the old length, one byte short of the new length, and
    below even the new member's own size; and a q whose first member fits
    and whose second does not. SIGXFSZ at its default action (the program
    ignores it itself) and ignored."""
    old = len(runner.fixture)
    big = SOURCES["big.o"] + 60
    # The archive with q1.o appended, as an undisturbed run makes it.
    _, after_first = count_calls(runner, ["qS", "lib.a", "src/q1.o"],
                                 runner.fixture)
    first = len(after_first)
    cases = []
    for command, args in (("r", ["rS", "lib.a", "src/big.o"]),
                          ("r", ["rbS", "m01.o", "lib.a", "src/big.o"]),
                          ("q", ["qS", "lib.a", "src/big.o"])):
        for limit in (old, old + 1, old + big - 1, big // 2):
            cases.append((command, args, limit, runner.fixture))
    for limit in (first, first + big - 1):
        cases.append(("q", ["qS", "lib.a", "src/q1.o", "src/big.o"], limit,
                      after_first))
    jobs = []
    for on_limit in (signal.SIG_DFL, signal.SIG_IGN):
        for command, args, limit, expected in cases:
            jobs.append((command, pool.submit(
                limit_one, runner, "limit-" + command, args, limit, on_limit,
                expected)))
    return jobs


# ------------------------------------------------- x on worker threads

# x with o, forced onto four worker threads from the first member. Creation
# and the dates count as writes here; the loader's opens are not swept.
EXTRACT_ARGS = ["xo", "lib.a"]
EXTRACT_ENV = {"AR_EXTRACT_THREADS": "4"}
EXTRACT_WRITE_LIKE = WRITE_LIKE + ["openat", "utimensat"]
EXTRACT_KEPT = ("lib.a", "src", "tmp", "strace.log")


def extracted_files(run_dir):
    """name -> (bytes, mode, mtime) of what x left beside the archive."""
    files = {}
    for name in os.listdir(run_dir):
        if name in EXTRACT_KEPT:
            continue
        path = os.path.join(run_dir, name)
        status = os.lstat(path)
        with open(path, "rb") as f:
            files[name] = (f.read(), status.st_mode, int(status.st_mtime))
    return files


def extract_counts(runner, strace_extra):
    """Calls of an undisturbed threaded x, the tree it leaves, and the opens
    of the loader (those of a usage error)."""
    counts, trees = [], []
    for args, archive in ((EXTRACT_ARGS, runner.fixture), ([], None)):
        run_dir = runner.new_run_dir(archive)
        log = os.path.join(run_dir, "strace.log")
        result = runner.run(run_dir, args,
                            ["-o", log, "-e", "signal=none", "-e",
                             "trace=" + ",".join(EXTRACT_WRITE_LIKE + READ_LIKE)]
                            + list(strace_extra), extra_env=EXTRACT_ENV)
        if result is None or result.returncode != (0 if args else 1):
            raise SystemExit("undisturbed x failed: "
                             + (result.stderr.decode() if result else "timeout"))
        found = {}
        with open(log) as f:
            for line in f:
                match = re.match(r"(?:\d+\s+)?(\w+)\(", line)
                if match:
                    found[match.group(1)] = found.get(match.group(1), 0) + 1
        counts.append(found)
        trees.append(extracted_files(run_dir))
        shutil.rmtree(run_dir)
    return counts[0], trees[0], counts[1]


def extract_one(runner, syscall, n, fault, expected, strace_extra):
    kind, value = fault
    run_dir = runner.new_run_dir(runner.fixture)
    inject = f"inject={syscall}:{kind}={value}:when={n}"
    strace_args = ["-o", "/dev/null", "-e", inject] + list(strace_extra)
    result = runner.run(run_dir, EXTRACT_ARGS, strace_args, extra_env=EXTRACT_ENV)
    problems = []
    # In a sanitizer build each new thread's first write is the runtime's
    # own probe of its memory, which then stops on the injected error.
    if result is not None and b"CHECK failed: sanitizer_" in result.stderr:
        shutil.rmtree(run_dir)
        return None
    if result is None:
        problems.append("hung")
    else:
        if result.returncode < 0 and -result.returncode in CRASH_SIGNALS:
            problems.append("crashed: " + describe_exit(result))
        if b"Sanitizer" in result.stderr or b"runtime error" in result.stderr:
            problems.append("sanitizer report")
        if read_archive(run_dir) != runner.fixture:
            problems.append("the archive changed")
        files = extracted_files(run_dir)
        # A failed fchmod or utimes is a warning that leaves the status
        # alone; the bytes must be there all the same.
        whole = (files == expected if not result.stderr else
                 {k: v[0] for k, v in files.items()}
                 == {k: v[0] for k, v in expected.items()})
        # strace counts the calls of each thread apart: a call number that
        # no thread reaches injects nothing, and the run must then be whole.
        if kind == "signal" and result.returncode == 0:
            if not whole:
                problems.append("exit 0 without every member extracted")
        elif kind == "signal":
            if result.returncode != -signal.Signals[value]:
                problems.append(f"{value} not obeyed: {describe_exit(result)}")
            # x finishes the members being written before the signal acts.
            cut = [name for name, (data, _, _) in files.items()
                   if name not in expected or data != expected[name][0]]
            if cut:
                problems.append("partly written: " + " ".join(sorted(cut)))
        elif result.returncode not in (0, 1):
            problems.append("unexpected " + describe_exit(result))
        elif result.returncode == 0 and not whole:
            problems.append("exit 0 without every member extracted")
        else:
            # A failed write or read leaves no file cut short.
            cut = [name for name, (data, _, _) in files.items()
                   if name not in expected or data != expected[name][0]]
            if cut:
                problems.append("partly written: " + " ".join(sorted(cut)))
    left = leftovers(run_dir)
    if left:
        problems.append("left behind: " + " ".join(left))
    shutil.rmtree(run_dir)
    if not problems:
        return None
    command = " ".join(["AR_EXTRACT_THREADS=4", "strace", "-f"] + strace_args
                       + ["PROG"] + EXTRACT_ARGS)
    return f"x-threads: {command}: {'; '.join(problems)}"


def extract_jobs(runner, pool):
    """x on worker threads: every write-like call, the creating opens and the
    reads fail in turn or meet a signal; the archive stays as it is and no
    member's file is left cut short."""
    jobs = []
    for mode, strace_extra in (("kernel copy", ()),
                               ("buffered copy", NO_KERNEL_COPY)):
        counts, expected, startup = extract_counts(runner, strace_extra)
        swept = {k: v for k, v in counts.items()
                 if not (strace_extra and k == "copy_file_range")}
        print(f"  x-threads ({mode}): "
              + ", ".join(f"{k} {v}" for k, v in sorted(swept.items())),
              flush=True)
        for syscall, total in swept.items():
            is_read = syscall in READ_LIKE
            first = startup.get(syscall, 0) + 1 if is_read or syscall == "openat" else 1
            for n in range(first, total + 1):
                for fault in READ_FAULTS if is_read else WRITE_FAULTS:
                    jobs.append(("x", pool.submit(extract_one, runner, syscall, n,
                                                  fault, expected, strace_extra)))
    return jobs


# ------------------------------------------- killed runs, failing devices

# The calls that carry data to a file: from the N-th on, every one fails.
DATA_WRITES = ["write", "pwrite64", "writev", "pwritev", "pwritev2",
               "copy_file_range", "sendfile", "splice"]
# The write-like calls that the fault library counts.
PRELOAD_WRITES = ["write", "writev", "pwrite64", "copy_file_range",
                  "ftruncate"]
RECOVERY_SHAPES = ["q-three", "q-create", "r-middle", "r-same", "r-end",
                   "r-before", "r-create", "m-end", "d-middle", "d-last",
                   "d-shift", "m-shift", "m-shift-front", "r-shift-down",
                   "r-shift-up", "d-shift-indexed", "r-direct"]


def recovery_one(runner, shape, syscall, n, fault, before, expected,
                 strace_extra):
    """One killed or failing update and the `t` after it. Returns (torn,
    problems): torn when the archive is neither old nor new after the `t`,
    or the `t` fails."""
    name, args, _, prefixes = shape
    run_dir = runner.new_run_dir(before)
    extra_env = None
    if fault == "device":
        # The device fails from the n-th write-like call of the run on,
        # whichever file it goes to: the journal's own writes included.
        # The staging files sit on another device (a tmpfs) where there is
        # one, as a TMPDIR elsewhere does: they stay writable.
        strace_args = []
        extra_env = {"LD_PRELOAD": runner.preload, "AR_FAULT_EIO_FROM": str(n),
                     "AR_FAULT_EIO_DEVICE_OF": "."}
        if strace_extra:
            extra_env["AR_FAULT_NO_KERNEL_COPY"] = "1"
        if os.path.isdir("/dev/shm") and \
                os.stat("/dev/shm").st_dev != os.stat(run_dir).st_dev:
            extra_env["TMPDIR"] = tempfile.mkdtemp(dir="/dev/shm")
    else:
        if fault == "SIGKILL":
            inject = f"inject={syscall}:signal=SIGKILL:when={n}"
        else:
            inject = f"inject={syscall}:error={fault}:when={n}+"
        strace_args = ["-o", "/dev/null", "-e", inject] + list(strace_extra)
    result = runner.run(run_dir, args, strace_args, extra_env=extra_env)
    listing = runner.run(run_dir, ["t", "lib.a"])
    archive = read_archive(run_dir)
    left = everything_left(run_dir)
    shutil.rmtree(run_dir)
    if extra_env and "TMPDIR" in extra_env:
        left += os.listdir(extra_env["TMPDIR"])
        shutil.rmtree(extra_env["TMPDIR"])
    command = " ".join(["strace", "-f"] + strace_args + ["PROG"] + args)
    if extra_env:
        command = " ".join(f"{k}={v}" for k, v in extra_env.items()) + " PROG " \
            + " ".join(args)
    if result is None or listing is None:
        return True, f"{name}: {command}; PROG t lib.a: hung"
    problems = crash_problems(result)
    if fault == "SIGKILL" and result.returncode not in (-signal.SIGKILL, 0):
        problems.append("unexpected " + describe_exit(result))
    if fault != "SIGKILL" and result.returncode not in (0, 1):
        problems.append("unexpected " + describe_exit(result))
    # A killed q is undone as a whole; one that fails itself keeps the
    # members before the failing one.
    outcomes = acceptable_outcomes(before, expected,
                                   prefixes and fault != "SIGKILL")
    missing_new = archive is None and before is None
    torn = False
    if listing.returncode != 0 and not missing_new:
        torn = True
        problems.append(f"the next t: {describe_exit(listing)}: "
                        + listing.stderr.decode(errors="replace").strip())
    if archive not in outcomes and not missing_new:
        torn = True
        problems.append("archive neither old nor new after the next t: "
                        + ("missing" if archive is None
                           else f"{len(archive)} bytes"))
    problems += completion_problems(result, archive, expected, left)
    if not problems:
        return False, None
    return torn, f"{name}: {command}; PROG t lib.a: {'; '.join(problems)}"


def recovery_jobs(runner, shapes, pool):
    """Every shape of RECOVERY_SHAPES killed at each write-like call, and
    with every data write failing from each one on; returns (kind, future)
    pairs, kind "kill" or "eio"."""
    jobs = []
    for mode, strace_extra in (("kernel copy", ()),
                               ("buffered copy", NO_KERNEL_COPY)):
        for shape in shapes:
            if shape[0] not in RECOVERY_SHAPES:
                continue
            before = runner.archive_before(shape[2])
            counts, expected = count_calls(runner, shape[1], before,
                                           strace_extra)
            for syscall, total in counts.items():
                if syscall in READ_LIKE or (strace_extra
                                            and syscall == "copy_file_range"):
                    continue
                faults = ["SIGKILL"] + (["EIO"] if syscall in DATA_WRITES
                                        else [])
                for n in range(1, total + 1):
                    for fault in faults:
                        kind = "kill" if fault == "SIGKILL" else "eio"
                        jobs.append((kind, pool.submit(
                            recovery_one, runner, shape, syscall, n, fault,
                            before, expected, strace_extra)))
            if runner.preload is None:
                continue
            device_calls = sum(counts.get(name, 0) for name in PRELOAD_WRITES)
            for n in range(1, device_calls + 2):
                jobs.append(("device eio", pool.submit(
                    recovery_one, runner, shape, None, n, "device", before,
                    expected, strace_extra)))
    return jobs


def journal_left_by_a_kill(runner):
    """A run dir whose archive a killed d left torn, with its journal, and
    the old archive; None when the program leaves no journal."""
    run_dir = runner.new_run_dir(runner.fixture)
    runner.run(run_dir, ["dS", "lib.a", "m01.o"],
               ["-o", "/dev/null", "-e",
                "inject=ftruncate:signal=SIGKILL:when=1"])
    if not [name for name in os.listdir(run_dir)
            if name not in KEPT_IN_RUN_DIR]:
        shutil.rmtree(run_dir)
        return None
    return run_dir


def lock_during_recovery(runner):
    """While one run recovers (held at its first write by the fault
    library), a second fails at once with the lock-busy report; the first
    then finishes the recovery."""
    if runner.preload is None:
        return []
    run_dir = journal_left_by_a_kill(runner)
    if run_dir is None:
        return ["no journal left by a killed d"]
    env = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
    notice_read, notice_write = os.pipe()
    resume_read, resume_write = os.pipe()
    env.update(TMPDIR=os.path.join(run_dir, "tmp"), LC_ALL="C",
               LD_PRELOAD=runner.preload, AR_FAULT_PAUSE_AT="1",
               AR_FAULT_NOTICE_FD=str(notice_write),
               AR_FAULT_RESUME_FD=str(resume_read))
    first = subprocess.Popen(
        [runner.program, "t", "lib.a"], cwd=run_dir, env=env,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, pass_fds=(notice_write, resume_read))
    os.close(notice_write)
    os.close(resume_read)
    problems = []
    try:
        # The first run stands before its first write, the put-back's, with
        # the exclusive lock held (a reader holds a shared one before and
        # after).
        if os.read(notice_read, 1) != b"!":
            problems.append("the recovering run never came to its first write")
        inode = ":" + str(os.stat(os.path.join(run_dir, "lib.a")).st_ino) + " "
        with open("/proc/locks") as f:
            if not any("FLOCK" in line and "WRITE" in line and inode in line
                       for line in f):
                problems.append("the recovering run writes without the "
                                "exclusive lock")
        second = runner.run(run_dir, ["t", "lib.a"])
        if second is None or second.returncode != 1 or \
                b"Resource temporarily unavailable" not in second.stderr:
            problems.append("second run during the recovery: "
                            + (describe_exit(second) + " "
                               + second.stderr.decode(errors="replace")
                               if second else "hung"))
        os.close(resume_write)
        resume_write = None
        out, err = first.communicate(timeout=RUN_TIMEOUT)
        if first.returncode != 0:
            problems.append(f"recovering run: exit {first.returncode}: "
                            + err.decode(errors="replace"))
        if read_archive(run_dir) != runner.fixture:
            problems.append("recovery did not give back the old archive")
    finally:
        os.close(notice_read)
        if resume_write is not None:
            os.close(resume_write)
        if first.poll() is None:
            first.kill()
            first.wait()
    left = everything_left(run_dir)
    if left:
        problems.append("left behind: " + " ".join(left))
    shutil.rmtree(run_dir)
    return [f"lock-during-recovery: {p}" for p in problems]


def large_member_file(runner, run_dir):
    """The large member file of r-direct, of its own in the run's directory
    (so that cutting it touches no other run), with the fixture's date."""
    member = os.path.join(run_dir, "m24.o")
    shutil.copyfile(os.path.join(runner.src_dir, "m24.o"), member)
    os.utime(member, (FIXED_DATE, FIXED_DATE))
    return member


def shrink_at(runner, n, before, expected):
    """r of a large file (copied from the file itself at the copy back)
    held at its n-th write-like call while the file is cut to half: the
    run either made the new archive first, or fails with the file's report
    and the old archive; nothing left. Returns (paused, problems)."""
    run_dir = runner.new_run_dir(before)
    member = large_member_file(runner, run_dir)
    env = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
    notice_read, notice_write = os.pipe()
    resume_read, resume_write = os.pipe()
    env.update(TMPDIR=os.path.join(run_dir, "tmp"), LC_ALL="C",
               LD_PRELOAD=runner.preload, AR_FAULT_PAUSE_AT=str(n),
               AR_FAULT_NOTICE_FD=str(notice_write),
               AR_FAULT_RESUME_FD=str(resume_read))
    run = subprocess.Popen(
        [runner.program, "rS", "lib.a", "m24.o"], cwd=run_dir, env=env,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        pass_fds=(notice_write, resume_read))
    os.close(notice_write)
    os.close(resume_read)
    # No notice: the run ended before its n-th call.
    paused = os.read(notice_read, 1) == b"!"
    if paused:
        os.truncate(member, os.path.getsize(member) // 2)
    os.close(resume_write)
    os.close(notice_read)
    _, err = run.communicate(timeout=RUN_TIMEOUT)
    archive = read_archive(run_dir)
    problems = []
    if run.returncode == 0:
        if archive != expected:
            problems.append("exit 0 without the new archive")
    elif b"m24.o: file shrank while being read" not in err or archive != before:
        problems.append(f"exit {run.returncode}, {'old' if archive == before else 'other'}"
                        f" archive: {err.decode(errors='replace').strip()}")
    problems += [f"left behind: {name}" for name in everything_left(run_dir)
                 if not name.startswith("m24.o ")]
    shutil.rmtree(run_dir)
    return paused, [f"shrink at write-like call {n}: {p}" for p in problems]


def shrinking_large_file(runner):
    """shrink_at at every write-like call of the run and the one after."""
    if runner.preload is None:
        return [], []
    before = runner.archive_before(True)
    run_dir = runner.new_run_dir(before)
    large_member_file(runner, run_dir)
    done = runner.run(run_dir, ["rS", "lib.a", "m24.o"])
    expected = read_archive(run_dir)
    shutil.rmtree(run_dir)
    if done is None or done.returncode != 0:
        return ["shrink: the undisturbed r failed"], []
    problems, shrank = [], 0
    for n in itertools.count(1):
        paused, found = shrink_at(runner, n, before, expected)
        problems += found
        if not paused:
            break
        shrank += 1
    return problems, [f"faults: shrinking large file: {shrank} points"]


def run_recovery(runner, shapes, jobs_count):
    """The recovery pass; returns (violations, figures text)."""
    with concurrent.futures.ThreadPoolExecutor(jobs_count) as pool:
        jobs = recovery_jobs(runner, shapes, pool)
        lock_check = pool.submit(lock_during_recovery, runner)
        shrink_check = pool.submit(shrinking_large_file, runner)
        totals, violations = {}, []
        for kind, future in jobs:
            points, torn = totals.get(kind, (0, 0))
            is_torn, problem = future.result()
            totals[kind] = (points + 1, torn + is_torn)
            if problem:
                violations.append(problem)
        violations += lock_check.result()
        shrink_problems, shrink_figures = shrink_check.result()
        violations += shrink_problems
    figures = [f"faults: recovery: {kind}: {points} points, {torn} torn"
               for kind, (points, torn) in sorted(totals.items())] + shrink_figures
    return violations, figures


# ---------------------------------------------------------------- main

def strace_usable():
    if shutil.which("strace") is None:
        return False
    try:
        return subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--work-dir", help="where the runs happen "
                        "(default: a new temporary directory, removed after)")
    parser.add_argument("--only", help="comma-separated shape names")
    parser.add_argument("--skip", default="",
                        help="comma-separated shape names to leave out")
    parser.add_argument("--preload", help="the fault library "
                        "(tests/fault_preload), for the failing-device pass")
    parser.add_argument("--recovery-only", action="store_true",
                        help="only the killed and failing updates")
    options = parser.parse_args()

    if not strace_usable():
        print("faults: strace is missing or cannot trace here; skipped")
        return 77
    program = os.path.abspath(options.program)
    # SIGQUIT and SIGXCPU would leave cores in the runs' directories.
    resource.setrlimit(resource.RLIMIT_CORE,
                       (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    shapes = [s for s in SHAPES
              if (not options.only or s[0] in options.only.split(","))
              and s[0] not in options.skip.split(",")]
    work_dir = tempfile.mkdtemp(prefix="fault-sweep.", dir=options.work_dir)
    try:
        runner = Runner(program, work_dir,
                        os.path.abspath(options.preload) if options.preload
                        else None)
        violations, figures = run_recovery(runner, shapes, options.jobs)
        if options.recovery_only:
            for problem in violations:
                print("VIOLATION " + problem)
            print("\n".join(figures))
            return 1 if violations else 0
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            jobs = sweep(runner, shapes, pool) + limit_jobs(runner, pool)
            if ((not options.only or "x-threads" in options.only.split(","))
                    and "x-threads" not in options.skip.split(",")):
                jobs += extract_jobs(runner, pool)
            totals = {}
            for command, future in jobs:
                injected, survived = totals.get(command, (0, 0))
                problem = future.result()
                totals[command] = (injected + 1, survived + (problem is None))
                if problem:
                    violations.append(problem)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)

    for problem in violations:
        print("VIOLATION " + problem)
    for command in sorted(totals):
        injected, survived = totals[command]
        print(f"faults: {command}: {injected} injected, {survived} survived")
    print("\n".join(figures))
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
