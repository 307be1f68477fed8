#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The judges where the tests go: a 16 TiB volume, and a file whose mapping spans more than 256
extent records, more than sleuthkit follows.

  usage: judges_at_scale_test.py TSK_ACCOUNTING

16 TiB (sparse; in a tmpfs of its own where the work folder's file system holds no file so large):
tsk_accounting finishes with its memory far under the volume's bitmap and counts what ntfsresize
counts, past LCN 2^32 - 1000 too.

More than 256 extent records: sleuthkit's icat reads the file short; ntfs_raw.py reads it whole (the
content the ntfs-3g mount reads, the runs ntfsinfo lists, the runs mapping_records.py finds); and
tsk_accounting, which reads such a file raw, counts nothing leaked on the untouched volume and
finds faults past the 256th record as ntfsresize does. The fixture, written by the ntfs-3g driver
through a FUSE mount in a few seconds: on 512-byte clusters, one cluster written at every other
cluster of a sparse file. The driver places each cluster where its VCN falls, so the file takes a
run and a hole for every cluster written, about 175 clusters to an extent record, and leaves a free
cluster beside each of them.
"""
import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no caches left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import damage  # noqa: E402
import judge  # noqa: E402
import mapping_records  # noqa: E402
import ntfs_raw  # noqa: E402
import ntfsimage  # noqa: E402

CLUSTER = 512
WRITTEN = 48000  # clusters: about 270 extent records
SLEUTHKIT_RECORDS = 256

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def md5(data):
    return hashlib.md5(data).hexdigest()


def make(img, mnt):
    with open(img, "wb") as f:
        f.truncate(64 << 20)
    ntfsimage.run("mkntfs", "-F", "-q", "-Q", "-c", str(CLUSTER), img)
    rng = random.Random(7)
    ntfsimage.mount(img, mnt)
    try:
        fd = os.open(os.path.join(mnt, "comb.bin"), os.O_WRONLY | os.O_CREAT)
        os.ftruncate(fd, 2 * WRITTEN * CLUSTER)
        for k in range(WRITTEN):
            os.pwrite(fd, rng.randbytes(CLUSTER), 2 * k * CLUSTER)
        os.close(fd)
        with open(os.path.join(mnt, "small.bin"), "wb") as f:  # two clusters, beyond the comb
            f.write(rng.randbytes(2 * CLUSTER - 24))
    finally:
        ntfsimage.unmount(mnt, img)
    ntfsimage.mount(img, mnt, "ro")
    try:
        return md5(open(os.path.join(mnt, "comb.bin"), "rb").read())
    finally:
        ntfsimage.unmount(mnt, img)


def inode_of(img, name):
    return int(ntfsimage.run("ntfsinfo", "-F", "/" + name, img, text=True).stdout.split("Dumping Inode ")[1].split()[0])


# Runs tsk_accounting and tells, beside its exit, output and errors, the peak memory of it and of
# what it runs.
RUN_MEASURED = """import json, resource, subprocess, sys
out = subprocess.run(sys.argv[1:], capture_output=True, text=True)
print(json.dumps([out.returncode, out.stdout, out.stderr, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))
"""


def accounting(tsk, img):
    status, out, err, peak = json.loads(subprocess.run([sys.executable, "-c", RUN_MEASURED, tsk, img],
                                                       capture_output=True, text=True, check=True).stdout)
    counts = {k: int(v) for k, v in re.findall(r"^(leaked|lost|shared|broken) (\d+)$", out, re.M)}
    return status, counts, err, peak


def resize_mismatches(img):
    out = subprocess.run(["ntfsresize", "-i", "-f", "-v", img], capture_output=True, text=True)
    report = out.stdout + out.stderr
    return (len(re.findall(r"missing cluster in \$Bitmap", report)),
            len(re.findall(r"extra cluster in \$Bitmap", report)))


def point_first_run(img, record, lcn):
    """Rewrites the LCN of the first run of the record's unnamed $DATA in place."""
    vol = damage.Volume(img)
    for kind, at, raw in vol.attributes(record):
        if kind == 0x80 and raw[at + 8] and raw[at + 9] == 0:
            pos = at + struct.unpack_from("<H", raw, at + 0x20)[0]
            field, width = pos + 1 + (raw[pos] & 0xF), raw[pos] >> 4
            if any(field < end and field + width > end - 2 for end in range(512, vol.record_size + 1, 512)):
                raise SystemExit("the run's LCN lies on an update sequence slot")
            vol.write(vol.record_offset(record) + field, lcn.to_bytes(width, "little", signed=True))
            return
    raise SystemExit("record %d has no non-resident $DATA" % record)


def judge_cases(tsk, img, cases, fresh):
    """Each case: (name, damage, tsk_accounting's exit and counts, ntfsresize's (missing, extra) or
    None), judged on img after fresh() and the damage."""
    for name, hurt, status, counts, resize in cases:
        fresh()
        hurt()
        got_status, got, stderr, peak = accounting(tsk, img)
        got = {k: v for k, v in got.items() if k in counts}
        check((got_status, got) == (status, counts),
              "%s: tsk_accounting exits %d with %s (wants %d with %s)" % (name, got_status, got, status, counts))
        if resize is not None:
            check(resize_mismatches(img) == resize, "%s: ntfsresize finds as much" % name)
        yield name, stderr, peak


def huge_volume(tsk, work, mnt):
    img, shm = os.path.join(work, "huge.img"), None
    try:
        with open(img, "wb") as f:
            f.truncate(16 << 40)
    except OSError:
        os.remove(img)
        shm = os.path.join(work, "tmpfs")
        os.mkdir(shm)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g", "tmpfs", shm]).returncode != 0:
            print("skip 16 TiB: this file system holds no such file, and no tmpfs can be mounted")
            os.rmdir(shm)
            return
        img = os.path.join(shm, "huge.img")
        with open(img, "wb") as f:
            f.truncate(16 << 40)
    try:
        ntfsimage.run("mkntfs", "-F", "-q", "-Q", "-c", "4096", img)
        rng = random.Random(16)
        ntfsimage.mount(img, mnt)
        try:
            for k, size in enumerate((37000, 74000, 3000000, 20)):
                with open(os.path.join(mnt, "f%d.bin" % k), "wb") as f:
                    f.write(rng.randbytes(size))
        finally:
            ntfsimage.unmount(mnt, img)
        runs = ntfsimage.runlist(img, path="/f2.bin")
        with ntfs_raw.Volume(img) as vol:
            check(vol.streams(inode_of(img, "f2.bin"))[(ntfs_raw.DATA, "")][0] == runs,
                  "16 TiB: ntfs_raw.py reads the runs ntfsinfo -v lists")
            clusters = vol.clusters
        bitmap_kib = (clusters + 7) // 8 // 1024
        # In place: the untouched volume first.
        for name, _, peak in judge_cases(tsk, img, [
                ("16 TiB untouched", lambda: None, 0, dict(leaked=0, lost=0, shared=0, broken=0), (0, 0)),
                ("16 TiB, a file's cluster marked free, one near the end marked in use",
                 lambda: (judge.flip_bit(img, runs[0][1]), judge.flip_bit(img, clusters - 1000)),
                 1, dict(leaked=1, lost=1, shared=0, broken=0), (1, 1)),
        ], lambda: None):
            check(peak < bitmap_kib // 8, "%s: tsk_accounting's peak memory %d KiB, the bitmap %d KiB"
                  % (name, peak, bitmap_kib))
    finally:
        if shm:
            subprocess.run(["umount", shm])
            os.rmdir(shm)
        elif os.path.exists(img):
            os.remove(img)


def many_records(tsk, work, mnt):
    pristine, img = os.path.join(work, "pristine.img"), os.path.join(work, "vol.img")
    mounted_md5 = make(pristine, mnt)
    comb, small = inode_of(pristine, "comb.bin"), inode_of(pristine, "small.bin")

    # ---- The fixture: more extent records than sleuthkit follows ----
    vol = ntfs_raw.Volume(pristine)  # read only: copies of the image are judged
    records = {a.record for a in vol.file(comb)} - {comb}
    check(len(records) > SLEUTHKIT_RECORDS, "comb.bin spans %d extent records" % len(records))
    raw_runs = vol.streams(comb)[(ntfs_raw.DATA, "")][0]
    check(raw_runs == ntfsimage.runlist(pristine, inode=comb),
          "ntfs_raw.py reads the %d runs ntfsinfo -v lists" % len(raw_runs))
    pieces = mapping_records.data_pieces(pristine, comb)
    check([run for piece in pieces for run in piece[5]] == raw_runs and len(pieces) == len(records),
          "mapping_records.py finds those runs in as many records")
    check(md5(vol.content(comb)) == mounted_md5, "ntfs_raw.py reads the content the ntfs-3g mount reads")
    icat = subprocess.run(["icat", pristine, str(comb)], capture_output=True).stdout
    sleuthkit_short = md5(icat) != mounted_md5
    print(("ok   " if sleuthkit_short else "note ") + "sleuthkit's icat reads %s" %
          ("other content: it follows no more than 256 extent records" if sleuthkit_short else "it whole"))

    # ---- The judges, on the volume as made and with faults past sleuthkit's reach ----
    last = pieces[-1]
    tail = next(lcn for _, lcn, _ in last[5] if lcn >= 0)  # a cluster the last record maps
    check(vol.bitmap(tail, 2) == [1, 0], "the driver left the cluster beside %d free" % tail)
    cases = [
        ("untouched", lambda: None, 0, dict(leaked=0, lost=0, shared=0, broken=0), (0, 0)),
        ("a cluster the last extent record maps, marked free", lambda: judge.flip_bit(img, tail),
         1, dict(leaked=0, lost=1, shared=0, broken=0), (1, 0)),
        ("the free cluster beside it, marked in use", lambda: judge.flip_bit(img, tail + 1),
         0, dict(leaked=1, lost=0, shared=0, broken=0), (0, 1)),
        # Its two clusters: the comb's and the free one beside it; its own two left leaked.
        ("small.bin's run pointed at it", lambda: point_first_run(img, small, tail),
         1, dict(leaked=2, lost=1, shared=1, broken=0), None),
        # What sleuthkit reads of it is counted: the rest of the comb leaked.
        ("the last extent record torn", lambda: damage.bad_record(damage.Volume(img), last[0]),
         1, dict(lost=0, shared=0, broken=1), None),
    ]
    for name, stderr, _ in judge_cases(tsk, img, cases, lambda: shutil.copyfile(pristine, img)):
        if sleuthkit_short:
            check(re.search(r"read raw: \d+ \(records .*\b%d\b" % comb, stderr) is not None,
                  "%s: tsk_accounting reads comb.bin raw" % name)


def main():
    tsk = os.path.realpath(sys.argv[1])
    work = tempfile.mkdtemp()
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    try:
        huge_volume(tsk, work, mnt)
        many_records(tsk, work, mnt)
    finally:
        if os.path.ismount(mnt):
            subprocess.run(["umount", mnt])
        shutil.rmtree(work)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
