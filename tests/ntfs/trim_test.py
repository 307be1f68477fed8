#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Freed clusters given back where the volume lies, judged on the host: a sparse image file whose
fragmented files a run moves must take no more of its file system after the run than before it
(a MiB allowed), its contents and cluster accounting unchanged (the ntfs-3g mount and sleuthkit
for contents, ntfsresize and, with --accounting, sleuthkit for clusters). Volumes:
  - the small test volume, its files of data;
  - tools/make-zeros-volume: files the ntfs-3g driver wrote with zeros, whole or every other
    64 KiB, whose clusters the image then holds as holes (dug out, as a VM image compacted or
    copied sparse holds them): the
    copies must not write the zeros into the image, where they would take the room the trims
    gave back.
Cases, on each:
  - the image itself at a drive letter: the clusters the files left are punched out of it;
  - a loop device over the image (where this machine gives one that discards): they are
    discarded on the device, and the loop driver punches them out of its backing file;
  - OMBRIX_TRIM=off: nothing given back, so the image grows by the bytes moved. This is what
    the other cases would show without their trims, and the run must have moved enough for the
    difference to tell.

  trim_test.py OMBRIX [--accounting TSK_ACCOUNTING] [--reader TSK_READ]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import power_loss  # noqa: E402

ALLOWED = 1 << 20      # bytes an image may grow by in a run that gives clusters back
LEAST_MOVED = 4 << 20  # bytes the run must move for the allowance to tell trims from none

failures = 0


def check(cond, what, detail=""):
    global failures
    if cond:
        print("ok: " + what)
    else:
        failures += 1
        print("FAIL: " + what + (": " + detail if detail else ""))


def allocated(path):
    os.sync()
    return os.stat(path).st_blocks * 512


def loop_device(img):
    """A loop device over img that takes discards, or None (said) where there is none."""
    out = subprocess.run(["losetup", "-f", "--show", img], capture_output=True, text=True)
    if out.returncode != 0:
        print("skip: no loop device: " + out.stderr.strip())
        return None
    loop = out.stdout.strip()
    with open("/sys/block/%s/queue/discard_max_bytes" % os.path.basename(loop)) as f:
        if int(f.read()) == 0:
            print("skip: %s takes no discards" % loop)
            subprocess.run(["losetup", "-d", loop])
            return None
    return loop


def run(ombrix, work, target, trim):
    """One defragmenting run over drive N: (target): its exit code and standard output."""
    prefix = os.path.join(work, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(os.path.join(prefix, "dosdevices"))
    os.symlink(target, os.path.join(prefix, "dosdevices", "n:"))
    env = dict(os.environ, OMBRIX_PREFIX=prefix)
    env.pop("OMBRIX_TRIM", None)
    if not trim:
        env["OMBRIX_TRIM"] = "off"
    out = subprocess.run([ombrix, "-r", "N:\\*"], capture_output=True, env=env)
    return out.returncode, out.stdout.decode(errors="replace").replace("\r", "")


def trims_on(ombrix, work, volume, pristine, manifest, mnt):
    """The cases on one volume."""
    img = os.path.join(work, "vol.img")
    # (case, through a loop device, trims on)
    cases = [("no trims", False, False), ("image", False, True), ("loop device", True, True)]
    moved = None
    for case, through_loop, trim in cases:
        name = "%s, %s" % (volume, case)
        subprocess.run(["cp", "--sparse=always", pristine, img], check=True)
        before = allocated(img)
        loop = loop_device(img) if through_loop else None
        if through_loop and loop is None:
            continue
        try:
            code, out = run(ombrix, work, loop or img, trim)
        finally:
            if loop:
                subprocess.run(["losetup", "-d", loop], check=True)
        grown = allocated(img) - before
        defragmented = out.count("Fragments after: 1\n")
        check(code == 0 and defragmented > 0, "%s: the run defragments files" % name,
              "exit code %d, %d files in one fragment after" % (code, defragmented))
        if not trim:
            moved = grown
            check(grown >= LEAST_MOVED, "%s: the image grows by the bytes moved (%d KiB)" % (name, grown >> 10),
                  "too little moved to tell trims from none")
        else:
            check(grown <= ALLOWED, "%s: the image takes no more room than before (%+d KiB; %d KiB without trims)" %
                  (name, grown >> 10, (moved or 0) >> 10))
        problems, leaked = power_loss.judge(manifest, img, mnt)
        check(not problems and leaked == 0, "%s: contents and accounting unchanged" % name,
              "; ".join(problems[:3]) or "%d clusters leaked" % leaked)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ombrix")
    parser.add_argument("--accounting")
    parser.add_argument("--reader")
    args = parser.parse_args()
    power_loss.ACCOUNTING = args.accounting
    power_loss.READER = args.reader
    work = tempfile.mkdtemp(prefix="ombrix-trims-")
    try:
        mnt = os.path.join(work, "mnt")
        os.makedirs(mnt)
        for volume in ("small", "make-zeros-volume"):
            pristine = os.path.join(work, volume + ".img")
            power_loss.make_volume(volume, pristine, 1, [])
            trims_on(args.ombrix, work, volume, pristine, power_loss.Manifest(pristine, mnt), mnt)
    finally:
        subprocess.run(["rm", "-rf", work])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
