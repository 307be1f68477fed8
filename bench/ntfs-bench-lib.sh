# SPDX-License-Identifier: GPL-2.0-or-later
# Shell helpers for the NTFS benchmarks; meant to be sourced.

# Seconds, as a decimal, that a command takes.
#   seconds COMMAND...
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  awk -v n="$((end - start))" 'BEGIN { printf "%.3f", n / 1e9 }'
}

# The median of numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Whether the machine is calm: the one-minute load average below 0.5 per core.
calm() { awk -v cores="$(nproc)" '{ exit !($1 < 0.5 * cores) }' /proc/loadavg; }

# A fresh copy of an image, on disk and in the page cache: what each timed command then waits for
# is its own writes only, not the copy's.
#   fresh_copy FROM TO
fresh_copy() {
  cp "$1" "$2"
  sync "$2"
  cat "$2" > /dev/null
}

# A work folder for a benchmark's images, under $OMBRIX_BENCH_DIR (default /var/tmp), on a file
# system that cannot share blocks between files: there copy_file_range may clone an image's
# clusters instead of copying them, and a move would be timed against dd's real copy. The file
# system is printed with the figures; one that can share blocks is refused.
#   work=$(bench_workdir) || exit 1
bench_workdir() {
  local base=${OMBRIX_BENCH_DIR:-/var/tmp} type
  type=$(stat -f -c %T "$base") || return 1
  case $type in
    btrfs | xfs | bcachefs | zfs | ocfs2 | nfs* | smb2 | cifs)
      echo "$base is on $type, which can share blocks between files (copy_file_range may clone" \
        "instead of copying): set OMBRIX_BENCH_DIR to a folder on ext4 or tmpfs" >&2
      return 1 ;;
  esac
  echo "work folder: $base ($type)" >&2
  mktemp -d "$base/ombrix-bench-XXXXXX"
}
