#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Ombrix on real NTFS images, judged by ntfs-3g's own tools (ntfscat, ntfsresize, the FUSE mount):
# integrity after kills at every step of a move and at instants of a run, and after syncs that
# fail. These have no fixed transcript; the cases with one are in tests/ntfs/cases (run_case.sh).
# With --accounting, sleuthkit's view of the cluster accounting judges too (tests/ntfs/TskAccounting.cpp).
#   usage: ntfs_volume_test.sh OMBRIX_BINARY [--accounting TSK_ACCOUNTING]
set -uo pipefail
bin=$(realpath "$1")
tsk_accounting=
[ "${2:-}" = --accounting ] && tsk_accounting=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
tools=$here/../../tools
judge=$here/judge.py
# shellcheck source=tools/ntfs-lib.sh
source "$tools/ntfs-lib.sh"
ntfs_workspace

ombrix() { OMBRIX_PREFIX=$work/prefix "$bin" "$@"; }
fresh() { cp "$work/pristine.img" "$work/vol.img"; }
unmount() { unmount_settled "$mnt" "$work/vol.img"; }

files=(contiguous.bin resident.txt sparse.bin compressed/text.txt fragmented.bin tree/sub/nested.bin
       attrlist.bin toolarge.bin hidden/inside.txt system/inside.txt)
sums() { for f in "${files[@]}"; do echo "$f $(ntfscat "$work/vol.img" "/$f" | md5sum | cut -d' ' -f1)"; done; }

echo "making the test volume"
"$tools/make-test-volume" "$work/pristine.img" || { echo "FAIL: could not make the test volume"; exit 1; }
fresh
sums > "$work/sums.pristine"

# ---- The accounting judges see a fault: a cluster of a file marked free, a free one marked in use ----
fresh
"$judge" flipbit "$work/vol.img" "$("$judge" runlist "$work/vol.img" /fragmented.bin | awk 'NR == 1 { print $2 }')"
"$judge" flipbit "$work/vol.img" "$("$judge" firstfit "$work/vol.img" 1)"
check_accounting "$work/vol.img" "$work/resize.out"
expect_eq "$(wrongly_accounted "$work/resize.out"):$(accounting_mismatches "$work/resize.out")" 1:2 \
  "ntfsresize finds the cluster lost and the one leaked"
if [ -n "$tsk_accounting" ]; then
  "$tsk_accounting" "$work/vol.img" > "$work/tsk.out"
  expect_eq "$?:$(grep -E '^(lost|leaked|shared) ' "$work/tsk.out" | tr '\n' ' ')" "1:leaked 1 lost 1 shared 0 " \
    "sleuthkit finds the cluster lost and the one leaked"
fi

# ---- Kills at every step of a move, then at random instants of a run ----
# Clusters a kill leaves marked in use with nothing referencing them are the only difference
# allowed from clean accounting.
leaked=0
verify_after_kill() {
  sums > "$work/sums.now"
  expect_eq "$(diff "$work/sums.pristine" "$work/sums.now" && echo same)" same "$1: every file intact"
  check_accounting "$work/vol.img" "$work/resize.out"
  leaked=$(accounting_mismatches "$work/resize.out")
  expect_eq "$(wrongly_accounted "$work/resize.out")" 0 "$1: clusters only leaked, never lost or shared (leaked so far: $leaked)"
  if [ -n "$tsk_accounting" ]; then
    "$tsk_accounting" "$work/vol.img" > "$work/tsk.out"; local status=$?
    expect_eq "$status:$(sed -n 's/^leaked //p' "$work/tsk.out")" "0:$leaked" \
      "$1: sleuthkit finds nothing lost or shared, and as many clusters leaked as ntfsresize"
  fi
  if ntfs-3g "$work/vol.img" "$mnt"; then unmount; ok "$1: volume mounts"; else bad "$1: volume does not mount"; fi
}
fresh
for point in dos::BackgroundWriter::WriteWhole ntfs_attr_pwrite dos::RecordWrites::Write fdatasync; do
  for hit in 1 3 7; do
    OMBRIX_PREFIX=$work/prefix gdb -q -batch -ex "set breakpoint pending on" -ex "break $point" \
      -ex "run" $(for _ in $(seq 2 $hit); do echo -ex continue; done) -ex "kill" \
      --args "$bin" -r 'N:\*.bin' 'N:\tree\*' > /dev/null 2>&1
    verify_after_kill "kill at $point (hit $hit)"
  done
done
echo "clusters leaked by 12 kills at the steps of moves: $leaked"
fresh
start=$(date +%s%N); ombrix -r 'N:\*' > /dev/null; took=$(( ($(date +%s%N) - start) / 1000000 ))
fresh
for i in $(seq 1 12); do
  OMBRIX_PREFIX=$work/prefix "$bin" -r 'N:\*' > /dev/null &
  pid=$!
  sleep "$(awk -v t="$took" -v i="$i" 'BEGIN { printf "%.3f", t * i / 13 / 1000 }')"
  kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  verify_after_kill "kill at $i/13 of a run"
done
ombrix -r 'N:\*' > /dev/null
verify_after_kill "a full run after the kills"
echo "clusters leaked by 12 kills at instants of a run: $leaked"

# ---- A commit left in the journal: shown, then finished by the next run, not a cluster leaked ----
fresh
rm -rf "$work/prefix/journal"
OMBRIX_PREFIX=$work/prefix gdb -q -batch -ex "set breakpoint pending on" -ex "break dos::RecordWrites::Write" \
  -ex "run" -ex "kill" --args "$bin" -r 'N:\*.bin' 'N:\tree\*' > /dev/null 2>&1
journal=$(ls "$work/prefix/journal"/* 2>/dev/null | head -1)
expect_eq "$([ -s "$journal" ] && echo kept)" kept "a kill between the journal and the records leaves the entry"
before=$(sha256sum < "$work/vol.img")
listed=$(OMBRIX_PREFIX=$work/prefix "${bin%/*}/ombrix-drives" | grep '^N:')
grep -qF "  read-write: a commit waits in its journal  " <<<"$listed" && ok "ombrix-drives shows the commit waiting" \
  || bad "ombrix-drives says: $listed"
expect_eq "$(sha256sum < "$work/vol.img")" "$before" "ombrix-drives writes nothing"
said=$(ombrix -a 'N:\*.bin' 2>&1 >/dev/null)
grep -q "the last commit of an interrupted run is undone from $journal" <<<"$said" \
  && ok "the next run (analysis) undoes the commit and says so" || bad "the next run said: $said"
expect_eq "$(stat -c %s "$journal")" 0 "the journal entry is retired"
verify_after_kill "a commit undone from the journal"
expect_eq "$leaked" 0 "not a cluster leaked after the commit is undone"

# ---- A device whose syncs fail: the run stops, nothing on the volume is lost ----
fresh
cat > "$work/failsync.gdb" <<'EOF'
set breakpoint pending on
break fdatasync
commands
silent
return (int) -1
continue
end
EOF
# The program's output goes to a file of its own: gdb's thread notices, written to the same file,
# could land in the middle of one of its lines.
# (gdb's run takes the arguments with the redirection, its shell reads the quotes.)
printf 'run -r %s %s > %s 2>&1\n' "'N:\\*.bin'" "'N:\\tree\\*'" "$work/failsync.out" >> "$work/failsync.gdb"
OMBRIX_PREFIX=$work/prefix gdb -q -batch -x "$work/failsync.gdb" "$bin" > "$work/failsync.gdb.out" 2>&1
# The failure shows at the next file (the fatal open error) or, when the group of moves that
# failed was the run's last, at its end; either way the run ends with exit code 1.
grep -qE $'^Fatal error: Cannot open file N:.* or volume\\.\r$|^ombrix: the last moves on drive N: could not be written' \
  "$work/failsync.out" && grep -q 'exited with code 01' "$work/failsync.gdb.out" \
  && ok "a device whose syncs fail is given up, and the run says so" \
  || bad "the run with failing syncs: $(tail -n 3 "$work/failsync.out" "$work/failsync.gdb.out")"
expect_eq "$("$judge" runlist "$work/vol.img" /attrlist.bin)" "$("$judge" runlist "$work/pristine.img" /attrlist.bin)" \
  "no move committed without its sync"
verify_after_kill "syncs failing"

echo "ntfs: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
