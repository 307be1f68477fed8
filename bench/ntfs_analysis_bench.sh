#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Analysis of an NTFS volume of 100,000 files (ombrix -a -r), files per second, against:
#  - ntfs-3g mounting the same image read-only through a loop device, with
#    find | xargs filefrag (ntfs-3g refuses FIEMAP; on a loop device filefrag falls back to
#    FIBMAP and counts right, where on a plain image mount FIBMAP answers 0);
#  - the time to read every MFT record once (ntfscat of $MFT), the floor of any walk.
# Alternating runs from the same warm cache, medians. Also the reads of the device per file found
# (strace -c) and the peak memory of a run.
#   usage: bench/ntfs_analysis_bench.sh [build/ombrix] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-build/ombrix}")
rounds=${2:-3}
# shellcheck source=bench/ntfs-bench-lib.sh
source "$here/ntfs-bench-lib.sh"
work=$(bench_workdir) || exit 1
loop=
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  [ -n "$loop" ] && { sleep 0.5; losetup -d "$loop" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/prefix/dosdevices" "$work/mnt"
img=$work/vol.img
ln -s "$img" "$work/prefix/dosdevices/n:"
export OMBRIX_PREFIX=$work/prefix

echo "making a 1 GiB image with 100,000 files"
python3 "$here/../tests/ntfs/make_fragmented_volume.py" "$img" 100k-files
files=$("$bin" -a -r 'N:\*' | grep -c '\.dat' || true)
calm || echo "note: the machine is not calm (load $(cut -d' ' -f1 /proc/loadavg)); figures may vary"
loop=$(losetup -r -f --show "$img" 2>/dev/null) || loop=
cat "$img" > /dev/null

peer() {
  ntfs-3g -o ro "$loop" "$work/mnt"
  (cd "$work/mnt" && find . -type f -print0 | xargs -0 filefrag > "$work/filefrag.out")
  umount "$work/mnt"
  while fuser -s "$loop" 2>/dev/null; do sleep 0.05; done
}
ombrix_runs=() peer_runs=() mft_runs=()
for ((r = 0; r < rounds; r++)); do
  ombrix_runs+=("$(seconds "$bin" -a -r 'N:\*')")
  mft_runs+=("$(seconds ntfscat "$img" '$MFT')")
  [ -n "$loop" ] && peer_runs+=("$(seconds peer)")
done
reads=$(strace -c -e trace=pread64,preadv,read "$bin" -a -r 'N:\*' 2>&1 >/dev/null |
        awk '$NF ~ /^(pread64|preadv)$/ { n += $4 } END { print n + 0 }')
memory=$(/usr/bin/time -f %M "$bin" -a -r 'N:\*' 2>&1 >/dev/null | tail -1)
peer_files=$([ -n "$loop" ] && grep -c 'found$' "$work/filefrag.out" || echo 0)

o=$(median "${ombrix_runs[@]}") m=$(median "${mft_runs[@]}")
p=$([ -n "$loop" ] && median "${peer_runs[@]}" || echo 0)
awk -v o="$o" -v p="$p" -v m="$m" -v f="$files" -v pf="$peer_files" -v reads="$reads" -v mem="$memory" \
    -v runs="${ombrix_runs[*]}" -v pruns="${peer_runs[*]:-}" -v mruns="${mft_runs[*]}" 'BEGIN {
  printf "ombrix -a -r:      %d files, %.0f files/s (median of %s s)\n", f, f / o, runs
  if (p > 0) printf "ntfs-3g + filefrag: %d files, %.0f files/s (median of %s s); ombrix %.1fx\n", pf, pf / p, pruns, (f / o) / (pf / p)
  else print "ntfs-3g + filefrag: no loop device here"
  printf "every MFT record read once: %.3f s (median of %s s); ombrix takes %.1fx that\n", m, mruns, o / m
  printf "reads of the device: %d, %.3f a file; peak memory %d KB\n", reads, reads / f, mem }'
