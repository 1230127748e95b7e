#!/usr/bin/env bash
# sim_reader as a user runs it: started on its own, it is one reader that a host reaches over
# the serial line (through COM_PORT_DIR), UDP and TCP, and it prints the requests it answers.
set -euo pipefail
sim=$1
host=$2
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/com"
"$sim" --com 7 --dir "$work/com" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q '^TCP:' "$work/out" && break
  sleep 0.05
done
udp=$(awk '$1 == "UDP:" { print $4 }' "$work/out")
tcp=$(awk '$1 == "TCP:" { print $4 }' "$work/out")
if [ -z "$udp" ] || [ -z "$tcp" ] || [ ! -e "$work/com/COM7" ]; then
  echo "sim_reader did not come up"
  cat "$work/out"
  exit 1
fi

fail=0
run() {
  local link=$1
  shift
  if ! "$@" >"$work/host" 2>&1 || ! grep -q '^APDU: *0 .* -> 9000' "$work/host"; then
    echo "host over $link failed:"
    cat "$work/host"
    fail=1
  fi
}
run COM7 env COM_PORT_DIR="$work/com" "$host" com 7
run UDP "$host" udp 127.0.0.1 "$udp"
run TCP "$host" tcp 127.0.0.1 "$tcp"

# The SELECT went out on every link, and the simulator printed it with the answer it sent.
for link in COM7 "udp:$udp" "tcp:$tcp"; do
  if ! grep -Eq "^$link <- C0 FF 04 00 08 .. 00 A4 00 00 02 3F 00 " "$work/out" ||
     ! grep -Eq "^$link -> C2 FF 00 00 03 .. 90 00 " "$work/out"; then
    echo "$link: the APDU and its answer are not in sim_reader's output"
    fail=1
  fi
done
[ "$fail" -eq 0 ] || cat "$work/out"
exit "$fail"
