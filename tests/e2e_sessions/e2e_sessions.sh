#!/usr/bin/env bash
# Sessions under faults with the real openconnect client: one cookie on two
# clients, frozen and expired accounts, DTLS after a CSTP reconnect, the
# first packets of new tunnels, and the database stopped under the gateway.
#
#   client ns ($C) and a second client ns ($C2, 198.51.100.3 on a link of its
#   own): openconnect --script; server ns ($S): tarnvale-docstore on
#   127.0.0.1 and the gateway on TCP and UDP 8560; outside ns ($O): ping
#   target (addresses: tests/e2e_lib.sh)
#
# Every wait is on a condition with a generous bound, for a loaded machine.
# Usage: e2e_sessions.sh BIN_DIR STORE_TOOL CONNECT_SCRIPT. Exit 77: skipped.
set -euo pipefail

BIN=$(cd "${1:?binary folder}" && pwd)
STORE_TOOL=${2:?store tool}
SCRIPT=${3:?connect script}

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
e2e_preflight openconnect ip iptables ping ss curl openssl -- \
  "$BIN/tarnvale-vpn-server" "$BIN/tarnvale-docstore" "$STORE_TOOL" "$SCRIPT"
STORE_TOOL=$(realpath "$STORE_TOOL")
SCRIPT=$(realpath "$SCRIPT")
PIDS=()
GW_PID=
e2e_setup se

# The second client's namespace, wired to the gateway by host routes.
C2=sex$$
cleanup_all() {
  set +e
  for pid in $(ip netns pids "$C2" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  ip netns del "$C2" 2>/dev/null
  e2e_cleanup
}
trap cleanup_all EXIT
C2_IP=198.51.100.3
ip netns add "$C2"
ip -n "$C2" link set lo up
ip -n "$C2" link add eth0 type veth peer name cli1 netns "$S"
ip -n "$C2" addr add "$C2_IP/32" dev eth0
ip -n "$C2" link set eth0 up
ip -n "$S" link set cli1 up
ip -n "$C2" route add "$E2E_GATEWAY_IP/32" dev eth0
ip -n "$S" route add "$C2_IP/32" dev cli1

fail() {
  echo "FAIL: $*" >&2
  [ -f "$WORK/gw.out" ] && tail -n 40 "$WORK/gw.out" >&2
  exit 1
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
# wait_until SECONDS COMMAND...: true once the command succeeds.
wait_until() {
  local until=$(( $(date +%s) + $1 )); shift
  while ! "$@"; do
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep 0.1
  done
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

e2e_start_db "$BIN/tarnvale-docstore" "$STORE_TOOL"
DB_PID=${PIDS[-1]}
account() {  # name password status expireTime
  db insert Identity_Account "{\"_id\":{\"\$oid\":\"$(openssl rand -hex 12)\"},\"name\":\"$1\",
    \"password\":\"$(hash_of "$2")\",\"source\":\"local\",\"status\":$3,\"expireTime\":{\"\$date\":\"$4\"}}"
}
account dave dave-pw 1 2099-01-01T00:00:00Z
account fred fred-pw 1 2099-01-01T00:00:00Z
account olga olga-pw 1 2001-01-01T00:00:00Z
db insert VPN_Setting '{"banner":"Welcome","homePage":"<h1>home</h1>"}'

{ e2e_gateway_env; cat <<ENV; } > "$WORK/gw/.env"
VPN_DTLS_ENABLE=true
UPLOAD_FILE_PATH=$WORK/gw/static
ENV
(cd "$WORK/gw" && exec ip netns exec "$S" "$BIN/tarnvale-vpn-server") > "$WORK/gw.out" 2>&1 &
GW_PID=$!
gateway_up() { grep -q 'listen DTLS server :8560' "$WORK/gw.out" && grep -q 'vpn server :8560' "$WORK/gw.out"; }
e2e_wait_started gateway "$GW_PID" gateway_up
PIN=$(e2e_pin)
SERVER=https://$E2E_GATEWAY_IP:8560/

# cookie USER PASSWORD: a session cookie from openconnect's own login.
cookie() {
  printf '%s\n' "$2" | c timeout 60 openconnect --non-inter --authenticate --user="$1" --passwd-on-stdin \
    --servercert "pin-sha256:$PIN" "$SERVER" > "$WORK/auth.$1" 2>/dev/null || true
  sed -n "s/^COOKIE='\(.*\)'$/\1/p" "$WORK/auth.$1"
}
# oc_cookie LABEL NS COOKIE [OPTION...]: openconnect on the cookie; sets OC.
oc_cookie() {
  local label=$1 ns=$2 ck=$3; shift 3
  printf '%s\n' "$ck" | E2E_OUT="$WORK/env.$label" ip netns exec "$ns" openconnect --non-inter -v \
    --timestamp --cookie-on-stdin --servercert "pin-sha256:$PIN" --script "$SCRIPT" "$@" "$SERVER" \
    > "$WORK/oc.$label.out" 2>&1 &
  OC=$!
  PIDS+=($OC)
}
connected() { [ -f "$WORK/env.$1.connect" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
oc_stop() { kill -INT "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
tunnel_records() {  # account: its tunnel-open records
  db find VPN_ActiveLog "{\"accountName\":\"$1\",\"status\":2}" | wc -l
}
connect_status() {
  c curl -sk -o /dev/null -w '%{http_code}' -X CONNECT -A 'OpenConnect-e2e' -H "Cookie: webvpn=$1" \
    --max-time 30 "${SERVER}CSCOSSLC/tunnel" || true
}
cut_cstp() { ip netns exec "$S" ss -K -t state established '( sport = :8560 )' > /dev/null; }

# --- case: one cookie on two clients --------------------------------------
# The second takes the session over; the first is told to end and does, so
# the two do not take it from each other again and again.
CK=$(cookie dave dave-pw)
[ -n "$CK" ] || fail "no cookie for dave: $(cat "$WORK/auth.dave")"
oc_cookie one "$C" "$CK"
ONE=$OC
wait_until 60 connected one || fail "first client did not connect: $(cat "$WORK/oc.one.out")"
oc_cookie two "$C2" "$CK"
TWO=$OC
wait_until 60 connected two || fail "second client did not connect: $(cat "$WORK/oc.two.out")"
wait_until 60 gone "$ONE" || fail "the replaced client is still running: $(tail -n 20 "$WORK/oc.one.out")"
kill -0 "$TWO" 2>/dev/null || fail "the second client ended: $(tail -n 20 "$WORK/oc.two.out")"
ip netns exec "$C2" ping -c 3 -i 0.2 -W 3 203.0.113.2 > "$WORK/ping.two" ||
  fail "no traffic in the second client's tunnel: $(cat "$WORK/ping.two")"
# A storm shows as a dozen records a second; give it time to show.
sleep 3
n=$(tunnel_records dave)
echo "one cookie, two clients: $n tunnel records"
[ "$n" -le 4 ] || fail "$n tunnel records for one cookie on two clients"
kill -0 "$TWO" 2>/dev/null || fail "the second client ended later: $(tail -n 20 "$WORK/oc.two.out")"
ip netns exec "$C2" ping -c 2 -W 3 203.0.113.2 > /dev/null || fail "second client's tunnel stopped carrying"
oc_stop "$TWO"

# --- case: DTLS carries again right after a CSTP reconnect ---------------
CK=$(cookie dave dave-pw)
oc_cookie dtls "$C" "$CK"
DT=$OC
wait_until 60 connected dtls || fail "no tunnel: $(cat "$WORK/oc.dtls.out")"
dtls_count() { grep -c 'Established DTLS connection' "$WORK/oc.dtls.out" || true; }
dtls_up() { [ "$(dtls_count)" -ge "$1" ]; }
wait_until 30 dtls_up 1 || fail "no DTLS channel: $(cat "$WORK/oc.dtls.out")"
c ping -c 3 -i 0.2 -W 3 203.0.113.2 > /dev/null || fail "no traffic before the reconnect"
cut_cstp
reconnected() { [ -f "$WORK/env.dtls.reconnect" ]; }
wait_until 60 reconnected || fail "the client did not reconnect: $(tail -n 30 "$WORK/oc.dtls.out")"
t0=$(now_ms)
# Five pings a second; -D stamps each answer with the time it came.
c ping -D -n -i 0.2 -c 25 -W 1 203.0.113.2 > "$WORK/ping.dtls" 2>&1 || true
answered=$(sed -n 's/^\[\([0-9]*\)\.\([0-9]\{3\}\)[0-9]*\] .*bytes from.*/\1\2/p' "$WORK/ping.dtls" | head -n 1)
[ -n "$answered" ] || fail "no ping answered after the reconnect: $(cat "$WORK/ping.dtls") $(tail -n 30 "$WORK/oc.dtls.out")"
echo "DTLS after a reconnect: first ping back $((answered - t0)) ms after the reconnect"
[ $((answered - t0)) -le 2000 ] || fail "first ping back only $((answered - t0)) ms after the reconnect"
# The client starts its channel over on the new tunnel.
wait_until 30 dtls_up 2 || fail "no new DTLS channel after the reconnect: $(tail -n 30 "$WORK/oc.dtls.out")"
c ping -c 3 -i 0.2 -W 3 203.0.113.2 > /dev/null || fail "no traffic over the new DTLS channel"
oc_stop "$DT"

# --- case: the first packets of new tunnels arrive -----------------------
got=0
for i in $(seq 20); do
  CK=$(cookie dave dave-pw)
  [ -n "$CK" ] || fail "no cookie for dave (round $i)"
  oc_cookie "first$i" "$C" "$CK"
  P=$OC
  wait_until 60 connected "first$i" || fail "round $i: no tunnel: $(cat "$WORK/oc.first$i.out")"
  c ping -c 1 -W 5 203.0.113.2 > /dev/null 2>&1 && got=$((got + 1))
  oc_stop "$P"
done
echo "first packets: $got of 20 first pings answered"
expect_eq "$got" 20 "first pings answered"

# --- case: frozen and expired accounts may not open a tunnel --------------
CK=$(cookie fred fred-pw)
[ -n "$CK" ] || fail "no cookie for fred: $(cat "$WORK/auth.fred")"
oc_cookie fred "$C" "$CK" --no-dtls
FRED=$OC
wait_until 60 connected fred || fail "fred did not connect: $(cat "$WORK/oc.fred.out")"
db update Identity_Account '{"name":"fred"}' '{"$set":{"status":2}}'
# Frozen from the console: the next reconnect is refused and the client ends.
cut_cstp
wait_until 60 gone "$FRED" || fail "the frozen account's client goes on: $(tail -n 20 "$WORK/oc.fred.out")"
grep -q 'tunnel of fred refused' "$WORK/gw.out" || fail "no line for the refused tunnel of fred"
expect_eq "$(connect_status "$CK")" 401 "CONNECT with the frozen account's cookie"
# Expired but not yet frozen: the login passes, the tunnel does not.
CK=$(cookie olga olga-pw)
[ -n "$CK" ] || fail "no cookie for olga: $(cat "$WORK/auth.olga")"
expect_eq "$(connect_status "$CK")" 401 "CONNECT of an expired account"

# --- case: the database stops under the running gateway -------------------
# A tunnel up when it stops ends during the outage; its closing record waits
# for the database and is written once it is back.
tunnel_ends() { db find VPN_ActiveLog "{\"accountName\":\"$1\",\"status\":3}" | wc -l; }
CK=$(cookie dave dave-pw)
oc_cookie outage "$C" "$CK" --no-dtls
OUT=$OC
wait_until 60 connected outage || fail "no tunnel before the outage: $(cat "$WORK/oc.outage.out")"
opened=$(tunnel_records dave)
kill "$DB_PID"
wait "$DB_PID" 2>/dev/null || true
AUTH='<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type="auth-reply" aggregate-auth-version="2"><auth><username>dave</username><password>dave-pw</password></auth></config-auth>'
took=$(c curl -sk -o "$WORK/outage.body" -w '%{time_total}' --max-time 60 -A 'AnyConnect Linux 4.10' \
  -H 'X-Aggregate-Auth: 1' -H 'X-Transcend-Version: 1' --data-binary "$AUTH" "$SERVER" || true)
echo "database stopped: the login answered in $took s"
awk -v t="$took" 'BEGIN { exit !(t > 0 && t < 5) }' || fail "login during the outage answered in [$took] s"
grep -q '服务暂不可用' "$WORK/outage.body" || fail "outage answer does not say so: $(cat "$WORK/outage.body")"
grep -q '用户名或密码错误' "$WORK/outage.body" && fail "outage answered as a wrong password"
outage_line() { grep -q 'login of dave: database unavailable: ' "$WORK/gw.out"; }
wait_until 10 outage_line || fail "no line naming the database error"
expect_eq "$(grep -c 'login of dave: database unavailable' "$WORK/gw.out")" 1 "lines for one failed login"
oc_stop "$OUT"
kept_line() { grep -q 'database unavailable: records kept until it is back: ' "$WORK/gw.out"; }
wait_until 30 kept_line || fail "no line for the records kept during the outage"
# The same database, password and port again.
ip netns exec "$S" "$BIN/tarnvale-docstore" --bind_ip 127.0.0.1 --port 27017 --dbpath "$WORK/db" \
  --user tarnvale --password-file "$WORK/db.password" >> "$WORK/db.out" 2>&1 &
PIDS+=($!)
back_line() { grep -q 'database back: [1-9][0-9]* kept records written' "$WORK/gw.out"; }
wait_until 90 back_line || fail "the kept records were not written after the database came back"
grep 'database back: ' "$WORK/gw.out"
expect_eq "$(tunnel_records dave)" "$opened" "tunnel-open records of dave after the outage"
expect_eq "$(tunnel_ends dave)" "$opened" "closing records of dave: one for each tunnel, the one ended in the outage too"

echo "PASS: e2e_sessions"
