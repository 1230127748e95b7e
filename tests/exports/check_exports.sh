#!/usr/bin/env bash
# Compares the dynamic symbols that a shared library defines with its version script.
set -euo pipefail
lib=$1
map=$2
expected=$(sed -e 's/#.*//; s/extern "C++"//' "$map" \
  | { grep -oE '"[^"]+"|^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' || true; } \
  | sed -E 's/^"//; s/"$//; s/^[[:space:]]*//; s/;$//' | LC_ALL=C sort -u)
actual=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]* [A-Za-z] //; s/@.*$//' | LC_ALL=C sort -u)
if ! diff <(echo "$expected") <(echo "$actual"); then
  echo "exports of $lib differ from $map (< listed only, > exported only)"
  exit 1
fi
echo "$(echo "$expected" | grep -c . || true) exports of $(basename "$lib") match its list"
