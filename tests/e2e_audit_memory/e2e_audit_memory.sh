#!/usr/bin/env bash
# 240 MB through one openconnect tunnel with the gateway's defaults (the
# access audit on): the audit records the flow, and once the tunnel has
# closed the gateway's resident memory is back within 40 MB of where it was
# (every audited packet's buffer kept would be about 330 MB). The sanitized
# build's allocator gives freed pages of a size class back only as that class
# is used again, and keeps up to 120 MB more after the transfer in some runs:
# it is allowed 160 MB.
#
#   client ns ($C): openconnect, iperf3; server ns ($S): tarnvale-docstore,
#   the gateway; outside ns ($O): iperf3 -s (addresses: tests/e2e_lib.sh)
#
# Usage: e2e_audit_memory.sh BIN_DIR STORE_TOOL. Exit 77: skipped.
set -euo pipefail

BIN=$(cd "${1:?binary folder}" && pwd)
STORE_TOOL=${2:?store tool}

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
e2e_preflight openconnect iperf3 ip iptables openssl -- \
  "$BIN/tarnvale-vpn-server" "$BIN/tarnvale-docstore" "$STORE_TOOL"
STORE_TOOL=$(realpath "$STORE_TOOL")
SCRIPT=$HERE/../e2e_openconnect/connect_script.sh
PIDS=()
GW_PID=
e2e_setup am

e2e_start_db "$BIN/tarnvale-docstore" "$STORE_TOOL"
db insert Identity_Account "{\"_id\":{\"\$oid\":\"$(openssl rand -hex 12)\"},\"name\":\"erin\",
  \"password\":\"$(hash_of erin-pw)\",\"source\":\"local\",\"status\":1,\"expireTime\":{\"\$date\":\"2099-01-01T00:00:00Z\"}}"
db insert VPN_Setting '{"banner":""}'
ip netns exec "$O" iperf3 -s -p 5201 > /dev/null 2>&1 &
PIDS+=($!)

# The defaults: the audit is on.
e2e_gateway_env > "$WORK/gw/.env"
# The sanitized gateway keeps more after its tunnels, even with a small quarantine.
KEPT=40
if e2e_sanitized "$BIN/tarnvale-vpn-server"; then
  KEPT=160
fi
e2e_start_measured_gateway
rss_mb() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$GW_PID/status"; }
tunnels() { ip -n "$S" -o link show type tun | wc -l; }

# A first tunnel warms the gateway's tunnel thread up; the figure before is
# taken once it has closed.
connect() {  # label
  printf 'erin-pw\n' | E2E_OUT="$WORK/env.$1" ip netns exec "$C" openconnect --non-inter --user=erin --passwd-on-stdin \
    --servercert "pin-sha256:$PIN" --script "$SCRIPT" "https://$E2E_GATEWAY_IP:8560/" > "$WORK/oc.$1.out" 2>&1 &
  OC=$!
  PIDS+=($OC)
  for _ in $(seq 300); do [ -f "$WORK/env.$1.connect" ] && break; sleep 0.1; done
  [ -f "$WORK/env.$1.connect" ] || fail "no tunnel: $(cat "$WORK/oc.$1.out")"
}
closed() {  # pid: logs off, then waits for the device to go and freed memory to go back
  kill -INT "$1"
  wait "$1" 2>/dev/null || true
  for _ in $(seq 100); do [ "$(tunnels)" = 0 ] && break; sleep 0.1; done
  [ "$(tunnels)" = 0 ] || fail "the tunnel device stayed"
  sleep 12
}
connect warm
c timeout 60 iperf3 -c "$E2E_OUTSIDE_IP" -p 5201 -n 10M --connect-timeout 5000 > /dev/null || fail "warm-up transfer"
closed "$OC"
RSS0=$(rss_mb)

connect bulk
c timeout 120 iperf3 -c "$E2E_OUTSIDE_IP" -p 5201 -n 240M --connect-timeout 5000 -J > "$WORK/bulk.json" ||
  fail "bulk transfer: $(grep -o '"error":[^}]*' "$WORK/bulk.json")"
# What the tunnel carried, from the device's own counter: the bytes the
# gateway wrote into it (iperf3's report may lack its sums on a loaded machine).
sent=$(ip -n "$S" -j -s link show type tun |
  python3 -c 'import json, sys; print(sum(d["stats64"]["rx"]["bytes"] for d in json.load(sys.stdin)))')
[ "$sent" -ge $((200 * 1024 * 1024)) ] || fail "only $sent bytes went through the tunnel"
RSS1=$(rss_mb)
# The audit saw the flow (its batch goes out within a second or so).
records() { db find VPN_AccessLog '{"dstPort":5201,"accessProto":2}' | wc -l; }
for _ in $(seq 50); do [ "$(records)" -ge 1 ] && break; sleep 0.2; done
[ "$(records)" -ge 1 ] || fail "no access record of the iperf3 flow"
closed "$OC"
RSS2=$(rss_mb)
echo "gateway resident memory: ${RSS0} MB before, ${RSS1} MB right after $sent bytes, ${RSS2} MB once the tunnel closed"
[ "$RSS2" -le $((RSS0 + KEPT)) ] || fail "${RSS2} MB kept against ${RSS0} MB before (at most $KEPT MB more)"

if grep -E 'terminate called|Segmentation|AddressSanitizer' "$WORK/gw.out"; then fail "the gateway reported a crash"; fi
echo "PASS: e2e_audit_memory"
