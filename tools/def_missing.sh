#!/usr/bin/env bash
# Prints the .def lines a library's DLL is missing: every function its version script exports
# whose Windows symbol the .def does not list yet. The symbols (this compiler's mangled names,
# standard-call decorations) come from the library's Windows objects, so build them first:
#     make windows            (or: cmake --build build-windows --target krelvo_objects ...)
#     tools/def_missing.sh krelvo [build-windows]
# A row the .def keeps as a comment (";   name ... @ordinal") is printed uncommented, with its
# ordinal; any other line comes without an ordinal. Paste the lines under EXPORTS.
set -euo pipefail
lib=${1:?usage: def_missing.sh krelvo|velmara|zunela [windows build folder]}
build=${2:-build-windows}
root=$(cd "$(dirname "$0")/.." && pwd)
nm=${NM:-i686-w64-mingw32-nm}
cxxfilt=${CXXFILT:-c++filt}

case $lib in
  krelvo)  dir=communicator; dll=Krelvo ;;
  velmara) dir=driver;       dll=Velmara ;;
  zunela)  dir=terminal;     dll=Zunela ;;
  *) echo "unknown library: $lib" >&2; exit 2 ;;
esac
map=$root/$dir/$lib.map
def=$root/$dir/$dll.def

objects=$(find "$build/$dir/CMakeFiles" "$build/common/CMakeFiles" "$build/platform/CMakeFiles" \
  -path "*/$lib*.dir/*" -name '*.obj' -o -path '*/reader_common.dir/*' -name '*.obj' \
  -o -path '*/platform.dir/*' -name '*.obj' 2>/dev/null || true)
if [ -z "$objects" ]; then
  echo "no Windows objects of $lib under $build; build them first" >&2
  exit 1
fi

# The exported names as the version script spells them (C++ names demangled).
wanted=$(sed -e 's/#.*//; s/extern "C++"//' "$map" \
  | { grep -oE '"[^"]+"|^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' || true; } \
  | sed -E 's/^"//; s/"$//; s/^[[:space:]]*//; s/;$//' | LC_ALL=C sort -u)

# Defined functions of the objects, without the i686 leading underscore: "symbol<TAB>readable",
# readable being the C name or the demangled C++ name, decoration taken off.
symbols=$("$nm" -g --defined-only $objects 2>/dev/null | awk '$2 == "T" { print substr($3, 2) }' \
  | LC_ALL=C sort -u)
readable=$(echo "$symbols" | sed -E 's/@[0-9]+$//' | "$cxxfilt")
pairs=$(paste <(echo "$symbols") <(echo "$readable"))

# Names the .def lists now (first word of each live line after EXPORTS), and its commented rows.
listed=$(sed -e 's/;.*//' "$def" | awk '/^[[:space:]]*EXPORTS/ { on = 1; next } on && NF { print $1 }')
commented=$(awk '/^[[:space:]]*EXPORTS/ { on = 1; next } on' "$def" \
  | sed -nE 's/^[[:space:]]*;[[:space:]]*([A-Za-z_][^ ]*( = [^ ]+)?( @[0-9]+)?)[[:space:]]*$/\1/p')
# Standard-call C exports are decorated in Velmara's table (_Name@8 = Name@8), bare in Krelvo's.
decorated=0
grep -qE '^[[:space:]]*_[A-Za-z][A-Za-z0-9_]*@[0-9]+ = ' "$def" && decorated=1

status=0
while IFS= read -r name; do
  [ -n "$name" ] || continue
  found=$(awk -F '\t' -v n="$name" '$2 == n { print $1 }' <<<"$pairs")
  if [ -z "$found" ]; then
    echo "; $name: no such function in the objects" >&2
    status=1
    continue
  fi
  while IFS= read -r sym; do
    case $sym in
      _Z*) line=$sym ;;                                     # C++: mangled, decoration kept
      *@*) base=${sym%@*}
           if [ $decorated = 1 ]; then line="_$sym = $sym"; else line="$base = $sym"; fi ;;
      *)   line=$sym ;;
    esac
    exported=${line%% *}
    if grep -qxF -- "$exported" <<<"$listed"; then continue; fi
    row=$(awk -v e="$exported" '$1 == e { print; exit }' <<<"$commented")
    echo "    ${row:-$line}"
  done <<<"$found"
done <<<"$wanted"
exit $status
