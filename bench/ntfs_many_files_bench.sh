#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Defragmenting 10,000 small fragmented files (11 fragments of 4 KiB each, 450 MB in all) on an
# NTFS image: Ombrix's bytes per second against dd copying as many bytes within the same image
# file (conv=notrunc, fsync), in alternating pairs, each from a fresh copy of the image already on
# disk and in the page cache; medians of each.
# Also counts the barriers (fdatasync) of a run, and what they would cost on a disk that takes
# 8 ms a flush.
#   usage: bench/ntfs_many_files_bench.sh [build/ombrix] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-build/ombrix}")
rounds=${2:-3}
# shellcheck source=bench/ntfs-bench-lib.sh
source "$here/ntfs-bench-lib.sh"
work=$(bench_workdir) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/prefix/dosdevices"
ln -s "$work/vol.img" "$work/prefix/dosdevices/n:"
export OMBRIX_PREFIX=$work/prefix

echo "making a 2 GiB image with 10,000 files of 11 fragments"
python3 "$here/../tests/ntfs/make_fragmented_volume.py" "$work/pristine.img" many-files
bytes=$((10000 * 11 * 4096))
calm || echo "note: the machine is not calm (load $(cut -d' ' -f1 /proc/loadavg)); figures may vary"

ombrix_runs=() dd_runs=()
for ((r = 0; r < rounds; r++)); do
  fresh_copy "$work/pristine.img" "$work/vol.img"
  ombrix_runs+=("$(seconds "$bin" -r 'N:\*')")
  fresh_copy "$work/pristine.img" "$work/vol.img"
  # From the files' region to the free end of the volume.
  dd_runs+=("$(seconds dd if="$work/vol.img" of="$work/vol.img" bs=1M count=$((bytes >> 20)) skip=64 seek=1536 \
                 conv=notrunc,fsync status=none)")
done
cp "$work/pristine.img" "$work/vol.img"
barriers=$(strace -f -c -e trace=fdatasync "$bin" -r 'N:\*' 2>&1 >/dev/null | awk '$NF == "fdatasync" { print $4 }')
left=$("$bin" -a -r 'N:\*' | awk -F '\t' '$2 ~ /^\*/' | wc -l)

o=$(median "${ombrix_runs[@]}") d=$(median "${dd_runs[@]}")
awk -v o="$o" -v d="$d" -v b="$bytes" -v barriers="${barriers:-0}" -v left="$left" -v runs="${ombrix_runs[*]}" \
    -v dds="${dd_runs[*]}" 'BEGIN {
  printf "ombrix: %.0f MB/s (median of %s s)\n", b / o / 1e6, runs
  printf "dd:     %.0f MB/s (median of %s s)\n", b / d / 1e6, dds
  printf "ratio:  %.2f of dd\n", d / o
  printf "barriers: %d for 10,000 files (%.4f a file); at 8 ms a barrier: %.0f MB/s\n", barriers, barriers / 10000,
         b / (o + barriers * 0.008) / 1e6
  printf "files still fragmented after a run: %d\n", left }'
