#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Drives a run cannot use, made for real, each named on standard error once per run with the reason
# ombrix-drives gives and the way out, while standard output and the exit code stay as they are
# for a letter with no drive at all, and the image stays untouched. Moves refused on a drive that
# can only be read are said once per run too.
#   usage: drive_diagnostics_test.sh OMBRIX_BINARY OMBRIX_DRIVES_BINARY
set -uo pipefail
bin=$(realpath "$1")
drives=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/ntfs-lib.sh
source "$here/../../tools/ntfs-lib.sh"
ntfs_workspace
link=$work/prefix/dosdevices/q:
run() { OMBRIX_PREFIX=$work/prefix "$bin" "$@" > "$work/out" 2> "$work/err"; echo $? >> "$work/out"; }

make_small_fragmented_volume "$work/ntfs.img" 8M || { echo "FAIL: could not make the test volume"; exit 1; }
half() { cp "$work/ntfs.img" "$1"; truncate -s 4M "$1"; }
mounted() { cp "$work/ntfs.img" "$1"; ntfs-3g "$1" "$mnt"; }

# The reference: a letter with no drive.
run -a -r 'Q:\*'; cp "$work/out" "$work/analysis.expected"
run -r 'Q:\*'; cp "$work/out" "$work/defrag.expected"

# state | how the image at $work/q.img is made ("" for none) | what the link leads to | stderr says
cases=(
  "no link||-|refused: no such drive; link it: ln -s IMAGE $link"
  "a link that leads nowhere||$work/nowhere|refused: the link leads nowhere ($work/nowhere); link it to a volume: ln -sfn IMAGE $link"
  "an empty file|: > \$img|\$img|refused: not NTFS (\$img)"
  "a file of zeros|truncate -s 8M \$img|\$img|refused: not NTFS (\$img)"
  "an ext4 image|truncate -s 8M \$img; mkfs.ext4 -q \$img|\$img|refused: not NTFS (\$img)"
  "a FAT image|truncate -s 8M \$img; mkfs.vfat \$img > /dev/null|\$img|refused: not NTFS (\$img)"
  "an NTFS image cut in half|half \$img|\$img|refused: it ends before its volume does (\$img): it holds 4.0 MiB of the 8.0 MiB its volume spans; copy it again whole"
  "an NTFS image mounted by ntfs-3g|mounted \$img|\$img|refused: mounted elsewhere (\$img): \$img mounted at \$mnt; unmount it first"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name make target says <<<"$entry"
  img=$work/q.img
  rm -f "$img" "$link"
  eval "$make" || { bad "$name: could not make the state"; continue; }
  target=$(eval echo "$target")
  says=$(eval echo "\"$says\"")
  [ "$target" != - ] && ln -s "$target" "$link"
  before=$( [ -f "$img" ] && sha256sum < "$img")
  for mode in analysis defrag; do
    if [ "$mode" = analysis ]; then run -a -r 'Q:\*' 'Q:\*.bin'; else run -r 'Q:\*' 'Q:\*.bin'; fi
    expect_eq "$(sed 1,3d "$work/out")" "$(sed 1,3d "$work/$mode.expected")" "$name, $mode: standard output and exit code as for no drive"
    expect_eq "$(cat "$work/err")" "ombrix: drive Q: $says" "$name, $mode: said once on standard error"
  done
  listed=$(OMBRIX_PREFIX=$work/prefix "$drives" | grep '^Q:')
  [ "$name" = "no link" ] || { grep -qF "${says%% (*}" <<<"$listed" && ok "$name: ombrix-drives gives the same reason" || bad "$name: ombrix-drives says: $listed"; }
  mountpoint -q "$mnt" && unmount_settled "$mnt" "$img"
  expect_eq "$( [ -f "$img" ] && sha256sum < "$img")" "$before" "$name: the image untouched"
done

# A volume that can only be read: said once per run however many files, in analysis too.
rm -f "$link"
cp "$work/ntfs.img" "$work/q.img"
python3 "$here/volume_states.py" dirty "$work/q.img"
ln -s "$work/q.img" "$link"
dirty="ombrix: drive Q: read-only: dirty ($work/q.img): no file is moved there; run chkdsk on it"
run -r 'Q:\*'
expect_eq "$(grep -c 'Fragments after' "$work/out")" 2 "dirty volume: both fragmented files reported"
expect_eq "$(cat "$work/err")" "$dirty" "dirty volume: the refused moves said once"
run -a -r 'Q:\*' 'Q:\*.bin'
expect_eq "$(cat "$work/err")" "$dirty" "dirty volume, analysis: said once"

# No drive table yet: the way out makes it.
OMBRIX_PREFIX=$work/bare "$bin" -a 'Q:\*' > /dev/null 2> "$work/err"
expect_eq "$(cat "$work/err")" "ombrix: drive Q: refused: no such drive; link it: mkdir -p $work/bare/dosdevices && ln -s IMAGE $work/bare/dosdevices/q:" \
  "no drive table: the way out makes it"

echo "drive diagnostics: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
