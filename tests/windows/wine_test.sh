#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Windows program as users download it, the zip the build makes, under Wine: what the zip
# holds, version strings from its resource, usage with its own name, list-file errors with the
# system's texts, the named mutex, mask expansion on Z:, and the fatal open error that Wine's
# refusal of the volume device brings, with the OEM conversion of the report line.
#   usage: wine_test.sh BUILD_WINDOWS_DIR
set -uo pipefail
build=$(realpath "$1")
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d /tmp/ombrix-wine-XXXXXX)
trap 'exec 7>&- 2>/dev/null; rm -rf "$work"' EXIT
dos() { printf 'Z:%s' "$(tr / '\\' <<<"$1")"; }

passed=0
failed=0
# check NAME EXPECTED_BYTES ACTUAL_FILE (byte for byte; command substitution would drop line ends)
check() {
  printf '%s' "$2" > "$work/expected"
  if cmp -s "$work/expected" "$3"; then passed=$((passed + 1)); echo "ok: $1"; else
    failed=$((failed + 1)); echo "FAIL: $1"; diff <(od -c "$work/expected") <(od -c "$3") | head -20; fi
}
ombrix() { wine "$exe" "$@" 2>/dev/null; }
run() { ombrix "$@" > "$work/out"; code=$?; }

wineserver -k 2>/dev/null  # no program of an earlier run holds the lock
wineboot -i > /dev/null 2>&1
nl=$'\r\n'
# Lines joined with CR LF, the last one ended too, into REPLY (no command substitution, which
# would drop the final line end).
text() { REPLY=""; local line; for line in "$@"; do REPLY+="$line$nl"; done; }

# The zip: the stripped program, README.txt and the licence, texts with CR LF line ends only.
zips=("$build"/ombrix-*-win64.zip)
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "${zips[0]}")
folder=$(basename "${zips[0]}" .zip)
exe=$work/zip/$folder/ombrix.exe
(echo "${#zips[@]} zip"; cd "$work/zip" && find . -type f | sort) > "$work/out"
check "one zip, holding the program, README and licence in one folder" \
  "1 zip"$'\n'"./$folder/LICENSE.txt"$'\n'"./$folder/README.txt"$'\n'"./$folder/ombrix.exe"$'\n' "$work/out"
for doc in README.txt LICENSE.txt; do
  lines=$(grep -c '' "$work/zip/$folder/$doc")
  crlf=$(grep -c $'\r$' "$work/zip/$folder/$doc")
  if [ "$lines" -gt 10 ] && [ "$lines" -eq "$crlf" ]; then passed=$((passed + 1)); echo "ok: $doc with CR LF line ends"
  else failed=$((failed + 1)); echo "FAIL: $doc: $crlf of $lines lines end in CR LF"; fi
done
x86_64-w64-mingw32-nm "$exe" > "$work/out" 2>/dev/null || echo "nm failed" >> "$work/out"
check "program stripped of its symbols" "" "$work/out"
wine "$build/version_strings.exe" "$(dos "$exe")" > "$work/out" 2>/dev/null
text "ProductName=Ombrix" "FileDescription=Ombrix per-file defragmenter" \
     "LegalCopyright=Copyright (c) 2026 The Ombrix developers. Licence: GNU GPL, version 2 or later" \
     "FileVersion=1.4.0.620" "ProductVersion=1.4.0.620"
check "version strings that Explorer shows, read through version.dll" "$REPLY" "$work/out"
text "Ombrix v1.4.0.620 - FREE command line defragmenter" "Copyright (c) 2026 The Ombrix developers" \
     "Visit our site - https://ombrix.example" ""
banner=$REPLY
text "Usage: ombrix.exe [-r] [a] [-l filelist] file1 file2 ..." "" "Parameters:" \
  "       -a            analyze and print fragmentation info" \
  "       -l filelist   defragment files from the filelist" \
  "       -r            recurse subdirectories" "" "Examples:" \
  '       ombrix.exe -r "c:\program files\*.exe" "c:\program files\*.dll"' \
  "       ombrix.exe -a abc.dat def.dat" "       ombrix.exe -l list.txt" ""
usage=$REPLY
head="Fragments File name$nl--------- -------------$nl"
expect_code() { if [ "$code" -eq "$2" ]; then passed=$((passed + 1)); echo "ok: $1"; else
  failed=$((failed + 1)); echo "FAIL: $1: exit code $code, expected $2"; fi; }

run
check "banner from the version resource and usage screen" "$banner$usage" "$work/out"
expect_code "usage screen exit code" 0

missing=$(dos "$work/missing.txt")
run -l "$missing"
check "missing list file, with the system's text" "${banner}Fatal error: Cannot open file \"$missing\". File not found$nl" "$work/out"
expect_code "fatal error exit code" 1
nodir=$(dos "$work/nodir/list.txt")
run -l "$nodir"
check "list file in a missing directory" "${banner}Fatal error: Cannot open file \"$nodir\". Path not found$nl" "$work/out"
run -l
check "list option without operand" "${banner}Fatal error: List index out of bounds (0)$nl" "$work/out"

# Mask expansion on Z:, watched through the expansion alone.
mkdir -p "$work/tree/sub/deep" "$work/tree/.hidden"
for f in tree/a1.dat tree/sub/c3.dat tree/sub/deep/d4.dat tree/.hidden/h.dat tree/skip.txt; do echo x > "$work/$f"; done
wine "$build/mask_walk.exe" -r "$(dos "$work/tree")\\*.dat" > "$work/out" 2>/dev/null
check "recursive expansion, depth first, hidden directory not entered" \
  "$(dos "$work/tree/a1.dat")$nl$(dos "$work/tree/sub/c3.dat")$nl$(dos "$work/tree/sub/deep/d4.dat")$nl" "$work/out"

# Wine refuses the volume device: the first file found ends the run.
name=$(dos "$work/tree/a1.dat")
run -a "$name"
check "analysis: fatal open error after the header" "$banner${head}Fatal error: Cannot open file $name or volume.$nl" "$work/out"
expect_code "fatal open error exit code" 1
echo x > "$work/caf"$'\xc3\xa9'".dat"
run "$(dos "$work")\\caf*.dat"
ansi="$(dos "$work")\\caf"$'\xe9'".dat"
oem="$(dos "$work")\\caf"$'\x82'".dat"
check "defragmentation: OEM name in the report line, ANSI name in the fatal line" \
  "${banner}Defragmenting file: $oem${nl}Fatal error: Cannot open file $ansi or volume.$nl" "$work/out"

# A second instance while the first holds the lock (its list file is a pipe nobody writes).
# Wine may keep a finished process's mutex for a moment, so the first instance, or a probe, can
# be refused by an earlier run's: a refused first instance ends with that message, and is started
# again. The second instance counts as refused by the first when two probes in a row are refused
# while the first lives on, unrefused (a refused first ends well within a probe's time).
mkfifo "$work/list.fifo"
exec 7<>"$work/list.fifo"
start_first() {
  ombrix -l "$(dos "$work/list.fifo")" > "$work/first.out" 7>&- &  # only this shell writes the pipe
  first=$!
}
start_first
held=0
for _ in $(seq 60); do
  if grep -q "already running" "$work/first.out"; then wait "$first"; start_first; held=0; fi
  run -a
  if grep -q "already running" "$work/out" && kill -0 "$first" 2>/dev/null &&
     ! grep -q "already running" "$work/first.out"; then
    held=$((held + 1))
    [ "$held" -eq 2 ] && break
  else
    held=0
  fi
  sleep 0.5
done
check "second instance refused" "${banner}Fatal error: Ombrix is already running$nl" "$work/out"
expect_code "second instance exit code" 1
exec 7>&-
wait "$first"
check "first instance goes on unaffected" "$banner" "$work/first.out"

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
