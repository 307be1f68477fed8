#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Mappings that grow into new extent records past LCN 2^31, where an LCN in the mapping pairs takes
five bytes instead of four, on a volume of a terabyte.

  usage: growing_far_test.py OMBRIX [TSK_ACCOUNTING]
  exit 0 pass, 1 fail, 77 skip (no room for the sparse image, no FUSE, a tool missing)

The cases in tests/ntfs/cases/growing-mappings-* show the growth past LCN 65,536, as far as a volume
of 256 MiB reaches; this shows it at the step only a volume of more than 2^31 clusters has (1 TiB of
512-byte clusters; OMBRIX_GROWING_FAR_CLUSTER=4096 makes it 8 TiB, slower). Each extent record's
mapping starts again from LCN 0, so every record needs the byte, not only the base one.

The fixture, in a sparse image in /var/tmp (or in a tmpfs of its own where that cannot hold it):
mkntfs, then through an ntfs-3g FUSE mount sparse/stride.bin (pieces of 128 clusters every 256) and
sparse/lead.bin (the same after a leading hole). The driver writes each piece where its offset
falls, near LCN 2^28 where the data zone starts, and fills the extent records to the brim. Pieces
and holes of 128 clusters, so that lengths and distances take two bytes before and after the move
alike, and every other extent record is filled exactly: the move changes nothing in them but the
width of their first LCN, and those have no room for it. A spacer file of a terabyte cannot be
written in minutes, so every free cluster below 2^31 plus a margin is then marked in use in $Bitmap
directly, leaving the only free region past it. Those clusters are leaked (in use, referred to by
nothing), which the program allows: the judges compare leaks before and after, not ask for none.

The judges, after `ombrix -r` and `ombrix -a`: each file in one fragment (two with the leading hole)
by judge.py (ntfs-3g's ntfsinfo) and by mapping_records.py (a reader of its own), its first LCN in
the free region, its mapping in more records than before, those records holding its range one after
another with the runs ntfs-3g reads, $MFTMirr matching $MFT, its content as written by ntfscat,
sleuthkit's icat and a read-only ntfs-3g mount. The cluster accounting: ntfsresize counts
mismatches in an int and, verbose, lists every one (a line a cluster), so on two billion leaked
clusters only its plain total is usable (kept under 2^31 here: the same before and after, nothing
referenced twice), and that total mixes clusters leaked with clusters lost. So at the end the
clusters marked here are unmarked again (those the run freed stay free) and ntfsresize -v must then
account every cluster. tsk_accounting counts each kind apart, in 64 bits: "leaked" the same before
and after, "lost", "shared" and "broken" none; and none leaked once unmarked.
"""
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no caches left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import judge  # noqa: E402
import mapping_records  # noqa: E402
import ntfsimage  # noqa: E402

SKIP = 77
CLUSTER = int(os.environ.get("OMBRIX_GROWING_FAR_CLUSTER", "512"))
FAR = 1 << 31
CUTOFF = FAR + (1 << 16)  # the free region starts here: a margin past 2^31, a multiple of 8
ROOM = 1 << 19  # free clusters past CUTOFF: three times what the files take
PIECE = HOLE = 128  # clusters: lengths and distances of two bytes, before the move and after
PIECES = 600  # about six extent records a file
FILES = {"sparse/stride.bin": 0, "sparse/lead.bin": PIECES * (PIECE + HOLE)}  # name: its leading hole
WANT_FRAGMENTS = {"sparse/stride.bin": 1, "sparse/lead.bin": 2}
DATA_BYTES = len(FILES) * PIECES * PIECE * CLUSTER
TOOLS = ("mkntfs", "ntfs-3g", "ntfsinfo", "ntfscat", "ntfsresize", "icat", "fuser", "umount")

failures = []


def check(ok, what, why=""):
    print("%s: %s" % (what, "yes" if ok else "NO (%s)" % why))
    if not ok:
        failures.append(what)


def fragments(n):
    return "%d fragment%s" % (n, "" if n == 1 else "s")


def skip(why):
    print("skip: " + why)
    sys.exit(SKIP)


def popcount(data):
    return int.from_bytes(data, "little").bit_count()


def md5_of(cmd):
    """The md5 of what cmd writes, read a piece at a time: the files are tens of MiB."""
    digest = hashlib.md5()
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as proc:
        for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def place_image(work):
    """A sparse image of the volume's size in work, or in a tmpfs of its own mounted there; the
    tmpfs mount point, or None."""
    size = (CUTOFF + ROOM + 1) * CLUSTER  # the last sector holds the backup boot sector
    need = (512 << 20) + 3 * DATA_BYTES  # $Bitmap, $LogFile, the files before and after the move
    img = os.path.join(work, "vol.img")
    try:
        st = os.statvfs(work)
        if st.f_bavail * st.f_frsize < need:
            raise OSError("less than %d MiB free" % (need >> 20))
        with open(img, "wb") as f:
            f.truncate(size)
        return img, None
    except OSError as error:
        if os.path.exists(img):
            os.remove(img)
        print("note: %s cannot hold the image (%s): a tmpfs of its own" % (work, error))
    shm = os.path.join(work, "tmpfs")
    os.mkdir(shm)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % (need >> 20), "tmpfs", shm]).returncode != 0:
        os.rmdir(shm)
        skip("neither %s nor a tmpfs can hold a sparse image of %d GiB" % (work, size >> 30))
    img = os.path.join(shm, "vol.img")
    try:
        with open(img, "wb") as f:
            f.truncate(size)
    except OSError as error:
        subprocess.run(["umount", shm])
        os.rmdir(shm)
        skip("no tmpfs holds a sparse image of %d GiB either (%s)" % (size >> 30, error))
    return img, shm


def make_files(img, mnt):
    """Writes the sparse files through the driver, a piece at a time in order; their md5s."""
    rng = random.Random(31)
    contents = {}
    ntfsimage.mount(img, mnt)
    try:
        os.mkdir(os.path.join(mnt, "sparse"))
        for name, lead in FILES.items():
            digest = hashlib.md5(bytes(lead * CLUSTER))
            fd = os.open(os.path.join(mnt, name), os.O_WRONLY | os.O_CREAT)
            os.ftruncate(fd, (lead + PIECES * (PIECE + HOLE)) * CLUSTER)
            for k in range(PIECES):
                piece = rng.randbytes(PIECE * CLUSTER)
                os.pwrite(fd, piece, (lead + k * (PIECE + HOLE)) * CLUSTER)
                digest.update(piece)
                digest.update(bytes(HOLE * CLUSTER))
            os.close(fd)
            contents[name] = digest.hexdigest()
    finally:
        ntfsimage.unmount(mnt, img)
    return contents


def width(value):
    """Bytes of a signed value in mapping pairs."""
    n = 1
    while not -(1 << (8 * n - 1)) <= value < 1 << (8 * n - 1):
        n += 1
    return n


def pairs_once_moved(runs, lcn):
    """Bytes (with the terminator) of one record's mapping pairs once its runs lie one after
    another from lcn, holes kept, runs that then touch joined: what the move leaves in it."""
    joined = []
    for vcn, at, length in runs:
        if joined and at >= 0 and joined[-1][1] >= 0 and joined[-1][0] + joined[-1][2] == vcn:
            joined[-1][2] += length
        else:
            joined.append([vcn, at, length])
    size, last = 1, 0
    for _, at, length in joined:
        size += 1 + width(length)
        if at >= 0:
            size += width(lcn - last)
            last = lcn
            lcn += length
    return size


def leak_below_cutoff(img):
    """Marks every free cluster below CUTOFF in use, whole bytes at a time; the bitmap's bytes below
    it as they were, and the count of free clusters past it."""
    bits = ntfsimage.read_bitmap(img)
    clusters = ntfsimage.geometry(img)[1]
    n = CUTOFF >> 3
    below = bytes(bits[:n])
    bits[:n] = b"\xff" * n
    ntfsimage.write_bitmap(img, bits)
    tail = int.from_bytes(bits[n:], "little") & ((1 << (clusters - CUTOFF)) - 1)
    return below, clusters - CUTOFF - tail.bit_count()


def unleak(img, below):
    """Unmarks what leak_below_cutoff marked: the clusters it found free. Those the run freed stay
    free; those it took stay in use (none should lie there)."""
    bits = ntfsimage.read_bitmap(img)
    n = len(below)
    bits[:n] = (int.from_bytes(bits[:n], "little") & int.from_bytes(below, "little")).to_bytes(n, "little")
    ntfsimage.write_bitmap(img, bits)


def resize_report(img, verbose):
    """ntfsresize's check of the cluster accounting: (its exit, total mismatches, listed clusters
    marked free, whether some are referred to twice or outside the volume, its output)."""
    out = subprocess.run(["ntfsresize", "-i", "-f"] + (["-v"] if verbose else []) + [img],
                         capture_output=True, text=True, timeout=300)
    report = out.stdout + out.stderr
    total = re.search(r"Totally (-?\d+) cluster accounting mismatches", report)
    missing = len(re.findall(r"missing cluster in \$Bitmap", report))
    twice = re.search(r"referenced multiple times|referenced outside|Outside of the volume", report)
    return out.returncode, int(total.group(1)) if total else 0, missing, twice is not None, report


def tsk_counts(tsk, img):
    out = subprocess.run([tsk, img], capture_output=True, text=True, timeout=300)
    counts = {k: int(v) for k, v in re.findall(r"^(leaked|lost|shared|broken) (\d+)$", out.stdout, re.M)}
    return out.returncode, counts, out.stderr.strip()


def inode_of(img, name):
    out = ntfsimage.run("ntfsinfo", "-F", "/" + name, img, text=True).stdout
    return int(re.search(r"Dumping Inode (\d+)", out).group(1))


def ombrix(binary, work, *args):
    """One run, shown as a transcript; a run of another test holding the system-wide lock is
    waited out."""
    env = dict(os.environ, OMBRIX_PREFIX=os.path.join(work, "prefix"))
    for _ in range(12):
        out = subprocess.run([binary] + list(args), capture_output=True, text=True, env=env, timeout=900)
        if "already running" not in out.stdout + out.stderr:
            break
        print("note: another Ombrix holds the lock; waiting")
        time.sleep(15)
    text = (out.stdout + out.stderr).replace("\r", "")
    print("$ ombrix " + " ".join("'%s'" % a if "\\" in a else a for a in args))
    print(text.rstrip("\n"))
    print("exit %d" % out.returncode)
    return out.returncode, text


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    binary = os.path.realpath(sys.argv[1])
    tsk = os.path.realpath(sys.argv[2]) if len(sys.argv) == 3 else None
    missing_tools = [t for t in TOOLS if shutil.which(t) is None]
    if missing_tools:
        skip("missing " + ", ".join(missing_tools))
    if not os.path.exists("/dev/fuse"):
        skip("no /dev/fuse")
    if tsk is None:
        print("note: no tsk_accounting given: sleuthkit's accounting not judged")
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="ombrix-growing-far.", dir="/var/tmp" if os.path.isdir("/var/tmp") else None)
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    os.makedirs(os.path.join(work, "prefix", "dosdevices"))
    shm = None
    try:
        img, shm = place_image(work)
        os.symlink(img, os.path.join(work, "prefix", "dosdevices", "n:"))
        ntfsimage.run("mkntfs", "-q", "-F", "-Q", "-f", "-c", str(CLUSTER), img)
        contents = make_files(img, mnt)
        inodes = {name: inode_of(img, name) for name in FILES}

        # ---- The fixture: full records below 2^31, the only free region past it ----
        before = {}
        for name, ino in inodes.items():
            pieces = mapping_records.data_pieces(img, ino)
            first = next(lcn for _, lcn, _ in judge.runlist(img, "/" + name) if lcn >= 0)
            before[name] = len(pieces)
            # The records whose runs, once moved past the margin, no longer fit: the growth is forced.
            tight = [n for n, _, _, _, room, runs in pieces if pairs_once_moved(runs, CUTOFF) > room]
            check(len(pieces) >= 3 and tight and 1 << 23 <= first < FAR,
                  "%s: the driver wrote it from LCN %d into %d records, %d of them too full for a byte more"
                  % (name, first, len(pieces), len(tight)),
                  "room left: %s" % [room - pairs for _, _, _, pairs, room, _ in pieces])
        below, free_past = leak_below_cutoff(img)
        leaked = CUTOFF - popcount(below)
        needed = len(FILES) * PIECES * PIECE
        check(free_past >= needed and leaked < FAR,
              "%d clusters below LCN %d marked in use, fewer than 2^31; %d free past it, the files need %d"
              % (leaked, CUTOFF, free_past, needed), "no room past the margin, or too many for ntfsresize's int")
        if tsk:
            rc, counts, err = tsk_counts(tsk, img)
            check(rc == 0 and counts == dict(leaked=leaked, lost=0, shared=0, broken=0),
                  "sleuthkit counts those clusters leaked, nothing else amiss", "%d %s %s" % (rc, counts, err))
            leaked_tsk = counts.get("leaked")
        _, total0, missing0, twice0, _ = resize_report(img, verbose=False)
        check(total0 == leaked and missing0 == 0 and not twice0,
              "ntfsresize counts as many mismatches, nothing referenced twice", "%d, %d listed missing%s" %
              (total0, missing0, ", some referenced twice" if twice0 else ""))
        print("note: fixture made in %.0f s" % (time.monotonic() - started))

        # ---- The run ----
        patterns = ["N:\\sparse\\*"]
        ran = time.monotonic()
        rc, out = ombrix(binary, work, "-r", *patterns)
        print("note: the run took %.1f s" % (time.monotonic() - ran))
        check(rc == 0, "the run exits 0", "exit %d" % rc)
        for name, want in WANT_FRAGMENTS.items():
            said = re.search(r"Defragmenting file: N:\\%s\n(?:  Fragments before: \d+\n   Fragments after: (\d+))?"
                             % re.escape(name.replace("/", "\\")), out)
            check(said is not None and said.group(1) == str(want),
                  "%s: the run says %s after" % (name, fragments(want)),
                  "its lines: %r" % (said.group(0) if said else None))
        rc, out = ombrix(binary, work, "-a", *patterns)
        check(rc == 0, "the analysis exits 0", "exit %d" % rc)
        for name, want in WANT_FRAGMENTS.items():
            said = re.search(r"^(\d+)\t[ *] N:\\%s$" % re.escape(name.replace("/", "\\")), out, re.M)
            check(said is not None and int(said.group(1)) == want,
                  "%s: the analysis counts %s" % (name, fragments(want)), said.group(0) if said else "not listed")

        # ---- The files ----
        for name, ino in inodes.items():
            want = WANT_FRAGMENTS[name]
            runs = judge.runlist(img, "/" + name)
            pieces = mapping_records.data_pieces(img, ino)
            raw_runs = [run for piece in pieces for run in piece[5]]
            check(judge.fragments(runs) == want, "%s: in %s by judge.py" % (name, fragments(want)),
                  "%d" % judge.fragments(runs))
            check(mapping_records.fragments(raw_runs) == want,
                  "%s: in %s by mapping_records.py" % (name, fragments(want)),
                  "%d" % mapping_records.fragments(raw_runs))
            first = next((lcn for _, lcn, _ in runs if lcn >= 0), -1)
            check(first >= CUTOFF, "%s: its first LCN %d lies in the free region past 2^31" % (name, first),
                  "below %d" % CUTOFF)
            check(len(pieces) > before[name], "%s: its mapping grew from %d into %d records" %
                  (name, before[name], len(pieces)), "no more records")
            vcn, joined = 0, True
            for _, first_vcn, last_vcn, _, _, _ in pieces:
                joined = joined and first_vcn == vcn
                vcn = last_vcn + 1
            check(joined and vcn == FILES[name] + PIECES * (PIECE + HOLE),
                  "%s: its records hold its range one after another" % name, [(p[1], p[2]) for p in pieces])
            check(raw_runs == runs, "%s: the runs its records hold are those ntfs-3g reads" % name, "they differ")
            got = md5_of(["ntfscat", img, "/" + name])
            check(got == contents[name], "%s: content kept (ntfscat)" % name, got)
            got = md5_of(["icat", img, str(ino)])
            check(got == contents[name], "%s: content kept (icat)" % name, got)
        mft = subprocess.run(["ntfscat", img, "$MFT"], capture_output=True).stdout
        mirror = subprocess.run(["ntfscat", img, "$MFTMirr"], capture_output=True).stdout
        check(len(mirror) > 0 and mft[:len(mirror)] == mirror, "$MFTMirr mirrors $MFT's first records",
              "%d bytes differ" % sum(a != b for a, b in zip(mft, mirror)))
        try:
            ntfsimage.mount(img, mnt, "ro")
            try:
                got = {name: md5_of(["cat", os.path.join(mnt, name)]) for name in FILES}
            finally:
                ntfsimage.unmount(mnt, img)
            check(got == contents, "contents kept (ntfs-3g mount)", got)
        except subprocess.CalledProcessError as error:
            check(False, "contents kept (ntfs-3g mount)", "it cannot mount: %s" % error.stderr.decode().strip())

        # ---- The accounting ----
        if tsk:
            rc, counts, err = tsk_counts(tsk, img)
            check(rc == 0 and counts == dict(leaked=leaked_tsk, lost=0, shared=0, broken=0),
                  "sleuthkit: as many leaked as before, nothing lost, shared or broken", "%d %s %s" % (rc, counts, err))
        _, total1, missing1, twice1, _ = resize_report(img, verbose=False)
        check(total1 == total0 and missing1 == 0 and not twice1,
              "ntfsresize: as many mismatches as before, none referenced twice", "%d, %d missing%s" %
              (total1, missing1, ", some referenced twice" if twice1 else ""))
        unleak(img, below)
        rc, total2, _, twice2, report2 = resize_report(img, verbose=True)
        check(rc == 0 and total2 == 0 and not twice2, "the marked clusters unmarked: ntfsresize accounts every cluster",
              "exit %d: %s" % (rc, " / ".join(line for line in report2.splitlines()
                                              if re.search("accounting|multiple|outside|rror", line, re.I))[:2000]))
        if tsk:
            rc, counts, err = tsk_counts(tsk, img)
            check(rc == 0 and counts == dict(leaked=0, lost=0, shared=0, broken=0),
                  "the marked clusters unmarked: sleuthkit accounts every cluster", "%d %s %s" % (rc, counts, err))
    finally:
        if os.path.ismount(mnt):
            subprocess.run(["umount", mnt])
        if shm:
            subprocess.run(["umount", shm])
        shutil.rmtree(work)
    print("note: %.0f s in all" % (time.monotonic() - started))
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
