#!/usr/bin/env bash
# Runs Windows test programs under Wine.
#
#   run_wine_test.sh init <root>
#       makes the template prefix <root>/template (once per build folder and Wine version).
#   run_wine_test.sh run <root> <program.exe> <shard> <shards> <skip list> [<sim_line>]
#       runs one GoogleTest shard of the program in a prefix of its own, <root>/<program>-<shard>,
#       copied from the template. The shard's serial lines come from a sim_line helper of its
#       own, which links them as <prefix>/dosdevices/com<n>; the program finds the helper
#       through SIM_LINE_PORT. Cases named in the skip list are left out, with their reason.
#   run_wine_test.sh exec <root> <program.exe> [<argument>...]
#       runs a program that is not a GoogleTest program once, in a prefix of its own,
#       <root>/<program>-exec; its exit code is the result.
set -euo pipefail

export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No browser or .NET runtime is wanted in a test prefix, and no window may open.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export HOME=${HOME:-/root}

mode=$1
root=$(mkdir -p "$2" && cd "$2" && pwd)
template=$root/template

# A prefix of its own, copied from the template. Hard links keep the copy cheap; the
# registry files, which Wine rewrites, are real copies.
fresh_prefix() {
  rm -rf "$1"
  cp -al "$template" "$1"
  for reg in "$template"/*.reg; do cp --remove-destination "$reg" "$1/"; done
}

case $mode in
init)
  stamp="$(wine --version 2>/dev/null || echo none)"
  if [ -f "$template/.ready" ] && [ "$(cat "$template/.ready")" = "$stamp" ]; then
    echo "Wine prefix template is ready ($stamp)"
    exit 0
  fi
  rm -rf "$template" "$template.new"
  WINEPREFIX=$template.new wineboot --init >"$root/wineboot.log" 2>&1 || {
    cat "$root/wineboot.log"
    exit 1
  }
  WINEPREFIX=$template.new wineserver --wait
  echo "$stamp" >"$template.new/.ready"
  mv "$template.new" "$template"
  echo "Wine prefix template made ($stamp)"
  ;;
run)
  exe=$3
  shard=$4
  shards=$5
  skips=$6
  sim_line=${7:-}
  name=$(basename "$exe" .exe)
  prefix=$root/$name-$shard
  fresh_prefix "$prefix"

  filter=""
  while read -r test reason; do
    case $test in '' | '#'*) continue ;; esac
    case $test in "$name".*) ;; *) continue ;; esac
    echo "skipped under Wine: ${test#"$name".} ($reason)"
    filter="$filter:${test#"$name".}"
  done <"$skips"

  helper=""
  cleanup() {
    if [ -n "$helper" ]; then kill "$helper" 2>/dev/null || true; wait "$helper" 2>/dev/null || true; fi
    WINEPREFIX=$prefix wineserver --kill 2>/dev/null || true
  }
  trap cleanup EXIT
  if [ -n "$sim_line" ]; then
    rm -f "$prefix/sim_line.port"
    "$sim_line" --dir "$prefix/dosdevices" --port-file "$prefix/sim_line.port" &
    helper=$!
    for _ in $(seq 100); do
      [ -s "$prefix/sim_line.port" ] && break
      sleep 0.05
    done
    [ -s "$prefix/sim_line.port" ] || { echo "sim_line did not start"; exit 1; }
    export SIM_LINE_PORT=$(cat "$prefix/sim_line.port")
  fi

  # Lets a test leave out the few values that Wine cannot take (named where it does so).
  export READER_UNDER_WINE=1
  set +e
  WINEPREFIX=$prefix GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
    wine "$exe" ${filter:+"--gtest_filter=-${filter#:}"}
  rc=$?
  set -e
  exit $rc
  ;;
exec)
  exe=$3
  shift 3
  prefix=$root/$(basename "$exe" .exe)-exec
  fresh_prefix "$prefix"
  trap 'WINEPREFIX=$prefix wineserver --kill 2>/dev/null || true' EXIT
  set +e
  WINEPREFIX=$prefix wine "$exe" "$@"
  rc=$?
  set -e
  exit $rc
  ;;
*)
  echo "usage: $0 init <root> | run <root> <program.exe> <shard> <shards> <skip list> [<sim_line>] | exec <root> <program.exe> [<argument>...]" >&2
  exit 2
  ;;
esac
