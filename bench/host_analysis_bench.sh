#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Analysis of host files: `ombrix -a -r` over a tree against `find | xargs filefrag` on the same
# tree, warm cache, one after the other; files per second of each.
#   usage: bench/host_analysis_bench.sh [build/ombrix] [/usr]
set -euo pipefail
bin=$(realpath "${1:-build/ombrix}")
tree=$(realpath "${2:-/usr}")
mask="Z:$(tr / '\\' <<<"$tree")\\*"
export OMBRIX_PREFIX=$(mktemp -d)  # an empty drive table: Z: is the host's root
trap 'rm -rf "$OMBRIX_PREFIX"' EXIT

find "$tree" -type f -print0 | xargs -0 filefrag > /dev/null 2>&1 || true  # warm both caches
"$bin" -a -r "$mask" > /dev/null

start=$(date +%s%N)
ombrix_files=$("$bin" -a -r "$mask" | grep -c $'^[0-9]*\t')
ombrix_ns=$(($(date +%s%N) - start))

start=$(date +%s%N)
filefrag_files=$(find "$tree" -type f -print0 | xargs -0 filefrag 2>/dev/null | grep -c 'found$' || true)
filefrag_ns=$(($(date +%s%N) - start))

awk -v of="$ombrix_files" -v on="$ombrix_ns" -v ff="$filefrag_files" -v fn="$filefrag_ns" 'BEGIN {
  o = of / (on / 1e9); f = ff / (fn / 1e9)
  printf "ombrix:   %d files in %.2f s, %.0f files/s\n", of, on / 1e9, o
  printf "filefrag: %d files in %.2f s, %.0f files/s\n", ff, fn / 1e9, f
  printf "ratio:    %.2f\n", o / f }'
