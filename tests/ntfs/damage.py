#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Damages an NTFS image on purpose, reading its layout with a small parser of its own.

  damage.py free-cluster IMG RECORD         marks the first cluster of the record's $DATA free
  damage.py bad-record IMG RECORD           breaks the update sequence of an MFT record
  damage.py share-cluster IMG RECORD OTHER  points RECORD's first run at OTHER's first cluster
  damage.py flip IMG SEED COUNT REGION      flips COUNT random bits of REGION: boot, mft,
                                            runlists, bitmap or anywhere; prints what it did
"""
import random
import struct
import sys


class Volume:
    def __init__(self, path):
        self.f = open(path, "r+b")
        boot = self.read(0, 512)
        self.sector = struct.unpack_from("<H", boot, 0x0B)[0]
        self.cluster = self.sector * boot[0x0D]
        self.clusters = struct.unpack_from("<q", boot, 0x28)[0] * self.sector // self.cluster
        mft_lcn = struct.unpack_from("<q", boot, 0x30)[0]
        size = struct.unpack_from("<b", boot, 0x40)[0]
        self.record_size = size * self.cluster if size > 0 else 1 << -size
        # Record 0 describes the MFT itself and lies at the boot sector's LCN.
        self.mft_runs = [(0, mft_lcn, 1)]
        self.mft_runs = [r for r in self.data_runs(0) if r[1] >= 0]

    def read(self, offset, count):
        self.f.seek(offset)
        return self.f.read(count)

    def write(self, offset, data):
        self.f.seek(offset)
        self.f.write(data)

    def record_offset(self, number):
        byte = number * self.record_size
        for vcn, lcn, length in self.mft_runs:
            if vcn * self.cluster <= byte < (vcn + length) * self.cluster:
                return lcn * self.cluster + byte - vcn * self.cluster
        raise ValueError("record %d is not in the MFT" % number)

    def record(self, number):
        """The record with its update sequence applied, or None when it is not a FILE record."""
        raw = bytearray(self.read(self.record_offset(number), self.record_size))
        if raw[:4] != b"FILE":
            return None
        usa, count = struct.unpack_from("<HH", raw, 4)
        for i in range(1, count):
            end = i * self.sector - 2
            if end + 2 <= len(raw) and usa + 2 * i + 2 <= len(raw):
                raw[end:end + 2] = raw[usa + 2 * i:usa + 2 * i + 2]
        return raw

    def attributes(self, number):
        """(type, offset in record, record bytes) of every attribute of a record."""
        raw = self.record(number)
        if raw is None:
            return []
        at = struct.unpack_from("<H", raw, 0x14)[0]
        found = []
        while at + 8 <= len(raw):
            kind, length = struct.unpack_from("<II", raw, at)
            if kind == 0xFFFFFFFF or length == 0 or at + length > len(raw):
                break
            found.append((kind, at, raw))
            at += length
        return found

    def data_runs(self, number):
        """The runs of the unnamed $DATA attribute as (vcn, lcn, length); lcn -1 for holes."""
        for kind, at, raw in self.attributes(number):
            if kind == 0x80 and raw[at + 8] and raw[at + 9] == 0:
                return decode_runs(raw, at)
        return []

    def mapping_pairs(self, number):
        """Where in the image the mapping pairs of each non-resident attribute of a record lie."""
        spans = []
        base = self.record_offset(number)
        for _, at, raw in self.attributes(number):
            if raw[at + 8]:
                length = struct.unpack_from("<I", raw, at + 4)[0]
                start = at + struct.unpack_from("<H", raw, at + 0x20)[0]
                spans.append((base + start, base + at + length))
        return spans


def decode_runs(raw, at):
    vcn = struct.unpack_from("<q", raw, at + 0x10)[0]
    pos = at + struct.unpack_from("<H", raw, at + 0x20)[0]
    lcn, runs = 0, []
    while raw[pos]:
        header = raw[pos]
        nlen, nlcn = header & 0xF, header >> 4
        length = int.from_bytes(raw[pos + 1:pos + 1 + nlen], "little", signed=True)
        if nlcn:
            lcn += int.from_bytes(raw[pos + 1 + nlen:pos + 1 + nlen + nlcn], "little", signed=True)
            runs.append((vcn, lcn, length))
        else:
            runs.append((vcn, -1, length))
        vcn += length
        pos += 1 + nlen + nlcn
    return runs


def bitmap_offset(vol, lcn):
    """Image offset of the $Bitmap byte that holds lcn's bit."""
    byte = lcn // 8
    for vcn, blcn, length in vol.data_runs(6):
        if blcn >= 0 and vcn * vol.cluster <= byte < (vcn + length) * vol.cluster:
            return blcn * vol.cluster + byte - vcn * vol.cluster
    raise ValueError("no $Bitmap byte for cluster %d" % lcn)


def first_cluster(vol, number):
    return next(lcn for _, lcn, _ in vol.data_runs(number) if lcn >= 0)


def free_cluster(vol, number):
    lcn = first_cluster(vol, number)
    at = bitmap_offset(vol, lcn)
    vol.write(at, bytes([vol.read(at, 1)[0] & ~(1 << (lcn % 8)) & 0xFF]))


def bad_record(vol, number):
    # The last two bytes of the first sector must equal the update sequence number.
    at = vol.record_offset(number) + vol.sector - 2
    vol.write(at, bytes(b ^ 0xFF for b in vol.read(at, 2)))


def share_cluster(vol, number, other):
    """Rewrites the first run of RECORD's $DATA to start on OTHER's first cluster, keeping the
    run's encoded size so nothing else in the record moves."""
    target = first_cluster(vol, other)
    for kind, at, raw in vol.attributes(number):
        if kind == 0x80 and raw[at + 8] and raw[at + 9] == 0:
            pos = at + struct.unpack_from("<H", raw, at + 0x20)[0]
            nlen, nlcn = raw[pos] & 0xF, raw[pos] >> 4
            field = pos + 1 + nlen
            for end in range(vol.sector, vol.record_size + 1, vol.sector):
                if field < end and field + nlcn > end - 2:
                    raise ValueError("the run's LCN lies on an update sequence slot")
            vol.write(vol.record_offset(number) + field, target.to_bytes(nlcn, "little", signed=True))
            return
    raise ValueError("record %d has no non-resident $DATA" % number)


def records_in_use(vol):
    total = sum(length for _, _, length in vol.mft_runs) * vol.cluster // vol.record_size
    return [n for n in range(total) if (vol.record(n) or b"\0" * 32)[0x16] & 1]


def flip(vol, seed, count, region):
    rng = random.Random(seed)
    if region == "boot":
        spans = [(0, 512)]
    elif region == "mft":
        spans = [(vol.record_offset(n), vol.record_offset(n) + vol.record_size) for n in records_in_use(vol)]
    elif region == "runlists":
        spans = [s for n in records_in_use(vol) for s in vol.mapping_pairs(n)]
    elif region == "bitmap":
        spans = [(lcn * vol.cluster, (lcn + length) * vol.cluster) for _, lcn, length in vol.data_runs(6) if lcn >= 0]
    elif region == "anywhere":
        spans = [(0, vol.clusters * vol.cluster)]
    else:
        raise ValueError("unknown region " + region)
    sizes = [end - start for start, end in spans]
    done = []
    for _ in range(count):
        start, end = rng.choices(spans, weights=sizes)[0]
        at, bit = rng.randrange(start, end), rng.randrange(8)
        vol.write(at, bytes([vol.read(at, 1)[0] ^ (1 << bit)]))
        done.append("%d:%d" % (at, bit))
    print(region, " ".join(done))


def main():
    cmd, vol = sys.argv[1], Volume(sys.argv[2])
    if cmd == "free-cluster":
        free_cluster(vol, int(sys.argv[3]))
    elif cmd == "bad-record":
        bad_record(vol, int(sys.argv[3]))
    elif cmd == "share-cluster":
        share_cluster(vol, int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "flip":
        flip(vol, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
