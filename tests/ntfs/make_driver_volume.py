#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Makes an NTFS image whose big files the ntfs-3g driver itself fragmented and mapped, as a user's
volume gets them: through a FUSE mount the start of the volume is filled with files of one hole's
size, every other one is deleted, and the big files are written into the holes. The driver fills
each extent record of their mappings to the brim; the rest of the volume is one free region.

  make_driver_volume.py IMAGE SIZE_MIB FILE_MIB HOLE_KIB [--files N] [--cluster BYTES] [--seed S]
                        [--full FREE_CLUSTERS] [--drop-fill] [--sparse-compressed] [--fill-rest]

Files: big0.bin ... (N of FILE_MIB each, default one), and fill/ with the files left between the
holes (deleted at the end with --drop-fill, for tests that read every file). --sparse-compressed:
instead of the big files, sparse/lead.bin, inside.bin and across.bin (a leading hole, holes
inside compression units, holes across them) and compressed/text.txt and random.bin (compressible
and not), each of FILE_MIB, written piece by piece. --fill-rest: the sparse files sparse/lead.bin,
stride.bin and inside.bin (4 KiB pieces every 8 or 12 KiB, lead.bin from its middle on) are written
on the empty volume, where the driver puts each piece where its offset falls; then the space they
leave is taken by rest.bin before the volume grows, so that the only free region lies past the
first SIZE_MIB (past LCN 65,536 for 256 MiB of 4 KiB clusters: the files' new first LCNs need a byte
more than their old ones). --full: a nearly full volume instead (FILE_MIB and HOLE_KIB unused): N files of 8 clusters
(small/NNNNN.bin) whose clusters interleave, eight files at a time, and the rest of the volume
taken by rest.bin but FREE_CLUSTERS clusters.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfsimage  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("image")
    p.add_argument("size_mib", type=int)
    p.add_argument("file_mib", type=float)
    p.add_argument("hole_kib", type=int)
    p.add_argument("--files", type=int, default=1)
    p.add_argument("--cluster", type=int, default=4096)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--full", type=int, default=None)
    p.add_argument("--drop-fill", action="store_true")
    p.add_argument("--sparse-compressed", action="store_true")
    p.add_argument("--fill-rest", action="store_true")
    a = p.parse_args()
    rng = random.Random(a.seed)
    with open(a.image, "wb") as f:
        f.truncate(a.size_mib << 20)
    ntfsimage.run("mkntfs", "-F", "-q", "-Q", "-c", str(a.cluster), a.image)
    mnt = tempfile.mkdtemp()
    hole = a.hole_kib << 10
    file_bytes = int(a.file_mib * (1 << 20)) // a.cluster * a.cluster

    def mounted(work):
        ntfsimage.mount(a.image, mnt)
        try:
            work()
        finally:
            ntfsimage.unmount(mnt, a.image)

    # Holes for twice the big files' bytes, or for the small files of a full volume.
    hole_bytes = 2 * (5 if a.sparse_compressed else a.files) * file_bytes + 4 * hole
    names = []

    def write_file(name, size):
        with open(os.path.join(mnt, name), "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 20)
                f.write(rng.randbytes(n))
                left -= n

    def fill():
        # Hole-sized files at the volume's start, then one spacer over the rest of it.
        os.mkdir(os.path.join(mnt, "fill"))
        chunk = bytes(hole)
        for k in range(hole_bytes // hole):
            name = os.path.join(mnt, "fill", "%06d" % k)
            with open(name, "wb") as f:
                f.write(chunk)
            names.append(name)
        st = os.statvfs(mnt)
        spare = st.f_bavail * st.f_frsize - 64 * a.cluster
        with open(os.path.join(mnt, "spacer"), "wb") as f:
            while spare >= a.cluster:
                n = min(spare, 8 << 20) // a.cluster * a.cluster
                try:
                    f.write(bytes(n))
                    f.flush()
                except OSError:
                    break
                spare -= n

    def punch():
        for name in names[::2]:
            os.remove(name)

    def write_sparse_and_compressed():
        # Sparse files with a leading hole, holes inside compression units and holes across them,
        # and compressed files that compress and that do not, written piece by piece into holes.
        os.mkdir(os.path.join(mnt, "sparse"))
        os.mkdir(os.path.join(mnt, "compressed"))
        subprocess.run(["setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00000810",
                        os.path.join(mnt, "compressed")], check=True)
        size = file_bytes
        layouts = {"lead.bin": [(size // 2, size // 2)],
                   "inside.bin": [(at, 4096) for at in range(0, size, 12288)],
                   "across.bin": [(at, 20480) for at in range(36864, size - 20480, 102400)]}
        if a.fill_rest:
            # Written on an empty volume, the driver puts each piece where its offset falls: the
            # mapping is as short as the files' moves will leave it but for the first LCN.
            layouts = {"lead.bin": [(at, 4096) for at in range(size // 2, size, 8192)],
                       "stride.bin": [(at, 4096) for at in range(0, size, 8192)],
                       "inside.bin": layouts["inside.bin"]}
        for name, pieces in layouts.items():
            with open(os.path.join(mnt, "sparse", name), "wb") as f:
                f.truncate(size)
                for at, length in pieces:
                    for off in range(at, at + length, 4096):
                        f.seek(off)
                        f.write(rng.randbytes(min(4096, at + length - off)))
        text = b"".join(b"line %07d of a text that compresses well\n" % k for k in range(size // 40 + 1))[:size]
        for name, data in (("text.txt", text), ("random.bin", rng.randbytes(size // 2))):
            with open(os.path.join(mnt, "compressed", name), "wb") as f:
                for off in range(0, len(data), 4096):
                    f.write(data[off:off + 4096])
        if not a.fill_rest:
            os.remove(os.path.join(mnt, "spacer"))  # no file to read in full for nothing

    def write_big():
        if a.sparse_compressed:
            write_sparse_and_compressed()
        for k in range(0 if a.sparse_compressed else a.files):
            write_file("big%d.bin" % k, file_bytes)
        if a.drop_fill:
            subprocess.run(["rm", "-r", os.path.join(mnt, "fill")], check=True)

    def fill_rest():
        # Every free cluster taken, a cluster at a time where it must: the volume grows after.
        with open(os.path.join(mnt, "rest.bin"), "wb", buffering=0) as f:
            for n in (8 << 20, a.cluster):
                while True:
                    try:
                        f.write(bytes(n))
                    except OSError:
                        break

    def nearly_full():
        # Files of 8 clusters appended to a cluster at a time, eight at once, so that their
        # clusters interleave; then one file over the rest of the volume but FREE clusters.
        os.mkdir(os.path.join(mnt, "small"))
        for group in range(0, a.files, 8):
            ks = range(group, min(group + 8, a.files))
            outs = [open(os.path.join(mnt, "small", "%05d.bin" % k), "wb", buffering=0) for k in ks]
            for _ in range(8):
                for f in outs:
                    f.write(rng.randbytes(a.cluster))
            for f in outs:
                f.close()
        st = os.statvfs(mnt)
        spare = st.f_bavail * st.f_frsize - a.full * a.cluster
        if spare >= a.cluster:
            write_file("rest.bin", spare // a.cluster * a.cluster)

    try:
        if a.full is not None:
            mounted(nearly_full)
            return
        if a.fill_rest:
            mounted(write_big)
            mounted(fill_rest)
        else:
            mounted(fill)
            mounted(punch)
            mounted(write_big)
        # The free region: the volume grown by ntfsresize, the holes kept as they are.
        with open(a.image, "r+b") as f:
            f.truncate((a.size_mib << 20) + (5 if a.sparse_compressed else a.files) * file_bytes * 5 // 4 + (4 << 20))
        ntfsimage.run("ntfsresize", "-f", "-P", a.image, input=b"y\n")
        ntfsimage.run("ntfsfix", "-d", a.image)  # ntfsresize leaves it marked for a check
    finally:
        if os.path.ismount(mnt):
            subprocess.run(["umount", mnt])
        os.rmdir(mnt)


if __name__ == "__main__":
    main()
