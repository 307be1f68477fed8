#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Ombrix's peak memory (resident set, by /usr/bin/time) and time on big, nearly empty NTFS volumes,
# against the size of each volume's $Bitmap (a bit a cluster): whether a run's memory follows the
# volume's size. For each size, in TiB (default 1 4 16), a sparse image with 4 KiB clusters made by
# mkntfs in a tmpfs of its own, with a few small files and 4 files that the ntfs-3g driver wrote in
# turns, so that they are fragmented; then, in this order (-r moves the files):
#   -a     ombrix -a 'X:\*'    timed, its peak memory
#   -r     ombrix -r 'X:\*'    timed, its peak memory
#   after  ombrix -a 'X:\*'    the files still fragmented
#   usage: bench/ntfs_memory_bench.sh [build/ombrix] [SIZE_TIB...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-build/ombrix}")
shift $(($# > 0 ? 1 : 0))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 4 16)
# shellcheck source=bench/ntfs-bench-lib.sh
source "$here/ntfs-bench-lib.sh"
for tib in "${sizes[@]}"; do
  # 4 KiB clusters address at most 2^32 - 1 of them: 16 TiB.
  if ! [[ $tib =~ ^[1-9][0-9]*$ ]] || ((tib > 16)); then echo "size $tib: give whole TiB, 1 to 16" >&2; exit 2; fi
done

work=
# umount returns before the ntfs-3g daemon has let go of the image, and a tmpfs it holds a file of
# cannot be unmounted: wait for it.
let_go() {
  local k
  for ((k = 0; k < 400; k++)); do
    fuser -s "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  echo "ntfs-3g still holds $1" >&2
  return 1
}
unmount_fuse() { umount "$1" 2>/dev/null || fusermount -u "$1"; }
cleanup() {
  [ -n "$work" ] || return 0
  if mountpoint -q "$work/mnt"; then unmount_fuse "$work/mnt" || umount -l "$work/mnt" || true; fi
  let_go "$work/vol.img" || true
  if mountpoint -q "$work"; then umount "$work" || umount -l "$work" || true; fi
  rm -rf "$work"
  work=
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A work folder on tmpfs, which holds a sparse file of 16 TiB (ext4 stops short of it): a tmpfs of
# its own when run as root, sized for what the image allocates (mkntfs writes 32 MiB of $Bitmap a
# TiB and a 64 MiB $LogFile; the files and the copies -r makes take 150 MiB); else /dev/shm.
new_workdir() {  # TIB
  if [ "$(id -u)" -eq 0 ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-memory-XXXXXX")
    mount -t tmpfs -o size=$((64 * $1 + 512))m ombrix-bench "$work"
  else
    work=$(mktemp -d /dev/shm/ombrix-memory-XXXXXX)
  fi
  mkdir -p "$work/mnt" "$work/prefix/dosdevices"
  ln -s "$work/vol.img" "$work/prefix/dosdevices/x:"
}

# The files, written through the driver. ntfs-3g starts each new file 4096 clusters past the one
# it started last and grows a file in place while the next cluster is free, so the files' clusters
# interleave only once each outgrows that gap: 50 rounds of 384 KiB (96 clusters) take each to 4800.
populate() {  # IMAGE MOUNTPOINT
  ntfs-3g "$1" "$2"
  python3 - "$2" <<'EOF'
import os, sys
mnt = sys.argv[1]
for k in range(3):
    with open(os.path.join(mnt, "small%d.txt" % k), "w") as f:
        f.write("a small file, %d\n" % k)
# Each write on its way to the volume before the next file's: the driver allocates in that order.
fds = [os.open(os.path.join(mnt, "frag%d.bin" % k), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) for k in range(4)]
for _ in range(50):
    for k, fd in enumerate(fds):
        os.write(fd, bytes([k + 1]) * (384 << 10))
        os.fsync(fd)
for fd in fds:
    os.close(fd)
EOF
  unmount_fuse "$2"
  let_go "$1"
}

# Runs ombrix ARGS, its output to OUT; prints "SECONDS PEAK_KB", the seconds from the clock in
# nanoseconds (time's %e has hundredths, and an analysis takes less). A run of ombrix anywhere on
# the machine holds a lock that makes another fail at once: then wait, and try again.
timed() {  # OUT ARGS...
  local out=$1 tries=0 start end
  shift
  while :; do
    start=$(date +%s%N)
    if /usr/bin/time -o "$work/time" -f '%e %M' "$bin" "$@" > "$out" 2>&1; then
      end=$(date +%s%N)
      tail -1 "$work/time" | awk -v n="$((end - start))" '{ printf "%.3f %d\n", n / 1e9, $2 }'
      return 0
    fi
    if grep -q 'already running' "$out" && ((++tries < 10)); then
      echo "another ombrix run holds the lock; trying again in a minute" >&2
      sleep 60
      continue
    fi
    echo "ombrix $* failed:" >&2
    tr -d '\r' < "$out" | tail -5 >&2
    return 1
  done
}

# Files marked "*" in an analysis: in more than one fragment.
fragmented() { tr -d '\r' < "$1" | awk -F '\t' '$2 ~ /^\* / { n++ } END { print n + 0 }'; }

calm || echo "note: the machine is not calm (load $(cut -d' ' -f1 /proc/loadavg)); times may vary" >&2
printf '%-7s %12s %12s %9s %12s %9s %11s %9s\n' size "\$Bitmap" '-a peak' '-a' '-r peak' '-r' fragmented 'after -r'
for tib in "${sizes[@]}"; do
  new_workdir "$tib"
  export OMBRIX_PREFIX=$work/prefix
  img=$work/vol.img
  truncate -s "${tib}T" "$img"
  mkntfs -q -F -Q -f -c 4096 "$img" 2> "$work/mkntfs.log" || { cat "$work/mkntfs.log" >&2; exit 1; }
  clusters=$(ntfsinfo -m "$img" 2>/dev/null | awk -F ':[ \t]*' '/Volume Size in Clusters/ { print $2 }')
  populate "$img" "$work/mnt"

  t=$(timed "$work/a.out" -a 'X:\*')
  read -r a_s a_kb <<< "$t"
  t=$(timed "$work/r.out" -r 'X:\*')
  read -r r_s r_kb <<< "$t"
  timed "$work/after.out" -a 'X:\*' > /dev/null
  before=$(fragmented "$work/a.out") after=$(fragmented "$work/after.out")
  [ "$before" -gt 0 ] || echo "note: ${tib} TiB: the driver left no file fragmented; -r had nothing to move" >&2

  awk -v t="$tib" -v c="$clusters" -v as="$a_s" -v ak="$a_kb" -v rs="$r_s" -v rk="$r_kb" -v b="$before" -v f="$after" 'BEGIN {
    printf "%3d TiB %8.1f MiB %8.1f MiB %7.3f s %8.1f MiB %7.3f s %11d %9d\n", t, c / 8 / 1048576, ak / 1024, as, rk / 1024, rs, b, f }'
  cleanup
done
