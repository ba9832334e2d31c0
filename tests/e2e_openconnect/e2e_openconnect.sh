#!/usr/bin/env bash
# The whole gateway with the real openconnect client, in namespaces of its own.
#
#   client ns ($C): openconnect --script (connect_script.sh)
#   server ns ($S): tarnvale-docstore on 127.0.0.1, tarnvale-vpn-server :8560, NAT on out0
#   outside ns ($O): iperf3 -s, ncat listeners
#   (addresses: tests/e2e_lib.sh; the tunnel pool is 192.0.2.0/24)
#
# The client has no route to 203.0.113.0/24 but through its tunnel, and the
# outside has none back to the pool: what arrives there came through the
# gateway's NAT. Usage: e2e_openconnect.sh BIN_DIR STORE_TOOL. Exit 77: skipped.
set -euo pipefail

BIN=$(cd "${1:?binary folder}" && pwd)
STORE_TOOL=$(realpath "${2:?store tool}")
HERE=$(cd "$(dirname "$0")" && pwd)

. "$HERE/../e2e_lib.sh"
e2e_preflight openconnect iperf3 ncat ip iptables ping openssl python3 curl sha256sum -- \
  "$BIN/tarnvale-vpn-server" "$BIN/tarnvale-docstore" "$STORE_TOOL"
PIDS=()
GW_PID=
e2e_setup tv

pretty() { echo "[+] $*" >&2; }
c() { pretty "$C: $*"; ip netns exec "$C" "$@"; }
s() { pretty "$S: $*"; ip netns exec "$S" "$@"; }
o() { pretty "$O: $*"; ip netns exec "$O" "$@"; }
fail() { echo "FAIL: $*" >&2; [ -f "$WORK/gw.out" ] && tail -n 30 "$WORK/gw.out" >&2; exit 1; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }

e2e_start_db "$BIN/tarnvale-docstore" "$STORE_TOOL"

FAR='{"$date":"2099-01-01T00:00:00Z"}'
add_account() {  # name password status
  local id; id=$(openssl rand -hex 12)
  db insert Identity_Account "{\"_id\":{\"\$oid\":\"$id\"},\"name\":\"$1\",\"password\":\"$(hash_of "$2")\",
    \"source\":\"local\",\"status\":$3,\"expireTime\":$FAR}"
  echo "$id"
}
ALICE=$(add_account alice 'alice-pw' 1)
BOB=$(add_account bob 'bob-pw' 1)
CAROL=$(add_account carol 'carol-pw' 1)
add_account frozen 'frozen-pw' 2 >/dev/null
SEC=$(add_account sec 'sec-pw' 1)
db insert VPN_Setting '{"banner":"Welcome\nsecond line","homePage":"<h1>home</h1>"}'
# Alice: DNS (two entries that are not addresses among them), split include
# and exclude with domains, and an access list that allows TCP 5201 and 5300
# and denies 5001 (ICMP passes a port rule).
db insert VPN_Policy "{\"name\":\"alice\",\"type\":\"account\",\"sourceId\":\"$ALICE\",\"enable\":true,
  \"clientDNS\":[{\"ip\":\"203.0.113.53\"},{\"ip\":\"not-an-ip\"},{\"ip\":\"203.0.113.55,<x>\"},
                {\"ip\":\"203.0.113.54\"}],
  \"routeInclude\":[{\"ipNet\":\"203.0.113.7/24\"},{\"ipNet\":\"intra.example.com\"}],
  \"routeExclude\":[{\"ipNet\":\"203.0.113.128/25\"}],
  \"acl\":[{\"ipNet\":\"203.0.113.0/24\",\"port\":5201,\"action\":\"allow\"},
           {\"ipNet\":\"203.0.113.0/24\",\"port\":5300,\"action\":\"allow\"},
           {\"ipNet\":\"203.0.113.0/24\",\"port\":5001,\"action\":\"deny\"}],
  \"bandwidth\":0,\"securityMode\":false}"
# Carol: 256 KiB/s towards the client.
db insert VPN_Policy "{\"name\":\"carol\",\"type\":\"account\",\"sourceId\":\"$CAROL\",\"enable\":true,
  \"bandwidth\":262144,\"securityMode\":false}"
db insert VPN_Policy "{\"name\":\"sec\",\"type\":\"account\",\"sourceId\":\"$SEC\",\"enable\":true,
  \"securityMode\":true}"

# --- outside services ------------------------------------------------------
head -c 50000000 /dev/urandom > "$WORK/big.bin"
BIG_SUM=$(sha256sum < "$WORK/big.bin" | cut -d' ' -f1)
ip netns exec "$O" iperf3 -s -p 5201 > "$WORK/iperf.out" 2>&1 &
PIDS+=($!)
ip netns exec "$O" ncat -lk 5001 --sh-exec 'echo reached' > /dev/null 2>&1 &
PIDS+=($!)

# --- gateway ---------------------------------------------------------------
start_gateway() {  # extra .env lines
  { e2e_gateway_env; cat <<EOF; } > "$WORK/gw/.env"
VPN_MAX_USER_CLIENT=1
VPN_DEFAULT_DOMAIN=corp.example
UPLOAD_FILE_PATH=$WORK/gw/static
$1
EOF
  (cd "$WORK/gw" && exec ip netns exec "$S" "$BIN/tarnvale-vpn-server") > "$WORK/gw.out" 2>&1 &
  GW_PID=$!
  e2e_wait_started gateway "$GW_PID" grep -q 'vpn server :8560' "$WORK/gw.out"
  PIN=$(e2e_pin)
}
stop_gateway() {
  kill "$GW_PID"; wait "$GW_PID" 2>/dev/null || true; GW_PID=
}

# Starts openconnect for user $1 with password $2 as label $3 (extra
# options after); waits for the connect script. Returns 1 when it ended.
SERVER=https://198.51.100.1:8560/
oc_start() {
  local user=$1 pass=$2 label=$3; shift 3
  printf '%s\n' "$pass" | E2E_OUT="$WORK/env.$label" ip netns exec "$C" openconnect --non-inter \
    --user="$user" --passwd-on-stdin --servercert "pin-sha256:$PIN" --no-dtls \
    --script "$HERE/connect_script.sh" "$@" "$SERVER" > "$WORK/oc.$label.out" 2>&1 &
  local pid=$!
  eval "OC_$label=$pid"
  PIDS+=($pid)
  for _ in $(seq 150); do
    [ -f "$WORK/env.$label.connect" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
oc_stop() {  # label: SIGINT makes openconnect disconnect and log out
  local pid; eval "pid=\$OC_$1"
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true
}
field() {  # JSON lines on stdin -> the named members joined by "|"
  python3 -c 'import json, sys
for line in sys.stdin:
    d = json.loads(line)
    print("|".join(str(d.get(k, "")) for k in sys.argv[1:]))' "$@"
}
envval() { sed -n "s/^$2=//p" "$WORK/env.$1.connect"; }
records() {  # account name -> "status|info" lines, oldest first
  db find VPN_ActiveLog "{\"accountName\":\"$1\"}" '{"createTime":1,"_id":1}' | field status info
}
wait_records() {  # name count
  for _ in $(seq 50); do [ "$(records "$1" | wc -l)" -ge "$2" ] && return 0; sleep 0.1; done
}

start_gateway ""

# --- case: login and tunnel with a policy ----------------------------------
oc_start alice 'alice-pw' alice || fail "alice did not connect: $(cat "$WORK/oc.alice.out")"
ADDR=$(envval alice INTERNAL_IP4_ADDRESS)
case "$ADDR" in 192.0.2.*) ;; *) fail "tunnel address $ADDR is not from the pool";; esac
expect_eq "$(envval alice INTERNAL_IP4_NETMASK)" 255.255.255.0 "netmask"
expect_eq "$(envval alice INTERNAL_IP4_DNS)" "203.0.113.53 203.0.113.54" "DNS servers"
grep -F 'policy "alice"' "$WORK/gw.out" | grep -F '"not-an-ip", "203.0.113.55,<x>"' > /dev/null ||
  fail "no line naming the policy and the DNS entries left out"
expect_eq "$(envval alice CISCO_DEF_DOMAIN)" corp.example "default domain"
expect_eq "$(envval alice CISCO_SPLIT_INC)" 1 "split include count"
expect_eq "$(envval alice CISCO_SPLIT_INC_0_ADDR)" 203.0.113.0 "split include network (host bits cleared)"
expect_eq "$(envval alice CISCO_SPLIT_INC_0_MASK)" 255.255.255.0 "split include mask"
expect_eq "$(envval alice CISCO_SPLIT_EXC)" 1 "split exclude count"
expect_eq "$(envval alice CISCO_SPLIT_EXC_0_ADDR)" 203.0.113.128 "split exclude network"
expect_eq "$(envval alice CISCO_SPLIT_EXC_0_MASK)" 255.255.255.128 "split exclude mask"

c ping -c 5 -i 0.2 -W 2 203.0.113.2 > "$WORK/ping.out" || fail "ping through the tunnel: $(cat "$WORK/ping.out")"
grep -q ' 0% packet loss' "$WORK/ping.out" || fail "ping lost packets: $(cat "$WORK/ping.out")"

# Access list: 5201 allowed (and seen from the NAT address), 5001 refused.
c iperf3 -c 203.0.113.2 -p 5201 -t 1 > "$WORK/iperf.c.out" || fail "allowed port 5201 refused"
grep -q 'Accepted connection from 203.0.113.1,' "$WORK/iperf.out" || fail "outside did not see the NAT address"
if c timeout 4 ncat -w 3 --recv-only 203.0.113.2 5001 > "$WORK/deny.out" 2>&1; then
  fail "denied port 5001 was reachable"
fi
grep -q reached "$WORK/deny.out" && fail "denied port 5001 answered"

# A 50 MB upload keeps its checksum.
ip netns exec "$O" sh -c "ncat -l 5300 --recv-only > '$WORK/up.bin'" &
UP=$!; PIDS+=($UP); sleep 0.5
c ncat --send-only 203.0.113.2 5300 < "$WORK/big.bin"
wait "$UP" || true
expect_eq "$(sha256sum < "$WORK/up.bin" | cut -d' ' -f1)" "$BIG_SUM" "checksum of the 50 MB upload"

# One tunnel per account: a second client of alice is refused.
if oc_start alice 'alice-pw' alice2; then fail "second tunnel of alice was admitted"; fi
grep -qi '401' "$WORK/oc.alice2.out" || fail "second tunnel not refused with 401: $(cat "$WORK/oc.alice2.out")"
c ping -c 2 -W 2 203.0.113.2 > /dev/null || fail "first tunnel broke after the refused second one"

# Logout: disconnect frame (code 2), and the records 1, 2, 3.
oc_stop alice
wait_records alice 5
mapfile -t REC < <(records alice)
expect_eq "${REC[0]}" "1|" "login record"
expect_eq "${REC[1]}" "2|" "tunnel record"
expect_eq "${REC[2]}" "1|" "second client's login record"
expect_eq "${REC[3]}" "3|用户/客户端主动断开" "closing record with the disconnect code"
expect_eq "$(db find VPN_ActiveLog '{"accountName":"alice","status":2}' | field ipAddr)" "$ADDR" "tunnel address in the record"

# --- case: the old cookie is refused after the client's disconnect ---------
printf '%s\n' 'bob-pw' | c openconnect --non-inter --authenticate --user=bob --passwd-on-stdin \
  --servercert "pin-sha256:$PIN" "$SERVER" > "$WORK/auth.bob" 2>/dev/null
COOKIE=$(sed -n "s/^COOKIE='\(.*\)'$/\1/p" "$WORK/auth.bob")
[ -n "$COOKIE" ] || fail "no cookie from --authenticate: $(cat "$WORK/auth.bob")"
connect_status() {
  c curl -sk -o /dev/null -w '%{http_code}' -X CONNECT -A 'OpenConnect-e2e' -H "Cookie: webvpn=$1" \
    --max-time 3 "${SERVER}CSCOSSLC/tunnel" || true
}
expect_eq "$(connect_status "0@0000")" 401 "CONNECT with an unknown cookie"
printf '%s\n' "$COOKIE" | E2E_OUT="$WORK/env.bob" ip netns exec "$C" openconnect --non-inter \
  --cookie-on-stdin --servercert "pin-sha256:$PIN" --no-dtls --script "$HERE/connect_script.sh" \
  "$SERVER" > "$WORK/oc.bob.out" 2>&1 &
OC_bob=$!; PIDS+=($OC_bob)
for _ in $(seq 150); do [ -f "$WORK/env.bob.connect" ] && break; sleep 0.1; done
[ -f "$WORK/env.bob.connect" ] || fail "bob did not connect with the cookie: $(cat "$WORK/oc.bob.out")"
c ping -c 3 -i 0.2 -W 2 203.0.113.2 > /dev/null || fail "ping in bob's full tunnel"
oc_stop bob
expect_eq "$(connect_status "$COOKIE")" 401 "CONNECT with the cookie of a disconnected session"

# --- case: the client's logout ends the session; its cookie is refused -----
printf '%s\n' 'bob-pw' | c openconnect --non-inter --authenticate --user=bob --passwd-on-stdin \
  --servercert "pin-sha256:$PIN" "$SERVER" > "$WORK/auth.bob2" 2>/dev/null
COOKIE=$(sed -n "s/^COOKIE='\(.*\)'$/\1/p" "$WORK/auth.bob2")
LOGOUT="<config-auth client=\"vpn\" type=\"logout\"><session-token>$COOKIE</session-token></config-auth>"
expect_eq "$(c curl -sk -o /dev/null -w '%{http_code}' -A 'AnyConnect Linux 4.10' -H 'X-Aggregate-Auth: 1' \
  -H 'X-Transcend-Version: 1' --data-binary "$LOGOUT" "$SERVER")" 200 "logout answer"
expect_eq "$(connect_status "$COOKIE")" 401 "CONNECT with the cookie of a logged-out session"

# --- case: the own client logs in with its token; openconnect takes the cookie
LOGIN='{"username":"bob","password":"bob-pw","deviceCode":"e2e-dev-1","hostname":"e2e","os":"linux","kernelVersion":"6","kernelArch":"x86_64","platform":"debian","platformFamily":"debian","platformVersion":"12"}'
TOKEN=$(c curl -sk -H 'Content-Type: application/json' --data-binary "$LOGIN" "${SERVER}api/v1/user/login/account" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["result"]["token"])') || fail "own client's password login"
AUTH_REPLY='<config-auth client="vpn" type="auth-reply"><auth><username>x</username><password>x</password></auth></config-auth>'
OWN_COOKIE=$(c curl -sk -A 'Tarnvale Linux' -H 'X-Aggregate-Auth: 1' -H 'X-Transcend-Version: 1' \
  -H "X-Access-Token: $TOKEN" --data-binary "$AUTH_REPLY" "${SERVER}api/v1/vpn/auth" |
  sed -n 's:.*<session-token>\([^<]*\)</session-token>.*:\1:p')
[ -n "$OWN_COOKIE" ] || fail "no session from the own client's token login"
printf '%s\n' "$OWN_COOKIE" | E2E_OUT="$WORK/env.own" ip netns exec "$C" openconnect --non-inter \
  --cookie-on-stdin --servercert "pin-sha256:$PIN" --no-dtls --script "$HERE/connect_script.sh" \
  "$SERVER" > "$WORK/oc.own.out" 2>&1 &
OC_own=$!; PIDS+=($OC_own)
for _ in $(seq 150); do [ -f "$WORK/env.own.connect" ] && break; sleep 0.1; done
[ -f "$WORK/env.own.connect" ] || fail "no tunnel with the own client's cookie: $(cat "$WORK/oc.own.out")"
c ping -c 3 -i 0.2 -W 2 203.0.113.2 > /dev/null || fail "ping in the own client's session"
oc_stop own

# --- case: the tunnel head and the framing, with the project's CSTP client --
c python3 "$HERE/cstp_client.py" 198.51.100.1 8560 head alice 'alice-pw' || fail "tunnel head"
c python3 "$HERE/cstp_client.py" 198.51.100.1 8560 frames bob 'bob-pw' || fail "CSTP framing"
c python3 "$HERE/cstp_client.py" 198.51.100.1 8560 own alice 'alice-pw' || fail "own client's tunnel route"

# --- case: refusals ---------------------------------------------------------
if oc_start alice 'wrong' wrongpw; then fail "wrong password connected"; fi
if oc_start frozen 'frozen-pw' frozen; then fail "frozen account connected"; fi
if oc_start sec 'sec-pw' sec; then fail "security-mode account connected"; fi
grep -q '安全增强模式开启' "$WORK/oc.sec.out" || fail "security-mode text not shown: $(cat "$WORK/oc.sec.out")"
wait_records frozen 1; wait_records sec 1
expect_eq "$(records alice | tail -n 1)" "0|密码错误" "wrong password record"
expect_eq "$(records frozen)" "0|账号已过期或已冻结" "frozen account record"
expect_eq "$(records sec)" "0|安全增强模式开启，第三方客户端无法使用" "security-mode record"

AUTH='<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type="auth-reply"><auth><username>carol</username><password>carol-pw</password></auth></config-auth>'
post_auth() {  # user agent -> status
  c curl -sk -o "$WORK/post.body" -w '%{http_code}' -A "$1" -H 'X-Aggregate-Auth: 1' -H 'X-Transcend-Version: 1' \
    --data-binary "$AUTH" "$SERVER" || true
}
expect_eq "$(post_auth 'Mozilla/5.0')" 403 "non-AnyConnect user agent"
expect_eq "$(cat "$WORK/post.body")" "error request" "gate refusal body"
db delete VPN_Setting '{}'
expect_eq "$(post_auth 'AnyConnect Linux 4.10')" 400 "login without a settings document"
wait_records carol 1
expect_eq "$(records carol)" "1|" "login record written before the settings are read"
db insert VPN_Setting '{"banner":"Welcome","homePage":"<h1>home</h1>"}'

# --- case: bandwidth limit towards the client -------------------------------
oc_start carol 'carol-pw' carol || fail "carol did not connect: $(cat "$WORK/oc.carol.out")"
c iperf3 -c 203.0.113.2 -p 5201 -R -t 6 -J > "$WORK/iperf.carol.json" || fail "iperf3 through carol's tunnel"
BPS=$(python3 -c 'import json, sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' \
  < "$WORK/iperf.carol.json")
LIMIT=$((262144 * 8))
# Generous bounds: the bucket's burst and TCP's ramp-up both blur it.
[ "$BPS" -lt $((LIMIT * 3 / 2)) ] || fail "downstream $BPS bit/s is above the limit $LIMIT"
[ "$BPS" -gt $((LIMIT / 4)) ] || fail "downstream $BPS bit/s is far below the limit $LIMIT"
oc_stop carol
stop_gateway

# --- case: LZS compression --------------------------------------------------
start_gateway "VPN_COMPRESSION_ENABLE=true"
oc_start bob 'bob-pw' lzs || fail "bob did not connect with compression: $(cat "$WORK/oc.lzs.out")"
grep -qi 'lzs' "$WORK/oc.lzs.out" || fail "openconnect did not report LZS: $(cat "$WORK/oc.lzs.out")"
for size in 56 300 1000 1372; do
  c ping -c 3 -i 0.2 -W 2 -p 00 -s "$size" 203.0.113.2 > "$WORK/ping.lzs" || fail "LZS ping of $size bytes"
  grep -q ' 0% packet loss' "$WORK/ping.lzs" || fail "LZS ping of $size bytes lost packets"
done
ip netns exec "$O" sh -c "ncat -l 5300 --send-only < '$WORK/big.bin'" &
DOWN=$!; PIDS+=($DOWN); sleep 0.5
c ncat --recv-only 203.0.113.2 5300 > "$WORK/down.bin"
wait "$DOWN" || true
expect_eq "$(sha256sum < "$WORK/down.bin" | cut -d' ' -f1)" "$BIG_SUM" "checksum of the 50 MB download with LZS"
head -c 20000000 /dev/zero > "$WORK/zero.bin"
ip netns exec "$O" sh -c "ncat -l 5300 --recv-only > '$WORK/zero.up'" &
UP=$!; PIDS+=($UP); sleep 0.5
c ncat --send-only 203.0.113.2 5300 < "$WORK/zero.bin"
wait "$UP" || true
expect_eq "$(sha256sum < "$WORK/zero.up" | cut -d' ' -f1)" "$(sha256sum < "$WORK/zero.bin" | cut -d' ' -f1)" \
  "checksum of a compressible upload with LZS"
oc_stop lzs
stop_gateway

# --- case: read deadline (code 0, session kept) and idle timeout (code 6) ---
start_gateway "VPN_DPD=3
VPN_IDLE_TIMEOUT=2"
c python3 "$HERE/cstp_client.py" 198.51.100.1 8560 timeouts carol 'carol-pw' || fail "read deadline and idle timeout"
wait_records carol 9
mapfile -t CLOSED < <(records carol | grep '^3|' | tail -n 2)
expect_eq "${CLOSED[0]:-}" "3|用户掉线" "closing record of a silent client"
expect_eq "${CLOSED[1]:-}" "3|用户空闲链接超时" "closing record of the idle timeout"
stop_gateway

echo "PASS: e2e_openconnect"
