#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The four states in which an NTFS volume must not be written, each made for real on a small
# image: Windows hibernated on it (hiberfil.sys); its journal unclean ($LogFile), or marked clean
# in the version of a fast start-up, which keeps metadata cached; marked dirty ($Volume); and
# write-protected (chmod a-w, used by a user who is not root; a read-only loop device). In each,
# analysis works, every move fails as on a write-protected volume (the engine's result is
# STATUS_MEDIA_WRITE_PROTECTED), the image stays byte-identical, and ombrix-drives says why.
# Each state has a control beside it, where the volume is written: a hiberfil.sys that holds no
# hibernation, a journal marked clean, the image writable by its owner. A volume whose commit
# journal cannot be written (the prefix belongs to another user, its file system is read-only or
# full) is not moved either, and the cause is said.
#   usage: readonly_states_test.sh OMBRIX_BINARY OMBRIX_DRIVES_BINARY DEFRAGMENT_STATUS_BINARY
set -uo pipefail
bin=$(realpath "$1")
drives=$(realpath "$2")
status=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
tools=$here/../../tools
judge=$here/judge.py
# shellcheck source=tools/ntfs-lib.sh
source "$tools/ntfs-lib.sh"
ntfs_workspace
# The write-protected case runs as nobody, for whom the files must be reachable.
chmod 755 "$work" "$work/prefix" "$work/prefix/dosdevices"

as_user() { "$@"; }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
run() { OMBRIX_PREFIX=$work/prefix "$@"; }

make_small_fragmented_volume "$work/pristine.img" 8M || { echo "FAIL: could not make the test volume"; exit 1; }
frag_before=$("$judge" fragments "$work/pristine.img" /frag.bin)

hibernate() {  # WORDS: the first bytes of hiberfil.sys
  ntfs-3g "$work/vol.img" "$mnt" || return 1
  { printf '%s' "$1"; head -c $((4096 - ${#1})) /dev/zero; } > "$mnt/hiberfil.sys"
  unmount_settled "$mnt" "$work/vol.img"
}

# state | how it is made | who runs Ombrix | what ombrix-drives says
cases=(
  "hibernated|hibernate hibr|as_user|read-only: hibernated"
  "not hibernated (control)|hibernate ''|as_user|read-write"
  "unclean journal|python3 $here/volume_states.py journal $work/vol.img unclean|as_user|read-only: unclean journal"
  "clean journal (control)|python3 $here/volume_states.py journal $work/vol.img clean|as_user|read-write"
  "metadata cached for a fast start-up|python3 $here/volume_states.py journal $work/vol.img cached|as_user|read-only: unclean journal"
  "dirty|python3 $here/volume_states.py dirty $work/vol.img|as_user|read-only: dirty"
  "write-protected|chmod a-w $work/vol.img|as_nobody|read-only: write-protected"
  "journal not writable|chown nobody $work/vol.img; chown root $work/prefix; rm -rf $work/prefix/journal|as_nobody|read-only: its journal cannot be written"
  "writable by its owner (control)|chown nobody $work/vol.img $work/prefix|as_nobody|read-write"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name make who says <<<"$entry"
  rm -f "$work/vol.img"
  cp "$work/pristine.img" "$work/vol.img"
  eval "$make" || { bad "$name: could not make the state"; continue; }
  before=$(sha256sum < "$work/vol.img")

  listed=$(run $who "$drives" | grep '^N:')
  grep -qF "  $says  " <<<"$listed" && ok "$name: ombrix-drives says '$says'" || bad "$name: ombrix-drives says: $listed"

  out=$(run $who "$bin" -a 'N:\*.bin')
  line=$(printf '%s\t* N:\\frag.bin' "$frag_before")
  grep -qxF "$line"$'\r' <<<"$out" && ok "$name: analysis counts $frag_before fragments" || bad "$name: analysis: $out"
  result=$(run $who "$status" 'N:\frag.bin' | cut -d' ' -f2)
  out=$(run $who "$bin" -r 'N:\*')
  counts() { grep -o "Fragments $1: [0-9]*" <<<"$out" | cut -d: -f2 | tr '\n' ' '; }
  if [ "${says%%:*}" == "read-only" ]; then
    expect_eq "$result" 0xC00000A2 "$name: a move fails as on a write-protected volume"
    expect_eq "$(counts after)" "$(counts before)" "$name: a run moves nothing ($(counts before))"
    expect_eq "$(sha256sum < "$work/vol.img")" "$before" "$name: the image is byte-identical"
  else
    expect_eq "$result" 0x00000000 "$name: the file is defragmented"
    expect_eq "$("$judge" fragments "$work/vol.img" /frag.bin)" 1 "$name: one fragment after"
    expect_eq "$(counts after | tr -d ' 1')" "" "$name: a run leaves every file in one fragment ($(counts after))"
  fi
done

# A block device that refuses writes: a read-only loop device over the image.
cp "$work/pristine.img" "$work/vol.img"
before=$(sha256sum < "$work/vol.img")
if loop=$(losetup -r -f --show "$work/vol.img" 2>/dev/null); then
  ln -sfn "$loop" "$work/prefix/dosdevices/n:"
  listed=$(run "$drives" | grep '^N:')
  grep -qF "  read-only: write-protected  " <<<"$listed" && ok "read-only block device: ombrix-drives says so" \
    || bad "read-only block device: ombrix-drives says: $listed"
  expect_eq "$(run "$status" 'N:\frag.bin' | cut -d' ' -f2)" 0xC00000A2 "read-only block device: a move fails as on a write-protected volume"
  losetup -d "$loop"
  ln -sfn "$work/vol.img" "$work/prefix/dosdevices/n:"
  expect_eq "$(sha256sum < "$work/vol.img")" "$before" "read-only block device: the image is byte-identical"
else
  echo "skipped: no loop device for the read-only block device"
  skipped=1
fi

# A journal whose file system refuses it: mounted read-only, or full. Nothing moves, the cause is
# named with the way out, and a commit that could not be journaled writes nothing the volume
# refers to.
journal_fs() {  # OPTIONS: a tmpfs mounted over the prefix's journal directory
  mkdir -p "$work/prefix/journal"
  mount -t tmpfs -o "$1" ombrix-test "$work/prefix/journal" 2>/dev/null
}
cp "$work/pristine.img" "$work/vol.img"
if journal_fs ro; then
  out=$(run "$bin" -r 'N:\*' 2> "$work/err")
  expect_eq "$(grep -o "Fragments after: [0-9]*" <<<"$out" | cut -d: -f2)" "$(grep -o "Fragments before: [0-9]*" <<<"$out" | cut -d: -f2)" \
    "journal on a read-only file system: nothing moves"
  grep -qF "read-only: its journal cannot be written ($work/vol.img): $work/prefix/journal is mounted read-only: no file is moved there; set OMBRIX_PREFIX to a directory that can be written" "$work/err" \
    && ok "journal on a read-only file system: said, with the way out" || bad "journal on a read-only file system: $(cat "$work/err")"
  umount "$work/prefix/journal"
else
  echo "skipped: no tmpfs for the journal's file system"
  skipped=1
fi
if journal_fs size=4k; then
  head -c 4096 /dev/zero > "$work/prefix/journal/filler" 2>/dev/null
  out=$(run "$bin" -r 'N:\*' 2> "$work/err")
  code=$?
  expect_eq "$code" 1 "no space for the journal: the run ends with exit code 1"
  grep -qF "ombrix: the last moves on drive N: could not be written: no space for the journal on $work/prefix/journal; their files stay where they were" "$work/err" \
    && ok "no space for the journal: the cause said" || bad "no space for the journal: $(cat "$work/err")"
  grep -q "damaged\|chkdsk" "$work/err" && bad "no space for the journal: taken for damage: $(cat "$work/err")" \
    || ok "no space for the journal: not taken for damage"
  expect_eq "$("$judge" fragments "$work/vol.img" /frag.bin)" "$frag_before" "no space for the journal: the file stays where it was"
  check_accounting "$work/vol.img" "$work/resize"
  expect_eq "$(accounting_mismatches "$work/resize")" 0 "no space for the journal: the volume's accounting untouched"
  umount "$work/prefix/journal"
else
  echo "skipped: no tmpfs for the journal's file system"
  skipped=1
fi
rmdir "$work/prefix/journal" 2>/dev/null

# The states are real to ntfs-3g too: its read-write mount refuses or repairs the first two, and
# its tools refuse a volume marked dirty.
cp "$work/pristine.img" "$work/vol.img"
hibernate hibr
grep -q 'hibernated' <<<"$(ntfs-3g "$work/vol.img" "$mnt" 2>&1; mountpoint -q "$mnt" && unmount_settled "$mnt" "$work/vol.img")" \
  && ok "ntfs-3g sees the hibernation" || bad "ntfs-3g does not see the hibernation"
cp "$work/pristine.img" "$work/vol.img"
python3 "$here/volume_states.py" journal "$work/vol.img" unclean
grep -q 'unclean file system' <<<"$(ntfs-3g "$work/vol.img" "$mnt" 2>&1; mountpoint -q "$mnt" && unmount_settled "$mnt" "$work/vol.img")" \
  && ok "ntfs-3g sees the unclean journal" || bad "ntfs-3g does not see the unclean journal"
cp "$work/pristine.img" "$work/vol.img"
python3 "$here/volume_states.py" dirty "$work/vol.img"
grep -q 'scheduled for check' <<<"$(ntfsinfo -m "$work/vol.img" 2>&1)" \
  && ok "ntfs-3g sees the dirty flag" || bad "ntfs-3g does not see the dirty flag"

echo "read-only states: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
# What could not be made here is reported as a skip, not as a pass (ctest: SKIP_RETURN_CODE 77).
[ -z "${skipped:-}" ] || exit 77
