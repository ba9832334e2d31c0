#!/usr/bin/env bash
# The DTLS data channel with the real openconnect client.
#
#   client ns ($C): openconnect --script; server ns ($S): tarnvale-docstore on
#   127.0.0.1 and the gateway on TCP and UDP 8560; outside ns ($O): ncat
#   (addresses: tests/e2e_lib.sh)
#
# Counting rules on the gateway's TCP and UDP port show which channel the
# traffic took. Usage: e2e_openconnect_dtls.sh BIN_DIR STORE_TOOL CONNECT_SCRIPT.
# Exit 77: skipped.
set -euo pipefail

BIN=$(cd "${1:?binary folder}" && pwd)
STORE_TOOL=${2:?store tool}
SCRIPT=${3:?connect script}

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
e2e_preflight openconnect ncat ip iptables ping openssl sha256sum -- \
  "$BIN/tarnvale-vpn-server" "$BIN/tarnvale-docstore" "$STORE_TOOL" "$SCRIPT"
STORE_TOOL=$(realpath "$STORE_TOOL")
PIDS=()
GW_PID=
e2e_setup td

expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }

# Counting rules (no target): what reaches the gateway on each channel.
ip netns exec "$S" iptables -A INPUT -i cli0 -p udp --dport 8560
ip netns exec "$S" iptables -A INPUT -i cli0 -p tcp --dport 8560
ip netns exec "$S" iptables -A OUTPUT -o cli0 -p udp --sport 8560
counter() {  # udp|tcp -> bytes received on the gateway's port
  ip netns exec "$S" iptables -L INPUT -v -x -n | awk -v m="$1 dpt:8560" 'index($0, m) {print $2}'
}
sent_udp() { ip netns exec "$S" iptables -L OUTPUT -v -x -n | awk 'index($0, "udp spt:8560") {print $2}'; }

# --- database --------------------------------------------------------------
e2e_start_db "$BIN/tarnvale-docstore" "$STORE_TOOL"
db insert Identity_Account "{\"_id\":{\"\$oid\":\"$(openssl rand -hex 12)\"},\"name\":\"dave\",
  \"password\":\"$(hash_of dave-pw)\",\"source\":\"local\",\"status\":1,\"expireTime\":{\"\$date\":\"2099-01-01T00:00:00Z\"}}"
db insert VPN_Setting '{"banner":"Welcome","homePage":"<h1>home</h1>"}'

# --- outside services ------------------------------------------------------
head -c 50000000 /dev/urandom > "$WORK/big.bin"
BIG_SUM=$(sha256sum < "$WORK/big.bin" | cut -d' ' -f1)
head -c 20000000 /dev/zero > "$WORK/zero.bin"
ZERO_SUM=$(sha256sum < "$WORK/zero.bin" | cut -d' ' -f1)
serve() {  # file: one download on port 5300 of the outside
  ip netns exec "$O" sh -c "ncat -l 5300 --send-only < '$1'" &
  PIDS+=($!)
  sleep 0.5
}

# --- gateway ---------------------------------------------------------------
start_gateway() {  # extra .env lines
  { e2e_gateway_env; cat <<ENV; } > "$WORK/gw/.env"
VPN_DTLS_ENABLE=true
UPLOAD_FILE_PATH=$WORK/gw/static
$1
ENV
  (cd "$WORK/gw" && exec ip netns exec "$S" "$BIN/tarnvale-vpn-server") > "$WORK/gw.out" 2>&1 &
  GW_PID=$!
  e2e_wait_started "the gateway's DTLS listener" "$GW_PID" grep -q 'listen DTLS server :8560' "$WORK/gw.out"
  e2e_wait_started "the gateway's TLS listener" "$GW_PID" grep -q 'vpn server :8560' "$WORK/gw.out"
  PIN=$(e2e_pin)
}
stop_gateway() { kill "$GW_PID"; wait "$GW_PID" 2>/dev/null || true; GW_PID=; }

SERVER=https://198.51.100.1:8560/
OC=
oc_start() {  # label, extra openconnect options
  local label=$1; shift
  printf 'dave-pw\n' | E2E_OUT="$WORK/env.$label" ip netns exec "$C" openconnect --non-inter -v \
    --user=dave --passwd-on-stdin --servercert "pin-sha256:$PIN" \
    --script "$SCRIPT" "$@" "$SERVER" > "$WORK/oc.$label.out" 2>&1 &
  OC=$!
  PIDS+=($OC)
  for _ in $(seq 150); do
    [ -f "$WORK/env.$label.connect" ] && return 0
    kill -0 "$OC" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
oc_stop() { kill -INT "$OC"; wait "$OC" 2>/dev/null || true; }
wait_dtls() {  # label: openconnect's own line about the established channel
  for _ in $(seq 100); do grep -q 'Established DTLS connection' "$WORK/oc.$1.out" && return 0; sleep 0.1; done
  fail "no DTLS connection for $1: $(cat "$WORK/oc.$1.out")"
}
# Downloads file $1 through the tunnel; echoes "udp_bytes tcp_bytes" seen
# by the gateway meanwhile.
download() {
  local u0 t0 s0
  u0=$(counter udp); t0=$(counter tcp); s0=$(sent_udp)
  serve "$1"
  c ncat --recv-only 203.0.113.2 5300 > "$WORK/down.bin"
  echo "$(( $(counter udp) - u0 )) $(( $(counter tcp) - t0 )) $(( $(sent_udp) - s0 ))"
}
ping_ok() {
  c ping -c 5 -i 0.2 -W 2 "$@" 203.0.113.2 > "$WORK/ping.out" || fail "ping $*: $(cat "$WORK/ping.out")"
  grep -q ' 0% packet loss' "$WORK/ping.out" || fail "ping $* lost packets: $(cat "$WORK/ping.out")"
}

start_gateway ""

# --- case: each DTLS 1.2 suite carries the traffic over UDP -----------------
for suite in ECDHE-RSA-AES256-GCM-SHA384 ECDHE-RSA-AES128-GCM-SHA256; do
  oc_start "$suite" --dtls12-ciphers="$suite" || fail "no tunnel with $suite: $(cat "$WORK/oc.$suite.out")"
  wait_dtls "$suite"
  ping_ok
  read -r udp tcp down < <(download "$WORK/big.bin")
  expect_eq "$(sha256sum < "$WORK/down.bin" | cut -d' ' -f1)" "$BIG_SUM" "50 MB download over DTLS with $suite"
  echo "$suite: gateway sent $down bytes on UDP, received $udp on UDP and $tcp on TCP"
  # The file goes out over UDP, the client's acknowledgements come back over
  # UDP, and the TCP port stays quiet.
  [ "$down" -gt 50000000 ] || fail "$suite: only $down bytes left over UDP for a 50 MB file"
  [ "$udp" -gt 500000 ] || fail "$suite: only $udp bytes reached the UDP port"
  [ "$tcp" -lt $((udp / 10)) ] || fail "$suite: $tcp bytes on the TCP port against $udp on UDP"
  # openconnect probes the path MTU with DPD requests; unanswered probes
  # make it fall back to its minimum.
  if grep -q 'No response to size' "$WORK/oc.$suite.out"; then
    fail "$suite: DPD probes not answered: $(grep -i mtu "$WORK/oc.$suite.out")"
  fi
  oc_stop
done

# --- case: UDP blocked, the tunnel stays on CSTP ---------------------------
c iptables -A OUTPUT -p udp --dport 8560 -j DROP
oc_start blocked || fail "no tunnel with UDP blocked: $(cat "$WORK/oc.blocked.out")"
ping_ok
read -r udp tcp down < <(download "$WORK/big.bin")
expect_eq "$(sha256sum < "$WORK/down.bin" | cut -d' ' -f1)" "$BIG_SUM" "50 MB download over CSTP with UDP blocked"
# The client's acknowledgements come back on the TCP port; how many it sends
# depends on how much each read takes, so only their presence is checked.
[ "$tcp" -gt 100000 ] || fail "fallback: only $tcp bytes on the TCP port"
[ "$down" -lt 100000 ] || fail "fallback: $down bytes went out over UDP"
grep -q 'Established DTLS connection' "$WORK/oc.blocked.out" && fail "DTLS came up through a blocked port"
oc_stop
c iptables -D OUTPUT -p udp --dport 8560 -j DROP
stop_gateway

# --- case: LZS on DTLS -----------------------------------------------------
start_gateway "VPN_COMPRESSION_ENABLE=true"
oc_start lzs || fail "no tunnel with compression: $(cat "$WORK/oc.lzs.out")"
wait_dtls lzs
for size in 56 300 1000 1372; do ping_ok -p 00 -s "$size"; done
# Zeros travel compressed: the gateway sends far fewer bytes than the file.
read -r udp tcp sent < <(download "$WORK/zero.bin")
expect_eq "$(sha256sum < "$WORK/down.bin" | cut -d' ' -f1)" "$ZERO_SUM" "compressible download over DTLS"
[ "$sent" -gt 0 ] || fail "LZS: nothing sent over UDP"
echo "LZS: 20000000 bytes of zeros took $sent bytes over UDP"
[ "$sent" -lt 5000000 ] || fail "LZS: $sent bytes sent over UDP for 20 MB of zeros"
oc_stop
stop_gateway

echo "PASS: e2e_openconnect_dtls"
