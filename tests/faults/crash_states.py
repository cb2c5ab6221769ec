#!/usr/bin/env python3
"""Crash-state simulator: what a power cut may leave of an update.

Each shape runs one update (d, m, r, q, in this program's form and in the
System V variant, with AR_THREADS=0 and with the default threads) in a
scratch directory under the fault library's recording (AR_FAULT_TRACE),
which logs every write, truncation, sync and name change in the order the
calls completed. The log is then replayed under the POSIX model of a power
cut: for each file, the changes since its last fsync or fdatasync are lost
or kept, a write one 4 KiB page at a time, independently; the name changes
of the archive's directory (create, link, unlink, rename) since its last
fsync are lost or kept, each on its own; and this in any combination across
files, at every crash point: after each logged call (the last point is the
state once the program exited). Two writes into one page are kept or lost
each on its own, which is more than a page cache can leave (it writes a page
back as it then is): the states are a superset, so what holds here holds
there. A truncation or extension is kept or lost whole. sync_file_range
makes nothing durable (it syncs no metadata and flushes no device cache);
syncfs and sync make everything durable. A new file whose name is lost is gone; an unlink lost
brings the name back.

Each state (all of them where a shape has at most --states, else a sample
of --states drawn with a fixed seed over all crash points, the two ends of
each point always in it) is made in a fresh directory: the archive's own
inode is linked there with the state's bytes written into it, so that its
identity (device, inode, birth time, generation) is the one the journal
recorded; any other file is made anew. Then `t` runs there (it recovers
from a journal) and the archive must be the old or the new one byte for
byte (for q that creates it: missing, or its bare signature, or the new
one); a second `t` must leave it as the first left it, or a journal was
left that a later command would misapply. The outcomes are counted as old,
new, torn (neither) and misapplied.

Every state with all changes kept is what a kill at that point leaves,
which the journal covers without any sync: such a state that is not the old
or the new archive fails the run in either mode (it shows a fault of the
program, or of the simulator's recording or materializing). Beyond that,
without --require-safe the figures are a report. With --require-safe (for AR_SYNC=1, which
--sync puts in the update's environment), any torn or misapplied state
fails it, and so does any state of the last crash point (the update exited
0) that is not the new archive.

Usage: crash_states.py PROGRAM --preload LIBRARY [--sync] [--require-safe]
       [--states N] [--seed N] [--jobs N] [--only SHAPE,...] [--work-dir DIR]
       [--show N]
Exit status: 0 when the rule held (or in report mode), 1 otherwise, 77 when
the fault library is missing.
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

PAGE = 4096
SIGNATURE = b"!<arch>\n"
FIXED_DATE = 1187804340
FALLOC_FL_KEEP_SIZE = 1
RENAME_EXCHANGE = 2
RUN_TIMEOUT = 60


# ---------------------------------------------------------------- fixture

def header(name_field, size, mode=0o100644):
    fields = (f"{name_field:<16}{FIXED_DATE:<12}{0:<6}{0:<6}{mode:<8o}"
              f"{size:<10}`\n")
    assert len(fields) == 60
    return fields.encode()


def data_of(index, size):
    return bytes((index * 131 + i * 7) % 251 for i in range(size))


def padded(body):
    return body + (b"\n" if len(body) % 2 else b"")


# Odd sizes, a long name, about 6 KiB in all: the archive spans two pages
# and a member crosses the boundary.
MEMBERS = [("m1.o", 1201), ("m2.o", 777), ("a_long_member_name.o", 1503),
           ("m4.o", 333), ("m5.o", 2049)]


def plain_archive():
    out = [SIGNATURE]
    for index, (name, size) in enumerate(MEMBERS):
        data = data_of(index, size)
        if len(name) > 16:
            area = name.encode() + b"\0" * ((len(name) + 3) // 4 * 4 - len(name))
            out.append(padded(header(f"#1/{len(area)}", len(area) + size)
                              + area + data))
        else:
            out.append(padded(header(name, size) + data))
    return b"".join(out)


def variant_archive():
    """The same members in the System V variant, behind a "//" name
    table."""
    long_names = [name for name, _ in MEMBERS if len(name) > 15]
    table = b"".join(name.encode() + b"/\n" for name in long_names)
    out = [SIGNATURE, padded(header("//", len(table)) + table)]
    for index, (name, size) in enumerate(MEMBERS):
        field = (f"/{table.index(name.encode() + b'/')}" if len(name) > 15
                 else name + "/")
        out.append(padded(header(field, size) + data_of(index, size)))
    return b"".join(out)


SOURCES = {"src/m2.o": 777, "src/new_member.o": 905,
           "src/q_file.o": 611, "src/a_quick_file_with_a_long_name.o": 1111}

# name, command line, the archive it starts from ("plain", "variant" or
# None), where a new archive is made.
SHAPES = [
    ("d-middle", ["dS", "lib.a", "m2.o"], "plain"),
    ("m-middle", ["mS", "lib.a", "m2.o"], "plain"),
    ("r-same", ["rS", "lib.a", "src/m2.o"], "plain"),
    ("r-new", ["rS", "lib.a", "src/new_member.o"], "plain"),
    ("q-one", ["qS", "lib.a", "src/q_file.o"], "plain"),
    ("q-create", ["qcS", "lib.a", "src/q_file.o"], None),
    ("d-middle-variant", ["dS", "lib.a", "m2.o"], "variant"),
    ("m-middle-variant", ["mS", "lib.a", "m2.o"], "variant"),
    ("r-same-variant", ["rS", "lib.a", "src/m2.o"], "variant"),
    ("r-new-variant", ["rS", "lib.a", "src/new_member.o"], "variant"),
    # A name for the name table: q rewrites the variant archive.
    ("q-one-variant", ["qS", "lib.a", "src/a_quick_file_with_a_long_name.o"],
     "variant"),
]
THREADS = [("threads0", {"AR_THREADS": "0"}), ("threads", {})]


def write_sources(directory):
    os.makedirs(os.path.join(directory, "src"))
    for index, (name, size) in enumerate(SOURCES.items()):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data_of(50 + index, size))
        os.utime(path, (FIXED_DATE + 60, FIXED_DATE + 60))


# ---------------------------------------------------------------- the log

def parse_trace(path):
    """The logged calls as tuples: (word, id, fields...), ids as (device,
    inode), numbers as ints, paths as text and data as bytes."""
    events = []
    with open(path) as f:
        for line in f:
            word, *fields = line.split()

            def ident(text):
                device, inode = text.split(":")
                return int(device), int(inode)

            def path_of(text):
                return os.path.normpath(bytes.fromhex(text).decode(
                    "utf-8", "surrogateescape"))

            if word in ("create", "tmpfile"):
                events.append((word, ident(fields[0]), int(fields[1]),
                               path_of(fields[2])))
            elif word == "write":
                data = b"" if fields[2] == "-" else bytes.fromhex(fields[2])
                events.append((word, ident(fields[0]), int(fields[1]), data))
            elif word in ("truncate", "chmod"):
                events.append((word, ident(fields[0]), int(fields[1])))
            elif word == "fallocate":
                events.append((word, ident(fields[0]),
                               *(int(x) for x in fields[1:4])))
            elif word in ("fsync", "fdatasync"):
                events.append((word, ident(fields[0])))
            elif word == "sync_file_range":
                events.append((word, ident(fields[0]),
                               *(int(x) for x in fields[1:4])))
            elif word == "syncfs":
                events.append((word, int(fields[0])))
            elif word == "sync":
                events.append((word,))
            elif word in ("link", "unlink"):
                events.append((word, ident(fields[0]), path_of(fields[1])))
            elif word == "rename":
                events.append((word, ident(fields[0]), path_of(fields[1]),
                               path_of(fields[2]), int(fields[3])))
            else:
                raise ValueError(f"unknown record in the log: {word}")
    return events


class Unmodelled(Exception):
    """A logged call the model does not cover."""


# ---------------------------------------------------------------- the model

class Replay:
    """The durable state and the changes not yet durable, call by call.

    Files are numbered incarnations (an inode number may come back for a new
    file); names are those of the archive's directory alone."""

    def __init__(self, root, root_id, initial):
        self.root = root
        self.root_id = root_id
        self.next_file = 0
        self.current = {}   # (device, inode) -> file number, None: untracked
        self.base = {}      # file number -> its durable bytes
        self.pending = {}   # file number -> changes since its last sync
        self.mode = {}
        self.names = {}     # durable name -> file number
        self.name_ops = []  # name changes since the directory's last sync
        self.known = {}     # (device, inode) -> a name, for descriptions
        for name, (ident, data, mode) in initial.items():
            number = self.new_file(ident, data, mode)
            self.names[name] = number
            self.known[ident] = name

    def new_file(self, ident, data, mode):
        number = self.next_file
        self.next_file += 1
        self.current[ident] = number
        self.base[number] = data
        self.pending[number] = []
        self.mode[number] = mode
        return number

    def name_in_root(self, path):
        directory, name = os.path.split(path)
        return name if directory == self.root else None

    def tracked(self, ident):
        return self.current.get(ident)

    def sync_file(self, number):
        self.base[number] = apply_changes(self.base[number],
                                          self.pending[number])
        self.pending[number] = []

    def sync_directory(self):
        self.names = apply_name_ops(self.names, self.name_ops)
        self.name_ops = []

    def step(self, event):
        word = event[0]
        if word in ("create", "tmpfile"):
            _, ident, mode, path = event
            inside = (self.name_in_root(path) if word == "create"
                      else path == self.root)
            if not inside:
                self.current[ident] = None
                return
            number = self.new_file(ident, b"", mode)
            if word == "create":
                self.name_ops.append(("link", self.name_in_root(path), number))
        elif word == "write":
            number = self.tracked(event[1])
            if number is not None:
                self.pending[number].append(("w", event[2], event[3]))
        elif word == "truncate":
            number = self.tracked(event[1])
            if number is not None:
                self.pending[number].append(("t", event[2]))
        elif word == "fallocate":
            _, ident, mode, offset, length = event
            number = self.tracked(ident)
            if number is None or mode == FALLOC_FL_KEEP_SIZE:
                return
            if mode != 0:
                raise Unmodelled(f"fallocate mode {mode}")
            self.pending[number].append(("x", offset + length))
        elif word == "chmod":
            number = self.tracked(event[1])
            if number is not None:
                self.mode[number] = event[2]
        elif word in ("fsync", "fdatasync"):
            if event[1] == self.root_id:
                self.sync_directory()
            elif self.tracked(event[1]) is not None:
                self.sync_file(self.tracked(event[1]))
        elif word == "sync_file_range":
            return  # no durability: see the head of this file
        elif word in ("syncfs", "sync"):
            for number in self.base:
                self.sync_file(number)
            self.sync_directory()
        elif word in ("link", "unlink"):
            _, ident, path = event
            name = self.name_in_root(path)
            if name is None:
                return
            number = self.tracked(ident)
            if number is None:
                raise Unmodelled(f"{word} of a file from elsewhere: {name}")
            self.name_ops.append((word, name, number))
        elif word == "rename":
            _, ident, old, new, flags = event
            old_name, new_name = self.name_in_root(old), self.name_in_root(new)
            if old_name is None and new_name is None:
                return
            number = self.tracked(ident)
            if old_name is None or new_name is None or number is None:
                raise Unmodelled("rename into or out of the directory")
            if flags & RENAME_EXCHANGE:
                raise Unmodelled("rename with RENAME_EXCHANGE")
            self.name_ops.append(("rename", old_name, new_name, number))

    def describe(self, event):
        """A logged call in a few words, its file named."""
        word = event[0]
        if word in ("sync", "syncfs"):
            return word
        if word in ("create", "link", "unlink", "tmpfile"):
            self.known[event[1]] = os.path.basename(event[-1])
        if word == "rename":
            self.known[event[1]] = os.path.basename(event[3])
        name = ("the directory" if event[1] == self.root_id
                else self.known.get(event[1], "a file elsewhere"))
        if word == "write":
            return f"write {name} at {event[2]}, {len(event[3])} bytes"
        if word == "truncate":
            return f"truncate {name} to {event[2]}"
        return f"{word} {name}"

    def point(self):
        """This crash point: the durable names and files, and the choices
        a power cut makes: each pending name change, and each page of each
        pending change of a file that has or may get a name."""
        reachable = set(self.names.values())
        reachable.update(op[-1] for op in self.name_ops)
        choices = [("name", i) for i in range(len(self.name_ops))]
        pieces = {}
        for number in sorted(reachable):
            pieces[number] = []
            for change in self.pending[number]:
                for piece in pages_of(change):
                    pieces[number].append(piece)
                    choices.append(("file", number, len(pieces[number]) - 1))
        return Point(dict(self.names), list(self.name_ops),
                     {n: self.base[n] for n in reachable}, pieces,
                     {n: self.mode[n] for n in reachable}, choices)


def pages_of(change):
    """A change in the pieces a power cut keeps or loses: a write one 4 KiB
    page of the file at a time; a truncation or extension whole."""
    if change[0] != "w":
        return [change]
    _, offset, data = change
    pieces, at = [], offset
    while at < offset + len(data):
        end = min((at // PAGE + 1) * PAGE, offset + len(data))
        pieces.append(("w", at, data[at - offset:end - offset]))
        at = end
    return pieces


def apply_changes(data, changes):
    out = bytearray(data)
    for change in changes:
        if change[0] == "w":
            _, offset, piece = change
            if len(out) < offset:
                out.extend(bytes(offset - len(out)))
            out[offset:offset + len(piece)] = piece
        elif change[0] == "t":
            length = change[1]
            del out[length:]
            out.extend(bytes(length - len(out)))
        elif change[0] == "x" and len(out) < change[1]:
            out.extend(bytes(change[1] - len(out)))
    return bytes(out)


def apply_name_ops(names, ops):
    names = dict(names)
    for op in ops:
        if op[0] == "link":
            names[op[1]] = op[2]
        elif op[0] == "unlink":
            if names.get(op[1]) == op[2]:
                del names[op[1]]
        else:
            _, old, new, number = op
            names[new] = number
            if old != new and names.get(old) == number:
                del names[old]
    return names


class Point:
    def __init__(self, names, name_ops, base, pieces, mode, choices):
        self.names, self.name_ops = names, name_ops
        self.base, self.pieces, self.mode = base, pieces, mode
        self.choices = choices

    def count(self):
        return 1 << len(self.choices)

    def state(self, mask):
        """The directory a power cut with these choices kept (bit i of mask
        set: choice i kept): name -> (file number, bytes, mode)."""
        kept = {choice for i, choice in enumerate(self.choices)
                if mask >> i & 1}
        names = apply_name_ops(self.names, [
            op for i, op in enumerate(self.name_ops) if ("name", i) in kept])
        out = {}
        for name, number in names.items():
            changes = [piece for j, piece in enumerate(self.pieces[number])
                       if ("file", number, j) in kept]
            out[name] = (number, apply_changes(self.base[number], changes),
                          self.mode[number])
        return out


def choose_states(points, budget, seed):
    """(point index, mask) pairs: every one when they are at most budget,
    else budget of them, shared over the points as evenly as their counts
    allow, with no choice kept and every choice kept at each point."""
    counts = [p.count() for p in points]
    if sum(counts) <= budget:
        return [(i, m) for i, c in enumerate(counts) for m in range(c)]
    shares = [0] * len(points)
    left, open_points = budget, list(range(len(points)))
    while left > 0 and open_points:
        each = max(1, left // len(open_points))
        for i in list(open_points):
            take = min(each, counts[i] - shares[i], left)
            shares[i] += take
            left -= take
            if shares[i] == counts[i]:
                open_points.remove(i)
            if left == 0:
                break
    generator = random.Random(seed)
    chosen = []
    for i, share in enumerate(shares):
        full = counts[i] - 1
        if share >= counts[i]:
            masks = set(range(counts[i]))
        else:
            masks = {0, full} if share >= 2 else {full}
            while len(masks) < share:
                masks.add(generator.randrange(counts[i]))
        chosen += [(i, m) for m in sorted(masks)]
    return chosen


# ---------------------------------------------------------------- running

def environment(work, extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("COMMAND_MODE", "TMPDIR", "AR_THREADS",
                        "AR_EXTRACT_THREADS", "AR_SYNC", "LD_PRELOAD")
           and not k.startswith("AR_FAULT_")}
    env.update(TMPDIR=os.path.join(work, "tmp"), LC_ALL="C", TZ="UTC")
    env.update(extra)
    return env


def snapshot(directory):
    """name -> ((device, inode), bytes, mode) of the regular files there."""
    out = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        status = os.lstat(path)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                out[name] = ((status.st_dev, status.st_ino), f.read(),
                             status.st_mode & 0o7777)
    return out


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Job:
    """One shape with one thread setting: its recording, its states and
    their outcomes."""

    def __init__(self, options, shape, threads):
        self.options = options
        self.name, self.args, self.start = shape
        self.label = f"{self.name}/{threads[0]}"
        self.threads_env = threads[1]
        self.outcomes = {"old": 0, "new": 0, "torn": 0, "misapplied": 0}
        self.failures = []   # states that break the rule in force
        self.examples = []   # a few torn or misapplied states, described
        self.built = self.checked = self.points = 0

    def run(self):
        work = tempfile.mkdtemp(prefix=self.name + ".", dir=self.options.work_dir)
        try:
            self.run_in(work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return self

    def run_in(self, work):
        root = os.path.realpath(os.path.join(work, "dir"))
        os.makedirs(root)
        os.makedirs(os.path.join(work, "tmp"))
        write_sources(root)
        archive = os.path.join(root, "lib.a")
        if self.start is not None:
            with open(archive, "wb") as f:
                f.write(plain_archive() if self.start == "plain"
                        else variant_archive())
        initial = snapshot(root)
        status = os.lstat(root)
        old = initial["lib.a"][1] if "lib.a" in initial else None

        trace = os.path.join(work, "trace")
        extra = dict(self.threads_env, LD_PRELOAD=self.options.preload,
                     AR_FAULT_TRACE=trace)
        if self.options.sync:
            extra["AR_SYNC"] = "1"
        result = subprocess.run([self.options.program] + self.args, cwd=root,
                                env=environment(work, extra),
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=RUN_TIMEOUT)
        if result.returncode != 0:
            raise SystemExit(f"{self.label}: the update failed: "
                             f"{result.stderr.decode(errors='replace')}")
        new = read_or_none(archive)
        if new is None or new == old:
            raise SystemExit(f"{self.label}: the update changed nothing")
        # The archive's inode as the run left it keeps its identity in every
        # state: its name in the run's directory is where states link it from.
        final_ident = (os.lstat(archive).st_dev, os.lstat(archive).st_ino)

        replay = Replay(root, (status.st_dev, status.st_ino), initial)
        points = [replay.point()]
        self.calls = ["the start"]
        for event in parse_trace(trace):
            replay.step(event)
            points.append(replay.point())
            self.calls.append(replay.describe(event))
        self.points = len(points)
        kept_number = replay.current.get(final_ident)
        # Every change kept, the replay must give what the run left: else
        # the log missed a call.
        last = points[-1].state(points[-1].count() - 1)
        left = {name: data for name, (_, data, _) in last.items()}
        there = {name: data for name, (_, data, _) in snapshot(root).items()}
        if left != there:
            raise SystemExit(f"{self.label}: the log replayed whole does not "
                             f"give the directory the run left")

        chosen = choose_states(points, self.options.states,
                               self.options.seed)
        self.built = len(chosen)
        seen = {}
        for index, mask in chosen:
            state = points[index].state(mask)
            key = tuple(sorted((name, number, hashlib.sha1(data).digest())
                               for name, (number, data, _) in state.items()))
            if key not in seen:
                seen[key] = self.check(work, archive, kept_number, state,
                                       old, new)
            outcome = seen[key]
            self.outcomes[outcome] += 1
            exited = index == len(points) - 1
            bad = outcome in ("torn", "misapplied") or (
                exited and outcome != "new")
            description = (f"{self.label}: crash after call {index} of "
                           f"{len(points) - 1} ({self.calls[index]})"
                           f"{', exited 0' if exited else ''}"
                           f", state {mask:#x}: {outcome}: "
                           + describe(state, old, new))
            if bad and self.options.require_safe:
                self.failures.append(description)
            elif mask == points[index].count() - 1 and outcome not in ("old", "new"):
                # Every change kept is what a kill leaves, which the journal
                # covers without any sync: a failure here is the program's
                # or this simulator's, never the power cut's.
                self.failures.append(description + " (as a kill leaves it)")
            if outcome in ("torn", "misapplied") and len(self.examples) < self.options.show:
                self.examples.append(description)
        self.checked = len(seen)

    def check(self, work, archive, kept_number, state, old, new):
        """Makes the state, runs t on it twice, and says what it left."""
        directory = os.path.join(work, "state")
        os.makedirs(directory)
        try:
            made = {}
            for name, (number, data, mode) in sorted(state.items()):
                path = os.path.join(directory, name)
                if number in made:
                    os.link(made[number], path)
                    continue
                if number == kept_number:
                    with open(archive, "r+b") as f:
                        f.truncate(0)
                        f.write(data)
                    os.link(archive, path)
                else:
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                    with os.fdopen(fd, "wb") as f:
                        f.write(data)
                    os.chmod(path, mode)
                made[number] = path
            env = environment(work, {})
            target = os.path.join(directory, "lib.a")
            after = []
            for _ in range(2):
                subprocess.run([self.options.program, "t", "lib.a"],
                               cwd=directory, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=RUN_TIMEOUT)
                after.append(read_or_none(target))
        finally:
            shutil.rmtree(directory)
        if after[1] != after[0]:
            return "misapplied"
        if after[0] == new:
            return "new"
        if after[0] == old or (old is None and after[0] in (None, SIGNATURE)):
            return "old"
        return "torn"


def describe(state, old, new):
    """The names of a state and, for the archive, which bytes it holds."""
    parts = []
    for name, (_, data, _) in sorted(state.items()):
        what = f"{len(data)} bytes"
        if name == "lib.a":
            if data == old:
                what = "old"
            elif data == new:
                what = "new"
            elif data[:8] != SIGNATURE:
                what += ", signature " + repr(data[:8])
        parts.append(f"{name} ({what})")
    return ", ".join(parts) or "empty directory"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program")
    parser.add_argument("--preload", required=True,
                        help="the fault library (tests/fault_preload)")
    parser.add_argument("--sync", action="store_true",
                        help="run the updates with AR_SYNC=1")
    parser.add_argument("--require-safe", action="store_true",
                        help="fail on a torn or misapplied state and on any "
                        "state after exit 0 that is not the new archive")
    parser.add_argument("--states", type=int, default=1000,
                        help="states per shape and thread setting: all where "
                        "there are at most this many, else a sample of this "
                        "size (at least 1000)")
    parser.add_argument("--seed", type=int, default=33)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--only", help="shapes to run, comma-separated")
    parser.add_argument("--work-dir", help="where the scratch directories go")
    parser.add_argument("--show", type=int, default=2,
                        help="torn or misapplied states listed per shape")
    options = parser.parse_args()
    if not os.path.exists(options.preload):
        print(f"crash_states: no fault library at {options.preload}")
        return 77
    if options.states < 1000:
        parser.error("--states: a sample has at least 1000 states")
    options.program = os.path.abspath(options.program)
    options.preload = os.path.abspath(options.preload)
    if options.work_dir:
        os.makedirs(options.work_dir, exist_ok=True)
    shapes = SHAPES
    if options.only:
        wanted = set(options.only.split(","))
        shapes = [s for s in SHAPES if s[0] in wanted]
        unknown = wanted - {s[0] for s in SHAPES}
        if unknown:
            parser.error("unknown shapes: " + ", ".join(sorted(unknown)))
    jobs = [Job(options, shape, threads) for shape in shapes
            for threads in THREADS]
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        done = list(pool.map(Job.run, jobs))

    mode = "AR_SYNC=1" if options.sync else "without AR_SYNC"
    print(f"crash states {mode}, seed {options.seed}:")
    print(f"{'shape':<28}{'points':>7}{'built':>7}{'checked':>8}"
          f"{'old':>7}{'new':>7}{'torn':>6}{'misapplied':>11}")
    totals = {"built": 0, "checked": 0, "old": 0, "new": 0, "torn": 0,
              "misapplied": 0}
    for job in done:
        o = job.outcomes
        print(f"{job.label:<28}{job.points:>7}{job.built:>7}{job.checked:>8}"
              f"{o['old']:>7}{o['new']:>7}{o['torn']:>6}{o['misapplied']:>11}")
        totals["built"] += job.built
        totals["checked"] += job.checked
        for key in o:
            totals[key] += o[key]
    print(f"{'all':<28}{'':>7}{totals['built']:>7}{totals['checked']:>8}"
          f"{totals['old']:>7}{totals['new']:>7}{totals['torn']:>6}"
          f"{totals['misapplied']:>11}")
    examples = [e for job in done for e in job.examples]
    if examples:
        print("torn or misapplied states, for example:")
        for line in examples:
            print("  " + line)
    failures = [f for job in done for f in job.failures]
    if failures:
        print(f"{len(failures)} states break the rule; the first:")
        for line in failures[:20]:
            print("  " + line)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
