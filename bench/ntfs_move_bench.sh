#!/usr/bin/env bash
# Moving a 256 MiB file of more than 1,000 fragments on an NTFS image: Ombrix's MB/s against dd
# copying the same number of bytes within the same image file (conv=notrunc, fsync), one run
# after the other on the same warm cache.
#   usage: bench/ntfs_move_bench.sh [build/ombrix]
set -euo pipefail
bin=$(realpath "${1:-build/ombrix}")
work=$(mktemp -d /var/tmp/ombrix-bench-XXXXXX)
mnt=$work/mnt
mkdir -p "$mnt" "$work/prefix/dosdevices"
img=$work/bench.img
trap 'mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"' EXIT
# shellcheck source=tools/ntfs-lib.sh
source "$(dirname "$0")/../tools/ntfs-lib.sh"
settle() { unmount_settled "$mnt" "$img"; }

echo "making a 1.5 GiB image with a 256 MiB file in 64 KiB pieces (a few minutes)"
truncate -s 1536M "$img"
mkntfs -F -q -Q -c 4096 "$img" >/dev/null 2>&1
ntfs-3g "$img" "$mnt"
head -c 300M /dev/zero > "$mnt/reserve"   # becomes the free region the file moves into
mkdir "$mnt/fill"
i=0
while head -c 65536 /dev/urandom > "$mnt/fill/f$i" 2>/dev/null; do i=$((i + 1)); done
rm -f "$mnt/fill/f$i"
for ((k = 0; k < i; k += 2)); do rm "$mnt/fill/f$k"; done
settle
ntfs-3g "$img" "$mnt"
head -c 256M /dev/urandom > "$mnt/big.bin"
rm "$mnt/reserve"
settle
ln -s "$img" "$work/prefix/dosdevices/b:"
export OMBRIX_PREFIX=$work/prefix
fragments=$("$bin" -a 'B:\big.bin' | grep big.bin | cut -f1)
echo "big.bin: $fragments fragments"
[ "$fragments" -ge 1000 ] || { echo "the file is not fragmented enough for this benchmark" >&2; exit 1; }
cat "$img" > /dev/null  # warm cache for both contenders

start=$(date +%s%N)
"$bin" 'B:\big.bin' | grep -E "Fragments"
ombrix_ns=$(($(date +%s%N) - start))

start=$(date +%s%N)
dd if="$img" of="$img" bs=1M count=256 skip=1024 seek=1280 conv=notrunc,fsync status=none
dd_ns=$(($(date +%s%N) - start))

awk -v o="$ombrix_ns" -v d="$dd_ns" 'BEGIN {
  om = 256 / (o / 1e9); dm = 256 / (d / 1e9)
  printf "ombrix: %.1f MB/s (%.2f s)\ndd:     %.1f MB/s (%.2f s)\nratio:  %.0f %%\n", om, o / 1e9, dm, d / 1e9, 100 * om / dm }'
