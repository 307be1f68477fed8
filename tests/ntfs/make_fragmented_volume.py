#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Makes an NTFS image whose files are fragmented in a controlled way, fast: before ntfs-3g writes
the files, every free cluster is marked in use but for the gaps of a chosen pattern, so that the
allocator can only place the files there; afterwards those marks are taken back. The volume is
then consistent (ntfsresize accounts every cluster) and has a large free region at its end.

  make_fragmented_volume.py IMAGE PROFILE [SEED]

PROFILE small or large: a test volume with these files (names relative to the root):
  big.dat             hundreds (small) or thousands (large) of fragments: an attribute list
                      and several extent records hold its runs
  more.dat            hundreds of fragments
  streams.dat         fragmented, with 40 named streams (attribute list)
  linked.dat          fragmented, with a second name tree/alias.dat (hard link)
  tree/sub/nested.dat fragmented, below two directories
  sparse.dat          sparse: 64 KiB of data every 256 KiB, a compression unit to a gap
  compressed/text.txt compressed: units that compress to two clusters alternate with units that do
                      not compress, a pair to a gap
  contiguous.dat      one fragment; small.txt: data in its record
PROFILE many-files: 10,000 files of 11 fragments (45 KiB) in directories of 500, on 2 GiB.
PROFILE small-files: 4,000 files of 2 to 20 one-cluster fragments (170 MB) in directories of 500,
  on 1 GiB.
PROFILE large-file: one file of 256 MiB in 4,096 fragments of 64 KiB, on 1.5 GiB.
PROFILE 100k-files: 100,000 files of 4 KiB in directories of 500, on 1 GiB (takes minutes).
The data of every file is pseudo-random from the seed.
"""
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfsimage  # noqa: E402

def block_all_but(img, gaps, blocked):
    """Leaves free only the clusters of gaps that no file holds: marks every other free cluster in
    use, and frees the gaps' clusters an earlier call marked. Remembers in blocked what it marked.
    ($MFT grows into the gaps too, as it does on a volume that has been full.)"""
    _, clusters, _ = ntfsimage.geometry(img)
    bits = ntfsimage.read_bitmap(img)
    for lcn in gaps & blocked:
        ntfsimage.mark(bits, lcn, 0)
    blocked -= gaps
    for lcn in range(clusters):
        if lcn not in gaps and not ntfsimage.used(bits, lcn):
            ntfsimage.mark(bits, lcn, 1)
            blocked.add(lcn)
    ntfsimage.write_bitmap(img, bits)


def gap_pattern(rng, start, count, free, held):
    """count gaps of rng-chosen sizes from free, separated by rng-chosen numbers of held clusters."""
    gaps, lcn = set(), start
    for _ in range(count):
        lcn += rng.choice(held)
        size = rng.choice(free)
        gaps.update(range(lcn, lcn + size))
        lcn += size
    return gaps, lcn


class Maker:
    """A new volume in img, and files written into it while only the gaps of a pattern are free."""

    def __init__(self, img, size_mib, seed):
        self.img, self.rng = img, random.Random(seed)
        if os.path.exists(img):
            os.remove(img)
        with open(img, "wb") as f:
            f.truncate(size_mib << 20)
        ntfsimage.run("mkntfs", "-F", "-q", "-Q", "-c", "4096", img)
        self.cluster, self.clusters, mft_zone_end = ntfsimage.geometry(img)
        self.mnt = tempfile.mkdtemp()
        self.blocked = set()
        self.end = mft_zone_end + 64

    def data(self, n):
        return self.rng.randbytes(n)

    def path(self, name):
        return os.path.join(self.mnt, name)

    def mounted(self, write):
        ntfsimage.mount(self.img, self.mnt)
        try:
            write()
        finally:
            ntfsimage.unmount(self.mnt, self.img)

    def phase(self, gap_sizes, held, count, write):
        """Runs write while only the gaps of a new pattern are free."""
        gaps, self.end = gap_pattern(self.rng, self.end + 64, count, gap_sizes, held)
        if self.end > self.clusters * 3 // 4:
            raise SystemExit("the pattern leaves too little free space at the end: make the image larger")
        block_all_but(self.img, gaps, self.blocked)
        self.mounted(write)

    def room_in_mft(self, records):
        """Records enough for every file and extent to come, so that $MFT never grows into a gap
        meant for a file."""
        def make():
            os.mkdir(self.path("room"))
            for k in range(records):
                open(self.path("room/%d" % k), "w").close()
            subprocess.run(["rm", "-r", self.path("room")], check=True)
        self.mounted(make)

    def write_clusters(self, name, count):
        """A cluster a write: each write takes the next free cluster, or the largest gap left when
        that is in use."""
        with open(self.path(name), "wb", buffering=0) as f:
            for _ in range(count):
                f.write(self.data(self.cluster))

    def finish(self):
        """Takes back every mark the patterns made."""
        bits = ntfsimage.read_bitmap(self.img)
        for lcn in self.blocked:
            ntfsimage.mark(bits, lcn, 0)
        ntfsimage.write_bitmap(self.img, bits)
        report = subprocess.run(["ntfsresize", "-i", "-f", "-v", self.img], capture_output=True, text=True).stdout
        if "accounting mismatches" in report:
            raise SystemExit("the volume made is not consistent:\n" + report)


def test_volume(m, size):
    """The files listed at the top, small or large."""
    fragmented = {"big.dat": 700, "more.dat": 200, "streams.dat": 120, "linked.dat": 80, "tree/sub/nested.dat": 40}
    sparse_chunks, compressed_pairs = 12, 6
    if size == "large":
        fragmented = {"big.dat": 6000, "more.dat": 900, "streams.dat": 400, "linked.dat": 300,
                      "tree/sub/nested.dat": 120}
        sparse_chunks, compressed_pairs = 32, 16

    def directories():
        os.makedirs(m.path("tree/sub"))
        os.mkdir(m.path("compressed"))
        subprocess.run(["setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00000810", m.path("compressed")],
                       check=True)

    def write_sparse():
        # A chunk of 16 clusters (one compression unit) fills a gap of 16.
        with open(m.path("sparse.dat"), "wb") as f:
            f.truncate(sparse_chunks * 256 * 1024)
            for k in range(sparse_chunks):
                f.seek(k * 256 * 1024)
                f.write(m.data(64 * 1024))

    def write_compressed():
        # Units that compress to two clusters alternate with units stored whole: each pair fills a
        # gap of 18 clusters.
        text = (b"a line of text that compresses well\n" * 2000)[:64 * 1024]
        with open(m.path("compressed/text.txt"), "wb") as f:
            for _ in range(compressed_pairs):
                f.write(text)
                f.write(m.data(64 * 1024))

    def write_fragmented():
        for name, count in fragmented.items():
            m.write_clusters(name, count)
        for k in range(40):
            subprocess.run(["setfattr", "-n", "user.s%02d" % k, "-v", m.data(100).hex(), m.path("streams.dat")],
                           check=True)
        os.link(m.path("linked.dat"), m.path("tree/alias.dat"))

    def write_unfragmented():
        with open(m.path("contiguous.dat"), "wb") as f:
            f.write(m.data(64 * m.cluster))
        with open(m.path("small.txt"), "wb") as f:
            f.write(b"small enough to live in its file record\n")

    m.room_in_mft(400)
    m.mounted(directories)
    # One gap every 64 clusters: the allocator looks for the next chunk where the distance from the
    # last one on the volume equals that in the file.
    m.phase([16], [48], sparse_chunks + 4, write_sparse)
    m.phase([18], [1, 2, 3, 5], compressed_pairs + 4, write_compressed)
    m.phase([1, 2, 3], [1, 2], sum(fragmented.values()) * 2 // 3, write_fragmented)
    m.finish()
    m.mounted(write_unfragmented)


def many_files(m, files, clusters):
    """files files of clusters clusters each (a number, or a range to pick each file's from), a
    fragment a cluster, in directories of 500."""
    sizes = [clusters if isinstance(clusters, int) else m.rng.randint(*clusters) for _ in range(files)]

    def write():
        for k in range(files):
            if k % 500 == 0:
                os.mkdir(m.path("d%03d" % (k // 500)))
            m.write_clusters("d%03d/f%05d.dat" % (k // 500, k), sizes[k])
    m.room_in_mft(files + files // 500 + 100)
    m.phase([1], [1], sum(sizes) * 21 // 20 + 2000, write)  # and the directories' index blocks
    m.finish()


def one_large_file(m, clusters, piece):
    """One file of clusters clusters in pieces of piece clusters."""
    def write():
        with open(m.path("big.dat"), "wb") as f:
            for _ in range(clusters // piece):
                f.write(m.data(piece * m.cluster))
    m.room_in_mft(100)
    m.phase([piece], [1, 2, 3], clusters // piece + 16, write)
    m.finish()


def many_small_files(m, files):
    """files files of one cluster in directories of 500, as ntfs-3g places them: for timing walks."""
    def write():
        for k in range(files):
            if k % 500 == 0:
                os.mkdir(m.path("d%03d" % (k // 500)))
            with open(m.path("d%03d/f%06d.dat" % (k // 500, k)), "wb") as f:
                f.write(m.data(m.cluster))
    m.mounted(write)


PROFILES = {
    # name: (image MiB, how the files are made)
    "small": (64, lambda m: test_volume(m, "small")),
    "large": (256, lambda m: test_volume(m, "large")),
    "many-files": (2048, lambda m: many_files(m, 10000, 11)),
    "small-files": (1024, lambda m: many_files(m, 4000, (2, 20))),
    "large-file": (1536, lambda m: one_large_file(m, 65536, 16)),
    "100k-files": (1024, lambda m: many_small_files(m, 100000)),
}


def main():
    img, profile = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    size_mib, make = PROFILES[profile]
    maker = Maker(img, size_mib, seed)
    try:
        make(maker)
    finally:
        if os.path.ismount(maker.mnt):
            subprocess.run(["umount", maker.mnt])
        if os.path.isdir(maker.mnt):
            os.rmdir(maker.mnt)


if __name__ == "__main__":
    main()
