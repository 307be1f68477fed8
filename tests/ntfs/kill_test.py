#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Kills that land between writes: a defragmentation run whose every write and sync is slowed down
(strace delays each call that writes: pwrite64 and the trims, fallocate, and each fdatasync) is
killed with SIGKILL after a random number of its writes (read from strace's trace as the run
goes), again and again, each time from the same fragmented volume; a kill counts as landed when the run had made some of its writes but not all. After each
kill the volume is judged as the power-loss test judges its states (ntfs-3g, sleuthkit's icat,
ntfsresize, and sleuthkit's accounting with --accounting), then once more after one more run of the program, which finishes or undoes from its
journal the commit the kill cut short: with not a cluster leaked. A kill inside a commit that
grows $MFT may fall between the writes of $MFT's record 0 and of its copy in $MFTMirr, which
libntfs-3g mounts no volume without: that state is judged with the copies made equal as ntfsfix
makes them (the next run makes them equal from its journal). The test fails when it judged
nothing: the whole run must move files, one of them with its mapping in several MFT records, and
a quarter of the landed kills (at least one) must land inside a commit, between its journal entry
and the entry's retirement, where records are half written.

  kill_test.py OMBRIX PROFILE KILLS [--seed S] [--delay MICROSECONDS] [--maker-args A,B,...]
               [--accounting TSK_ACCOUNTING] [--reader TSK_READ]

PROFILE is a make_fragmented_volume.py profile or a volume maker in tools/, as for power_loss.py.
"""
import argparse
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from power_loss import Manifest, judge, make_volume, what_was_judged  # noqa: E402

import power_loss  # noqa: E402

# The calls by which the program writes to the volume: writes (copies go out a buffer at a time,
# records and the bitmap each), and the trims of freed clusters (fallocate punching them out).
# copy_file_range and splice are held up too, should a build use them.
WRITES = ("pwrite64", "fallocate", "copy_file_range", "splice")
SPLICE_DELAY_SHARE = 50
# Microseconds each write is held up in a run whose kill is aimed at one gap between two writes,
# and the runs aimed there before the test gives up on it.
AIMED_DELAY = 50000
AIMED_TRIES = 5


def is_write(line):
    """Whether a line of strace's is a write to the volume (strace -f may put the caller's id first)."""
    words = line.split(None, 1)
    if len(words) == 2 and words[0].isdigit():
        line = words[1]
    if line.startswith("splice("):
        return line.split(", ")[1] == "NULL"
    return any(line.startswith(call + "(") for call in WRITES)


def slowed_run(ombrix, prefix, trace, delay):
    """Starts the slowed run; returns the strace process and the pid of the program it runs."""
    pidfile = trace + ".pid"
    if os.path.exists(pidfile):
        os.remove(pidfile)
    held = [call for call in WRITES if call != "splice"] + ["fdatasync"]
    inject = ["-e", "inject=%s:delay_enter=%d" % (",".join(held), delay),
              "-e", "inject=splice:delay_enter=%d" % max(1, delay // SPLICE_DELAY_SHARE)]
    traced = ["-e", "trace=%s" % ",".join(WRITES + ("fdatasync",))]
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", trace] + traced + inject +
                              ["sh", "-c", 'echo $$ > "$0"; exec "$1" -r "N:\\*"', pidfile, ombrix],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, OMBRIX_PREFIX=prefix))
    while not os.path.exists(pidfile) or not open(pidfile).read().strip():
        time.sleep(0.001)
    return tracer, int(open(pidfile).read())


def writes_in(trace):
    return sum(1 for line in open(trace) if "resumed" not in line and is_write(line))


def writes_before_trims(trace):
    """The writes of a whole run that come before the trims that end it: its commits lie there."""
    names = []
    for line in open(trace):
        words = line.split(None, 1)
        if len(words) == 2 and words[0].isdigit():
            line = words[1]
        if "resumed" not in line and "(" in line:
            names.append((line.split("(", 1)[0], is_write(line)))
    end = len(names)
    while end > 0 and names[end - 1][0] in ("fallocate", "fdatasync"):
        end -= 1
    return sum(1 for _, write in names[:end] if write)


def pwrite_calls(trace):
    """The calls of a trace in order, as (thread, line without the thread, offset): offset is where
    a pwrite64 writes (None for any other call, and for the line of a call resumed)."""
    for line in open(trace):
        words = line.split(None, 1)
        if len(words) != 2 or not words[0].isdigit():
            continue
        offsets = re.findall(r", (\d+)(?:\)| <unfinished)", words[1]) if words[1].startswith("pwrite64(") else []
        yield words[0], words[1], int(offsets[-1]) if offsets else None


def record_zero_written(trace, offset):
    """Whether the trace shows the write of $MFT's record 0 (at offset) returned: the write of its
    copy in $MFTMirr, held up next, has not been made."""
    started = None
    for thread, call, at in pwrite_calls(trace):
        if started is None and at == offset:
            if "<unfinished" not in call:
                return True
            started = thread
        elif thread == started and call.startswith("<... pwrite64 resumed>"):
            return True
    return False


def kill_when(tracer, pid, ready):
    """Kills the run once ready() holds, while the write after is held up."""
    while tracer.poll() is None and not ready():
        time.sleep(0.002)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass  # it had ended: not a kill
    tracer.wait()


def kill_after(tracer, pid, trace, target):
    """Kills the run once target of its writes are done (strace writes a call's line as it
    returns)."""
    kill_when(tracer, pid, lambda: writes_in(trace) >= target)


def record_zero_places(img):
    """Where $MFT's record 0 and its copy in $MFTMirr lie in img, and the record's size."""
    with open(img, "rb") as f:
        boot = f.read(512)
    per_cluster = boot[13] if boot[13] <= 128 else 1 << (256 - boot[13])
    cluster = struct.unpack_from("<H", boot, 11)[0] * per_cluster
    mft, mirror = struct.unpack_from("<QQ", boot, 0x30)
    size_code = struct.unpack_from("<b", boot, 0x40)[0]
    return mft * cluster, mirror * cluster, cluster * size_code if size_code > 0 else 1 << -size_code


def record_zero_apart(img):
    """Where $MFT's record 0 and its copy in $MFTMirr differ: (offset of each, record size), or None."""
    ours, theirs, size = record_zero_places(img)
    with open(img, "rb") as f:
        f.seek(ours)
        record = f.read(size)
        f.seek(theirs)
        copy = f.read(size)
    return None if record == copy else (ours, theirs, size)


def record_zero_gap(trace, img):
    """How many writes a whole run makes up to that of $MFT's record 0 when the write of its copy
    in $MFTMirr comes next (a commit that grows $MFT), or None."""
    ours, theirs, _ = record_zero_places(img)
    count, previous = 0, None
    for _, call, offset in pwrite_calls(trace):
        if "resumed" in call or not is_write(call):
            continue
        count += 1
        if previous == ours and offset == theirs:
            return count - 1
        previous = offset
    return None


def judge_killed(manifest, img, mnt, work, in_commit):
    """Problems with the volume a kill left, the clusters it leaks, and whether the two copies of
    $MFT's record 0 were apart. A kill between the two writes of a commit that grows $MFT leaves
    them apart, and libntfs-3g mounts no such volume until the next run makes them match from the
    journal entry (or ntfsfix copies $MFT's over the mirror): inside a commit, that state is
    judged with the copies made equal as ntfsfix makes them, and everything else must read whole."""
    apart = record_zero_apart(img) if in_commit else None
    if apart is None:
        return judge(manifest, img, mnt) + (False,)
    mended = os.path.join(work, "mended.img")
    shutil.copyfile(img, mended)
    with open(mended, "r+b") as f:
        f.seek(apart[0])
        record = f.read(apart[2])
        f.seek(apart[1])
        f.write(record)
    problems, leaked = judge(manifest, mended, mnt)
    os.remove(mended)
    return problems, leaked, True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ombrix")
    parser.add_argument("profile")
    parser.add_argument("kills", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--delay", type=int, default=10000, help="microseconds each write and sync is held up")
    parser.add_argument("--maker-args", default="", help="arguments of a maker in tools/, separated by commas")
    parser.add_argument("--accounting", help="tsk_accounting: judge the cluster accounting with sleuthkit too")
    parser.add_argument("--reader", help="tsk_read: read the contents with sleuthkit in one process, not one icat a file")
    args = parser.parse_args()
    power_loss.ACCOUNTING = args.accounting
    power_loss.READER = args.reader
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="ombrix-kills-")
    failures = 0
    try:
        pristine, img = os.path.join(work, "pristine.img"), os.path.join(work, "vol.img")
        make_volume(args.profile, pristine, args.seed, [a for a in args.maker_args.split(",") if a])
        prefix, mnt, trace = os.path.join(work, "prefix"), os.path.join(work, "mnt"), os.path.join(work, "trace")
        os.makedirs(os.path.join(prefix, "dosdevices"))
        os.makedirs(mnt)
        os.symlink(img, os.path.join(prefix, "dosdevices", "n:"))
        manifest = Manifest(pristine, mnt)

        # One whole slowed run: how long it takes and how many writes it makes.
        shutil.copyfile(pristine, img)
        start = time.monotonic()
        tracer, _ = slowed_run(args.ombrix, prefix, trace, args.delay)
        tracer.wait()
        duration, total, committed = time.monotonic() - start, writes_in(trace), writes_before_trims(trace)
        print("a whole slowed run: %.1f s, %d writes, %d of them before its closing trims" % (duration, total, committed))
        if total == 0:
            raise SystemExit("FAIL: the run wrote nothing")
        moved, spread, problems = what_was_judged(pristine, img, manifest)
        print("moved: %d files; with their mapping in several records: %s" %
              (len(moved), ", ".join("%s (%d)" % item for item in sorted(spread.items())) or "none"))
        if problems:
            raise SystemExit("FAIL: " + "; ".join(problems))
        gap = record_zero_gap(trace, pristine)
        if gap is not None:
            print("the commit that grows $MFT writes its record 0 after %d writes, then the copy in $MFTMirr" % gap)

        # Kills inside a commit (its journal entry written, not yet retired) are the ones that
        # leave records half written: a share of the kills must land there.
        in_commit_needed = max(1, args.kills // 4)
        landed = in_commit = tries = leaked = left = mirror_apart = aimed = 0
        while (landed < args.kills or in_commit < in_commit_needed) and tries < args.kills * 12:
            tries += 1
            shutil.copyfile(pristine, img)
            shutil.rmtree(os.path.join(prefix, "journal"), ignore_errors=True)  # retired, or of no use on a fresh copy
            # Until one has, a kill is aimed between the two copies of $MFT's record 0 where the run
            # writes them: every write held up long enough that the kill cannot miss the gap.
            aim = gap is not None and mirror_apart == 0 and aimed < AIMED_TRIES
            aimed += aim
            tracer, pid = slowed_run(args.ombrix, prefix, trace, max(args.delay, AIMED_DELAY) if aim else args.delay)
            # Enough kills landed but too few inside a commit: aim before the trims that end the
            # run, where its commits write their records.
            if aim:
                record_zero = record_zero_places(pristine)[0]
                kill_when(tracer, pid, lambda: record_zero_written(trace, record_zero))
            else:
                kill_after(tracer, pid, trace, rng.randint(1, max(1, (committed if landed >= args.kills else total) - 1)))
            done = writes_in(trace)
            if not 0 < done < total:
                continue
            landed += 1
            journal = os.path.join(prefix, "journal")
            inside = any(os.path.getsize(os.path.join(journal, f)) > 0
                         for f in (os.listdir(journal) if os.path.isdir(journal) else []))
            in_commit += inside
            problems, extra, apart = judge_killed(manifest, img, mnt, work, inside)
            leaked += extra
            mirror_apart += apart
            # The next run finishes or undoes the commit the kill cut short, from its journal:
            # then not a cluster may stay leaked.
            more, said = power_loss.next_run_in(args.ombrix, prefix, work)
            problems += more
            after_problems, after_leaked = judge(manifest, img, mnt)
            problems += ["after the next run: " + p for p in after_problems]
            if after_leaked:
                problems.append("after the next run (which said: %s): %d clusters leaked" %
                                (said.strip() or "nothing", after_leaked))
            left += after_leaked
            for p in problems:
                print("FAIL: kill after %d of %d writes: %s" % (done, total, p))
            failures += bool(problems)
        print("kills landed between writes: %d (of %d tried), %d of them inside a commit (%d between the two "
              "copies of $MFT's record 0); volumes lost or corrupted: %d, clusters leaked: %d, left leaked after "
              "the next run: %d" % (landed, tries, in_commit, mirror_apart, failures, leaked, left))
        if landed < args.kills:
            print("FAIL: only %d kills landed" % landed)
            failures += 1
        if gap is not None and mirror_apart == 0:
            print("FAIL: no kill left the two copies of $MFT's record 0 apart")
            failures += 1
        if in_commit < in_commit_needed:
            print("FAIL: only %d kills landed inside a commit, %d needed" % (in_commit, in_commit_needed))
            failures += 1
    finally:
        subprocess.run(["rm", "-rf", work])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
