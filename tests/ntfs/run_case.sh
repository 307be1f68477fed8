#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs one end-to-end case of tests/ntfs/cases and compares its transcript with the case's
# expected one. A case is a folder:
#   name     what the case shows, one line
#   image    how its volume is made: the name of a maker in tools/ (made once per build tree and
#            copied for each case)
#   prepare  shell code sourced before the runs: damages or mounts the volume (optional)
#   cmd      the program's arguments, one run per line, all on one volume
#   check    shell code sourced after the runs: judges the volume with ntfs-3g's tools (optional)
#   script   shell code sourced in place of the three, for a case whose judging comes between
#            its runs (optional)
#   expect   the transcript: each run as "$ ombrix ARGS", its output and its exit code, with
#            the lines prepare, check or script print
# Output lines end in CR LF; a line that does not shows "(no CR)" in the transcript.
#   usage: run_case.sh OMBRIX_BINARY CASE_DIR [IMAGE_CACHE_DIR]
# With OMBRIX_UPDATE_EXPECT=1 the transcript is written to the case's expect file instead.
set -uo pipefail
bin=$(realpath "$1")
case_dir=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
tools=$here/../../tools
judge=$here/judge.py
# shellcheck source=tools/ntfs-lib.sh
source "$tools/ntfs-lib.sh"
ntfs_workspace
cache=${3:-$work/cache}
mkdir -p "$cache"

# The case's volume: made by its maker once (again when the maker changes), under a lock, and
# copied.
maker=$(cat "$case_dir/image")
pristine=$cache/$maker-$(cat "$tools/$maker" "$tools/ntfs-lib.sh" | sha1sum | cut -c1-12).img
(
  flock 9
  if [ ! -s "$pristine" ]; then "$tools/$maker" "$pristine.new" > /dev/null && mv -f "$pristine.new" "$pristine"; fi
  [ -s "$pristine" ]
) 9> "$cache/$maker.lock" || { echo "FAIL: could not make the volume with $maker"; exit 1; }
fresh() { cp "$pristine" "$work/vol.img"; }
unmount() { unmount_settled "$mnt" "$work/vol.img"; }
fresh

# One run of the program with ARGS (shell words), as the transcript shows it.
run() {
  echo "\$ ombrix $*"
  eval "OMBRIX_PREFIX=\$work/prefix \"\$bin\" $*" > "$work/run.out" 2>&1
  local code=$?
  # The work directory differs from run to run: shown as $WORK.
  sed '/\r$/!s/$/ (no CR)/; s/\r$//' "$work/run.out" | sed "s|$work|\$WORK|g"
  echo "exit $code"
}

# What ntfs-3g's tools read of the files, for cases that judge contents.
files=(contiguous.bin resident.txt sparse.bin compressed/text.txt fragmented.bin tree/sub/nested.bin
       attrlist.bin toolarge.bin hidden/inside.txt system/inside.txt)
sums() { for f in "${files[@]}"; do echo "$f $(ntfscat "$1" "/$f" | md5sum | cut -d' ' -f1)"; done; }
same() { if [ "$1" == "$2" ]; then echo "$3: yes"; else echo "$3: NO ($1 / $2)"; fi; }
dos_name() { echo "N:\\${1//\//\\}"; }

# Damages the volume with damage.py KIND on the inodes of FILES.
damage() {
  local kind=$1 inodes=() f
  shift
  for f in "$@"; do inodes+=("$(ntfsinfo -F "$f" "$pristine" | sed -n 's/^Dumping Inode \([0-9]*\).*/\1/p')"); done
  python3 "$here/damage.py" "$kind" "$work/vol.img" "${inodes[@]}" || echo "could not damage the volume"
}

transcript() {
  # shellcheck source=/dev/null
  if [ -f "$case_dir/script" ]; then
    source "$case_dir/script"
  else
    [ -f "$case_dir/prepare" ] && source "$case_dir/prepare"
    while IFS= read -r args; do run "$args"; done < "$case_dir/cmd"
    [ -f "$case_dir/check" ] && source "$case_dir/check"
  fi
}
transcript > "$work/transcript" 2>&1

if [ "${OMBRIX_UPDATE_EXPECT:-0}" = 1 ]; then
  cp "$work/transcript" "$case_dir/expect"
  echo "wrote $case_dir/expect"
  exit 0
fi
if diff -u "$case_dir/expect" "$work/transcript"; then
  echo "ok: $(cat "$case_dir/name")"
else
  echo "FAIL: $(cat "$case_dir/name")"
  exit 1
fi
