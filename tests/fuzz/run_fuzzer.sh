#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs one fuzz target over its corpus for a given time. New inputs go to a scratch directory, so
# the corpus kept under tests/ changes only when someone merges them in on purpose:
#   FUZZER -merge=1 CORPUS SCRATCH
#   usage: run_fuzzer.sh FUZZER CORPUS SECONDS [libFuzzer options...]
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"  # crash and leak reproducers land here; libFuzzer names them in its report
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@" \
  "$scratch" "$corpus"
