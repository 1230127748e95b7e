#!/usr/bin/env bash
# Compares a DLL's .def file with the library's version script: both must name the same
# functions. The .def's names are compared after taking off the standard-call decoration
# (_Name@8 -> Name) and demangling C++ names; the script's extern "C++" names are already
# demangled. Runs on Linux, so an export added to one list only is caught before any
# Windows build.
set -euo pipefail
map=$1
def=$2
cxxfilt=${3:-c++filt}

from_map=$(sed -e 's/#.*//; s/extern "C++"//' "$map" \
  | { grep -oE '"[^"]+"|^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' || true; } \
  | sed -E 's/^"//; s/"$//; s/^[[:space:]]*//; s/;$//' | LC_ALL=C sort -u)

# Lines after EXPORTS: "name [= internal] [@ordinal] [NONAME|DATA|PRIVATE]"; ';' starts a comment.
names=$(sed -e 's/;.*//' "$def" | awk '
  /^[[:space:]]*EXPORTS[[:space:]]*$/ { on = 1; next }
  /^[[:space:]]*(LIBRARY|NAME|DESCRIPTION|HEAPSIZE|STACKSIZE|SECTIONS|VERSION)/ { on = 0; next }
  on && NF { print $1 }')
from_def=$(echo "$names" | sed -E '/^_Z/ s/@[0-9]+$//; /^_[^Z].*@[0-9]+$/ { s/^_//; s/@[0-9]+$// }' \
  | "$cxxfilt" | { grep . || true; } | LC_ALL=C sort -u)

if ! diff <(echo "$from_map") <(echo "$from_def"); then
  echo "$(basename "$def") and $(basename "$map") name different functions (< only in the map, > only in the .def)"
  exit 1
fi
echo "$(echo "$from_map" | grep -c . || true) functions in both $(basename "$map") and $(basename "$def")"
