#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# NTFS drives on whole disks, made here as images with sfdisk: the drive is the disk's one NTFS
# partition, found by its boot sector whatever its type, or the partition its link names
# (DISK:N). Judged by ntfs-3g's tools on the partition cut out, by sleuthkit on the whole disk
# (at the partition's offset), and by the bytes outside the partition, which must not change.
#   usage: disk_test.sh OMBRIX_BINARY OMBRIX_DRIVES_BINARY
set -uo pipefail
bin=$(realpath "$1")
drives=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
tools=$here/../../tools
judge=$here/judge.py
# shellcheck source=tools/ntfs-lib.sh
source "$tools/ntfs-lib.sh"
ntfs_workspace
loop=""
trap 'mountpoint -q "$mnt" && umount "$mnt"; [ -n "$loop" ] && losetup -d "$loop"; rm -rf "$work"' EXIT

ombrix() { OMBRIX_PREFIX=$work/prefix "$bin" "$@"; }
listing() { OMBRIX_PREFIX=$work/prefix "$drives" | grep "^$1:"; }
link() { ln -sfn "$2" "$work/prefix/dosdevices/$1:"; }
lists() {  # DRIVE STATE [KIND]: what ombrix-drives says of the drive
  local line
  line=$(listing "$1")
  if grep -qF "  $2  " <<<"$line" && { [ -z "${3:-}" ] || grep -qF "  $3  " <<<"$line"; }; then
    ok "$1: ombrix-drives: ${3:+$3, }$2"
  else
    bad "$1: ombrix-drives: expected '${3:+$3, }$2', got: $line"
  fi
}
# Sectors of partition N of DISK: start and size.
part() { sfdisk -d "$1" | sed -n "s|^$1$2 : start= *\([0-9]*\), size= *\([0-9]*\).*|\1 \2|p"; }
# Puts IMAGE into partition N of DISK.
put() { local s; read -r s _ <<<"$(part "$1" "$2")"; dd if="$3" of="$1" bs=512 seek="$s" conv=notrunc status=none; }
# Copies partition N of DISK out to FILE.
cut_out() { local s n; read -r s n <<<"$(part "$1" "$2")"; dd if="$1" of="$3" bs=512 skip="$s" count="$n" status=none; }
# The checksum of DISK with partition N's bytes left out: what the other partitions and the tables hold.
outside() {
  local s n
  read -r s n <<<"$(part "$1" "$2")"
  { head -c $((s * 512)) "$1"; tail -c +$(((s + n) * 512 + 1)) "$1"; } | sha256sum
}
# The analysis lines of a run, without the frame.
file_lines() { grep -aP '^\d+\t' <<<"$1"; }

make_small_fragmented_volume "$work/ntfs.img" 8M || { echo "FAIL: could not make the NTFS volume"; exit 1; }
make_small_fragmented_volume "$work/other.img" 8M || { echo "FAIL: could not make the NTFS volume"; exit 1; }
ntfs-3g "$work/other.img" "$mnt" && echo other > "$mnt/other.txt" && unmount_settled "$mnt" "$work/other.img"
files=(frag.bin sub/frag2.bin whole.bin note.txt)
sums() { for f in "${files[@]}"; do echo "$f $(ntfscat "$1" "/$f" | md5sum | cut -d' ' -f1)"; done; }
sums "$work/ntfs.img" > "$work/sums.pristine"
frag=$("$judge" fragments "$work/ntfs.img" /frag.bin)
head -c 4M /dev/urandom > "$work/filler.img"
if command -v mkfs.exfat > /dev/null; then
  truncate -s 8M "$work/exfat.img" && mkfs.exfat "$work/exfat.img" > /dev/null
else
  head -c 8M /dev/urandom > "$work/exfat.img"  # something else than NTFS under NTFS's type
fi

# ---- MBR: exFAT under NTFS's type 0x07, NTFS in a logical partition, a Linux one after it ----
disk=$work/mbr.img
truncate -s 40M "$disk"
printf 'label: dos\nsize=8M, type=7\ntype=5\nsize=8M, type=7\nsize=4M, type=83\n' | sfdisk -q "$disk"
put "$disk" 1 "$work/exfat.img"
put "$disk" 5 "$work/ntfs.img"
put "$disk" 6 "$work/filler.img"
link n "$disk"
link e "$disk:1"
link g "$disk:9"
link x "$disk:2"
before=$(sha256sum < "$disk")
lists N read-write "NTFS, partition 5"
lists E "refused: not NTFS" "partition 1"
lists G "refused: no such partition"
lists X "refused: not NTFS" "partition 2"  # the extended partition: the logical ones' table
# The same partition at two letters: the one listed first holds it.
link f "$disk:5"
lists F read-write "NTFS, partition 5"
lists N "refused: in use by another program or drive" "NTFS, partition 5"
rm "$work/prefix/dosdevices/f:"
expect_eq "$(sha256sum < "$disk")" "$before" "listing the drives writes nothing"
out=$(ombrix -a 'N:\*.bin' 'N:\sub\*')
grep -qxF "$(printf '%s\t* N:\\frag.bin' "$frag")"$'\r' <<<"$out" && ok "MBR: the logical partition's files are analysed" \
  || bad "MBR: analysis: $out"
expect_eq "$(file_lines "$(ombrix -a 'E:\*')")" "" "MBR: the exFAT partition of type 0x07 shows no files"
outside_before=$(outside "$disk" 5)
out=$(ombrix -r 'N:\*')
expect_eq "$?" 0 "MBR: the defragmentation run exits 0"
expect_eq "$(outside "$disk" 5)" "$outside_before" "MBR: every byte outside partition 5 unchanged"
cut_out "$disk" 5 "$work/cut.img"
expect_eq "$(sums "$work/cut.img")" "$(cat "$work/sums.pristine")" "MBR: every file byte-identical (ntfscat on the cut-out partition)"
expect_eq "$("$judge" fragments "$work/cut.img" /frag.bin)" 1 "MBR: frag.bin in one fragment (ntfsinfo)"
check_accounting "$work/cut.img" "$work/resize.out"
expect_eq "$(accounting_mismatches "$work/resize.out")" 0 "MBR: ntfsresize accounts every cluster"
if ntfs-3g -o ro "$work/cut.img" "$mnt"; then
  fuse=$(cd "$mnt" && for f in "${files[@]}"; do echo "$f $(md5sum < "$f" | cut -d' ' -f1)"; done)
  unmount_settled "$mnt" "$work/cut.img"
  expect_eq "$fuse" "$(cat "$work/sums.pristine")" "MBR: the partition mounts and reads back identical (ntfs-3g)"
else
  bad "MBR: ntfs-3g cannot mount the partition after a run"
fi
read -r start _ <<<"$(part "$disk" 5)"
inode=$(fls -o "$start" "$disk" | sed -n 's|^r/r \([0-9-]*\):\tfrag.bin$|\1|p')
expect_eq "$(icat -o "$start" "$disk" "$inode" | md5sum | cut -d' ' -f1)" "$(sed -n 's/^frag.bin //p' "$work/sums.pristine")" \
  "MBR: frag.bin reads back identical through sleuthkit on the whole disk"

# ---- The same disk as a block device (a loop device without partition devices) ----
if loop=$(losetup -f --show "$disk" 2>/dev/null); then
  link b "$loop"
  lists B read-write "NTFS, partition 5"
  grep -qP '^1\t  B:\\frag\.bin\r$' <<<"$(ombrix -a 'B:\frag.bin')" && ok "block device: the partition's files are analysed" \
    || bad "block device: analysis of B:"
  rm "$work/prefix/dosdevices/b:"
  losetup -d "$loop"
  loop=""
else
  echo "skipped: no loop device for the block-device case"
  skipped=1
fi

# ---- GPT: a Linux partition, then NTFS as a basic data partition ----
disk=$work/gpt.img
truncate -s 40M "$disk"
printf 'label: gpt\nsize=4M, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\nsize=8M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' \
  | sfdisk -q "$disk"
put "$disk" 1 "$work/filler.img"
put "$disk" 2 "$work/ntfs.img"
link n "$disk"
lists N read-write "NTFS, partition 2"
outside_before=$(outside "$disk" 2)
out=$(ombrix 'N:\frag.bin')
expect_eq "$(grep -c $'   Fragments after: 1\r' <<<"$out")" 1 "GPT: frag.bin defragmented"
expect_eq "$(outside "$disk" 2)" "$outside_before" "GPT: every byte outside partition 2 unchanged"
cut_out "$disk" 2 "$work/cut.img"
expect_eq "$(sums "$work/cut.img")" "$(cat "$work/sums.pristine")" "GPT: every file byte-identical"

# ---- Two NTFS partitions: none is guessed; each is reached by its number, both in one run ----
disk=$work/two.img
truncate -s 24M "$disk"
printf 'label: dos\nsize=8M, type=7\nsize=8M, type=7\n' | sfdisk -q "$disk"
put "$disk" 1 "$work/ntfs.img"
put "$disk" 2 "$work/other.img"
link n "$disk"
link c "$disk:1"
link d "$disk:2"
lists N "refused: several NTFS partitions, none named" disk
lists C read-write "NTFS, partition 1"
lists D read-write "NTFS, partition 2"
before=$(sha256sum < "$disk")
expect_eq "$(file_lines "$(ombrix -a 'N:\*')")" "" "two NTFS partitions: no files, nothing guessed"
expect_eq "$(ombrix 'N:\frag.bin' | grep -c Fragments)" 0 "two NTFS partitions: nothing defragmented"
expect_eq "$(sha256sum < "$disk")" "$before" "two NTFS partitions: the disk is untouched"
out=$(ombrix -a 'C:\*.txt' 'D:\*.txt')
expect_eq "$(file_lines "$out" | tr -d '\r' | cut -f2 | tr '\n' ' ')" "  C:\\note.txt   D:\\note.txt   D:\\other.txt " \
  "two NTFS partitions: each named one shows its own files, both in one run"
outside_before=$(outside "$disk" 2)
ombrix 'D:\frag.bin' > /dev/null
expect_eq "$(outside "$disk" 2)" "$outside_before" "two NTFS partitions: defragmenting partition 2 leaves partition 1 as it was"
cut_out "$disk" 2 "$work/cut.img"
expect_eq "$("$judge" fragments "$work/cut.img" /frag.bin)" 1 "two NTFS partitions: partition 2's frag.bin defragmented"

# ---- A partition that ends past the disk's end (a cut-short image) is refused ----
disk=$work/short.img
truncate -s 24M "$disk"
printf 'label: dos\nsize=16M, type=7\n' | sfdisk -q "$disk"
put "$disk" 1 "$work/ntfs.img"
truncate -s 12M "$disk"
link n "$disk"
link p "$disk:1"
lists N "refused: the partition ends past the disk's end" "partition 1"
lists P "refused: the partition ends past the disk's end" "partition 1"
before=$(sha256sum < "$disk")
expect_eq "$(file_lines "$(ombrix -a 'N:\*' 'P:\*')")" "" "partition past the end: no files"
ombrix 'N:\frag.bin' 'P:\frag.bin' > /dev/null
expect_eq "$(sha256sum < "$disk")" "$before" "partition past the end: the disk is untouched"

echo "disks: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
# What could not be made here is reported as a skip, not as a pass (ctest: SKIP_RETURN_CODE 77).
[ -z "${skipped:-}" ] || exit 77
