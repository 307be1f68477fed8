#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Ombrix on a real NTFS image ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT: the move in flight is
# finished, the volume is released cleanly (every file intact, every cluster accounted for, not
# even one left marked in use), and the program ends as the signal ends a program.
#   usage: interrupt_test.sh OMBRIX_BINARY
set -uo pipefail
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
tools=$here/../../tools
judge=$here/judge.py
# shellcheck source=tools/ntfs-lib.sh
source "$tools/ntfs-lib.sh"
ntfs_workspace
ulimit -c 0  # SIGQUIT ends a program with a core dump

fresh() { cp "$work/pristine.img" "$work/vol.img"; }
files=(contiguous.bin resident.txt sparse.bin compressed/text.txt fragmented.bin tree/sub/nested.bin attrlist.bin
       toolarge.bin)
sums() { for f in "${files[@]}"; do echo "$f $(ntfscat "$work/vol.img" "/$f" | md5sum | cut -d' ' -f1)"; done; }
runlists() { for f in "${files[@]}"; do "$judge" runlist "$work/vol.img" "/$f"; done; }
released_cleanly() {
  expect_eq "$(sums)" "$(cat "$work/sums.pristine")" "$1: every file intact"
  check_accounting "$work/vol.img" "$work/resize.out"
  expect_eq "$(accounting_mismatches "$work/resize.out")" 0 "$1: every cluster accounted for"
  if ntfs-3g "$work/vol.img" "$mnt"; then unmount_settled "$mnt" "$work/vol.img"; ok "$1: volume mounts"; else bad "$1: volume does not mount"; fi
}

echo "making the test volume"
"$tools/make-test-volume" "$work/pristine.img" || { echo "FAIL: could not make the test volume"; exit 1; }
fresh
sums > "$work/sums.pristine"
runlists > "$work/runs.pristine"

# ---- A signal while a move is under way: that move is finished and committed ----
for signal in SIGINT SIGTERM SIGHUP SIGQUIT; do
  fresh
  OMBRIX_PREFIX=$work/prefix gdb -q -batch -ex "set breakpoint pending on" -ex "handle $signal nostop noprint pass" \
    -ex "break dos::ClusterCopies::Copy" -ex "run" -ex "delete" -ex "signal $signal" \
    --args "$bin" -r 'N:\*' > "$work/gdb.out" 2>&1
  grep -q "terminated with signal $signal" "$work/gdb.out" \
    && ok "$signal mid-move: the program ends as $signal ends it" || bad "$signal mid-move: $(tail -3 "$work/gdb.out")"
  expect_eq "$(grep -c 'Fragments after' "$work/gdb.out")" 0 "$signal mid-move: the run ends with that file"
  [ "$(runlists)" != "$(cat "$work/runs.pristine")" ] && ok "$signal mid-move: the move in flight was kept" \
    || bad "$signal mid-move: nothing was moved"
  released_cleanly "$signal mid-move"
done

# ---- Signals at instants of a whole run ----
# Every read of the volume is held up (strace), so that the walk and the moves, where a signal is
# acted on, take most of the run rather than its last commit.
slowed() {
  OMBRIX_PREFIX=$work/prefix strace -f -qq -o /dev/null -e trace=pread64 -e inject=pread64:delay_enter=3000 \
    sh -c 'echo $$ > "$0"; exec "$1" -r "N:\*"' "$work/pid" "$bin" > /dev/null
}
fresh
rm -f "$work/pid"
start=$(date +%s%N); slowed; took=$(( ($(date +%s%N) - start) / 1000000 ))
signals=(INT TERM HUP QUIT)
landed=0
for i in $(seq 1 8); do
  fresh
  signal=${signals[$((i % 4))]}
  rm -f "$work/pid"
  slowed &
  tracer=$!
  for _ in $(seq 200); do [ -s "$work/pid" ] && break; sleep 0.01; done
  sleep "$(awk -v t="$took" -v i="$i" 'BEGIN { printf "%.3f", t * i / 10 / 1000 }')"
  kill -"$signal" "$(cat "$work/pid")" 2>/dev/null
  wait "$tracer"
  status=$?
  if [ "$status" -eq 0 ]; then
    ok "SIG$signal at $i/10 of a run: the run had ended"
  else
    landed=$((landed + 1))
    expect_eq "$status" "$((128 + $(kill -l "$signal")))" "SIG$signal at $i/10 of a run: exit status"
  fi
  released_cleanly "SIG$signal at $i/10 of a run"
done

# A signal that came after the run had ended proves nothing: most must land while it runs.
[ "$landed" -ge 4 ] && ok "signals that landed mid-run: $landed of 8" || bad "only $landed of 8 signals landed mid-run"

# ---- A signal while the run's last moves are committed, as it ends ----
# Every write and sync is held up; the signal comes once the commit's first barrier is under way.
# The commit is finished (every file reported moved stays moved), and the run still ends as the
# signal ends it, not with 0.
fresh
rm -f "$work/pid" "$work/trace"
OMBRIX_PREFIX=$work/prefix strace -f -qq -o "$work/trace" -e trace=pwrite64,fdatasync \
  -e inject=pwrite64:delay_enter=20000 -e inject=fdatasync:delay_enter=300000 \
  sh -c 'echo $$ > "$0"; exec "$1" -r "N:\*"' "$work/pid" "$bin" > "$work/committing.out" &
tracer=$!
for _ in $(seq 1000); do grep -q 'fdatasync(' "$work/trace" 2>/dev/null && break; sleep 0.01; done
kill -TERM "$(cat "$work/pid")" 2>/dev/null
wait "$tracer"
expect_eq "$?" 143 "SIGTERM in the last commit: exit status"
[ "$(grep -c 'Fragments after: 1' "$work/committing.out")" -gt 0 ] && ok "SIGTERM in the last commit: its files were moved" \
  || bad "SIGTERM in the last commit: no file was reported moved"
released_cleanly "SIGTERM in the last commit"

# ---- Signals a run was started with ignored stay ignored (nohup, a background job of sh -c) ----
# The run waits on a FIFO list file when the signal comes, then reads its mask and finishes.
# Each case: name | how the run is started (writes its pid to $work/pid) | signal | exit status
ignored_cases=(
  "nohup, SIGHUP|nohup \"\$bin\" -a -l \"\$work/list\" > \"\$work/out\" 2>/dev/null & echo \$! > \"\$work/pid\"|HUP|0"
  "a background job of sh -c, SIGINT|sh -c '\"\$0\" -a -l \"\$1\" & echo \$! > \"\$2\"; wait' \"\$bin\" \"\$work/list\" \"\$work/pid\" > \"\$work/out\" &|INT|0"
  "a background job of sh -c, SIGQUIT|sh -c '\"\$0\" -a -l \"\$1\" & echo \$! > \"\$2\"; wait' \"\$bin\" \"\$work/list\" \"\$work/pid\" > \"\$work/out\" &|QUIT|0"
  "not ignored (control), SIGHUP|\"\$bin\" -a -l \"\$work/list\" > \"\$work/out\" & echo \$! > \"\$work/pid\"|HUP|129"
)
for entry in "${ignored_cases[@]}"; do
  IFS='|' read -r name start signal expected <<<"$entry"
  rm -f "$work/list" "$work/pid" "$work/out"
  mkfifo "$work/list"
  export OMBRIX_PREFIX=$work/prefix
  eval "$start"
  for _ in $(seq 100); do [ -s "$work/pid" ] && break; sleep 0.02; done
  pid=$(cat "$work/pid")
  sleep 0.3  # the run is waiting for the list
  kill -"$signal" "$pid"
  sleep 0.2
  if kill -0 "$pid" 2>/dev/null; then
    printf 'N:\\*.bin\n' > "$work/list"
    for _ in $(seq 250); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
  fi
  wait 2>/dev/null
  listed=$(grep -c 'N:\\' "$work/out")
  if [ "$expected" = 0 ]; then
    expect_eq "$([ "$listed" -gt 0 ] && echo finished)" finished "$name: the run goes on and lists the files"
  else
    expect_eq "$listed" 0 "$name: the signal ends the run"
  fi
  unset OMBRIX_PREFIX
done

echo "interrupts: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
