#!/usr/bin/env python3
"""Makes an NTFS image whose files are fragmented in a controlled way, fast: before ntfs-3g writes
the files, every free cluster is marked in use but for the gaps of a chosen pattern, so that the
allocator can only place the files there; afterwards those marks are taken back. The volume is
then consistent (ntfsresize accounts every cluster) and has a large free region at its end.

  make_fragmented_volume.py IMAGE PROFILE [SEED]     PROFILE: small or large

Files (names relative to the root):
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
The data of every file is pseudo-random from the seed, so the image can be made again.
"""
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfsimage  # noqa: E402

PROFILES = {
    # size MiB, {file: clusters}, sparse chunks, pairs of compression units
    "small": (64, {"big.dat": 700, "more.dat": 200, "streams.dat": 120, "linked.dat": 80,
                   "tree/sub/nested.dat": 40}, 12, 6),
    "large": (256, {"big.dat": 6000, "more.dat": 900, "streams.dat": 400, "linked.dat": 300,
                    "tree/sub/nested.dat": 120}, 32, 16),
}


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


def main():
    img, profile = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    size_mib, fragmented, sparse_chunks, compressed_pairs = PROFILES[profile]
    rng = random.Random(seed)
    data = lambda n: rng.randbytes(n)

    if os.path.exists(img):
        os.remove(img)
    with open(img, "wb") as f:
        f.truncate(size_mib << 20)
    ntfsimage.run("mkntfs", "-F", "-q", "-Q", "-c", "4096", img)
    cluster, clusters, mft_zone_end = ntfsimage.geometry(img)
    mnt = tempfile.mkdtemp()
    blocked = set()
    end = mft_zone_end + 64

    def phase(gap_sizes, held, count, write):
        """Writes files while only the gaps of a new pattern are free."""
        nonlocal end
        gaps, end = gap_pattern(rng, end + 64, count, gap_sizes, held)
        if end > clusters * 3 // 4:
            raise SystemExit("the pattern leaves too little free space at the end: make the image larger")
        block_all_but(img, gaps, blocked)
        ntfsimage.mount(img, mnt)
        write()
        ntfsimage.unmount(mnt, img)

    def path(name):
        return os.path.join(mnt, name)

    def make_room_in_mft():
        # Records enough for every file and extent to come, so that $MFT never grows into a gap
        # meant for a file.
        os.mkdir(path("room"))
        for k in range(400):
            open(path("room/%d" % k), "w").close()
        subprocess.run(["rm", "-r", path("room")], check=True)
        os.makedirs(path("tree/sub"))
        os.mkdir(path("compressed"))
        subprocess.run(["setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00000810", path("compressed")],
                       check=True)

    def write_sparse():
        # A chunk of 16 clusters (one compression unit) fills a gap of 16.
        with open(path("sparse.dat"), "wb") as f:
            f.truncate(sparse_chunks * 256 * 1024)
            for k in range(sparse_chunks):
                f.seek(k * 256 * 1024)
                f.write(data(64 * 1024))

    def write_compressed():
        # Units that compress to two clusters alternate with units stored whole: each pair fills a
        # gap of 18 clusters.
        text = (b"a line of text that compresses well\n" * 2000)[:64 * 1024]
        with open(path("compressed/text.txt"), "wb") as f:
            for _ in range(compressed_pairs):
                f.write(text)
                f.write(data(64 * 1024))

    def write_fragmented():
        for name, count in fragmented.items():
            # A cluster a write: each write takes the next free cluster, or the largest gap left
            # when that is in use.
            with open(path(name), "wb", buffering=0) as f:
                for _ in range(count):
                    f.write(data(cluster))
        for k in range(40):
            subprocess.run(["setfattr", "-n", "user.s%02d" % k, "-v", data(100).hex(), path("streams.dat")],
                           check=True)
        os.link(path("linked.dat"), path("tree/alias.dat"))

    try:
        ntfsimage.mount(img, mnt)
        make_room_in_mft()
        ntfsimage.unmount(mnt, img)
        # One gap every 64 clusters: the allocator looks for the next chunk where the distance from the
        # last one on the volume equals that in the file.
        phase([16], [48], sparse_chunks + 4, write_sparse)
        phase([18], [1, 2, 3, 5], compressed_pairs + 4, write_compressed)
        need = sum(fragmented.values())
        phase([1, 2, 3], [1, 2], need * 2 // 3, write_fragmented)

        bits = ntfsimage.read_bitmap(img)
        for lcn in blocked:
            ntfsimage.mark(bits, lcn, 0)
        ntfsimage.write_bitmap(img, bits)

        ntfsimage.mount(img, mnt)
        with open(path("contiguous.dat"), "wb") as f:
            f.write(data(64 * cluster))
        with open(path("small.txt"), "wb") as f:
            f.write(b"small enough to live in its file record\n")
        ntfsimage.unmount(mnt, img)
    finally:
        if os.path.ismount(mnt):
            subprocess.run(["umount", mnt])
        os.rmdir(mnt)
    report = subprocess.run(["ntfsresize", "-i", "-f", img], capture_output=True, text=True).stdout
    if "accounting" in report.lower() and "mismatch" in report.lower():
        raise SystemExit("the volume made is not consistent:\n" + report)


if __name__ == "__main__":
    main()
