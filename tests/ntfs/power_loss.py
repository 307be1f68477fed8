#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Power loss during a defragmentation run, rebuilt from the run's own writes.

The run is recorded by ombrix_recorded: every write that reaches the device and every barrier. A
power loss may keep any part of what was written since the last barrier that succeeded, in any
order, in whole aligned 4 KiB blocks (the device model this program is built for); everything
before that barrier is on disk. This script rebuilds such states and judges each one with three
readers that share no code with Ombrix, and two with each other:
  - ntfs-3g: the volume mounts, and every file and named stream reads back its old content;
  - sleuthkit's icat: every file and named stream reads back its old content;
  - ntfsresize -i: no cluster that a record refers to is marked free, none is referred to twice
    (clusters marked in use that nothing refers to are leaked, and allowed);
  - with --accounting, the same from sleuthkit's reading of every attribute's runs and of $Bitmap
    (tests/ntfs/TskAccounting.cpp), which must also count as many clusters leaked as ntfsresize.
It also checks what the run wrote at all: only $Bitmap, the records that hold the data mapping of
the files that moved, and clusters that were free or held those files' data; and that nothing is
written after a barrier fails.

  power_loss.py RECORDER PROFILE STATES [--seed S] [--fail-barriers N] [--all-prefixes] [--workers W]
                [--group-files F] [--group-bytes B] [--maker-args A,B,...]
                [--journal --ombrix OMBRIX] [--tear BYTES] [--partition-sector N] [--accounting TSK_ACCOUNTING]

PROFILE is a make_fragmented_volume.py profile, or the name of a volume maker in tools/ (run with
the maker arguments). With --journal the run journals its commits on the host; the journal's
writes are recorded too and each state is rebuilt from both (a power loss stops the host and the
volume at the same instant, and may cut the journal's own write short); each state is then given
one more run of OMBRIX (analysis, which finishes or undoes the journaled commit first) and judged
after it, with no cluster leaked at all. --tear: the unit a power loss keeps or loses whole (4096,
or 512 for a device that tears sectors). --partition-sector: the volume is recorded in an MBR
partition starting at that sector of a disk image, and torn at the disk's boundaries. The test
fails when it judged nothing: the run must move files, and at
least one of them must have its mapping in several MFT records, as the records themselves show. STATES states are judged for the run (every
prefix of the writes too with --all-prefixes), and with --fail-barriers N, N more runs whose k-th
barrier fails (k = 1..N) are recorded and judged in the states they can leave. With
--group-files 1 every file's moves are committed on their own, so that the run has many commits
and the clusters one commit frees are reused by the next; a small --group-bytes commits in the
middle of a file, where some of its records cannot yet take their new mapping.
"""
import argparse
import fcntl
import hashlib
import multiprocessing
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mapping_records  # noqa: E402
import ntfsimage  # noqa: E402

BLOCK = 4096


def digest(data):
    """What the judges compare contents by: SHA-1, which hashes files of hundreds of MiB for every
    state more than twice as fast as MD5."""
    return hashlib.sha1(data).hexdigest()


# ---- The recorded run ----

def read_log(path):
    """The log as a list of ('W', offset, bytes), ('B',), ('F',), ('J', bytes) and ('C',); a trim
    is read as a write of zeros."""
    ops, data = [], open(path, "rb").read()
    at = 0
    while at < len(data):
        tag = data[at:at + 1]
        at += 1
        if tag == b"W":
            offset, length = struct.unpack_from("<QQ", data, at)
            at += 16
            ops.append(("W", offset, data[at:at + length]))
            at += length
        elif tag == b"J":
            (length,) = struct.unpack_from("<Q", data, at)
            at += 8
            ops.append(("J", data[at:at + length]))
            at += length
        elif tag == b"T":
            # A trim: its bytes may read zeros from then on, or what they held (a write of zeros
            # that a power loss keeps or loses as any other).
            offset, length = struct.unpack_from("<QQ", data, at)
            at += 16
            ops.append(("W", offset, bytes(length)))
        elif tag in (b"B", b"F", b"C"):
            ops.append((tag.decode(),))
        else:
            raise SystemExit("bad log record at %d" % (at - 1))
    return ops


def make_volume(profile, path, seed, maker_args):
    maker = os.path.join(HERE, "..", "..", "tools", profile)
    if os.path.isfile(maker):
        subprocess.run([maker, path] + maker_args, check=True, stdout=subprocess.DEVNULL)
    else:
        subprocess.run([sys.executable, os.path.join(HERE, "make_fragmented_volume.py"), path, profile, str(seed)],
                       check=True)


def inode_of(img, rel):
    out = ntfsimage.run("ntfsinfo", "-F", "/" + rel, img, text=True).stdout
    return int(re.search(r"Dumping Inode (\d+)", out).group(1))


def what_was_judged(pristine, img, manifest):
    """The files the run moved, and those of them whose mapping lies in several MFT records (read
    from the records, see mapping_records.py) with their record counts. Problems when that is
    nothing: a run that moves nothing leaves every state intact and proves nothing."""
    moved = [rel for rel, _, _ in manifest.files
             if ntfsimage.runlist(pristine, path="/" + rel) != ntfsimage.runlist(img, path="/" + rel)]
    spread = {}
    for rel in moved:
        count = len(mapping_records.data_pieces(pristine, inode_of(pristine, rel)))
        if count > 1:
            spread[rel] = count
    problems = []
    if not moved:
        problems.append("the run moved no file")
    elif not spread:
        problems.append("no file the run moved has its mapping in more than one record")
    return moved, spread, problems


def record_run(recorder, pristine, work, fail_barrier, group, name, journal=False, sector=0):
    """The recorded run on a copy of pristine (in a partition at sector of a disk image when sector
    is set): the volume it leaves, its log and its output."""
    img, log = os.path.join(work, name + ".img"), os.path.join(work, name + ".log")
    prefix = os.path.join(work, "prefix-" + name)
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(os.path.join(prefix, "dosdevices"))
    target = img
    if sector:
        disk = os.path.join(work, name + ".disk")
        with open(disk, "wb") as f:
            f.truncate(sector * 512 + os.path.getsize(pristine))
        subprocess.run(["sfdisk", "-q", disk], input=b"%d,,7\n" % sector, check=True, capture_output=True)
        subprocess.run(["dd", "if=" + pristine, "of=" + disk, "bs=1M", "oflag=seek_bytes", "seek=%d" % (sector * 512),
                        "conv=notrunc", "status=none"], check=True)
        target = "%s@%d" % (disk, sector * 512)
    else:
        shutil.copyfile(pristine, img)
    out = subprocess.run([recorder] + (["--journal"] if journal else []) +
                         [log, target, str(fail_barrier), group, "-r", "N:\\*"], capture_output=True,
                         env=dict(os.environ, OMBRIX_PREFIX=prefix))
    if sector:
        subprocess.run(["dd", "if=" + disk, "of=" + img, "bs=1M", "iflag=skip_bytes", "skip=%d" % (sector * 512),
                        "status=none"], check=True)
        os.remove(disk)
    return img, read_log(log), out


def serial(img):
    with open(img, "rb") as f:
        f.seek(0x48)
        return struct.unpack("<Q", f.read(8))[0]


def journal_name(img):
    """The name the program gives the journal of the volume that is the whole of image img: its
    serial number, the file system (its id, else its device number) and inode of the image, and
    the volume's offset in it."""
    fsid = os.statvfs(img).f_fsid
    where = "%x" % fsid if fsid else "dev%x" % os.stat(img).st_dev
    return "%016x-file-%s-%x-0" % (serial(img), where, os.stat(img).st_ino)


# ---- What every reader must see ----

class Manifest:
    """The files of the volume and their contents, read from the pristine image by both readers."""

    def __init__(self, img, mnt):
        self.files = []    # (path, inode, digest)
        self.streams = {}  # path -> {name: digest} of its named streams
        self.icat = []     # (icat address, digest)
        ntfsimage.mount(img, mnt, "ro")
        try:
            for root, _, names in os.walk(mnt):
                for name in sorted(names):
                    full = os.path.join(root, name)
                    rel = os.path.relpath(full, mnt)
                    self.files.append((rel, os.stat(full).st_ino, digest(open(full, "rb").read())))
                    streams = fuse_streams(full)
                    if streams:
                        self.streams[rel] = streams
        finally:
            ntfsimage.unmount(mnt, img)
        for rel, inode, want in self.files:
            self.icat.append((str(inode), want))
            if rel in self.streams:
                for address, name in named_streams(img, inode):
                    self.icat.append((address, self.streams[rel]["user." + name]))
        problems = self.check_icat(img)
        if problems:
            raise SystemExit("icat and ntfs-3g disagree on the pristine volume: %s" % problems)


def fuse_streams(path):
    out = subprocess.run(["getfattr", "-d", "-m", "^user\\.", "-e", "hex", path], capture_output=True, text=True)
    streams = {}
    for line in out.stdout.splitlines():
        m = re.match(r"(user\.[^=]+)=0x([0-9a-f]*)$", line)
        if m:
            streams[m.group(1)] = digest(bytes.fromhex(m.group(2)))
    return streams


def named_streams(img, inode):
    out = ntfsimage.run("istat", img, str(inode), text=True).stdout
    return [("%d-128-%s" % (inode, m.group(1)), m.group(2))
            for m in re.finditer(r"Type: \$DATA \(128-(\d+)\)\s+Name: (\S+)", out) if m.group(2) != "N/A"]


# tests/ntfs/TskRead.cpp built: what icat reads of every address, for one opening of the volume.
READER = None


def sleuthkit_contents(img, addresses):
    """{address: content, or None where sleuthkit cannot read it}, as icat reads them."""
    if READER is None:
        contents = {}
        for address in addresses:
            out = subprocess.run(["icat", img, address], capture_output=True)
            contents[address] = out.stdout if out.returncode == 0 else None
        return contents
    # Through a file: a pipe carried hundreds of MiB at half the speed.
    with tempfile.TemporaryFile() as f:
        if subprocess.run([READER, img] + list(addresses), stdout=f).returncode != 0:
            return {address: None for address in addresses}
        f.seek(0)
        contents = {}
        for _ in addresses:
            address, size = f.readline().decode().rstrip("\n").rsplit(" ", 1)
            contents[address] = None if size == "error" else f.read(int(size))
    return contents


def check_icat(manifest, img):
    problems = []
    contents = sleuthkit_contents(img, [address for address, _ in manifest.icat])
    for address, want in manifest.icat:
        content = contents.get(address)
        if content is None or digest(content) != want:
            problems.append("icat %s reads %s" % (address, "an error" if content is None else "other content"))
    return problems


Manifest.check_icat = check_icat


# tests/ntfs/TskAccounting.cpp built: sleuthkit's view of the cluster accounting, beside ntfsresize's.
ACCOUNTING = None


def tsk_accounting(img):
    """Problems that sleuthkit's accounting of img finds, and the clusters it counts leaked."""
    out = subprocess.run([ACCOUNTING, img], capture_output=True, text=True)
    counts = {k: int(v) for k, v in re.findall(r"^(leaked|lost|shared|broken) (\d+)$", out.stdout, re.M)}
    if out.returncode not in (0, 1) or len(counts) != 4:
        return ["sleuthkit cannot account the volume: " + (out.stderr or out.stdout).strip()[-200:]], None
    wrong = [line.strip() for line in out.stdout.splitlines()
             if line.startswith("  ") and not line.strip().startswith("leaked")]
    return (["sleuthkit: " + "; ".join(wrong[:3])] if out.returncode else []), counts["leaked"]


def judge(manifest, img, mnt):
    """Problems with the state in img (empty: every file intact), and the clusters it leaks."""
    problems = []
    # Verbose: every mismatch is listed, not only the first ten.
    resize = subprocess.run(["ntfsresize", "-i", "-f", "-v", img], capture_output=True, text=True)
    report = resize.stdout + resize.stderr
    m = re.search(r"Totally (\d+) cluster accounting mismatches", report)
    leaked = int(m.group(1)) if m else 0
    wrong = [line for line in report.splitlines()
             if ("Cluster accounting failed" in line and "extra cluster in $Bitmap" not in line)
             or "multiple times" in line]
    if wrong or (resize.returncode != 0 and m is None):
        problems.append("ntfsresize: " + (wrong[0] if wrong else report.strip().splitlines()[-1]))
    if ACCOUNTING:
        found, tsk_leaked = tsk_accounting(img)
        problems += found
        # Two readers that share no code must count the same leak.
        if not found and not wrong and tsk_leaked != leaked:
            problems.append("sleuthkit counts %d clusters leaked, ntfsresize %d" % (tsk_leaked, leaked))
    problems += manifest.check_icat(img)
    if subprocess.run(["ntfs-3g", "-o", "ro", img, mnt], capture_output=True).returncode != 0:
        problems.append("ntfs-3g cannot mount the volume")
        return problems, leaked
    try:
        for rel, _, want in manifest.files:
            try:
                if digest(open(os.path.join(mnt, rel), "rb").read()) != want:
                    problems.append("ntfs-3g reads other content in " + rel)
            except OSError as error:
                problems.append("ntfs-3g cannot read %s: %s" % (rel, error))
        for rel, streams in manifest.streams.items():
            if fuse_streams(os.path.join(mnt, rel)) != streams:
                problems.append("ntfs-3g reads other named streams of " + rel)
    finally:
        ntfsimage.unmount(mnt, img)
    return problems, leaked


# ---- What the run may write ----

def attribute_runs(img, inode, attribute):
    """(vcn, lcn, length) of a non-resident attribute of a record, as ntfsinfo lists them."""
    out = ntfsimage.run("ntfsinfo", "-v", "-i", str(inode), img, text=True).stdout
    runs, inside = [], False
    for line in out.splitlines():
        if line.startswith("Dumping attribute"):
            inside = line.startswith("Dumping attribute " + attribute + " ")
            continue
        m = re.match(r"\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s*$", line)
        if inside and m:
            runs.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)))
    return runs


def audit(pristine, ops, moved):
    """Writes outside what a move may change: $Bitmap, the moved files' mapping records, and
    clusters that were free or held the moved files' data or attribute lists; where a mapping grows, also MFT records
    that were free, their bits in $MFT's bitmap, and $MFT's record 0 with its copy in $MFTMirr."""
    cluster, clusters, _ = ntfsimage.geometry(pristine)
    bits = ntfsimage.read_bitmap(pristine)
    bitmap = {lcn + k for _, lcn, length in ntfsimage.runlist(pristine, inode=6) for k in range(length)}
    mft_bitmap = {lcn + k for _, lcn, length in attribute_runs(pristine, 0, "$BITMAP") for k in range(length)}
    mirror = ntfsimage.runlist(pristine, inode=1)[0][1] * cluster
    mft_runs = ntfsimage.runlist(pristine, inode=0)
    record_size = 1024
    in_use = ntfsimage.run("ntfscat", "-i", "0", "-a", "0xb0", pristine).stdout
    allowed_records = {0} | {n for n in range(len(in_use) * 8) if not (in_use[n // 8] >> (n % 8)) & 1}
    allowed_records |= set(range(len(in_use) * 8, sum(length for _, _, length in mft_runs) * cluster // record_size))
    data = set()
    for path in moved:
        out = ntfsimage.run("ntfsinfo", "-v", "-F", "/" + path, pristine, text=True).stdout
        allowed_records.update(int(n) for n in re.findall(r"Dumping attribute \$DATA \(0x80\) from mft record (\d+)", out))
        data.update(lcn + k for _, lcn, length in ntfsimage.runlist(pristine, path="/" + path) if lcn >= 0
                    for k in range(length))
        # A non-resident attribute list that a growing mapping rewrites elsewhere is freed, then trimmed.
        data.update(lcn + k for _, lcn, length in attribute_runs(pristine, inode_of(pristine, path), "$ATTRIBUTE_LIST")
                    if lcn >= 0 for k in range(length))

    def record_of(offset):
        for vcn, lcn, length in mft_runs:
            if lcn * cluster <= offset < (lcn + length) * cluster:
                return (vcn * cluster + offset - lcn * cluster) // record_size
        return None

    problems, failed = [], False
    for op in ops:
        if op[0] == "F":
            failed = True
        if op[0] != "W":
            continue
        if failed:
            problems.append("a write after a failed barrier at %d" % op[1])
        offset, length = op[1], len(op[2])
        first, last = offset // cluster, (offset + length - 1) // cluster
        if all(c in bitmap or c in mft_bitmap for c in range(first, last + 1)):
            continue
        if offset == mirror and length == record_size:
            continue
        record = record_of(offset)
        if record is not None:
            # Whole records, each one the run may write (neighbours in $MFT go in one write).
            records = [record_of(at) for at in range(offset, offset + length, record_size)]
            if length % record_size or offset % record_size or any(r not in allowed_records for r in records):
                problems.append("a write to MFT records %s (%d bytes)" % (records, length))
            continue
        bad = [c for c in range(first, last + 1) if ntfsimage.used(bits, c) and c not in data]
        if bad:
            problems.append("a write to clusters %d.. held by something that did not move" % bad[0])
    return problems


# ---- Power-loss states ----

def epochs(ops):
    """The writes, each with the index of its op; and for each stretch between barriers, (first,
    end, ended by a barrier that succeeded) as indexes into the writes."""
    writes = [(op, k) for k, op in enumerate(ops) if op[0] == "W"]
    out, first, n = [], 0, 0
    for op in ops:
        if op[0] == "W":
            n += 1
        elif op[0] in "BF":
            out.append((first, n, op[0] == "B"))
            first = n
    out.append((first, n, False))
    return writes, out


def blocks(offset, data, unit=BLOCK, base=0):
    """A write as the pieces a power loss keeps or loses whole: unit bytes, aligned on the disk
    (the volume begins base bytes into it)."""
    out, at = [], offset
    while at < offset + len(data):
        end = min(((at + base) // unit + 1) * unit - base, offset + len(data))
        out.append((at, data[at - offset:end - offset]))
        at = end
    return out


def journal_at(ops, instant):
    """The journal's content once the ops before instant are done: each of its ops is durable when
    it returns."""
    content = b""
    for op in ops[:instant]:
        if op[0] == "J":
            content = op[1]
        elif op[0] == "C":
            content = b""
    return content


def make_states(ops, count, rng, all_prefixes, unit=BLOCK, base=0):
    """States as (prefix, extra, journal): the first prefix writes whole, then the patches of
    extra, and the journal's content at that instant."""
    indexed, spans = epochs(ops)
    writes = [w for w, _ in indexed]
    at_op = [k for _, k in indexed] + [len(ops)]

    def instant(prefix, extra_writes):
        # A power loss in the middle of the last write kept: nothing after it happened. With no
        # write cut, it came just before write prefix.
        return at_op[max(extra_writes)] + 1 if extra_writes else at_op[prefix]

    states = []
    prefixes = range(len(writes) + 1) if all_prefixes else sorted(rng.sample(range(len(writes) + 1),
                                                                             min(count // 3, len(writes) + 1)))
    states += [(k, [], journal_at(ops, instant(k, []))) for k in prefixes]
    # A write cut at a boundary: the first pieces of it reached the disk.
    multi = [k for k, w in enumerate(writes) if len(blocks(w[1], w[2], unit, base)) > 1]
    for k in rng.sample(multi, min(count // 3, len(multi))):
        pieces = blocks(writes[k][1], writes[k][2], unit, base)
        states.append((k, pieces[:rng.randrange(1, len(pieces))], journal_at(ops, instant(k, [k]))))
    # The journal's own write cut short: some of its sectors written, the file empty before it.
    for k in [k for k, op in enumerate(ops) if op[0] == "J"][:max(1, count // 20)]:
        data = bytearray(ops[k][1])
        for sector in range(0, len(data), 512):
            if rng.random() < 0.5:
                data[sector:sector + 512] = bytes(len(data[sector:sector + 512]))
        states.append((sum(1 for op in ops[:k] if op[0] == "W"), [], bytes(data)))
    # Any part of the writes since the last barrier, in whole pieces, in any order.
    open_spans = [(a, b) for a, b, _ in spans if b > a]
    while len(states) < count + (len(writes) + 1 if all_prefixes else 0) and open_spans:
        a, b = rng.choice(open_spans)
        extra, used = [], []
        for k in range(a, b):
            w = writes[k]
            if rng.random() < 0.5:
                kept = [p for p in blocks(w[1], w[2], unit, base) if rng.random() < 0.8]
                extra += kept
                used += [k] if kept else []
        states.append((a, extra, journal_at(ops, instant(a, used))))
    return writes, states


def apply(f, offset, data):
    f.seek(offset)
    f.write(data)


def next_run(ombrix, img, journal, work, worker):
    """One more run of the program (analysis) over img with the journal's content in its prefix:
    problems, and its standard error."""
    prefix = os.path.join(work, "next-prefix%d" % worker)
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(os.path.join(prefix, "dosdevices"))
    os.symlink(img, os.path.join(prefix, "dosdevices", "n:"))
    if journal:
        os.makedirs(os.path.join(prefix, "journal"))
        with open(os.path.join(prefix, "journal", journal_name(img)), "wb") as f:
            f.write(journal)
    return next_run_in(ombrix, prefix, work)


def next_run_in(ombrix, prefix, work):
    """One more run of the program (analysis) over drive N: of prefix: problems, and its standard
    error."""
    # One program at a time: a second one finds the first's system-wide lock and does nothing.
    with open(os.path.join(work, "next.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        out = subprocess.run([ombrix, "-a", "-r", "N:\\*"], capture_output=True,
                             env=dict(os.environ, OMBRIX_PREFIX=prefix))
    problems = [] if out.returncode == 0 else ["the next run ended with exit code %d: %s" %
                                               (out.returncode, out.stdout.decode(errors="replace")[-200:])]
    return problems, out.stderr.decode(errors="replace")


def judge_states(job):
    worker, pristine, writes, states, manifest_data, work, ombrix = job
    manifest = Manifest.__new__(Manifest)
    manifest.__dict__.update(manifest_data)
    img = os.path.join(work, "state%d.img" % worker)
    mnt = os.path.join(work, "mnt%d" % worker)
    os.makedirs(mnt, exist_ok=True)
    shutil.copyfile(pristine, img)
    done, results = 0, []
    for prefix, extra, journal in sorted(states, key=lambda s: s[0]):
        saved = []
        # Closed while the readers judge: the wait for ntfs-3g to let go of the image looks for any
        # process holding it.
        with open(img, "r+b") as f:
            while done < prefix:
                apply(f, writes[done][1], writes[done][2])
                done += 1
            for offset, data in extra:
                f.seek(offset)
                saved.append((offset, f.read(len(data))))
                apply(f, offset, data)
        if ombrix is None:
            problems, leaked = judge(manifest, img, mnt)
        else:
            # The state as the next run leaves it: every file intact and not a cluster leaked.
            after = os.path.join(work, "next%d.img" % worker)
            shutil.copyfile(img, after)
            problems, said = next_run(ombrix, after, journal, work, worker)
            if "wrote to the volume since" in said or "left as it is" in said:
                problems.append("the next run took the volume for changed: " + said.strip())
            more, leaked = judge(manifest, after, mnt)
            problems += more
            if leaked:
                problems.append("%d clusters leaked after the next run (which said: %s)" %
                                (leaked, said.strip() or "nothing"))
            os.remove(after)
        results.append((prefix, len(extra), problems, leaked))
        with open(img, "r+b") as f:
            for offset, data in reversed(saved):
                apply(f, offset, data)
    os.remove(img)
    return results


def judge_all(pristine, writes, states, manifest, work, workers, ombrix):
    jobs = [(w, pristine, writes, states[w::workers], manifest.__dict__, work, ombrix) for w in range(workers)]
    with multiprocessing.Pool(workers) as pool:
        return [r for part in pool.map(judge_states, jobs) for r in part]


def changed_volume(ombrix, pristine, ops, moved, work, mnt):
    """A commit left in the journal, then the volume changed by the ntfs-3g driver (a moved file
    appended to): the next run must touch nothing, say so, and keep the journal. Problems."""
    first_j = next((k for k, op in enumerate(ops) if op[0] == "J"), None)
    if first_j is None or not moved:
        return ["no journaled commit to leave behind"]
    retire = next((k for k in range(first_j, len(ops)) if ops[k][0] == "C"), len(ops))
    img = os.path.join(work, "changed.img")
    shutil.copyfile(pristine, img)
    with open(img, "r+b") as f:
        for op in ops[:retire]:
            if op[0] == "W":
                apply(f, op[1], op[2])
    ntfsimage.mount(img, mnt)
    try:
        with open(os.path.join(mnt, moved[0]), "ab") as f:
            f.write(os.urandom(1 << 20))
    finally:
        ntfsimage.unmount(mnt, img)
    before = digest(open(img, "rb").read())
    problems, said = next_run(ombrix, img, ops[first_j][1], work, 99)
    journal = os.path.join(work, "next-prefix99", "journal", journal_name(img))
    if digest(open(img, "rb").read()) != before:
        problems.append("the next run wrote to a volume that changed since its journal")
    if "another system wrote to the volume since" not in said:
        problems.append("the next run did not say the volume changed: %r" % said)
    if not os.path.exists(journal) or open(journal, "rb").read() != ops[first_j][1]:
        problems.append("the journal was not left as it was")
    os.remove(img)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("recorder")
    parser.add_argument("profile")
    parser.add_argument("states", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fail-barriers", type=int, default=0)
    parser.add_argument("--all-prefixes", action="store_true")
    parser.add_argument("--workers", type=int, default=max(2, os.cpu_count() or 2))
    parser.add_argument("--group-files", type=int, default=0, help="files one commit may hold (0: the program's bound)")
    parser.add_argument("--group-bytes", type=int, default=0, help="bytes one commit may copy (0: the program's bound)")
    parser.add_argument("--maker-args", default="", help="arguments of a maker in tools/, separated by commas")
    parser.add_argument("--journal", action="store_true", help="journal the commits; judge after one more run")
    parser.add_argument("--ombrix", help="the program, for the run after each state (with --journal)")
    parser.add_argument("--tear", type=int, default=BLOCK, help="bytes a power loss keeps or loses whole")
    parser.add_argument("--partition-sector", type=int, default=0, help="record the volume in a partition at this sector")
    parser.add_argument("--accounting", help="tsk_accounting: judge the cluster accounting with sleuthkit too")
    parser.add_argument("--reader", help="tsk_read: read the contents with sleuthkit in one process, not one icat a file")
    args = parser.parse_args()
    global ACCOUNTING, READER
    ACCOUNTING = args.accounting
    READER = args.reader
    if args.journal and not args.ombrix:
        parser.error("--journal needs --ombrix")
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="ombrix-power-loss-")
    failures = 0
    try:
        pristine = os.path.join(work, "pristine.img")
        make_volume(args.profile, pristine, args.seed, [a for a in args.maker_args.split(",") if a])
        mnt = os.path.join(work, "mnt")
        os.makedirs(mnt)
        manifest = Manifest(pristine, mnt)
        runs = [(0, "run")] + [(k, "fail%d" % k) for k in range(1, args.fail_barriers + 1)]
        judged = lost = leaked_states = 0
        moved = []
        for fail, name in runs:
            img, ops, out = record_run(args.recorder, pristine, work, fail, "%d:%d" % (args.group_files, args.group_bytes),
                                       name, args.journal, args.partition_sector)
            writes = [op for op in ops if op[0] == "W"]
            barriers = sum(1 for op in ops if op[0] in "BF")
            entries = sum(1 for op in ops if op[0] == "J")
            problems = []
            if fail == 0:
                # The files the whole run moved; a run whose barrier fails moves some of them.
                moved, spread, problems = what_was_judged(pristine, img, manifest)
                print("moved: %d files; with their mapping in several records: %s" %
                      (len(moved), ", ".join("%s (%d)" % item for item in sorted(spread.items())) or "none"))
            problems += audit(pristine, ops, moved)
            if fail == 0:
                end_problems, _ = judge(manifest, img, mnt)
                problems += ["after the run: " + p for p in end_problems]
                output = out.stdout.decode(errors="replace").replace("\r", "")
                whole_run_barriers = barriers
                print("run: %d writes, %d barriers, %d journal entries, %d files defragmented" %
                      (len(writes), barriers, entries, output.count("Fragments after: 1\n")))
                if args.journal and entries == 0:
                    problems.append("the run journaled nothing")
                if args.journal:
                    changed = changed_volume(args.ombrix, pristine, ops, moved, work, mnt)
                    print("changed volume after a journaled commit: %s" % ("; ".join(changed) or "nothing touched, said so"))
                    problems += ["changed volume: " + p for p in changed]
            elif not any(op[0] == "F" for op in ops):
                continue  # the run had fewer barriers than this
            elif out.returncode != 1 and fail < whole_run_barriers:
                # Only the last barrier, at unmount, follows no move whose report it could belie.
                problems.append("the run ended with exit code %d after a barrier failed" % out.returncode)
            for p in problems:
                print("FAIL: %s: %s" % (name, p))
            failures += len(problems)
            count = args.states if fail == 0 else max(8, args.states // 10)
            writes, states = make_states(ops, count, rng, args.all_prefixes and fail == 0, args.tear,
                                         args.partition_sector * 512)
            ombrix = args.ombrix if args.journal else None
            for prefix, extra, problems, leaked in judge_all(pristine, writes, states, manifest, work, args.workers, ombrix):
                judged += 1
                leaked_states += leaked > 0
                if problems:
                    lost += 1
                    print("FAIL: %s: state after %d writes and %d more blocks: %s" %
                          (name, prefix, extra, "; ".join(problems[:3])))
            os.remove(img)
        print("power-loss states judged: %d, lost or corrupted: %d, with clusters leaked: %d" %
              (judged, lost, leaked_states))
        failures += lost
    finally:
        subprocess.run(["rm", "-rf", work])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
