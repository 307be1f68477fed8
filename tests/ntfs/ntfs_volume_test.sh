#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Ombrix on real NTFS images, judged by ntfs-3g's own tools (ntfsinfo, ntfscat, ntfsresize, the
# FUSE mount): fragment counts, first-fit placement, byte-identical contents, clean cluster
# accounting, refusal of a volume mounted elsewhere, and integrity after kills at every step of
# a move.
#   usage: ntfs_volume_test.sh OMBRIX_BINARY
set -uo pipefail
bin=$(realpath "$1")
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
first_lcn() { "$judge" runlist "$work/vol.img" "/$1" | awk '$2 >= 0 { print $2 - $1; exit }'; }
leading_hole() { "$judge" runlist "$work/vol.img" "/$1" | awk 'NR == 1 { print ($2 < 0) ? $3 : 0 }'; }

echo "making the test volume"
"$tools/make-test-volume" "$work/pristine.img" || { echo "FAIL: could not make the test volume"; exit 1; }
fresh
sums > "$work/sums.pristine"

# ---- Analysis agrees with the runlists ntfsinfo shows ----
out=$(ombrix -a -r 'N:\*.bin' 'N:\*.txt')
for f in contiguous.bin resident.txt sparse.bin compressed/text.txt fragmented.bin tree/sub/nested.bin \
         attrlist.bin toolarge.bin; do
  want=$("$judge" fragments "$work/vol.img" "/$f")
  marker="  "; [ "$want" -ge 2 ] && marker="* "
  name="N:\\${f//\//\\}"
  line=$(printf '%s\t%s%s' "$want" "$marker" "$name")
  if grep -qxF "$line"$'\r' <<<"$out"; then ok "analysis of $f: $want"; else bad "analysis of $f: expected '$line'"; fi
done
grep -q 'inside.txt' <<<"$out" && bad "files below hidden or system directories were listed" || ok "hidden and system directories not entered"

# ---- Each file goes to the first free region that holds it ----
for f in fragmented.bin tree/sub/nested.bin attrlist.bin sparse.bin toolarge.bin; do
  total=$("$judge" total "$work/vol.img" "/$f")
  before=$("$judge" fragments "$work/vol.img" "/$f")
  fit=$("$judge" firstfit "$work/vol.img" "$total")
  runs_before=$("$judge" runlist "$work/vol.img" "/$f")
  out=$(ombrix "N:\\${f//\//\\}")
  after=$("$judge" fragments "$work/vol.img" "/$f")
  expect_eq "$(grep -c "  Fragments before: $before"$'\r' <<<"$out")" 1 "$f: before count printed"
  expect_eq "$(grep -c "   Fragments after: $after"$'\r' <<<"$out")" 1 "$f: after count printed"
  if [ "$fit" -lt 0 ]; then
    expect_eq "$("$judge" runlist "$work/vol.img" "/$f")" "$runs_before" "$f: no region holds it, nothing moved"
  else
    expect_eq "$(first_lcn "$f")" "$((fit + 0))" "$f: placed at the first fit $fit"
    [ "$(leading_hole "$f")" -eq 0 ] && expect_eq "$after" 1 "$f: one fragment after"
  fi
done
sums > "$work/sums.now"
expect_eq "$(diff "$work/sums.pristine" "$work/sums.now" && echo same)" same "contents unchanged after single-file runs"

# ---- A whole run: contents, accounting, mount ----
fresh
ombrix -r 'N:\*' > "$work/run.out"
expect_eq "$?" 0 "defragmentation run exits 0"
sums > "$work/sums.now"
expect_eq "$(diff "$work/sums.pristine" "$work/sums.now" && echo same)" same "every file byte-identical (ntfscat)"
if ntfsresize -i -f "$work/vol.img" > "$work/resize.out" 2>&1 && ! grep -qiE "error|inconsisten|corrupt" "$work/resize.out"; then
  ok "ntfsresize accounts every cluster"
else
  bad "ntfsresize: $(tail -3 "$work/resize.out")"
fi
if ntfs-3g "$work/vol.img" "$mnt"; then
  fuse=$(cd "$mnt" && for f in "${files[@]}"; do echo "$f $(md5sum < "$f" | cut -d' ' -f1)"; done)
  unmount
  expect_eq "$fuse" "$(cat "$work/sums.pristine")" "volume mounts and reads back identical through FUSE"
else
  bad "ntfs-3g cannot mount the volume after a run"
fi

# ---- A volume mounted elsewhere is refused ----
fresh
if ntfs-3g "$work/vol.img" "$mnt" && mountpoint -q "$mnt"; then
  out=$(ombrix -a 'N:\fragmented.bin'; ombrix 'N:\fragmented.bin')
  unmount
  if grep -q 'fragmented.bin' <<<"$out"; then bad "a volume mounted by ntfs-3g was used: $out"; else ok "a volume mounted elsewhere is refused"; fi
else
  bad "could not mount the volume with ntfs-3g for the refusal check"
fi
expect_eq "$("$judge" fragments "$work/vol.img" /fragmented.bin)" 10 "nothing moved while mounted elsewhere"

# ---- A volume whose records and bitmap disagree is refused and left as it was ----
inode() { ntfsinfo -F "$1" "$work/pristine.img" | sed -n 's/^Dumping Inode \([0-9]*\).*/\1/p'; }
frag=$(inode /fragmented.bin)
cont=$(inode /contiguous.bin)
for damage in "free-cluster $frag" "bad-record $frag" "share-cluster $frag $cont"; do
  fresh
  # shellcheck disable=SC2086
  python3 "$here/damage.py" "${damage%% *}" "$work/vol.img" ${damage#* } || { bad "could not damage the volume: $damage"; continue; }
  before=$(sha1sum < "$work/vol.img")
  for mode in -a -r; do
    out=$(ombrix "$mode" 'N:\*.bin')
    expect_eq "$?" 1 "$damage ($mode): exits 1"
    grep -q $'^Fatal error: Cannot open file N:\\\\[a-z]*\\.bin or volume\\.\r$' <<<"$out" \
      && ok "$damage ($mode): the volume is refused" || bad "$damage ($mode): not refused: $out"
  done
  expect_eq "$(sha1sum < "$work/vol.img")" "$before" "$damage: the image is untouched"
done
fresh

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
  if ntfs-3g "$work/vol.img" "$mnt"; then unmount; ok "$1: volume mounts"; else bad "$1: volume does not mount"; fi
}
fresh
for point in ntfs_cluster_write ntfs_attr_pwrite ntfs_mft_records_write fdatasync; do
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
run
EOF
OMBRIX_PREFIX=$work/prefix gdb -q -batch -x "$work/failsync.gdb" --args "$bin" -r 'N:\*.bin' 'N:\tree\*' \
  > "$work/failsync.out" 2>&1
# The failure shows at the next file (the fatal open error) or, when the group of moves that
# failed was the run's last, at its end; either way the run ends with exit code 1.
grep -qE $'^Fatal error: Cannot open file N:.* or volume\\.\r$|^ombrix: the last moves on drive N: could not be written' \
  "$work/failsync.out" && grep -q 'exited with code 01' "$work/failsync.out" \
  && ok "a device whose syncs fail is given up, and the run says so" \
  || bad "the run with failing syncs: $(tail -3 "$work/failsync.out")"
expect_eq "$("$judge" runlist "$work/vol.img" /attrlist.bin)" "$("$judge" runlist "$work/pristine.img" /attrlist.bin)" \
  "no move committed without its sync"
verify_after_kill "syncs failing"

echo "ntfs: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
