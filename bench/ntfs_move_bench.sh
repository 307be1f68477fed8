#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Moving a 256 MiB file of 4,096 fragments (64 KiB each) on a 1.5 GiB NTFS image into one free
# region: Ombrix's bytes per second against dd copying as many bytes within the same image file
# (conv=notrunc, fsync), in alternating pairs, each from a fresh copy of the image already on disk
# and in the page cache; medians of each.
#   usage: bench/ntfs_move_bench.sh [build/ombrix] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-build/ombrix}")
rounds=${2:-3}
# shellcheck source=bench/ntfs-bench-lib.sh
source "$here/ntfs-bench-lib.sh"
work=$(bench_workdir) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/prefix/dosdevices"
ln -s "$work/vol.img" "$work/prefix/dosdevices/b:"
export OMBRIX_PREFIX=$work/prefix

echo "making a 1.5 GiB image with a 256 MiB file in 4,096 fragments"
python3 "$here/../tests/ntfs/make_fragmented_volume.py" "$work/pristine.img" large-file
cp "$work/pristine.img" "$work/vol.img"
echo "big.dat: $("$bin" -a 'B:\big.dat' | grep big.dat | cut -f1) fragments"
calm || echo "note: the machine is not calm (load $(cut -d' ' -f1 /proc/loadavg)); figures may vary"

ombrix_runs=() dd_runs=()
for ((r = 0; r < rounds; r++)); do
  fresh_copy "$work/pristine.img" "$work/vol.img"
  ombrix_runs+=("$(seconds "$bin" 'B:\big.dat')")
  fresh_copy "$work/pristine.img" "$work/vol.img"
  dd_runs+=("$(seconds dd if="$work/vol.img" of="$work/vol.img" bs=1M count=256 skip=64 seek=1152 conv=notrunc,fsync status=none)")
done
# The image last held dd's copy: the count after a run comes from a run of its own.
cp "$work/pristine.img" "$work/vol.img"
"$bin" 'B:\big.dat' > /dev/null
after=$("$bin" -a 'B:\big.dat' | grep big.dat | cut -f1)

o=$(median "${ombrix_runs[@]}") d=$(median "${dd_runs[@]}")
awk -v o="$o" -v d="$d" -v after="$after" -v runs="${ombrix_runs[*]}" -v dds="${dd_runs[*]}" 'BEGIN {
  b = 256 * 1048576
  printf "ombrix: %.0f MB/s (median of %s s); big.dat after a run: %s fragment(s)\n", b / o / 1e6, runs, after
  printf "dd:     %.0f MB/s (median of %s s)\n", b / d / 1e6, dds
  printf "ratio:  %.2f of dd\n", d / o }'
