#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Ombrix on damaged NTFS images: bits flipped at random in the boot sector, the MFT records in
# use, the runlists, $Bitmap, and anywhere on the volume. For each image both modes run under a
# time limit and must end with exit code 0 or 1 (no crash, no hang). Analysis must leave the image
# byte-identical. A defragmentation run either leaves it byte-identical (the volume was refused, or
# nothing needed moving) or leaves every file reading as it read before (ntfscat) and ntfsresize
# finding no more wrongly accounted clusters than before.
#   usage: damaged_volumes.sh OMBRIX_BINARY IMAGES [FIRST_SEED]
set -uo pipefail
bin=$(realpath "$1")
images=$2
first=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
mkdir -p "$work/prefix/dosdevices"
ln -s "$work/vol.img" "$work/prefix/dosdevices/n:"
trap 'rm -rf "$work"' EXIT

files=(contiguous.bin resident.txt sparse.bin compressed/text.txt fragmented.bin tree/sub/nested.bin
       attrlist.bin toolarge.bin hidden/inside.txt system/inside.txt)
contents() {
  for f in "${files[@]}"; do
    echo "$f $(timeout 20 ntfscat "$work/vol.img" "/$f" 2>/dev/null | md5sum | cut -d' ' -f1) ${PIPESTATUS[0]}"
  done
}
# shellcheck source=tools/ntfs-lib.sh
source "$here/../../tools/ntfs-lib.sh"
wrongly_accounted_now() {
  check_accounting "$work/vol.img" "$work/resize.out"
  wrongly_accounted "$work/resize.out"
}

echo "making the test volume"
"$here/../../tools/make-test-volume" "$work/pristine.img" || { echo "FAIL: could not make the test volume"; exit 1; }

regions=(boot mft runlists bitmap anywhere)
failed=0 refused=0 moved=0 unchanged=0
fail() { failed=$((failed + 1)); echo "FAIL: image $seed ($damage): $*"; }
for ((seed = first; seed < first + images; seed++)); do
  cp "$work/pristine.img" "$work/vol.img"
  region=${regions[seed % ${#regions[@]}]}
  damage=$(python3 "$here/damage.py" flip "$work/vol.img" "$seed" $((1 + seed % 8)) "$region" | cut -c1-80)
  damaged=$(sha1sum < "$work/vol.img")
  contents > "$work/before"
  wrong_before=$(wrongly_accounted_now)

  OMBRIX_PREFIX=$work/prefix timeout 60 "$bin" -a -r 'N:\*' > "$work/analysis.out" 2>&1
  rc=$?
  [ "$rc" -le 1 ] || fail "analysis ended with status $rc"
  [ "$(sha1sum < "$work/vol.img")" == "$damaged" ] || fail "analysis changed the image"

  OMBRIX_PREFIX=$work/prefix timeout 120 "$bin" -r 'N:\*' > "$work/run.out" 2>&1
  rc=$?
  [ "$rc" -le 1 ] || fail "defragmentation ended with status $rc"
  grep -q 'already running' "$work/analysis.out" "$work/run.out" && fail "another Ombrix held the lock"
  if [ "$(sha1sum < "$work/vol.img")" == "$damaged" ]; then
    if grep -q '^Fatal error: Cannot open file' "$work/run.out"; then refused=$((refused + 1)); else unchanged=$((unchanged + 1)); fi
    continue
  fi
  moved=$((moved + 1))
  contents > "$work/after"
  diff -q "$work/before" "$work/after" > /dev/null || fail "contents changed: $(diff "$work/before" "$work/after" | head -4)"
  wrong_after=$(wrongly_accounted_now)
  [ "$wrong_after" -le "$wrong_before" ] || fail "ntfsresize finds $wrong_after wrongly accounted clusters, $wrong_before before"
done
echo "damaged images: $images; left untouched after a fatal error: $refused, otherwise: $unchanged;" \
     "defragmented: $moved; failures: $failed"
[ "$failed" -eq 0 ]
