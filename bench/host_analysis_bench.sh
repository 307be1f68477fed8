#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Analysis of host files: `ombrix -a -r` over a tree against `find -L | xargs filefrag` over the
# same tree, warm caches, in alternating pairs (ombrix, filefrag, ombrix, filefrag, ...). Both walks
# follow symbolic links; find enters a linked directory again each time a link names it, where
# Ombrix enters each directory once, so find may count more files: the figures compare files per
# second. Prints the file count of each side, the median wall, user and system seconds of each, the
# files per second, the median of the pairs' ratios, and Ombrix's user and kernel time per file.
#
# A figure counts only from a calm machine: the script shows the load average and how idle the
# processors were before and after the runs, and says when they were not calm enough.
#   usage: bench/host_analysis_bench.sh [build/ombrix] [/usr/lib] [pairs]
set -euo pipefail
bin=$(realpath "${1:-build/ombrix}")
tree=$(realpath "${2:-/usr/lib}")
pairs=${3:-11}
mask="Z:$(tr / '\\' <<<"$tree")\\*"
OMBRIX_PREFIX=$(mktemp -d)  # an empty drive table: Z: is the host's root
export OMBRIX_PREFIX
times=$(mktemp -d)
trap 'rm -rf "$OMBRIX_PREFIX" "$times"' EXIT

ombrix() { "$bin" -a -r "$mask"; }
# find -L reports the loops that links make, and ends with a failure for them: not a failure here.
filefrag_all() { { find -L "$tree" -type f -print0 2>/dev/null || true; } | xargs -0 filefrag 2>/dev/null; }

# Share of the time all processors were idle over two seconds, in percent.
idle_percent() {
  local a b
  read -ra a < <(head -1 /proc/stat)
  sleep 2
  read -ra b < <(head -1 /proc/stat)
  awk -v a="${a[*]}" -v b="${b[*]}" 'BEGIN {
    n = split(a, x, " "); split(b, y, " "); total = 0
    for (i = 2; i <= n; i++) total += y[i] - x[i]
    idle = (y[5] - x[5]) + (y[6] - x[6])
    printf "%.1f", (total > 0 ? 100 * idle / total : 0) }'
}
# Calm: the processors idle at least 95 % of two seconds, and (before the runs, when the load
# average is not yet this script's own) a load average under 0.5.
calm_report() {
  local idle load
  idle=$(idle_percent)
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "$1: load average $load, processors idle ${idle}% over 2 s"
  awk -v i="$idle" -v l="$load" -v before="$2" 'BEGIN { exit !(i < 95 || (before && l > 0.5)) }' &&
    echo "  NOT CALM: figures from this run do not count"
  return 0
}

# Warm both caches, and count the files each side reports.
ombrix_files=$(ombrix | grep -c $'^[0-9]*\t' || true)
filefrag_files=$(filefrag_all | grep -c 'found$' || true)
if [ "$ombrix_files" -eq 0 ]; then
  echo "ombrix reported no file (is another instance running?)" >&2
  exit 1
fi
calm_report "before" 1

TIMEFORMAT='%R %U %S'
for ((i = 0; i < pairs; i++)); do
  { time ombrix > /dev/null; } 2>> "$times/ombrix"
  { time filefrag_all > /dev/null; } 2>> "$times/filefrag"
done
calm_report "after" 0

awk -v of="$ombrix_files" -v ff="$filefrag_files" -v pairs="$pairs" -v tree="$tree" '
  function median(v, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  FNR == 1 { side++ }
  side == 1 { ow[FNR] = $1; ou[FNR] = $2; os[FNR] = $3 }
  side == 2 { fw[FNR] = $1; fu[FNR] = $2; fs[FNR] = $3 }
  END {
    for (i = 1; i <= pairs; i++) r[i] = (of / ow[i]) / (ff / fw[i])
    mow = median(ow, pairs); mou = median(ou, pairs); mos = median(os, pairs)
    mfw = median(fw, pairs); mfu = median(fu, pairs); mfs = median(fs, pairs)
    printf "%s, %d alternating pairs, medians:\n", tree, pairs
    printf "ombrix:   %6d files, %.3f s wall (user %.3f, system %.3f), %7.0f files/s\n", of, mow, mou, mos, of / mow
    printf "filefrag: %6d files, %.3f s wall (user %.3f, system %.3f), %7.0f files/s (find and filefrag together)\n", \
      ff, mfw, mfu, mfs, ff / mfw
    mr = median(r, pairs)
    printf "ratio of files per second, median of the pairs: %.2f (lowest %.2f, highest %.2f)\n", mr, r[1], r[pairs]
    printf "ombrix per file: user %.2f us, kernel %.2f us, user / kernel %.2f\n", \
      1e6 * mou / of, 1e6 * mos / of, (mos > 0 ? mou / mos : 0)
  }' "$times/ombrix" "$times/filefrag"
