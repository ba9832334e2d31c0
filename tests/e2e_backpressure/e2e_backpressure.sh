#!/usr/bin/env bash
# A client that sends DPD requests and does not read the answers: the gateway
# stops reading that tunnel while the answers wait, so its resident memory
# stays within 48 MB of where it was (every answer kept would be about 120 MB
# for 32 MB of requests), another tunnel on the same tunnel thread keeps
# answering pings, and once the client reads, the gateway reads on and every
# request gets its answer. A client on a slow link keeps its tunnel while the
# reader waits longer than the read deadline, and one that never reads is
# ended by it. The sanitized build's allocator keeps more: 96 MB.
#
#   client ns ($C): dpd_flood.py (the flooding tunnel, then one idle tunnel
#   per other tunnel thread, so that the next tunnel shares the flood's),
#   openconnect and ping; server ns ($S): tarnvale-docstore, the gateway
#   (addresses: tests/e2e_lib.sh)
#
# Usage: e2e_backpressure.sh BIN_DIR STORE_TOOL [MEGABYTES]. Exit 77: skipped.
set -euo pipefail

BIN=$(cd "${1:?binary folder}" && pwd)
STORE_TOOL=${2:?store tool}
MB=${3:-32}

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
e2e_preflight openconnect python3 ping ip tc iptables openssl -- \
  "$BIN/tarnvale-vpn-server" "$BIN/tarnvale-docstore" "$STORE_TOOL"
STORE_TOOL=$(realpath "$STORE_TOOL")
SCRIPT=$HERE/../e2e_openconnect/connect_script.sh
PIDS=()
GW_PID=
e2e_setup bp

e2e_start_db "$BIN/tarnvale-docstore" "$STORE_TOOL"
for who in erin mallory; do
  db insert Identity_Account "{\"_id\":{\"\$oid\":\"$(openssl rand -hex 12)\"},\"name\":\"$who\",
    \"password\":\"$(hash_of "$who-pw")\",\"source\":\"local\",\"status\":1,\"expireTime\":{\"\$date\":\"2099-01-01T00:00:00Z\"}}"
done
db insert VPN_Setting '{"banner":""}'

# The gateway has a tunnel thread per core and puts a new tunnel on the first
# of those with the fewest: the flood takes the first, an idle tunnel each of
# the others, and the openconnect tunnel then shares the flood's.
THREADS=$(getconf _NPROCESSORS_ONLN)
{ e2e_gateway_env; echo "VPN_MAX_USER_CLIENT=$((THREADS + 4))"; } > "$WORK/gw/.env"
BOUND=48
if e2e_sanitized "$BIN/tarnvale-vpn-server"; then
  BOUND=96
fi
e2e_start_measured_gateway
rss_mb() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$GW_PID/status"; }
# The peak since the sampler started: the kernel's high-water mark misses
# pages given back with madvise, the samples (10 a second) catch those.
peak_mb() {
  { awk '/^VmHWM/ {print int($2 / 1024)}' "/proc/$GW_PID/status"; cat "$WORK/rss.samples"; } | sort -n | tail -n 1
}
FAILS=()
# expect TEXT COMMAND...: TEXT is a failure unless COMMAND succeeds; the
# figures are all printed before the test ends.
expect() {
  local what=$1; shift
  "$@" || { FAILS+=("$what"); echo "FAIL: $what" >&2; }
}
# wait_line FILE PATTERN SECONDS: true once FILE has a line matching PATTERN.
wait_line() {
  for _ in $(seq $(($3 * 10))); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  return 1
}

# start_flood NAME FILLERS: dpd_flood.py fed through fd 3 (a fifo), output in $WORK/NAME.out.
start_flood() {
  mkfifo "$WORK/$1.steps"
  c python3 "$HERE/dpd_flood.py" "$E2E_GATEWAY_IP" 8560 mallory mallory-pw "$MB" "$2" \
    < "$WORK/$1.steps" > "$WORK/$1.out" 2>&1 &
  FLOOD=$!
  PIDS+=($FLOOD)
  exec 3>"$WORK/$1.steps"
  wait_line "$WORK/$1.out" '^ready' 120 || fail "$1: $(cat "$WORK/$1.out")"
}

start_flood flood $((THREADS - 1))
printf 'erin-pw\n' | E2E_OUT="$WORK/env" ip netns exec "$C" openconnect --non-inter --user=erin --passwd-on-stdin \
  --servercert "pin-sha256:$PIN" --script "$SCRIPT" "https://$E2E_GATEWAY_IP:8560/" > "$WORK/oc.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do [ -f "$WORK/env.connect" ] && break; sleep 0.1; done
[ -f "$WORK/env.connect" ] || fail "no openconnect tunnel: $(cat "$WORK/oc.out")"
c ping -c 3 -i 0.2 -W 3 "$E2E_POOL_GATEWAY" > /dev/null || fail "no pings through the openconnect tunnel"
sleep 1
RSS0=$(rss_mb)
echo 5 > "/proc/$GW_PID/clear_refs"  # the peak from here
while kill -0 "$GW_PID" 2>/dev/null; do rss_mb >> "$WORK/rss.samples" 2>/dev/null; sleep 0.1; done &
PIDS+=($!)

# Pings through the other tunnel while the flood goes in and is held.
c ping -n -i 0.2 -c 25 -W 2 "$E2E_POOL_GATEWAY" > "$WORK/ping.out" 2>&1 &
PING=$!
PIDS+=($PING)
echo flood >&3
wait_line "$WORK/flood.out" '^took' 200 || fail "flood: $(cat "$WORK/flood.out")"
sleep 1
PEAK1=$(peak_mb) RSS1=$(rss_mb)
wait "$PING" || true
pinged=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$WORK/ping.out")
echo "$(grep '^took' "$WORK/flood.out"); pings through the other tunnel meanwhile: ${pinged:-0} of 25 answered"
echo read >&3
wait_line "$WORK/flood.out" '^answers\|^FAIL' 260 || fail "reading the answers: $(cat "$WORK/flood.out")"
PEAK2=$(peak_mb)
grep '^answers\|^FAIL' "$WORK/flood.out"
echo close >&3
exec 3>&-
wait "$FLOOD" || true
expect "not every DPD request got its answer once the client read" grep -q '^answers' "$WORK/flood.out"
sleep 7  # freed memory goes back every few seconds
RSS2=$(rss_mb)
echo "gateway resident memory, $MB MB of DPD requests: ${RSS0} MB at the start, peak ${PEAK1} MB while unread" \
  "(${RSS1} MB then), peak ${PEAK2} MB with the client reading, ${RSS2} MB once it closed"
expect "${PEAK1} MB while the answers went unread against ${RSS0} MB at the start (at most $BOUND MB more)" \
  [ "$PEAK1" -le $((RSS0 + BOUND)) ]
expect "${PEAK2} MB with the client reading against ${RSS0} MB at the start (at most $BOUND MB more)" \
  [ "$PEAK2" -le $((RSS0 + BOUND)) ]
expect "the tunnel sharing the flood's thread answered ${pinged:-0} of 25 pings" [ "${pinged:-0}" -ge 23 ]

# A client on a slow link (160 kbit/s towards it) that reads all the time
# and sends a request every 5 s: 280 KiB of requests make 1.3 MB of answers,
# and with the gateway's socket buffer kept at 64 KiB the reader waits
# about 50 s, longer than the read deadline, for the backlog to drain; the
# tunnel lives on since the client's later requests reach the socket.
WMEM=$(ip netns exec "$S" sysctl -n net.ipv4.tcp_wmem)
ip netns exec "$S" sysctl -q -w net.ipv4.tcp_wmem="4096 16384 65536"
ip netns exec "$S" tc qdisc add dev cli0 root tbf rate 160kbit burst 10kb latency 200ms
start_flood slow 0
echo "slow 320" >&3
wait_line "$WORK/slow.out" '^answers\|^FAIL' 250 || fail "slow client: $(cat "$WORK/slow.out")"
ip netns exec "$S" tc qdisc del dev cli0 root
ip netns exec "$S" sysctl -q -w net.ipv4.tcp_wmem="$WMEM"
echo "the client on a slow link: $(grep '^answers\|^FAIL' "$WORK/slow.out")"
expect "the client on a slow link lost its tunnel or answers" grep -q '^answers' "$WORK/slow.out"
echo close >&3
exec 3>&-
wait "$FLOOD" || true

# A client that never reads: the held tunnel hears nothing more from it and
# ends by the read deadline (VPN_DPD 30 + 5 s) after the last bytes came.
ended() { grep 'cstp: tunnel of .*(mallory) ended: nothing from the client for 35 s' "$WORK/gw.out" || true; }
before=$(ended | wc -l)
start_flood silent 0
echo flood >&3
wait_line "$WORK/silent.out" '^took' 200 || fail "silent flood: $(cat "$WORK/silent.out")"
stalled=$(date +%s)
grep '^took' "$WORK/silent.out"
for _ in $(seq 600); do [ "$(ended | wc -l)" -gt "$before" ] && break; sleep 0.1; done
took=$(( $(date +%s) - stalled ))
line=$(ended | tail -n +$((before + 1)))
echo "the tunnel of the client that never reads: ${line:-still open} ${took} s after it stopped sending"
expect "the tunnel of a client that never reads was still open ${took} s after it stopped sending" [ -n "$line" ]
echo close >&3
exec 3>&-
wait "$FLOOD" || true

if grep -E 'terminate called|Segmentation|AddressSanitizer' "$WORK/gw.out"; then FAILS+=("the gateway reported a crash"); fi
[ ${#FAILS[@]} = 0 ] || fail "${FAILS[*]}"
echo "PASS: e2e_backpressure"
