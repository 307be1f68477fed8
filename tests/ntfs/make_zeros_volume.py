#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Makes an NTFS image of files of zeros that the ntfs-3g driver fragmented, whose blocks of zeros the
image holds as holes, as a VM image that was compacted or copied sparse holds them: the driver
fills the volume's start with files of 16 KiB and the rest with a spacer, every other small file is
deleted, zeros.dat (all zeros) and mixed.dat (every other 64 KiB zeros, the rest data) are written
into the holes a hole at a time, in hundreds of fragments each, and the spacer is deleted, leaving the rest of the volume free; then every block of
zeros in the image is dug out (fallocate --dig-holes).

  make_zeros_volume.py IMAGE
"""
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfsimage  # noqa: E402


def main():
    img = sys.argv[1]
    mnt = tempfile.mkdtemp()
    with open(img, "wb") as f:
        f.truncate(128 << 20)
    subprocess.run(["mkntfs", "-F", "-f", "-Q", "-q", img], check=True, stderr=subprocess.DEVNULL)
    rng = random.Random(1)
    piece = 16 << 10
    ntfsimage.mount(img, mnt)
    try:
        os.mkdir(os.path.join(mnt, "fill"))
        for k in range(1600):
            with open(os.path.join(mnt, "fill", "%04d" % k), "wb") as f:
                f.write(rng.randbytes(piece))
        # The rest of the volume taken, so that the files of zeros can go nowhere but the holes.
        with open(os.path.join(mnt, "rest"), "wb") as f:
            try:
                while True:
                    f.write(bytes(1 << 20))
                    f.flush()
            except OSError:
                pass
        for k in range(0, 1600, 2):
            os.remove(os.path.join(mnt, "fill", "%04d" % k))
        # Written a hole at a time, so that each file takes hundreds of fragments (its mapping
        # more than one record holds) and mixed.dat's stretches of zeros are 64 KiB long.
        for k in range(384):
            for name, data in (("zeros.dat", bytes(piece)),
                               ("mixed.dat", rng.randbytes(piece) if k // 4 % 2 else bytes(piece))):
                with open(os.path.join(mnt, name), "ab") as f:
                    f.write(data)
        os.remove(os.path.join(mnt, "rest"))
    finally:
        ntfsimage.unmount(mnt, img)
        os.rmdir(mnt)
    subprocess.run(["fallocate", "--dig-holes", img], check=True)


if __name__ == "__main__":
    main()
