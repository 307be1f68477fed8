#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""One volume, one owner, made for real and judged by readers that share no code with Ombrix
(the ntfs-3g mount and sleuthkit's icat for contents, ntfsresize and, with --accounting,
sleuthkit's accounting for clusters):
  - an image and a loop device over it at two letters: the second is refused, naming the first;
  - an image mounted by ntfs-3g through a loop device or a hard link: refused, nothing written;
    and while a run holds an image, ntfs-3g cannot mount it by any of its names;
then states an interrupted commit leaves (rebuilt from a recorded run's writes, with its journal
entry), each followed by what another system or the user does before the next run:
  - a backup of the volume (same serial number) used first: it never takes the original's entry,
    which finishes the original's commit afterwards;
  - the moved file overwritten through ntfs-3g, or a cluster of it written raw: the next run
    writes nothing, keeps the entry and says why; every cluster reads the user's bytes;
  - the clusters the commit left marked in use reclaimed (as chkdsk does) and reused by new files:
    the next run writes nothing and says so; nothing is shared;
  - a bit of the entry flipped: kept and said, nothing changed;
  - the torn record is hiberfil.sys's: the journal mends it before the volume is judged;
and `ombrix-drives --forget-journal` sets an entry left as it is aside, after which files move.

  ownership_test.py OMBRIX OMBRIX_DRIVES RECORDER [--accounting TSK_ACCOUNTING] [--reader TSK_READ]
"""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ntfsimage  # noqa: E402
import power_loss  # noqa: E402

TOOLS = os.path.join(HERE, "..", "..", "tools")
passed = failed = 0


def ok(what):
    global passed
    passed += 1
    print("ok: " + what)


def bad(what):
    global failed
    failed += 1
    print("FAIL: " + what)


def check(cond, what, detail=""):
    ok(what) if cond else bad(what + (": " + detail if detail else ""))


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


class Drives:
    """A drive table in its own prefix."""

    def __init__(self, work, name, **links):
        self.prefix = os.path.join(work, "prefix-" + name)
        shutil.rmtree(self.prefix, ignore_errors=True)
        os.makedirs(os.path.join(self.prefix, "dosdevices"))
        for letter, target in links.items():
            os.symlink(target, os.path.join(self.prefix, "dosdevices", letter.lower() + ":"))

    def journal(self, img, content):
        os.makedirs(os.path.join(self.prefix, "journal"), exist_ok=True)
        path = os.path.join(self.prefix, "journal", power_loss.journal_name(img))
        with open(path, "wb") as f:
            f.write(content)
        return path

    def run(self, *args):
        out = subprocess.run([ARGS.ombrix] + list(args), capture_output=True, env=dict(os.environ, OMBRIX_PREFIX=self.prefix))
        return out.returncode, out.stdout.decode(errors="replace").replace("\r", ""), out.stderr.decode(errors="replace")

    def drives(self, *args):
        out = subprocess.run([ARGS.drives] + list(args), capture_output=True, text=True,
                             env=dict(os.environ, OMBRIX_PREFIX=self.prefix))
        return out.returncode, out.stdout, out.stderr


def judged(manifest, img, mnt, leaks_allowed=True):
    problems, leaked = power_loss.judge(manifest, img, mnt)
    if not leaks_allowed and leaked:
        problems.append("%d clusters leaked" % leaked)
    return problems


skipped = []


def losetup(img):
    """A loop device over img, or None where this machine has none to give (said as a skip)."""
    out = subprocess.run(["losetup", "-f", "--show", img], capture_output=True, text=True)
    if out.returncode != 0:
        skipped.append("no loop device: " + out.stderr.strip())
        return None
    return out.stdout.strip()


def fragments(img, path):
    return len(ntfsimage.runlist(img, path=path))


# ---- Two names of one volume ----

def two_names(pristine, work, mnt):
    img = os.path.join(work, "names.img")
    shutil.copyfile(pristine, img)
    loop = losetup(img)
    if loop is None:
        return
    try:
        drives = Drives(work, "names", Q=img, R=loop)
        for first, second in (("Q", "R"), ("R", "Q")):
            shutil.copyfile(pristine, img)
            code, out, err = drives.run("-r", first + ":\\fragmented.bin", second + ":\\tree\\sub\\nested.bin")
            check(re.search(r"^ombrix: drive %s: refused: in use by another program or drive \(.*\): drive %s:;" %
                            (second, first), err, re.M) is not None,
                  "image and loop device, %s: first: %s: is refused, naming %s:" % (first, second, first), err.strip())
            check(fragments(img, "/tree/sub/nested.bin") == fragments(pristine, "/tree/sub/nested.bin") and
                  fragments(img, "/fragmented.bin") == 1,
                  "image and loop device, %s: first: only the first drive's file moved" % first)
            problems = power_loss.judge(MANIFEST, img, mnt)[0]
            check(not problems, "image and loop device, %s: first: contents and accounting" % first, "; ".join(problems))
    finally:
        subprocess.run(["losetup", "-d", loop])


def mounted_elsewhere(pristine, work, mnt):
    img = os.path.join(work, "mounted.img")
    link = os.path.join(work, "mounted-link.img")
    shutil.copyfile(pristine, img)
    os.link(img, link)
    drives = Drives(work, "mounted", Q=img)
    loop = losetup(img)
    try:
        for name, source in (("through a loop device", loop), ("through a hard link", link)):
            if source is None:
                continue
            ntfsimage.mount(source, mnt)
            try:
                before = sha(img)
                code, out, err = drives.run("-r", "Q:\\fragmented.bin")
                check(("refused: mounted elsewhere (%s): %s mounted at %s; unmount it first" % (img, source, mnt)) in err,
                      "mounted %s: refused, naming the mount" % name, err.strip())
                check(sha(img) == before, "mounted %s: nothing written" % name)
            finally:
                ntfsimage.unmount(mnt, img)
        # A run holding the image (its syncs slowed): no name of it mounts.
        held = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-e", "inject=fdatasync:delay_enter=2000000",
                                 ARGS.ombrix, "-r", "Q:\\*"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, OMBRIX_PREFIX=drives.prefix))
        time.sleep(1.0)
        for source in [name for name in (img, link, loop) if name is not None]:
            mounted = subprocess.run(["ntfs-3g", source, mnt], capture_output=True).returncode == 0
            if mounted:
                ntfsimage.unmount(mnt, img)
            check(not mounted and held.poll() is None, "while a run holds the image, ntfs-3g cannot mount " + source)
        held.wait()
    finally:
        if loop is not None:
            subprocess.run(["losetup", "-d", loop])
    problems = power_loss.judge(MANIFEST, img, mnt)[0]
    check(not problems, "mounted elsewhere: contents and accounting after the held run", "; ".join(problems))


# ---- States an interrupted commit leaves ----

def record(pristine, work, name, masks):
    """A recorded run over a copy of pristine, journaled: its ops."""
    img, log = os.path.join(work, name + ".rec.img"), os.path.join(work, name + ".log")
    shutil.copyfile(pristine, img)
    drives = Drives(work, "rec-" + name)
    subprocess.run([ARGS.recorder, "--journal", log, img, "0", "0"] + masks, capture_output=True,
                   env=dict(os.environ, OMBRIX_PREFIX=drives.prefix), check=True)
    os.remove(img)
    return power_loss.read_log(log)


def interrupted(pristine, ops, img, records_new, tear=0):
    """img: pristine as the run of ops leaves it inside its first commit that writes more than
    records_new records, after records_new of them (and the first tear bytes of the next one);
    returns the journal's content at that instant."""
    for j, op in enumerate(ops):
        if op[0] != "J":
            continue
        first_barrier = next(k for k in range(j, len(ops)) if ops[k][0] in "BF")
        second = next(k for k in range(first_barrier + 1, len(ops)) if ops[k][0] in "BF")
        record_writes = [k for k in range(first_barrier + 1, second) if ops[k][0] == "W"]
        if len(record_writes) <= records_new:
            continue
        shutil.copyfile(pristine, img)
        stop = record_writes[records_new]
        with open(img, "r+b") as f:
            for op in ops[:stop]:
                if op[0] == "W":
                    f.seek(op[1])
                    f.write(op[2])
            if tear:
                f.seek(ops[stop][1])
                f.write(ops[stop][2][:tear])
        return power_loss.journal_at(ops, stop)
    raise SystemExit("FAIL: no commit writes more than %d records" % records_new)


def user_content(img, mnt, path):
    ntfsimage.mount(img, mnt, "ro")
    try:
        return power_loss.digest(open(os.path.join(mnt, path), "rb").read())
    except OSError as error:
        return str(error)
    finally:
        ntfsimage.unmount(mnt, img)


def backup(pristine, ops, work, mnt):
    a, b = os.path.join(work, "original.img"), os.path.join(work, "backup.img")
    entry = interrupted(pristine, ops, a, 2)
    shutil.copyfile(a, b)
    drives = Drives(work, "backup", N=a, B=b)
    journal = drives.journal(a, entry)
    code, out, err = drives.run("-a", "B:\\*")
    check(open(journal, "rb").read() == entry, "a backup used first leaves the original's entry as it is", err.strip())
    check("interrupted run" not in err, "a backup used first says nothing of the original's commit", err.strip())
    code, out, err = drives.run("-a", "N:\\*")
    check("the last commit of an interrupted run is finished" in err, "the original's commit is finished afterwards",
          err.strip())
    problems = judged(MANIFEST, a, mnt, leaks_allowed=False)
    check(not problems, "the original after its recovery: contents, accounting, nothing leaked", "; ".join(problems))


def overwritten(pristine, ops, work, mnt, big):
    img = os.path.join(work, "overwritten.img")
    entry = interrupted(pristine, ops, img, 2)
    drives = Drives(work, "overwritten", N=img)
    journal = drives.journal(img, entry)
    ntfsimage.mount(img, mnt)
    try:
        size = os.path.getsize(os.path.join(mnt, big))
        subprocess.run(["dd", "if=/dev/urandom", "of=" + os.path.join(mnt, big), "bs=1M", "count=%d" % (size >> 20),
                        "conv=notrunc", "status=none"], check=True)
    finally:
        ntfsimage.unmount(mnt, img)
    wanted = user_content(img, mnt, big)
    before = sha(img)
    code, out, err = drives.run("-a", "N:\\" + big)
    check("another system wrote to the volume since" in err and "ombrix-drives --forget-journal N:" in err,
          "overwritten through ntfs-3g: the next run says so, and the way out", err.strip())
    check(sha(img) == before and open(journal, "rb").read() == entry, "overwritten through ntfs-3g: nothing written, the entry kept")
    check(user_content(img, mnt, big) == wanted, "overwritten through ntfs-3g: the user's bytes read back")
    inode = power_loss.inode_of(img, big)
    icat = subprocess.run(["icat", img, str(inode)], capture_output=True).stdout
    check(power_loss.digest(icat) == wanted, "overwritten through ntfs-3g: sleuthkit reads the user's bytes")
    # The file's content is the user's now.
    theirs = power_loss.Manifest.__new__(power_loss.Manifest)
    theirs.files = [(rel, n, wanted if rel == big else digest) for rel, n, digest in MANIFEST.files]
    theirs.streams = MANIFEST.streams
    theirs.icat = [(address, wanted if address == str(inode) else digest) for address, digest in MANIFEST.icat]
    problems = judged(theirs, img, mnt)
    check(not problems, "overwritten through ntfs-3g: contents and accounting (nothing lost or shared)", "; ".join(problems))
    # The way out: set aside, after which the file moves and keeps the user's bytes.
    code, listing, _ = drives.drives()
    check("read-only: its journal holds a commit left as it is" in listing, "ombrix-drives shows the entry kept", listing)
    code, said, errors = drives.drives("--forget-journal", "N:")
    check(code == 0 and not os.path.exists(journal) and any(f.startswith(os.path.basename(journal) + ".forgotten-")
                                                            for f in os.listdir(os.path.dirname(journal))),
          "--forget-journal sets the entry aside", said + errors)
    code, out, err = drives.run("N:\\" + big)
    check("Fragments after: 1" in out and user_content(img, mnt, big) == wanted,
          "after --forget-journal the file moves, with the user's bytes", out[-200:] + err)
    problems = judged(theirs, img, mnt)
    check(not problems, "after --forget-journal: contents and accounting", "; ".join(problems))


def written_raw(pristine, ops, work, mnt, big):
    """A cluster of the file written in place by something that leaves the file's record alone."""
    img = os.path.join(work, "raw.img")
    entry = interrupted(pristine, ops, img, 1)
    drives = Drives(work, "raw", N=img)
    journal = drives.journal(img, entry)
    cluster = ntfsimage.geometry(img)[0]
    runs = ntfsimage.runlist(img, path="/" + big)
    # The last run lies in a record the commit has not written yet (records are written in order).
    _, lcn, _ = runs[-1]
    with open(img, "r+b") as f:
        f.seek(lcn * cluster)
        f.write(os.urandom(cluster))
    wanted = user_content(img, mnt, big)
    before = sha(img)
    code, out, err = drives.run("-a", "N:\\" + big)
    check("was written since it was copied" in err, "a cluster written raw: the next run says the data changed", err.strip())
    check(sha(img) == before and open(journal, "rb").read() == entry, "a cluster written raw: nothing written, the entry kept")
    check(user_content(img, mnt, big) == wanted, "a cluster written raw: the bytes written read back")


def reclaimed(pristine, ops, work, mnt, big):
    """Clusters the commit left marked in use freed (as chkdsk frees them) and taken by new files:
    those its written records left (the copies of the others are the data proof's, see
    written_raw)."""
    img = os.path.join(work, "reclaimed.img")
    entry = interrupted(pristine, ops, img, 2)
    drives = Drives(work, "reclaimed", N=img)
    journal = drives.journal(img, entry)
    report = subprocess.run(["ntfsresize", "-i", "-f", "-v", img], capture_output=True, text=True).stdout
    extra = [int(m) for m in re.findall(r"Cluster accounting failed at (\d+) .*extra cluster in \$Bitmap", report)]
    left = {lcn + k for _, lcn, length in ntfsimage.runlist(pristine, path="/" + big) if lcn >= 0 for k in range(length)}
    extra = [lcn for lcn in extra if lcn in left]
    bits = ntfsimage.read_bitmap(img)
    for lcn in extra:
        ntfsimage.mark(bits, lcn, 0)
    ntfsimage.write_bitmap(img, bits)
    ntfsimage.mount(img, mnt)
    try:
        os.makedirs(os.path.join(mnt, "new"))
        for i in range(400):
            try:
                with open(os.path.join(mnt, "new", "f%d" % i), "wb") as f:
                    f.write(os.urandom(256 << 10))
            except OSError:
                break
    finally:
        ntfsimage.unmount(mnt, img)
    before = sha(img)
    code, out, err = drives.run("-a", "N:\\*")
    check(bool(extra) and "which the commit claims or frees" in err,
          "clusters reclaimed and reused (%d): the next run says another record uses them" % len(extra), err.strip())
    check(sha(img) == before and open(journal, "rb").read() == entry, "clusters reclaimed and reused: nothing written")
    report = subprocess.run(["ntfsresize", "-i", "-f", "-v", img], capture_output=True, text=True).stdout
    check("multiple times" not in report, "clusters reclaimed and reused: none shared")


def flipped(pristine, ops, work, mnt):
    img = os.path.join(work, "flipped.img")
    entry = bytearray(interrupted(pristine, ops, img, 1))
    entry[len(entry) // 2] ^= 0x04
    drives = Drives(work, "flipped", N=img)
    journal = drives.journal(img, bytes(entry))
    before = sha(img)
    code, out, err = drives.run("-a", "N:\\*")
    check("is damaged" in err, "an entry with a flipped bit: said", err.strip())
    check(sha(img) == before and open(journal, "rb").read() == bytes(entry), "an entry with a flipped bit: kept, nothing written")


def torn_hiberfile(pristine, work, mnt):
    img = os.path.join(work, "hiberfile.img")
    shutil.copyfile(pristine, img)
    ntfsimage.mount(img, mnt)
    try:
        os.rename(os.path.join(mnt, "fragmented.bin"), os.path.join(mnt, "hiberfil.sys"))
    finally:
        ntfsimage.unmount(mnt, img)
    with_hiberfile = os.path.join(work, "hiberfile-pristine.img")
    shutil.copyfile(img, with_hiberfile)
    ops = record(with_hiberfile, work, "hiberfile", ["-r", "N:\\hiberfil.sys"])
    entry = interrupted(with_hiberfile, ops, img, 0, tear=512)
    drives = Drives(work, "hiberfile", N=img)
    drives.journal(img, entry)
    code, out, err = drives.run("-a", "N:\\*")
    check("the last commit of an interrupted run is finished" in err and "read-only" not in err,
          "a torn hiberfil.sys record: the journal mends it before the volume is judged", err.strip())
    code, listing, _ = drives.drives()
    check(re.search(r"^N:.*read-write", listing, re.M) is not None, "a torn hiberfil.sys record: read-write after", listing)
    ntfsimage.mount(img, mnt, "ro")
    try:
        got = power_loss.digest(open(os.path.join(mnt, "hiberfil.sys"), "rb").read())
    except OSError as error:
        got = str(error)
    finally:
        ntfsimage.unmount(mnt, img)
    want = dict((rel, digest) for rel, _, digest in MANIFEST.files)["fragmented.bin"]
    check(got == want and fragments(img, "/hiberfil.sys") == 1, "a torn hiberfil.sys record: it reads its content, moved")


def main():
    global ARGS, MANIFEST
    parser = argparse.ArgumentParser()
    parser.add_argument("ombrix")
    parser.add_argument("drives")
    parser.add_argument("recorder")
    parser.add_argument("--accounting")
    parser.add_argument("--reader")
    ARGS = parser.parse_args()
    power_loss.ACCOUNTING = ARGS.accounting
    power_loss.READER = ARGS.reader
    work = tempfile.mkdtemp(prefix="ombrix-ownership-")
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt)
    try:
        small = os.path.join(work, "small.img")
        subprocess.run([os.path.join(TOOLS, "make-test-volume"), small], check=True, stdout=subprocess.DEVNULL)
        MANIFEST = power_loss.Manifest(small, mnt)
        two_names(small, work, mnt)
        mounted_elsewhere(small, work, mnt)
        torn_hiberfile(small, work, mnt)

        big = os.path.join(work, "big.img")
        subprocess.run([sys.executable, os.path.join(HERE, "make_driver_volume.py"), big, "128", "8", "8", "--files", "2",
                        "--drop-fill"], check=True, stdout=subprocess.DEVNULL)
        MANIFEST = power_loss.Manifest(big, mnt)
        ops = record(big, work, "big", ["-r", "N:\\big0.bin"])
        backup(big, ops, work, mnt)
        overwritten(big, ops, work, mnt, "big0.bin")
        written_raw(big, ops, work, mnt, "big0.bin")
        reclaimed(big, ops, work, mnt, "big0.bin")
        flipped(big, ops, work, mnt)
    finally:
        subprocess.run(["umount", mnt], capture_output=True)
        subprocess.run(["rm", "-rf", work])
    print("ownership: %d passed, %d failed" % (passed, failed))
    for reason in skipped:
        print("skipped: " + reason)
    # What could not be made here is a skip, not a pass (ctest: SKIP_RETURN_CODE 77).
    sys.exit(1 if failed else 77 if skipped else 0)


if __name__ == "__main__":
    main()
