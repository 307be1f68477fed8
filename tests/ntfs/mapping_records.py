#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads a file's data mapping from an NTFS image without libntfs-3g: $MFT is read through
ntfs_raw.py (its own reader of the volume, which follows $MFT's mapping however many extent records
it spans, unlike sleuthkit), its records are parsed here.

  mapping_records.py records IMG INODE   one line per MFT record holding a piece of the unnamed
                                         $DATA mapping: "record first_vcn last_vcn pairs room runs"
                                         (pairs: bytes of mapping pairs with the terminator; room:
                                         what the attribute and the record's free space could hold)
  mapping_records.py runs IMG INODE      the runs those records hold, decoded here: "vcn lcn length"
  mapping_records.py fragments IMG INODE the fragment count of those runs
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfs_raw  # noqa: E402


def records(img):
    """(number, record) of every FILE record of $MFT, update sequences applied, a piece at a time."""
    try:
        with ntfs_raw.Volume(img) as vol:
            for n, r in vol.records():
                if r is not None:
                    yield n, r
    except ntfs_raw.Broken as error:
        raise SystemExit(str(error))


def data_pieces(img, inode):
    """(record, first, last, pairs bytes, room, runs) of each unnamed non-resident $DATA piece."""
    pieces = []
    for n, r in records(img):
        if not struct.unpack_from("<H", r, 0x16)[0] & 1:
            continue
        base = struct.unpack_from("<Q", r, 0x20)[0] & 0xFFFFFFFFFFFF
        if n != inode and base != inode:
            continue
        used, alloc = struct.unpack_from("<II", r, 0x18)
        at = struct.unpack_from("<H", r, 0x14)[0]
        while at + 8 <= used:
            kind, length = struct.unpack_from("<II", r, at)
            if kind == 0xFFFFFFFF or length == 0:
                break
            if kind == 0x80 and r[at + 8] and r[at + 9] == 0:
                first, last = struct.unpack_from("<qq", r, at + 0x10)
                pairs_at = at + struct.unpack_from("<H", r, at + 0x20)[0]
                runs, p, vcn, lcn = [], pairs_at, first, 0
                while r[p]:
                    h = r[p]
                    nl, no = h & 15, h >> 4
                    count = int.from_bytes(r[p + 1:p + 1 + nl], "little")
                    delta = int.from_bytes(r[p + 1 + nl:p + 1 + nl + no], "little", signed=True) if no else None
                    if delta is not None:
                        lcn += delta
                    runs.append((vcn, lcn if delta is not None else -1, count))
                    vcn += count
                    p += 1 + nl + no
                room = length - (pairs_at - at) + (alloc - used)
                pieces.append((n, first, last, p + 1 - pairs_at, room, runs))
            at += length
    return sorted(pieces, key=lambda piece: piece[1])


def fragments(runs):
    """Merged as the engine merges: holes fold into the fragment before them, neighbours on the
    volume join, and a hole at the head is a fragment of its own."""
    out = []
    for _, lcn, length in runs:
        if out and lcn == -1:
            continue
        if out and out[-1][0] != -1 and out[-1][0] + out[-1][1] == lcn:
            out[-1][1] += length
            continue
        out.append([lcn, length])
    return len(out)


def main():
    cmd, img, inode = sys.argv[1], sys.argv[2], int(sys.argv[3])
    pieces = data_pieces(img, inode)
    if cmd == "records":
        for n, first, last, pairs, room, runs in pieces:
            print(n, first, last, pairs, room, len(runs))
    elif cmd == "runs":
        for piece in pieces:
            for run in piece[5]:
                print(*run)
    elif cmd == "fragments":
        print(fragments([run for piece in pieces for run in piece[5]]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
