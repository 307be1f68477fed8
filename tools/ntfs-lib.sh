# SPDX-License-Identifier: GPL-2.0-or-later
# Shell helpers for scripts that handle NTFS images with ntfs-3g's tools; meant to be sourced.

# Unmounts an ntfs-3g FUSE mount and waits for its daemon to let go of the image: umount returns
# before the daemon has written everything.
#   unmount_settled MOUNTPOINT IMAGE
unmount_settled() {
  umount "$1"
  for _ in $(seq 400); do fuser -s "$2" 2>/dev/null || return 0; sleep 0.05; done
  echo "ntfs-3g still holds $2" >&2
  return 1
}

# ntfsresize's check of the cluster accounting of IMAGE, written to REPORT. Verbose, so that every
# mismatch is listed and not only the first ten.
#   check_accounting IMAGE REPORT
check_accounting() { timeout 120 ntfsresize -i -f -v "$1" > "$2" 2>&1; }

# Mismatches in REPORT other than clusters marked in use that nothing refers to: clusters
# referred to but marked free, or referred to more than once.
wrongly_accounted() {
  grep -E "Cluster accounting failed|referenced multiple times" "$1" | grep -vc 'extra cluster in \$Bitmap'
}

# All mismatches in REPORT.
accounting_mismatches() {
  local total
  total=$(sed -n 's/.*Totally \([0-9]*\) cluster accounting mismatches.*/\1/p' "$1")
  echo "${total:-0}"
}

# The work directory of a test script: $work, holding a drive table ($work/prefix) whose n: is
# $work/vol.img, and a mount point $mnt; unmounted and removed when the script ends.
#   ntfs_workspace
ntfs_workspace() {
  work=$(mktemp -d)
  mnt=$work/mnt
  mkdir -p "$mnt" "$work/prefix/dosdevices"
  ln -s "$work/vol.img" "$work/prefix/dosdevices/n:"
  trap 'mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"' EXIT
}

# The checks of a test script; passed and failed count them.
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
expect_eq() { if [ "$1" == "$2" ]; then ok "$3"; else bad "$3: got '$1', expected '$2'"; fi; }

# A small NTFS image of SIZE (as truncate takes it) holding /frag.bin and /sub/frag2.bin, each in
# twelve fragments (written by turns, 16 KiB at a time), /whole.bin in one and /note.txt, resident.
#   make_small_fragmented_volume IMAGE SIZE
make_small_fragmented_volume() {
  local img=$1 mnt
  mnt=$(mktemp -d)
  rm -f "$img"
  truncate -s "$2" "$img"
  mkntfs -F -q -Q -c 4096 "$img" > /dev/null 2>&1 || return 1
  ntfs-3g "$img" "$mnt" || return 1
  head -c 262144 /dev/urandom > "$mnt/whole.bin"
  echo "small enough to live in its file record" > "$mnt/note.txt"
  mkdir "$mnt/sub"
  for _ in $(seq 12); do
    head -c 16384 /dev/urandom >> "$mnt/frag.bin"
    head -c 16384 /dev/urandom >> "$mnt/sub/frag2.bin"
  done
  unmount_settled "$mnt" "$img" || return 1
  rmdir "$mnt"
}
