# SPDX-License-Identifier: GPL-2.0-or-later
"""Helpers for tests that handle NTFS images with ntfs-3g's own tools: the volume's geometry,
runlists as ntfsinfo prints them, the cluster bitmap read and written in place, and FUSE mounts."""
import os
import re
import subprocess
import time


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, check=True, **kw)


def geometry(img):
    """Cluster size, clusters on the volume, and the end of the MFT zone."""
    out = run("ntfsinfo", "-m", img, text=True).stdout
    value = lambda name: int(re.search(name + r":\s*(\d+)", out).group(1))
    return value("Cluster Size"), value("Volume Size in Clusters"), value("MFT Zone End")


def runlist(img, path=None, inode=None, stream=""):
    """The runs of a file's $DATA stream (the unnamed one by default) as (vcn, lcn, length) with lcn
    -1 for a hole."""
    args = ["-F", path] if path is not None else ["-i", str(inode)]
    out = run("ntfsinfo", "-v", *args, img, text=True).stdout
    runs, in_data, name_len = [], False, 0
    for line in out.splitlines():
        if line.startswith("Dumping attribute"):
            in_data = "$DATA" in line and "(0x80)" in line
            continue
        named = re.match(r"\s+Name length:\s+(\d+)", line)
        if named:
            name_len = int(named.group(1))
            if (name_len != 0) != bool(stream):
                in_data = False
        m = re.match(r"\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+|<HOLE>)\s+(0x[0-9a-f]+)\s*$", line)
        if in_data and m:
            lcn = -1 if m.group(2) == "<HOLE>" else int(m.group(2), 16)
            runs.append((int(m.group(1), 16), lcn, int(m.group(3), 16)))
    return runs


def _bitmap_runs(img):
    return [(lcn, length) for _, lcn, length in runlist(img, inode=6)]


def read_bitmap(img):
    """The cluster bitmap, read from its clusters in the image."""
    cluster, clusters, _ = geometry(img)
    data = bytearray()
    with open(img, "rb") as f:
        for lcn, length in _bitmap_runs(img):
            f.seek(lcn * cluster)
            data += f.read(length * cluster)
    return data[:(clusters + 7) // 8]


def write_bitmap(img, bits):
    """Writes the cluster bitmap back in place (the volume must not be mounted)."""
    cluster, _, _ = geometry(img)
    at = 0
    with open(img, "r+b") as f:
        for lcn, length in _bitmap_runs(img):
            chunk = bits[at:at + length * cluster]
            f.seek(lcn * cluster)
            f.write(chunk)
            at += len(chunk)
            if at >= len(bits):
                break


def used(bits, lcn):
    return (bits[lcn >> 3] >> (lcn & 7)) & 1


def mark(bits, lcn, value):
    if value:
        bits[lcn >> 3] |= 1 << (lcn & 7)
    else:
        bits[lcn >> 3] &= ~(1 << (lcn & 7)) & 0xFF


def mount(img, mnt, *options):
    run("ntfs-3g", *sum((["-o", o] for o in options), []), img, mnt)


def unmount(mnt, img):
    """umount returns before the ntfs-3g daemon has let go of the image: wait for it."""
    run("umount", mnt)
    for _ in range(400):
        if subprocess.run(["fuser", "-s", img], capture_output=True).returncode != 0:
            return
        time.sleep(0.05)
    raise RuntimeError("ntfs-3g still holds " + img)


def settle_mount(mnt):
    os.makedirs(mnt, exist_ok=True)
    return mnt
