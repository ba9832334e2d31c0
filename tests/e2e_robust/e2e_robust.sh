#!/usr/bin/env bash
# The started gateway against hostile traffic: after each attack a fresh
# openconnect login still succeeds and the gateway is the same process.
#
#   client ns ($C): attack.py and openconnect; server ns ($S): tarnvale-docstore
#   on 127.0.0.1, the gateway on TCP and UDP 8560 and its internal admin API
#   on 8090 (addresses: tests/e2e_lib.sh)
#
# Usage: e2e_robust.sh BIN_DIR STORE_TOOL. Exit 77: skipped.
set -euo pipefail

BIN=$(cd "${1:?binary folder}" && pwd)
STORE_TOOL=${2:?store tool}

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
e2e_preflight openconnect python3 ip iptables openssl -- \
  "$BIN/tarnvale-vpn-server" "$BIN/tarnvale-docstore" "$STORE_TOOL"
STORE_TOOL=$(realpath "$STORE_TOOL")
PIDS=()
GW_PID=
e2e_setup rb

e2e_start_db "$BIN/tarnvale-docstore" "$STORE_TOOL"
db insert Identity_Account "{\"_id\":{\"\$oid\":\"$(openssl rand -hex 12)\"},\"name\":\"erin\",
  \"password\":\"$(hash_of erin-pw)\",\"source\":\"local\",\"status\":1,\"expireTime\":{\"\$date\":\"2099-01-01T00:00:00Z\"}}"
db insert VPN_Setting '{"banner":"Welcome"}'

{ e2e_gateway_env; cat <<ENV; } > "$WORK/gw/.env"
VPN_DTLS_ENABLE=true
UPLOAD_FILE_PATH=$WORK/gw/static
ENV
e2e_start_measured_gateway
e2e_wait_started "the gateway's DTLS listener" "$GW_PID" grep -q 'listen DTLS server :8560' "$WORK/gw.out"
START_PID=$GW_PID

# The gateway is the process it was, and a new client logs in.
still_serving() {
  kill -0 "$START_PID" 2>/dev/null || fail "after $1: the gateway is gone"
  grep -q tarnvale-vpn-server "/proc/$START_PID/cmdline" || fail "after $1: pid $START_PID is another program"
  printf 'erin-pw\n' | c timeout 30 openconnect --non-inter --authenticate --user=erin --passwd-on-stdin \
    --servercert "pin-sha256:$PIN" "https://$E2E_GATEWAY_IP:8560/" > "$WORK/login.out" 2>&1 ||
    fail "after $1: login failed: $(cat "$WORK/login.out")"
  grep -q '^COOKIE=' "$WORK/login.out" || fail "after $1: no session cookie: $(cat "$WORK/login.out")"
  echo "after $1: gateway pid $START_PID alive, login ok"
}

attack() { c python3 "$HERE/attack.py" "$1" "$E2E_GATEWAY_IP" "${2:-8560}" || fail "$1"; }

still_serving "start"
for case in long-line header-block big-body random-after-tls dtls-datagrams; do
  attack "$case"
  still_serving "$case"
done
attack long-line-plain 8090
still_serving "long-line on the internal admin API"

# Slow clients hold their connections open while the next client logs in.
mkfifo "$WORK/hold"
c python3 "$HERE/attack.py" slow-handshakes "$E2E_GATEWAY_IP" 8560 < "$WORK/hold" > "$WORK/slow.out" 2>&1 &
SLOW=$!
PIDS+=($SLOW)
exec 3>"$WORK/hold"
for _ in $(seq 300); do grep -q 'open' "$WORK/slow.out" && break; kill -0 $SLOW 2>/dev/null || break; sleep 0.1; done
grep -q '1000 open' "$WORK/slow.out" || fail "slow handshakes: $(cat "$WORK/slow.out")"
cat "$WORK/slow.out"
still_serving "1000 unfinished TLS handshakes"
exec 3>&-
wait $SLOW || fail "slow handshakes: $(cat "$WORK/slow.out")"

rss_mb() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$START_PID/status"; }
SOURCES=
for i in $(seq 100 139); do
  ip -n "$C" addr add "198.51.100.$i/24" dev eth0
  SOURCES+=${SOURCES:+,}198.51.100.$i
done

# 1000 slow readers of a 1 MiB home page from 40 addresses: one copy of the
# page serves them all (a copy each would be a gigabyte). Their connections
# alone hold their TLS state (about 80 KiB each), so the readers are
# measured against the same connections before they ask: the answers under
# way add at most 64 MB to that (96 MB in the sanitized build, whose
# allocator keeps more), and once they are gone the gateway is within 64 MB
# of where it started.
HOME_BOUND=64
if e2e_sanitized "$BIN/tarnvale-vpn-server"; then HOME_BOUND=96; fi
python3 -c 'import json; print(json.dumps({"$set": {"homePage": "<h1>home</h1>" + "h" * ((1 << 20) - 13)}}))' \
  > "$WORK/home.json"
db update VPN_Setting '{}' "@$WORK/home.json"
attack home-page-whole
sleep 1
RSS0=$(rss_mb)
mkfifo "$WORK/readers"
FLOOD_SOURCES=$SOURCES READERS=1000 c python3 "$HERE/attack.py" slow-home-readers "$E2E_GATEWAY_IP" 8560 \
  < "$WORK/readers" > "$WORK/readers.out" 2>&1 &
READERS=$!
PIDS+=($READERS)
exec 5>"$WORK/readers"
peak_rss() {  # the highest of five readings a second apart
  local peak now; peak=$(rss_mb)
  for _ in 1 2 3 4 5; do sleep 1; now=$(rss_mb); [ "$now" -gt "$peak" ] && peak=$now; done
  echo "$peak"
}
wait_line() {  # text: until the readers print it or end
  for _ in $(seq 3000); do
    grep -q "$1" "$WORK/readers.out" && return 0
    kill -0 $READERS 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_line ' connected' || true
grep -q '1000 connected' "$WORK/readers.out" || fail "home page readers: $(cat "$WORK/readers.out")"
connected=$(peak_rss)
echo go >&5
wait_line ' open' || true
grep -q '1000 open' "$WORK/readers.out" || fail "slow home page readers: $(cat "$WORK/readers.out")"
held=$(peak_rss)
echo "1000 slow readers of a 1 MiB home page: gateway resident ${RSS0} MB before," \
  "${connected} MB connected, ${held} MB while reading"
[ "$held" -le $((connected + HOME_BOUND)) ] ||
  fail "slow home page readers: ${held} MB while reading against ${connected} MB connected"
still_serving "1000 slow readers of a 1 MiB home page"
exec 5>&-
wait $READERS || fail "slow home page readers: $(cat "$WORK/readers.out")"
# The sanitized build's allocator keeps what the connections held: there
# the readers are measured against their connections once more.
AFTER_BASE=$RSS0
if e2e_sanitized "$BIN/tarnvale-vpn-server"; then AFTER_BASE=$connected; fi
for _ in $(seq 60); do [ "$(rss_mb)" -le $((AFTER_BASE + HOME_BOUND)) ] && break; sleep 0.5; done
echo "after the slow home page readers: ${RSS0} MB before, $(rss_mb) MB after"
[ "$(rss_mb)" -le $((AFTER_BASE + HOME_BOUND)) ] ||
  fail "slow home page readers: $(rss_mb) MB kept against ${AFTER_BASE} MB"

# Rounds of unfinished handshakes from the same 40 addresses: while they are
# held the gateway keeps a bounded number of them (5000 at about 90 KiB each
# would be 450 MB), a client from another address still logs in, and once
# they are closed the resident memory is back within 100 MB of where it started.
RSS0=$(rss_mb)
for round in 1 2 3; do
  mkfifo "$WORK/flood$round"
  FLOOD_SOURCES=$SOURCES FLOOD_CONNECTIONS=5000 c python3 "$HERE/attack.py" handshake-flood "$E2E_GATEWAY_IP" 8560 \
    < "$WORK/flood$round" > "$WORK/flood.out" 2>&1 &
  FLOOD=$!
  PIDS+=($FLOOD)
  exec 4>"$WORK/flood$round"
  for _ in $(seq 1500); do grep -q 'open' "$WORK/flood.out" && break; kill -0 $FLOOD 2>/dev/null || break; sleep 0.1; done
  grep -q ' open' "$WORK/flood.out" || fail "handshake flood: $(cat "$WORK/flood.out")"
  sleep 1
  held=$(rss_mb)
  echo "round $round: $(cat "$WORK/flood.out"); gateway resident ${RSS0} MB before, ${held} MB while held"
  [ "$held" -le $((RSS0 + 100)) ] || fail "handshake flood: ${held} MB held against ${RSS0} MB before"
  still_serving "handshake flood round $round"
  exec 4>&-
  wait $FLOOD || fail "handshake flood: $(cat "$WORK/flood.out")"
done
for _ in $(seq 60); do [ "$(rss_mb)" -le $((RSS0 + 100)) ] && break; sleep 0.5; done
echo "after the handshake floods: ${RSS0} MB before, $(rss_mb) MB after"
[ "$(rss_mb)" -le $((RSS0 + 100)) ] || fail "handshake flood: $(rss_mb) MB kept against ${RSS0} MB before"

if grep -E 'terminate called|Segmentation|AddressSanitizer' "$WORK/gw.out"; then fail "the gateway reported a crash"; fi
echo "PASS: e2e_robust"
