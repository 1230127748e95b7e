#!/usr/bin/env bash
# The libraries as a user outside the source tree gets them: installed from a built tree into
# a scratch prefix, then used with only that prefix. Every installed header must compile on
# its own (C++17, and C11 for the plain C ones), and the example hosts (C and C++) must build
# with pkg-config and with find_package and work against sim_reader and sim_terminal.
#
#   tests/install/check_install.sh [build folder]     (default: build)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
cc=${CC:-cc}
cxx=${CXX:-c++}
strict=(-Wall -Wextra -pedantic -Werror)
for tool in cmake pkg-config "$cc" "$cxx"; do
  command -v "$tool" >/dev/null || { echo "check_install: $tool is missing" >&2; exit 1; }
done
for program in sim/sim_reader sim/sim_terminal; do
  [ -x "$build/$program" ] || { echo "check_install: $build/$program is not built" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
failed() {
  echo "FAILED: $*"
  fail=1
}

prefix=$work/prefix
echo "-- install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

# Nothing from the source or build tree below this point: the hosts are copied out, and the
# compilers see the prefix alone.
cp -r "$src/examples/host" "$work/host"
cd "$work"

echo "-- every installed header on its own"
# Plain C as well as C++: all of Velmara and Zunela, and Krelvo's plain layer.
is_c_header() {
  case $1 in velmara/* | zunela/* | krelvo/abi.h | krelvo/plain_layer.h) return 0 ;; esac
  return 1
}
headers=0
while IFS= read -r header; do
  headers=$((headers + 1))
  printf '#include "%s"\n' "$header" >one.cpp
  "$cxx" -std=c++17 "${strict[@]}" -fsyntax-only -I"$prefix/include" one.cpp ||
    failed "$header alone as C++17"
  if is_c_header "$header"; then
    # A translation unit must declare something; a header of macros alone does not.
    printf '#include "%s"\ntypedef int header_compiled;\n' "$header" >one.c
    "$cc" -std=c11 "${strict[@]}" -fsyntax-only -I"$prefix/include" one.c || failed "$header alone as C11"
  fi
done < <(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort)
[ "$headers" -gt 0 ] || failed "no headers installed"
echo "   $headers headers"

echo "-- hosts with find_package"
cmake -S host -B host-cmake -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="${strict[*]}" -DCMAKE_CXX_FLAGS="${strict[*]}" \
  >host-cmake.log 2>&1 && cmake --build host-cmake >>host-cmake.log 2>&1 ||
  { cat host-cmake.log; failed "the hosts do not build with find_package"; }

echo "-- hosts with pkg-config"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name krelvo.pc | head -n 1)")
mkdir host-pc
pc_build() {
  local compiler=$1 std=$2 source=$3 package=$4
  local libdir
  libdir=$(pkg-config --variable=libdir "$package")
  # shellcheck disable=SC2046  # the flags are words
  "$compiler" -std="$std" "${strict[@]}" "host/$source" $(pkg-config --cflags --libs "$package") \
    -Wl,-rpath,"$libdir" -o "host-pc/${source%.*}" || failed "$source with pkg-config $package"
}
pc_build "$cxx" c++17 krelvo_host.cpp krelvo
pc_build "$cc" c11 krelvo_plain_host.c krelvo
pc_build "$cc" c11 velmara_host.c velmara
pc_build "$cc" c11 zunela_host.c zunela

# Each host must load the installed library, not one of the build tree.
for dir in host-cmake host-pc; do
  for host in krelvo_host krelvo_plain_host velmara_host zunela_host; do
    [ -x "$dir/$host" ] || continue
    lib=$(env -u LD_LIBRARY_PATH ldd "$dir/$host" | awk '/lib(krelvo|velmara|zunela)\.so/ { print $3 }')
    case $lib in "$prefix"/*) ;; *) failed "$dir/$host loads '$lib', not the installed library" ;; esac
  done
done

echo "-- the hosts against sim_reader"
mkdir com
"$build/sim/sim_reader" --com 5 --dir "$work/com" >sim_reader.out 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^TCP:' sim_reader.out && break
  sleep 0.05
done
udp=$(awk '$1 == "UDP:" { print $4 }' sim_reader.out)
tcp=$(awk '$1 == "TCP:" { print $4 }' sim_reader.out)
if [ -z "$udp" ] || [ -z "$tcp" ] || [ ! -e com/COM5 ]; then
  cat sim_reader.out
  failed "sim_reader did not come up"
  exit 1
fi
# run <pattern the output must hold> <host> <arguments...>
run() {
  local want=$1
  shift
  if ! env -u LD_LIBRARY_PATH COM_PORT_DIR="$work/com" "$@" >host.out 2>&1 || ! grep -Eq "$want" host.out; then
    cat host.out
    failed "$*"
  fi
}
for dir in host-cmake host-pc; do
  for link in "com 5" "udp 127.0.0.1 $udp"; do
    # shellcheck disable=SC2086  # the link is words
    run '^APDU: +0 .* -> 9000' "$dir/krelvo_host" $link
    # shellcheck disable=SC2086
    run '^APDU: +0 .* -> 9000' "$dir/krelvo_plain_host" $link
    # shellcheck disable=SC2086
    run '^APDU: +3 +01 90 00' "$dir/velmara_host" $link
  done
  run '^APDU: +0 .* -> 9000' "$dir/krelvo_host" tcp 127.0.0.1 "$tcp"
done

echo "-- the hosts against sim_terminal"
# The terminal's port is fixed (5600): an address of loopback's own, free of other runs.
terminal=
for _ in $(seq 10); do
  address=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
  "$build/sim/sim_terminal" "$address" >sim_terminal.out 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q 'simulated terminal on' sim_terminal.out && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q 'simulated terminal on' sim_terminal.out; then
    pids+=("$pid")
    terminal=$address
    break
  fi
  wait "$pid" 2>/dev/null || true
done
if [ -z "$terminal" ]; then
  cat sim_terminal.out
  failed "sim_terminal did not come up"
else
  for dir in host-cmake host-pc; do
    run '^close: +0' "$dir/zunela_host" "$terminal"
  done
fi

if [ "$fail" -eq 0 ]; then
  echo "-- the installed libraries work from outside the tree"
fi
exit "$fail"
