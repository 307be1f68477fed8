#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What README and the man pages say the programs print, run: the usage screen README quotes, the
# options ombrix-drives' man page lists, and ombrix-drives naming an option it does not know.
#   usage: docs_test.sh OMBRIX_BINARY OMBRIX_DRIVES_BINARY
set -uo pipefail
bin=$(realpath "$1")
drives=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
top=$here/..
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OMBRIX_PREFIX=$work/prefix

# README's quoted usage screen: the block after "The program's own usage screen".
awk '/The program.s own usage screen/ { found = 1 } found && /^```$/ { if (inside) exit; inside = 1; next } inside' \
  "$top/README.md" > "$work/readme"
"$bin" -? | tr -d '\r' | sed -n '/^Usage:/,/^       -r/p' > "$work/program"
if [ -s "$work/readme" ] && diff "$work/readme" "$work/program"; then ok "README quotes the usage screen as the program prints it"
else bad "README's usage screen differs from the program's"; fi
[ "$("$bin" | tr -d '\r' | sed -n '/^Usage:/,/^       -r/p')" == "$(cat "$work/program")" ] \
  && ok "ombrix with no arguments prints the same" || bad "ombrix with no arguments prints another screen"

# A report that cannot be written is not a run that ended normally.
"$bin" -? > /dev/full 2> "$work/stderr"
code=$?
[ $code -eq 1 ] && grep -q "^ombrix: the report could not be written to standard output: " "$work/stderr" \
  && ok "a report written to a full disk ends the run with exit code 1, said on standard error" \
  || bad "a report written to a full disk: exit code $code, standard error: $(cat "$work/stderr")"

# ombrix-drives: each option its man page lists works (one that takes a drive, with a drive that
# has nothing to forget: it says so); an unknown one is named.
for option in $(sed -n '/^\.SH OPTIONS/,/^\.SH/p' "$top/doc/ombrix-drives.1.in" | grep -o '\\-\\-[a-z\\-]*[a-z]' | sed 's/\\//g'); do
  if [ "$option" = --forget-journal ]; then
    "$drives" "$option" Q: > "$work/out" 2>&1
    grep -q "drive Q: no such drive" "$work/out" && ok "ombrix-drives $option Q:" || bad "ombrix-drives $option Q:: $(cat "$work/out")"
    continue
  fi
  "$drives" "$option" > "$work/out" 2>&1 && [ -s "$work/out" ] && ok "ombrix-drives $option" || bad "ombrix-drives $option: $(cat "$work/out")"
done
"$drives" --frobnicate > /dev/null 2> "$work/err"
code=$?
[ "$code" -eq 2 ] && grep -q "unknown option '--frobnicate'" "$work/err" && ok "ombrix-drives names an unknown option, exit 2" \
  || bad "ombrix-drives --frobnicate: exit $code, $(cat "$work/err")"

echo "docs: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
