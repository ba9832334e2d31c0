#!/usr/bin/env bash
# The gateway's operations with the real openconnect client: start-up
# failures of the real binary, the signed internal admin API against a live
# tunnel, and the access audit of traffic through it.
#
#   client ns ($C): openconnect --script; server ns ($S): tarnvale-docstore on
#   127.0.0.1, the gateway on TCP 8560 and its admin API on 127.0.0.1:8090;
#   outside ns ($O): TLS :443, HTTP :80 (addresses: tests/e2e_lib.sh)
#
# Usage: e2e_ops.sh BIN_DIR STORE_TOOL CONNECT_SCRIPT. Exit 77: skipped.
set -euo pipefail

BIN=$(cd "${1:?binary folder}" && pwd)
STORE_TOOL=${2:?store tool}
SCRIPT=${3:?connect script}

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
e2e_preflight openconnect ncat ip iptables ping openssl curl capsh ss python3 md5sum -- \
  "$BIN/tarnvale-vpn-server" "$BIN/tarnvale-docstore" "$STORE_TOOL" "$SCRIPT"
STORE_TOOL=$(realpath "$STORE_TOOL")
PIDS=()
GW_PID=
e2e_setup to

expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
s() { ip netns exec "$S" "$@"; }

# --- database --------------------------------------------------------------
e2e_start_db "$BIN/tarnvale-docstore" "$STORE_TOOL"
ACCOUNT_ID=$(openssl rand -hex 12)
db insert Identity_Account "{\"_id\":{\"\$oid\":\"$ACCOUNT_ID\"},\"name\":\"erin\",
  \"password\":\"$(hash_of erin-pw)\",\"source\":\"local\",\"status\":1,\"expireTime\":{\"\$date\":\"2099-01-01T00:00:00Z\"}}"
db insert VPN_Setting '{"banner":"Welcome","homePage":"<h1>home</h1>"}'

field() {  # JSON lines on stdin -> the named members joined by "|"
  python3 -c 'import json, sys
for line in sys.stdin:
    d = json.loads(line)
    print("|".join(str(d.get(k, "")) for k in sys.argv[1:]))' "$@"
}

# --- gateway ---------------------------------------------------------------
API_SECRET=$(openssl rand -hex 8)
write_env() {  # extra .env lines
  { e2e_gateway_env; cat <<ENV; } > "$WORK/gw/.env"
VPN_API_PORT=8090
VPN_DTLS_ENABLE=false
VPN_ACCESS_AUDIT_ENABLE=true
UPLOAD_FILE_PATH=$WORK/gw/static
$1
ENV
}
start_gateway() {
  write_env ""
  (cd "$WORK/gw" && exec ip netns exec "$S" "$BIN/tarnvale-vpn-server") > "$WORK/gw.out" 2>&1 &
  GW_PID=$!
  e2e_wait_started "the gateway's TLS listener" "$GW_PID" grep -q 'vpn server :8560' "$WORK/gw.out"
  PIN=$(e2e_pin)
}

# A run of the gateway that must fail: its exit status and all it printed.
failed_start() {  # command prefix...
  local rc=0
  (cd "$WORK/gw" && exec ip netns exec "$S" "$@" "$BIN/tarnvale-vpn-server") > "$WORK/fail.out" 2>&1 || rc=$?
  echo "$rc"
}

# --- case: start-up failures of the real binary -----------------------------
# Without the right to create TUN devices: status 1 before any port is open.
write_env ""
rc=$(failed_start capsh --drop=cap_net_admin -- -c 'exec "$0"')
expect_eq "$rc" 1 "exit status without CAP_NET_ADMIN"
grep -q '^.*can not create tun device' "$WORK/fail.out" || fail "no TUN line: $(cat "$WORK/fail.out")"
if grep -Eq 'admin api server|vpn server' "$WORK/fail.out"; then
  fail "a listener started without the TUN right: $(cat "$WORK/fail.out")"
fi
# The database unreachable (nothing listens on the port): one line, status 1.
write_env "MONGO_PORT=27018"
rc=$(failed_start)
expect_eq "$rc" 1 "exit status with the database unreachable"
expect_eq "$(wc -l < "$WORK/fail.out")" 1 "lines printed with the database unreachable: $(cat "$WORK/fail.out")"
grep -q '数据库连接失败' "$WORK/fail.out" || fail "no database line: $(cat "$WORK/fail.out")"
grep -q "$DB_PASS" "$WORK/fail.out" && fail "the database password was printed"

start_gateway
# DTLS off: no UDP socket at all in the gateway's namespace.
expect_eq "$(s ss -Huanp | grep -c tarnvale-vpn || true)" 0 "UDP sockets of the gateway with DTLS off"

# --- signed internal admin API ---------------------------------------------
# api METHOD PATH [BODY] -> the reply body; signed as the admin program does.
api() {
  local method=$1 path=$2 body=${3:-} query sign
  query="appId=tarnvale-admin-api&nonce=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')&timestamp=$(date +%s)"
  if [ "$method" = POST ]; then
    sign=$(printf %s "$path?$query$body$API_SECRET" | md5sum | cut -d' ' -f1)
    s curl -s -X POST -H "Sign: $sign" -H 'Content-Type: application/json' --data-binary "$body" \
      "http://127.0.0.1:8090$path?$query"
  else
    sign=$(printf %s "$path?$query$API_SECRET" | md5sum | cut -d' ' -f1)
    s curl -s -H "Sign: $sign" "http://127.0.0.1:8090$path?$query"
  fi
}
online() {  # the online rows as JSON lines
  api GET /v1/adminapi/session/online | python3 -c 'import json, sys
r = json.load(sys.stdin)
assert r["success"], r
for row in r["result"]:
    print(json.dumps(row))'
}
up_bytes() {  # "12.00 KB" style counter -> bytes
  python3 -c 'import sys
n, u = sys.argv[1].split()
print(int(float(n) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}[u]))' "$1"
}

SERVER=https://198.51.100.1:8560/
OC=
oc_start() {  # label
  printf 'erin-pw\n' | E2E_OUT="$WORK/env.$1" ip netns exec "$C" openconnect --non-inter -v \
    --user=erin --passwd-on-stdin --servercert "pin-sha256:$PIN" \
    --script "$SCRIPT" "$SERVER" > "$WORK/oc.$1.out" 2>&1 &
  OC=$!
  PIDS+=($OC)
  for _ in $(seq 150); do
    [ -f "$WORK/env.$1.connect" ] && return 0
    kill -0 "$OC" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
envval() { sed -n "s/^$2=//p" "$WORK/env.$1.connect"; }
ping_ok() {
  c ping -c 5 -i 0.2 -W 2 "$@" 203.0.113.2 > "$WORK/ping.out" || fail "ping $*: $(cat "$WORK/ping.out")"
  grep -q ' 0% packet loss' "$WORK/ping.out" || fail "ping $* lost packets: $(cat "$WORK/ping.out")"
}
closings() {  # closing records of erin: "info" lines
  db find VPN_ActiveLog '{"accountName":"erin","status":3}' '{"createTime":1,"_id":1}' | field info
}

# --- case: session/online lists the live tunnel with rising counters -------
expect_eq "$(online)" "" "online rows with no tunnel"
oc_start one || fail "erin did not connect: $(cat "$WORK/oc.one.out")"
ADDR=$(envval one INTERNAL_IP4_ADDRESS)
ping_ok
mapfile -t ROWS < <(online)
expect_eq "${#ROWS[@]}" 1 "online rows with one tunnel"
IFS='|' read -r TOKEN ACC IP TUN UP0 < <(printf '%s\n' "${ROWS[0]}" | field token accountId ip tunName bandwidthUpAll)
expect_eq "$ACC" "$ACCOUNT_ID" "account of the online row"
expect_eq "$IP" "$ADDR" "tunnel address of the online row"
[ -n "$TOKEN" ] && [ -n "$TUN" ] || fail "online row without token or device: ${ROWS[0]}"
s ip link show "$TUN" > /dev/null || fail "device $TUN of the online row does not exist"
before=$(up_bytes "$UP0")
ping_ok -s 1000
# The totals take in each 10-second period when it ends.
for _ in $(seq 250); do
  after=$(up_bytes "$(online | field bandwidthUpAll)")
  [ "$after" -ge $((before + 5 * 1028)) ] && break
  sleep 0.1
done
# Five pings of 1028 bytes of IP each, at least.
[ "$after" -ge $((before + 5 * 1028)) ] || fail "upload counter went from $before to $after after 5 KB of pings"

# --- case: the access audit of traffic through the tunnel -------------------
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=audit.example -days 1 \
  -keyout "$WORK/o.key" -out "$WORK/o.crt" 2> /dev/null
ip netns exec "$O" openssl s_server -www -accept 443 -cert "$WORK/o.crt" -key "$WORK/o.key" \
  > /dev/null 2>&1 < /dev/null &
PIDS+=($!)
ip netns exec "$O" ncat -lk 80 -c 'read -r line; printf "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"' > /dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
# Each twice: the second is within the interval and must add nothing.
for _ in 1 2; do
  echo | c timeout 5 openssl s_client -servername audit.example -connect 203.0.113.2:443 > "$WORK/tls.out" 2>&1 ||
    fail "TLS through the tunnel: $(cat "$WORK/tls.out")"
  expect_eq "$(c curl -s -m 5 -H 'Host: web.example' http://203.0.113.2/)" ok "HTTP answer through the tunnel"
  printf 'hello\n' | c timeout 5 ncat -u --send-only 203.0.113.2 5353
  sleep 0.3
done
audit() {
  db find VPN_AccessLog '{"dstIp":"203.0.113.2"}' '{"accessProto":1,"dstPort":1}' |
    field accountId protocol srcIp dstPort accessProto info
}
want="$ACCOUNT_ID|17|$ADDR|5353|1|
$ACCOUNT_ID|6|$ADDR|443|3|audit.example
$ACCOUNT_ID|6|$ADDR|80|4|web.example"
for _ in $(seq 50); do [ "$(audit)" = "$want" ] && break; sleep 0.1; done
expect_eq "$(audit)" "$want" "access log records (one per destination within the interval)"
# No plain-TCP record for the later segments of those connections.
expect_eq "$(db find VPN_AccessLog '{"accessProto":2}')" "" "plain TCP records"

# --- case: session/disconnect ends the tunnel with code 4 ------------------
# Signed for another body: refused, and the tunnel stays up.
query="appId=tarnvale-admin-api&timestamp=$(date +%s)"
sign=$(printf %s "/v1/adminapi/session/disconnect?$query{\"token\":\"other\"}$API_SECRET" | md5sum | cut -d' ' -f1)
reply=$(s curl -s -X POST -H "Sign: $sign" -H 'Content-Type: application/json' \
  --data-binary "{\"token\":\"$TOKEN\"}" "http://127.0.0.1:8090/v1/adminapi/session/disconnect?$query")
expect_eq "$(printf '%s\n' "$reply" | field success code)" "False|10000" "disconnect signed for another body: $reply"
ping_ok
expect_eq "$(online | field token)" "$TOKEN" "online row after the refused disconnect"
reply=$(api POST /v1/adminapi/session/disconnect "{\"token\":\"$TOKEN\"}")
expect_eq "$(printf '%s\n' "$reply" | field success)" True "disconnect answer: $reply"
for _ in $(seq 300); do kill -0 "$OC" 2>/dev/null || break; sleep 0.1; done
kill -0 "$OC" 2>/dev/null && fail "openconnect still runs after the disconnect: $(tail "$WORK/oc.one.out")"
wait "$OC" 2>/dev/null || true
for _ in $(seq 50); do [ -n "$(closings)" ] && break; sleep 0.1; done
expect_eq "$(closings)" "账号被管理员踢下线" "closing record of the disconnected tunnel"
expect_eq "$(online)" "" "online rows after the disconnect"

# --- case: session/reconnect makes the client come back --------------------
oc_start two || fail "erin did not connect again: $(cat "$WORK/oc.two.out")"
TOKEN2=$(online | field token)
[ -n "$TOKEN2" ] || fail "no online row for the second tunnel"
reply=$(api POST /v1/adminapi/session/reconnect "{\"token\":\"$TOKEN2\"}")
expect_eq "$(printf '%s\n' "$reply" | field success)" True "reconnect answer: $reply"
for _ in $(seq 300); do [ -f "$WORK/env.two.reconnect" ] && break; sleep 0.1; done
[ -f "$WORK/env.two.reconnect" ] || fail "openconnect did not reconnect: $(tail -n 20 "$WORK/oc.two.out")"
kill -0 "$OC" 2>/dev/null || fail "openconnect exited on the reconnect: $(tail -n 20 "$WORK/oc.two.out")"
ping_ok
expect_eq "$(online | field token)" "$TOKEN2" "session of the tunnel after the reconnect"
kill -INT "$OC"; wait "$OC" 2>/dev/null || true

echo "PASS: e2e_ops"
