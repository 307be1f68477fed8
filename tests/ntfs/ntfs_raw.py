#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads an NTFS image on its own, sharing no code with libntfs-3g (which Ombrix moves clusters
with) nor with sleuthkit: the boot sector, $MFT found through its own mapping (its attribute list
followed), records with their update sequences applied, attribute lists resident or not, mapping
pairs, and $Bitmap. Unlike sleuthkit, which follows at most 256 extent records of a file, it reads
every record a file's attribute list names.

  ntfs_raw.py runs IMG INODE [--offset BYTES]    the unnamed $DATA's runs: "vcn lcn length" (lcn -1
                                                 for a hole), as ntfsinfo -v lists them
  ntfs_raw.py cat IMG INODE [--offset BYTES]     the unnamed $DATA's content (not of compressed files)
  ntfs_raw.py records IMG INODE [--offset BYTES] the records holding the file's attributes, base first
  ntfs_raw.py clusters IMG OFFSET INODE...       for tsk_accounting: "run INODE TYPE ID LCN LENGTH" for
                                                 each allocated run of each non-resident attribute of
                                                 the files and "whole INODE" after them, or "broken
                                                 INODE WHAT" for a file whose mapping cannot be read
                                                 whole
"""
import bisect
import struct
import sys

END = 0xFFFFFFFF
ATTRIBUTE_LIST = 0x20
DATA = 0x80
STRIDE = 512  # the update sequence guards the last two bytes of every 512 bytes of a record
CHUNK = 1 << 20


class Broken(Exception):
    """A record or mapping that cannot be read whole."""


class Attribute:
    """One attribute record: a whole resident value, or one piece (first..last VCN) of a mapping."""

    def __init__(self, record, raw, at):
        self.record = record
        self.type, length, self.nonresident, name_len, name_at, self.flags, self.id = \
            struct.unpack_from("<IIBBHHH", raw, at)
        self.name = raw[at + name_at:at + name_at + 2 * name_len].decode("utf-16-le", "replace")
        if not self.nonresident:
            size, value_at = struct.unpack_from("<IH", raw, at + 0x10)
            if value_at + size > length:
                raise Broken("record %d: attribute 0x%x's value overruns it" % (record, self.type))
            self.value = bytes(raw[at + value_at:at + value_at + size])
            return
        self.first, self.last, pairs_at = struct.unpack_from("<qqH", raw, at + 0x10)
        self.allocated, self.size, self.initialized = struct.unpack_from("<qqq", raw, at + 0x28)
        self.runs = decode(raw, at + pairs_at, at + length, self.first, record)
        mapped = sum(n for _, _, n in self.runs)
        if mapped != self.last + 1 - self.first:
            raise Broken("record %d: attribute 0x%x maps %d clusters for VCNs %d..%d"
                         % (record, self.type, mapped, self.first, self.last))


def decode(raw, at, end, vcn, record):
    """Mapping pairs: each a header byte (count bytes in the low nibble, offset bytes in the high
    one), a cluster count, and the signed distance of its LCN from the run before; no offset is a
    hole."""
    runs, lcn = [], 0
    while True:
        if at >= end:
            raise Broken("record %d: mapping pairs without their end" % record)
        header = raw[at]
        if header == 0:
            return runs
        count_len, offset_len = header & 0xF, header >> 4
        if at + 1 + count_len + offset_len > end or count_len == 0:
            raise Broken("record %d: mapping pair at %d malformed" % (record, at))
        count = int.from_bytes(raw[at + 1:at + 1 + count_len], "little", signed=True)
        if count <= 0:
            raise Broken("record %d: a run of %d clusters" % (record, count))
        if offset_len:
            lcn += int.from_bytes(raw[at + 1 + count_len:at + 1 + count_len + offset_len], "little", signed=True)
            if lcn < 0:
                raise Broken("record %d: a run at LCN %d" % (record, lcn))
            runs.append((vcn, lcn, count))
        else:
            runs.append((vcn, -1, count))
        vcn += count
        at += 1 + count_len + offset_len


class Volume:
    def __init__(self, path, offset=0):
        self.image = open(path, "rb")
        self.offset = offset
        boot = self.read(0, 512)
        if len(boot) < 512 or boot[3:11] != b"NTFS    ":
            raise Broken("no NTFS boot sector")
        self.sector = struct.unpack_from("<H", boot, 0x0B)[0]
        per_cluster = boot[0x0D] if boot[0x0D] <= 0x80 else 1 << (256 - boot[0x0D])
        self.cluster = self.sector * per_cluster
        self.clusters = struct.unpack_from("<q", boot, 0x28)[0] // per_cluster
        mft_lcn = struct.unpack_from("<q", boot, 0x30)[0]
        size = struct.unpack_from("<b", boot, 0x40)[0]
        self.record_size = size * self.cluster if size > 0 else 1 << -size
        if self.cluster == 0 or self.record_size < STRIDE or self.record_size % STRIDE:
            raise Broken("boot sector: cluster size %d, record size %d" % (self.cluster, self.record_size))
        # Record 0 lies where the boot sector says; it maps the rest of $MFT.
        self.mft = Stream([(0, mft_lcn, -(-self.record_size // self.cluster))], self.record_size)
        self.mft = self.mft_stream()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.image.close()

    def read(self, at, count):
        self.image.seek(self.offset + at)
        return self.image.read(count)

    def read_stream(self, stream, at, count):
        """count bytes of a non-resident stream from byte at: holes read as zeros."""
        out = bytearray()
        while count > 0:
            vcn, within = divmod(at, self.cluster)
            run = stream.run_at(vcn)
            if run is None:
                raise Broken("byte %d of a stream that its mapping does not reach" % at)
            first, lcn, length = run
            n = min(count, (first + length - vcn) * self.cluster - within, CHUNK)
            if lcn < 0:
                out += bytes(n)
            else:
                piece = self.read((lcn + vcn - first) * self.cluster + within, n)
                if len(piece) != n:
                    raise Broken("LCN %d beyond the image" % (lcn + vcn - first))
                out += piece
            at += n
            count -= n
        return bytes(out)

    def record(self, n):
        """Record n with its update sequence applied; None when it is not a FILE record."""
        return fix_record(self.read_stream(self.mft, n * self.record_size, self.record_size), n)

    def records(self):
        """(number, record or None) of every record in $MFT, read in large pieces."""
        per_chunk = max(1, CHUNK // self.record_size)
        total = self.mft.size // self.record_size
        for start in range(0, total, per_chunk):
            count = min(per_chunk, total - start)
            data = self.read_stream(self.mft, start * self.record_size, count * self.record_size)
            for k in range(count):
                yield start + k, fix_record(data[k * self.record_size:(k + 1) * self.record_size], start + k)

    def attributes(self, n, record):
        found, at = [], struct.unpack_from("<H", record, 0x14)[0]
        used = min(struct.unpack_from("<I", record, 0x18)[0], len(record))
        while True:
            if at + 8 > used:
                raise Broken("record %d: attributes without their end" % n)
            kind, length = struct.unpack_from("<II", record, at)
            if kind == END:
                return found
            if length < 0x18 or at + length > used or (record[at + 8] and length < 0x40):
                raise Broken("record %d: attribute at %d of length %d" % (n, at, length))
            found.append(Attribute(n, record, at))
            at += length

    def attribute_list(self, attribute):
        if not attribute.nonresident:
            return attribute.value
        if not 0 <= attribute.size <= attribute.allocated:
            raise Broken("record %d: attribute list of %d bytes in %d allocated"
                         % (attribute.record, attribute.size, attribute.allocated))
        return self.read_stream(Stream(attribute.runs, attribute.size), 0, attribute.size)

    def file(self, n):
        """Every attribute of file n: its base record's and those of the extent records its attribute
        list names, each checked to belong to it."""
        base = self.record(n)
        if base is None or not struct.unpack_from("<H", base, 0x16)[0] & 1:
            raise Broken("record %d not in use" % n)
        attributes = self.attributes(n, base)
        lists = [a for a in attributes if a.type == ATTRIBUTE_LIST]
        if not lists:
            return attributes
        wanted = {}
        for reference in list_references(self.attribute_list(lists[0]), n):
            wanted.setdefault(reference & 0xFFFFFFFFFFFF, reference >> 48)
        for m, sequence in wanted.items():
            if m == n:
                continue
            extent = self.record(m)
            if extent is None or not struct.unpack_from("<H", extent, 0x16)[0] & 1:
                raise Broken("record %d: its attribute list names record %d, not in use" % (n, m))
            owner = struct.unpack_from("<Q", extent, 0x20)[0] & 0xFFFFFFFFFFFF
            if owner != n or struct.unpack_from("<H", extent, 0x10)[0] != sequence:
                raise Broken("record %d: its attribute list names record %d, which is not its own" % (n, m))
            attributes += self.attributes(m, extent)
        return attributes

    def streams(self, n):
        """{(type, name): (runs, pieces)} of file n's non-resident attributes, each mapping read
        whole: its pieces follow each other from VCN 0 to the end of what the first allocates."""
        pieces = {}
        for a in self.file(n):
            if a.nonresident:
                pieces.setdefault((a.type, a.name), []).append(a)
        out = {}
        for key, parts in pieces.items():
            parts.sort(key=lambda a: a.first)
            runs, vcn = [], 0
            for a in parts:
                if a.first != vcn:
                    raise Broken("record %d: attribute 0x%x %r has no mapping for VCN %d (next piece at %d)"
                                 % (n, key[0], key[1], vcn, a.first))
                runs += a.runs
                vcn = a.last + 1
            allocated = -(-parts[0].allocated // self.cluster)
            if vcn != allocated:
                raise Broken("record %d: attribute 0x%x %r maps %d clusters of %d allocated"
                             % (n, key[0], key[1], vcn, allocated))
            out[key] = (runs, parts)
        return out

    def mft_stream(self):
        """$MFT's own mapping: record 0's piece, then the pieces of the extent records its attribute
        list names, each read through what is mapped so far."""
        base = self.record(0)
        if base is None:
            raise Broken("record 0 is not a FILE record")
        attributes = self.attributes(0, base)
        data = [a for a in attributes if a.type == DATA and a.nonresident and not a.name]
        if not data or data[0].first != 0:
            raise Broken("record 0 holds no start of $MFT's mapping")
        size = data[0].size
        runs = list(data[0].runs)
        lists = [a for a in attributes if a.type == ATTRIBUTE_LIST]
        if lists:
            self.mft = Stream(runs, size)
            entries = sorted((vcn, reference & 0xFFFFFFFFFFFF)
                             for kind, name, vcn, reference in list_entries(self.attribute_list(lists[0]), 0)
                             if kind == DATA and not name)
            for vcn, m in entries:
                if m == 0:
                    continue
                extent = self.record(m)
                if extent is None:
                    raise Broken("$MFT's extent record %d is not a FILE record" % m)
                piece = [a for a in self.attributes(m, extent) if a.type == DATA and a.nonresident and not a.name]
                if not piece or piece[0].first != runs[-1][0] + runs[-1][2]:
                    raise Broken("$MFT's extent record %d does not continue its mapping" % m)
                runs += piece[0].runs
                self.mft = Stream(runs, size)
        return Stream(runs, size)

    def bitmap(self, first, count):
        """The $Bitmap bits of clusters first..first+count-1, as a list of 0 and 1."""
        runs, parts = self.streams(6)[(DATA, "")]
        raw = self.read_stream(Stream(runs, parts[0].size), first // 8, (first + count + 7) // 8 - first // 8)
        return [(raw[(c >> 3) - first // 8] >> (c & 7)) & 1 for c in range(first, first + count)]

    def content(self, n):
        """The unnamed $DATA's bytes of file n (compressed data is not expanded: refused)."""
        resident = [a for a in self.file(n) if a.type == DATA and not a.name and not a.nonresident]
        if resident:
            return resident[0].value
        runs, parts = self.streams(n)[(DATA, "")]
        if parts[0].flags & 0x00FF:
            raise Broken("record %d: compressed" % n)
        size, valid = parts[0].size, parts[0].initialized
        return self.read_stream(Stream(runs, size), 0, min(size, valid)) + bytes(max(0, size - valid))


class Stream:
    """A non-resident stream's runs, looked up by VCN."""

    def __init__(self, runs, size):
        self.runs = runs
        self.starts = [vcn for vcn, _, _ in runs]
        self.size = size

    def run_at(self, vcn):
        k = bisect.bisect_right(self.starts, vcn) - 1
        if k < 0 or vcn >= self.runs[k][0] + self.runs[k][2]:
            return None
        return self.runs[k]


def fix_record(raw, n):
    raw = bytearray(raw)
    if raw[:4] != b"FILE":
        return None
    at, count = struct.unpack_from("<HH", raw, 4)
    if count != len(raw) // STRIDE + 1 or at + 2 * count > len(raw):
        raise Broken("record %d: update sequence of %d entries" % (n, count))
    for i in range(1, count):
        end = i * STRIDE
        if raw[end - 2:end] != raw[at:at + 2]:
            raise Broken("record %d: torn (update sequence mismatch)" % n)
        raw[end - 2:end] = raw[at + 2 * i:at + 2 * i + 2]
    return raw


def list_entries(data, n):
    """(type, name, first VCN, record reference) of each attribute list entry."""
    at = 0
    while at + 0x1A <= len(data):
        kind, length, name_len, name_at, vcn, reference = struct.unpack_from("<IHBBqQ", data, at)
        if length < 0x1A or at + length > len(data) or name_at + 2 * name_len > length:
            raise Broken("record %d: attribute list entry at %d of length %d" % (n, at, length))
        yield kind, data[at + name_at:at + name_at + 2 * name_len].decode("utf-16-le", "replace"), vcn, reference
        at += length


def list_references(data, n):
    return [reference for _, _, _, reference in list_entries(data, n)]


def clusters(img, offset, inodes):
    vol = Volume(img, offset)
    for n in inodes:
        try:
            lines = ["run %d %d %d %d %d" % (n, p[0].type, p[0].id, lcn, length)
                     for runs, p in vol.streams(n).values() for _, lcn, length in runs if lcn >= 0]
            lines.append("whole %d" % n)
        except Exception as error:  # whatever stops the reading, the file cannot be read whole
            lines = ["broken %d %s" % (n, error or type(error).__name__)]
        sys.stdout.write("".join(line + "\n" for line in lines))


def main():
    cmd, img = sys.argv[1], sys.argv[2]
    if cmd == "clusters":
        clusters(img, int(sys.argv[3]), [int(a) for a in sys.argv[4:]])
        return
    offset = int(sys.argv[sys.argv.index("--offset") + 1]) if "--offset" in sys.argv else 0
    inode = int(sys.argv[3])
    try:
        vol = Volume(img, offset)
        if cmd == "runs":
            for run in vol.streams(inode)[(DATA, "")][0]:
                print(*run)
        elif cmd == "cat":
            sys.stdout.buffer.write(vol.content(inode))
        elif cmd == "records":
            print(*sorted({a.record for a in vol.file(inode)}, key=lambda m: (m != inode, m)))
        else:
            sys.exit("unknown command " + cmd)
    except Broken as error:
        sys.exit("ntfs_raw.py: %s: %s" % (img, error))


if __name__ == "__main__":
    main()
