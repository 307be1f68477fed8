#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Moving files on NTFS images, against moving the same bytes within the same image file without
# Ombrix, in one run, rounds interleaved, each from a fresh copy of the image already on disk and in
# the page cache; medians of each:
#   ombrix     defragmenting the volume's fragmented files (-r), with its journal on the host; again
#              with OMBRIX_TRIM=off (the clusters the files left not given back)
#   dd         dd copying as many bytes from the files' region to free space (bs=1M, conv=notrunc,fsync)
#   kernel     the kernel copying them in one copy_file_range call, then fsync
# Volumes (made once, by the project's makers):
#   small-files  4,000 files of 2 to 20 one-cluster fragments (170 MB) on a 1 GiB image
#   driver-64k   one 256 MiB file that the ntfs-3g driver wrote into 64 KiB holes, its mapping in
#                extent records filled to the brim, on a 1.3 GiB image
# For each it also prints the share of the run spent in the journal's system calls (writing,
# emptying and syncing the file, timed by strace -T on a run of their own: the encoding is
# bench/JournalBench.cpp's), and the image's allocation (du) before and after a run.
#   usage: bench/ntfs_move_bench.sh [build/ombrix] [ROUNDS] [VOLUME...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-build/ombrix}")
rounds=${2:-5}
shift $(($# > 2 ? 2 : $#))
volumes=("$@")
[ ${#volumes[@]} -gt 0 ] || volumes=(small-files driver-64k)
# shellcheck source=bench/ntfs-bench-lib.sh
source "$here/ntfs-bench-lib.sh"
work=$(bench_workdir) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/prefix/dosdevices"
ln -s "$work/vol.img" "$work/prefix/dosdevices/n:"
export OMBRIX_PREFIX=$work/prefix

make_volume() {  # NAME IMAGE
  case $1 in
    small-files) python3 "$here/../tests/ntfs/make_fragmented_volume.py" "$2" small-files ;;
    driver-64k) python3 "$here/../tests/ntfs/make_driver_volume.py" "$2" 1024 256 64 --files 1 --drop-fill > /dev/null ;;
    *) echo "no such volume: $1" >&2; return 1 ;;
  esac
}

# The bytes the run moves: every file in more than one fragment (marked "*") that a run leaves in
# one, whole (a file no free region can hold stays where it is, and is not counted).
moved_bytes() {
  local mnt total=0 path
  mnt=$(mktemp -d)
  cp "$1" "$work/vol.img"
  "$bin" -a -r 'N:\*' | tr -d '\r' | awk -F '\t' '$2 ~ /^\* / { print substr($2, 6) }' | sort > "$work/before"
  "$bin" -r 'N:\*' > /dev/null
  "$bin" -a -r 'N:\*' | tr -d '\r' | awk -F '\t' '$2 ~ /^\* / { print substr($2, 6) }' | sort > "$work/after"
  comm -23 "$work/before" "$work/after" > "$work/fragmented"
  ntfs-3g -o ro "$1" "$mnt"
  while IFS= read -r path; do
    total=$((total + $(stat -c %s "$mnt/${path//\\//}")))
  done < "$work/fragmented"
  umount "$mnt"
  rmdir "$mnt"
  echo "$total"
}

for volume in "${volumes[@]}"; do
  echo "== $volume"
  rm -rf "$work/prefix/journal"
  make_volume "$volume" "$work/$volume.img"
  bytes=$(moved_bytes "$work/$volume.img")
  mib=$(((bytes + (1 << 20) - 1) >> 20))
  size=$(stat -c %s "$work/$volume.img")
  # From the start of the files' region to free space near the volume's end.
  skip=64 seek=$(((size >> 20) - mib - 64))
  echo "bytes moved: $bytes ($mib MiB); dd and the kernel copy MiB $skip.. to MiB $seek.."
  calm || echo "note: the machine is not calm (load $(cut -d' ' -f1 /proc/loadavg)); figures may vary"
  ombrix_runs=() notrim_runs=() dd_runs=() kernel_runs=()
  for ((r = 0; r < rounds; r++)); do
    fresh_copy "$work/$volume.img" "$work/vol.img"
    ombrix_runs+=("$(seconds "$bin" -r 'N:\*')")
    fresh_copy "$work/$volume.img" "$work/vol.img"
    notrim_runs+=("$(OMBRIX_TRIM=off seconds "$bin" -r 'N:\*')")
    fresh_copy "$work/$volume.img" "$work/vol.img"
    dd_runs+=("$(seconds dd if="$work/vol.img" of="$work/vol.img" bs=1M count="$mib" skip="$skip" seek="$seek" \
                   conv=notrunc,fsync status=none)")
    fresh_copy "$work/$volume.img" "$work/vol.img"
    kernel_runs+=("$(seconds python3 -c "
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
left, src, dst = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
while left > 0:
    n = os.copy_file_range(fd, fd, left, src, dst)
    src, dst, left = src + n, dst + n, left - n
os.fsync(fd)" "$work/vol.img" $((mib << 20)) $((skip << 20)) $((seek << 20)))")
  done
  # The journal's system calls, on a run of their own (strace slows the run; the calls' own
  # times are what count), against the run's median time.
  # The journal's file is the one a run leaves behind, emptied.
  journal_file=$(ls "$work/prefix/journal"/* | head -1)
  fresh_copy "$work/$volume.img" "$work/vol.img"
  strace -f -T -e trace=pwrite64,ftruncate,fdatasync,fsync -P "$journal_file" -o "$work/strace" \
    "$bin" -r 'N:\*' > /dev/null 2>&1 || true
  journal=$(awk -F'<' '/<[0-9.]+>$/ { sub(/>.*/, "", $NF); t += $NF; n++ } END { printf "%.4f %d", t, n }' "$work/strace")
  # The image's allocation before and after a run.
  fresh_copy "$work/$volume.img" "$work/vol.img"
  du_before=$(du -k "$work/vol.img" | cut -f1)
  "$bin" -r 'N:\*' > /dev/null
  du_after=$(du -k "$work/vol.img" | cut -f1)
  left=$("$bin" -a -r 'N:\*' | tr -d '\r' | awk -F '\t' '$2 ~ /^\* /' | wc -l)

  o=$(median "${ombrix_runs[@]}") n=$(median "${notrim_runs[@]}") d=$(median "${dd_runs[@]}") k=$(median "${kernel_runs[@]}")
  awk -v o="$o" -v n="$n" -v d="$d" -v k="$k" -v b="$bytes" -v runs="${ombrix_runs[*]}" -v nruns="${notrim_runs[*]}" -v dds="${dd_runs[*]}" \
      -v ks="${kernel_runs[*]}" -v journal="$journal" -v before="$du_before" -v after="$du_after" -v left="$left" 'BEGIN {
    split(journal, j, " ")
    printf "ombrix: %.0f MB/s (median of %s s)\n", b / o / 1e6, runs
    printf "ombrix, OMBRIX_TRIM=off: %.0f MB/s (median of %s s)\n", b / n / 1e6, nruns
    printf "dd:     %.0f MB/s (median of %s s)\n", b / d / 1e6, dds
    printf "kernel: %.0f MB/s (median of %s s)\n", b / k / 1e6, ks
    printf "ratio:  %.2f of dd, %.2f of the kernel copy (without trims: %.2f, %.2f)\n", d / o, k / o, d / n, k / n
    printf "journal: %d system calls, %.1f ms: %.1f%% of the run\n", j[2], j[1] * 1000, 100 * j[1] / o
    printf "image allocated: %.1f MiB before a run, %.1f MiB after\n", before / 1024, after / 1024
    printf "files still fragmented after a run: %d\n", left }'
done
