#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The soak: repeated defragmentation runs over an NTFS volume holding thousands of files
# (fragmented, sparse, compressed, with attribute lists, small), most of them killed with SIGKILL
# at a random instant, and ntfs-3g deleting and writing files between runs. After every step every
# file must read back with its recorded checksum and ntfsresize must find no cluster wrongly
# accounted; clusters marked in use that nothing refers to (what a kill leaves) are counted.
#   usage: soak.sh OMBRIX_BINARY STEPS FILES_PER_STEP [SEED]
set -uo pipefail
bin=$(realpath "$1")
steps=$2
per_step=$3
seed=${4:-1}
here=$(cd "$(dirname "$0")" && pwd)
files=$here/soak_files.py
work=$(mktemp -d)
mnt=$work/mnt
img=$work/vol.img
mkdir -p "$mnt" "$work/prefix/dosdevices"
ln -s "$img" "$work/prefix/dosdevices/n:"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
RANDOM=$seed

failed=0
fail() { failed=$((failed + 1)); echo "FAIL: step $step: $*"; }
# shellcheck source=tools/ntfs-lib.sh
source "$here/../../tools/ntfs-lib.sh"
settle() { unmount_settled "$mnt" "$img"; }
ombrix() { OMBRIX_PREFIX=$work/prefix "$bin" "$@"; }

leaked=0
check() {
  check_accounting "$img" "$work/resize.out"
  [ "$(wrongly_accounted "$work/resize.out")" -eq 0 ] \
    || fail "ntfsresize: $(grep -m3 'Cluster accounting failed' "$work/resize.out")"
  leaked=$(accounting_mismatches "$work/resize.out")
  if ntfs-3g -o ro "$img" "$mnt"; then
    python3 "$files" verify "$mnt" "$work/manifest" > "$work/verify.out" || fail "$(cat "$work/verify.out")"
    settle
  else
    fail "the volume does not mount"
  fi
}
write_files() {
  ntfs-3g "$img" "$mnt" || { fail "the volume does not mount read-write"; return; }
  python3 "$files" write "$mnt" "$work/manifest" "$1" "$2" || fail "ntfs-3g could not write the files"
  settle
}

step=0
truncate -s 512M "$img"
mkntfs -F -q -Q -c 4096 "$img" > /dev/null 2>&1 || { echo "FAIL: mkntfs"; exit 1; }
write_files "$seed" $((per_step * 3))
check
start=$(date +%s%N)
ombrix -r 'N:\*' > /dev/null || fail "the first full run failed"
took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check
echo "first run over $(python3 -c "import json; print(len(json.load(open('$work/manifest'))))" ) files: $took_ms ms"

kills=0
for ((step = 1; step <= steps; step++)); do
  write_files $((seed + step)) "$per_step"
  start=$(date +%s%N)
  OMBRIX_PREFIX=$work/prefix "$bin" -r 'N:\*' > "$work/run.out" &  # not a function: kill must reach it
  pid=$!
  if ((step % 3 != 0)); then
    # A random instant within the length of the last run that was let finish: later runs have
    # only the files written since to move, so most of them end sooner than the first.
    sleep "$(awk -v r=$RANDOM -v t="$took_ms" 'BEGIN { printf "%.3f", r / 32768 * t / 1000 }')"
    if kill -9 "$pid" 2>/dev/null; then kills=$((kills + 1)); fi
    wait "$pid" 2>/dev/null
  else
    wait "$pid" || fail "an unkilled run failed: $(tail -2 "$work/run.out")"
    took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  fi
  check
  echo "step $step: kills so far $kills, clusters leaked so far $leaked"
done
count=$(python3 -c "import json; print(len(json.load(open('$work/manifest'))))")
echo "soak: $steps steps, $kills runs killed, $count files at the end, $leaked clusters leaked, failures: $failed"
[ "$failed" -eq 0 ]
