#!/usr/bin/env bash
# The version a built library carries, against its version in CMake: a .so is named
# lib<name>.so.<version> with the SONAME lib<name>.so.<major>; a DLL's version resource
# reads <version> (four numbers) as its file and product version.
set -euo pipefail
lib=$1
version=$2
base=$(basename "$lib")
case "$base" in
  *.dll)
    full=$version
    while [ "$(tr -cd . <<<"$full" | wc -c)" -lt 3 ]; do full=$full.0; done
    texts=$(strings -el "$lib" | grep -cx "$full" || true)
    if [ "$texts" -lt 2 ]; then
      echo "$base: its version resource does not read $full as file and product version"
      exit 1
    fi
    echo "$base carries $full"
    ;;
  *)
    stem=${base%%.so*}.so
    soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
    if [ "$base" != "$stem.$version" ] || [ "$soname" != "$stem.${version%%.*}" ]; then
      echo "$base (SONAME ${soname:-none}): expected $stem.$version with SONAME $stem.${version%%.*}"
      exit 1
    fi
    echo "$base carries $version, SONAME $soname"
    ;;
esac
