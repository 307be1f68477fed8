#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads an NTFS image through ntfs-3g's own tools, independently of Ombrix.

  judge.py runlist IMG PATH       runs as "vcn lcn length" lines (lcn -1 for a hole)
  judge.py fragments IMG PATH     the fragment count after merging (0: data in the record)
  judge.py firstfit IMG CLUSTERS  first LCN of the lowest free run of at least CLUSTERS, or -1
  judge.py total IMG PATH         clusters the file's runs cover
  judge.py flipbit IMG LCN        turns LCN's bit in $Bitmap over: a fault for the accounting judges
"""
import re
import subprocess
import sys


def runlist(img, path):
    out = subprocess.run(["ntfsinfo", "-v", "-F", path, img], capture_output=True, text=True, check=True).stdout
    runs = []
    in_data = False
    for line in out.splitlines():
        if line.startswith("Dumping attribute"):
            in_data = "$DATA" in line and "(0x80)" in line
            continue
        named = re.match(r"\s+Name length:\s+(\d+)", line)
        if named and int(named.group(1)) != 0:
            in_data = False  # a named stream: Ombrix reads the unnamed one
        m = re.match(r"\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+|<HOLE>)\s+(0x[0-9a-f]+)\s*$", line)
        if in_data and m:
            lcn = -1 if m.group(2) == "<HOLE>" else int(m.group(2), 16)
            runs.append((int(m.group(1), 16), lcn, int(m.group(3), 16)))
    return runs


def fragments(runs):
    """Merged as the engine merges: holes fold into the record before them, runs that continue
    on the volume join, and a hole at the head stays a record of its own."""
    records = []  # [lcn, length]
    for _, lcn, length in runs:
        if records and lcn == -1:
            continue
        if records and records[-1][0] != -1 and records[-1][0] + records[-1][1] == lcn:
            records[-1][1] += length
            continue
        records.append([lcn, length])
    return len(records)


def bitmap(img):
    return subprocess.run(["ntfscat", img, "$Bitmap"], capture_output=True, check=True).stdout


def clusters(img):
    out = subprocess.run(["ntfsinfo", "-m", img], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Volume Size in Clusters:\s*(\d+)", out).group(1))


def cluster_size(img):
    out = subprocess.run(["ntfsinfo", "-m", img], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Cluster Size:\s*(\d+)", out).group(1))


def flip_bit(img, lcn):
    size = cluster_size(img)
    for vcn, start, length in runlist(img, "/$Bitmap"):
        byte = lcn >> 3
        if start >= 0 and vcn * size <= byte < (vcn + length) * size:
            with open(img, "r+b") as f:
                f.seek(start * size + byte - vcn * size)
                value = f.read(1)[0] ^ (1 << (lcn & 7))
                f.seek(-1, 1)
                f.write(bytes([value]))
            return
    sys.exit("no $Bitmap byte for LCN %d" % lcn)


def first_fit(img, needed):
    bits, total = bitmap(img), clusters(img)
    start = None
    for lcn in range(total + 1):
        used = lcn == total or (bits[lcn >> 3] >> (lcn & 7)) & 1
        if not used and start is None:
            start = lcn
        if used and start is not None:
            if lcn - start >= needed:
                return start
            start = None
    return -1


def main():
    cmd, img = sys.argv[1], sys.argv[2]
    if cmd == "runlist":
        for vcn, lcn, length in runlist(img, sys.argv[3]):
            print(vcn, lcn, length)
    elif cmd == "fragments":
        print(fragments(runlist(img, sys.argv[3])))
    elif cmd == "total":
        print(sum(length for _, _, length in runlist(img, sys.argv[3])))
    elif cmd == "flipbit":
        flip_bit(img, int(sys.argv[3]))
    elif cmd == "firstfit":
        print(first_fit(img, int(sys.argv[3])))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
