#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Puts an NTFS image (not mounted) into the states in which a volume must not be written, by
editing its bytes where the volume's own structures say they are:
  journal IMAGE unclean|clean|cached
                                $LogFile's two restart pages, with a log client in use, the
                                volume not marked clean (as after a crash of Windows) or marked
                                clean (the control: the page is well formed either way), or
                                marked clean in the version Windows writes when it keeps the
                                volume's metadata cached for a fast start-up (2.0)
  dirty IMAGE                   the dirty flag of $Volume, in $MFT and in $MFTMirr
"""
import struct
import sys

import ntfsimage

SECTOR = 512


def boot(f):
    f.seek(0)
    bs = f.read(SECTOR)
    sector = struct.unpack_from("<H", bs, 0x0B)[0]
    cluster = sector * bs[0x0D]
    mft_lcn, mirr_lcn = struct.unpack_from("<qq", bs, 0x30)
    per_record = struct.unpack_from("<b", bs, 0x40)[0]
    record = per_record * cluster if per_record > 0 else 1 << -per_record
    return cluster, mft_lcn, mirr_lcn, record


def unfix(data, sector=SECTOR):
    """Undoes the update sequence of a multi-sector record; returns its update sequence number."""
    usa_ofs, usa_count = struct.unpack_from("<HH", data, 4)
    usn = data[usa_ofs:usa_ofs + 2]
    for i in range(1, usa_count):
        end = i * sector
        if data[end - 2:end] != usn:
            raise ValueError("torn record")
        data[end - 2:end] = data[usa_ofs + 2 * i:usa_ofs + 2 * i + 2]
    return usn


def fix(data, usn, sector=SECTOR):
    """Applies the update sequence: the last two bytes of each sector go to the array."""
    usa_ofs, usa_count = struct.unpack_from("<HH", data, 4)
    data[usa_ofs:usa_ofs + 2] = usn
    for i in range(1, usa_count):
        end = i * sector
        data[usa_ofs + 2 * i:usa_ofs + 2 * i + 2] = data[end - 2:end]
        data[end - 2:end] = usn


def set_dirty(img):
    volume_information, dirty = 0x70, 0x0001
    with open(img, "r+b") as f:
        cluster, mft_lcn, mirr_lcn, size = boot(f)
        for lcn in (mft_lcn, mirr_lcn):
            at = lcn * cluster + 3 * size  # $Volume is record 3; both copies start contiguous
            f.seek(at)
            rec = bytearray(f.read(size))
            usn = unfix(rec)
            offset = struct.unpack_from("<H", rec, 0x14)[0]
            while True:
                kind, length = struct.unpack_from("<II", rec, offset)
                if kind == 0xFFFFFFFF:
                    raise ValueError("$Volume has no $VOLUME_INFORMATION")
                if kind == volume_information:
                    value = offset + struct.unpack_from("<H", rec, offset + 0x14)[0]
                    flags = struct.unpack_from("<H", rec, value + 10)[0]
                    struct.pack_into("<H", rec, value + 10, flags | dirty)
                    break
                offset += length
            fix(rec, usn)
            f.seek(at)
            f.write(rec)


def restart_page(page, file_size, clean, version=(1, 1)):
    """A restart page with one log client, in use."""
    no_client = 0xFFFF
    usa_ofs, usa_count = 0x1E, 1 + page // SECTOR
    ra_ofs = (usa_ofs + 2 * usa_count + 7) & ~7
    client_ofs, client_len = 0x30, 0xA0
    data = bytearray(page)
    struct.pack_into("<4sHHqIIHhh", data, 0, b"RSTR", usa_ofs, usa_count, 0, page, page, ra_ofs, version[1],
                     version[0])
    seq_bits = 67 - file_size.bit_length()
    struct.pack_into("<qHHHHIHHqIHHII", data, ra_ofs,
                     0x100000,                  # current LSN
                     1, no_client, 0,           # one client, none free, client 0 in use
                     0x0002 if clean else 0,    # RESTART_VOLUME_IS_CLEAN
                     seq_bits, client_ofs + client_len, client_ofs, file_size,
                     0, 0x30, 0x40, 1, 0)
    name = "NTFS".encode("utf-16-le")
    struct.pack_into("<qqHHH6xI", data, ra_ofs + client_ofs, 0x100000, 0x100000, no_client, no_client, 1, len(name))
    data[ra_ofs + client_ofs + 32:ra_ofs + client_ofs + 32 + len(name)] = name
    fix(data, b"\x01\x00")
    return data


def set_journal(img, state):
    page = 4096
    runs = ntfsimage.runlist(img, inode=2)
    cluster = ntfsimage.geometry(img)[0]
    file_size = sum(length for _, _, length in runs) * cluster
    lcn = runs[0][1]
    if runs[0][2] * cluster < 2 * page:
        raise ValueError("$LogFile's first run holds less than two pages")
    with open(img, "r+b") as f:
        for copy in range(2):
            f.seek(lcn * cluster + copy * page)
            f.write(restart_page(page, file_size, state != "unclean", (2, 0) if state == "cached" else (1, 1)))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "journal" and sys.argv[3] in ("unclean", "clean", "cached"):
        set_journal(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "dirty":
        set_dirty(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
