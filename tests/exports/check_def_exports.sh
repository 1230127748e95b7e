#!/usr/bin/env bash
# Compares the export table of a DLL (names and ordinals, read with objdump -p) with its
# .def file. An export that the .def gives an ordinal must carry exactly that ordinal.
set -euo pipefail
dll=$1
def=$2
objdump=${3:-objdump}

# Lines after EXPORTS: "name [= internal] [@ordinal] [NONAME|DATA|PRIVATE]"; ';' starts a comment.
expected=$(sed -e 's/;.*//' "$def" | awk '
  /^[[:space:]]*EXPORTS[[:space:]]*$/ { on = 1; next }
  /^[[:space:]]*(LIBRARY|NAME|DESCRIPTION|HEAPSIZE|STACKSIZE|SECTIONS|VERSION)/ { on = 0; next }
  on && NF {
    name = $1; ord = "-"
    for (i = 2; i <= NF; i++) if ($i ~ /^@[0-9]+$/) ord = substr($i, 2)
    print name, ord
  }' | LC_ALL=C sort -u)

# objdump lists "[index] name" under the name pointer table; the ordinal is index + base.
actual=$("$objdump" -p "$dll" | awk '
  /^Export Address Table -- Ordinal Base/ { base = $NF }
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^[[:space:]]*$/ { on = 0 }
  on && match($0, /\[[[:space:]]*[0-9]+\]/) {
    idx = substr($0, RSTART + 1, RLENGTH - 2) + 0
    name = substr($0, RSTART + RLENGTH); sub(/^[[:space:]]+/, "", name)
    print name, idx + base
  }' | LC_ALL=C sort -u)

# Exports without an ordinal in the .def are compared by name alone.
actual=$(awk 'NR == FNR { if ($2 == "-") free[$1] = 1; next }
              NF { print $1, ($1 in free ? "-" : $2) }' <(echo "$expected") <(echo "$actual") \
  | LC_ALL=C sort -u)
if ! diff <(echo "$expected") <(echo "$actual"); then
  echo "exports of $dll differ from $def (< listed only, > exported only; name and ordinal)"
  exit 1
fi
echo "$(echo "$expected" | grep -c . || true) exports of $(basename "$dll") match $(basename "$def")"
