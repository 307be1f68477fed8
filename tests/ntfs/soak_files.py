#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes and checks the files of the soak test, through an ntfs-3g mount.

  soak_files.py write MOUNT MANIFEST SEED COUNT   deletes about a quarter of the files the manifest
                                                  lists, then writes COUNT new ones: fragmented
                                                  (appended to in turns), sparse, compressed, with
                                                  an attribute list, and small; records checksums
  soak_files.py verify MOUNT MANIFEST             every listed file must read back as recorded
"""
import hashlib
import json
import os
import random
import sys

COMPRESSED = 0x00000800  # FILE_ATTRIBUTE_COMPRESSED, inherited by files made in the directory


def load(manifest):
    try:
        with open(manifest) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def digest(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def compressible(rng, size):
    words = [b"cluster ", b"extent ", b"record ", b"bitmap ", b"volume\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


def write(mount, manifest, seed, count):
    rng = random.Random(seed)
    files = load(manifest)
    for name in rng.sample(sorted(files), len(files) // 4):
        os.remove(os.path.join(mount, name))
        del files[name]
    step = "s%d" % seed
    for d in ("plain", "sparse", "compressed", "attrlist"):
        os.makedirs(os.path.join(mount, step, d), exist_ok=True)
    os.setxattr(os.path.join(mount, step, "compressed"), "system.ntfs_attrib_be", COMPRESSED.to_bytes(4, "big"))

    made = {}
    kinds = ["fragmented"] * 4 + ["small"] * 3 + ["sparse", "compressed", "attrlist"]
    # Fragmented files grow a piece at a time in turns, so ntfs-3g interleaves their clusters.
    growing = []
    for i in range(count):
        kind = rng.choice(kinds)
        folder = {"sparse": "sparse", "compressed": "compressed", "attrlist": "attrlist"}.get(kind, "plain")
        name = os.path.join(step, folder, "%s%d.bin" % (kind, i))
        path = os.path.join(mount, name)
        if kind == "fragmented":
            growing.append((name, [rng.randbytes(rng.choice([4096, 8192, 16384])) for _ in range(rng.randint(2, 8))]))
            continue
        if kind == "small":
            data = rng.randbytes(rng.randint(0, 6000))
            with open(path, "wb") as f:
                f.write(data)
        elif kind == "sparse":
            size = rng.randint(1, 16) * 65536
            with open(path, "wb") as f:
                f.truncate(size)
                for _ in range(rng.randint(1, 4)):
                    f.seek(rng.randrange(0, size) & ~4095)
                    f.write(rng.randbytes(rng.choice([4096, 16384, 40000])))
        elif kind == "compressed":
            with open(path, "wb") as f:
                f.write(compressible(rng, rng.randint(1, 10) * 16384 + rng.randint(0, 4095)))
        else:
            with open(path, "wb") as f:
                f.write(rng.randbytes(rng.randint(1, 8) * 16384))
            for n in range(40):
                os.setxattr(path, "user.s%02d" % n, b"x" * 200)
        made[name] = None
    handles = {name: open(os.path.join(mount, name), "wb") for name, _ in growing}
    for turn in range(max((len(pieces) for _, pieces in growing), default=0)):
        for name, pieces in growing:
            if turn < len(pieces):
                handles[name].write(pieces[turn])
                handles[name].flush()
    for f in handles.values():
        f.close()
    for name, _ in growing:
        made[name] = None
    for name in made:
        files[name] = digest(os.path.join(mount, name))
    with open(manifest, "w") as f:
        json.dump(files, f)


def verify(mount, manifest):
    files = load(manifest)
    wrong = [name for name, want in files.items() if not os.path.exists(os.path.join(mount, name))
             or digest(os.path.join(mount, name)) != want]
    for name in wrong[:10]:
        print("differs: " + name)
    print("%d files checked, %d differ" % (len(files), len(wrong)))
    return 1 if wrong else 0


def main():
    cmd = sys.argv[1]
    if cmd == "write":
        write(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif cmd == "verify":
        sys.exit(verify(sys.argv[2], sys.argv[3]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
