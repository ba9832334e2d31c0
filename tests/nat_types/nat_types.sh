#!/usr/bin/env bash
# NAT discovery against coturn through four kinds of Linux NAT.
#
#   inner ns ($IN)              nat ns ($NAT)                       public ns ($PUB)
#     eth0 192.0.2.2/24 ------- in0 192.0.2.1/24
#                               out0 203.0.113.1/24, .2/24 -------- eth0 203.0.113.10/24, .11/24
#                                                                   coturn on .10 and .11, ports 3478 and 3479
#
# The inner host asks 203.0.113.10:3478, which names 203.0.113.11:3479 as its
# other address; the NAT rules decide what the two answers report.
# Usage: nat_types.sh NAT_PREPARE. Exit 77: skipped.
set -euo pipefail

PROBE=$(realpath "${1:?nat-prepare binary}")
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (network namespaces, iptables)"; exit 77; }
for p in ip iptables turnserver; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed"; exit 77; }
done

IN=ntin$$ NAT=ntnat$$ PUB=ntpub$$
WORK=$(mktemp -d /tmp/tv-nat-types.XXXXXX)
TURN_PID=
cleanup() {
  set +e
  [ -n "$TURN_PID" ] && kill "$TURN_PID" 2>/dev/null && wait "$TURN_PID" 2>/dev/null
  for ns in $IN $NAT $PUB; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

run() { echo "+ $*" >&2; "$@"; }
for ns in $IN $NAT $PUB; do run ip netns add "$ns"; ip -n "$ns" link set lo up; done
run ip -n "$IN" link add eth0 type veth peer name in0 netns "$NAT"
run ip -n "$PUB" link add eth0 type veth peer name out0 netns "$NAT"
ip -n "$IN" addr add 192.0.2.2/24 dev eth0
ip -n "$NAT" addr add 192.0.2.1/24 dev in0
ip -n "$NAT" addr add 203.0.113.1/24 dev out0
ip -n "$NAT" addr add 203.0.113.2/24 dev out0
ip -n "$PUB" addr add 203.0.113.10/24 dev eth0
ip -n "$PUB" addr add 203.0.113.11/24 dev eth0
for pair in "$IN eth0" "$NAT in0" "$NAT out0" "$PUB eth0"; do set -- $pair; ip -n "$1" link set "$2" up; done
ip -n "$IN" route add default via 192.0.2.1
ip netns exec "$NAT" sysctl -qw net.ipv4.ip_forward=1

ip netns exec "$PUB" turnserver -n --no-cli --no-tls --no-dtls --stun-only \
  -L 203.0.113.10 -L 203.0.113.11 -p 3478 --alt-listening-port 3479 \
  --log-file stdout --simple-log --pidfile "$WORK/turn.pid" > "$WORK/turn.out" 2>&1 &
TURN_PID=$!

# Ready once it answers from inside the public namespace.
for _ in $(seq 100); do
  ip netns exec "$PUB" "$PROBE" 203.0.113.10:3478 >/dev/null 2>&1 && break
  sleep 0.1
done

fail() { echo "FAIL: $*" >&2; tail -n 20 "$WORK/turn.out" >&2; exit 1; }

# check NAME WANT_TYPE WANT_BEHAVIOR RULE...: the rules replace the NAT table.
check() {
  local name=$1 want="$2 $3"
  shift 3
  ip netns exec "$NAT" iptables -t nat -F POSTROUTING
  local rule
  for rule in "$@"; do ip netns exec "$NAT" iptables -t nat -A POSTROUTING $rule; done
  local out
  out=$(ip netns exec "$IN" "$PROBE" 203.0.113.10:3478) || fail "$name: $out"
  echo "$name: $out"
  [ "${out% *}" = "$want" ] || fail "$name: expected [$want], got [$out]"
  # Both answers name one of the NAT's public addresses.
  local a
  for a in $(echo "${out##* }" | tr , ' '); do
    case $a in 203.0.113.1:*|203.0.113.2:*) ;; *) fail "$name: address $a is not the NAT's" ;; esac
  done
}

check masquerade EasyNAT BehaviorNoChange "-o out0 -j MASQUERADE"
check random-fully HardNAT BehaviorPortChanged "-o out0 -j MASQUERADE --random-fully"
check per-destination HardNAT BehaviorIPChanged \
  "-o out0 -d 203.0.113.10 -j SNAT --to-source 203.0.113.1" \
  "-o out0 -d 203.0.113.11 -j SNAT --to-source 203.0.113.2"
check both HardNAT BehaviorBothChanged \
  "-o out0 -d 203.0.113.10 -j SNAT --to-source 203.0.113.1 --random-fully" \
  "-o out0 -d 203.0.113.11 -j SNAT --to-source 203.0.113.2 --random-fully"
echo "nat types: all four NATs classified"
