#!/usr/bin/env bash
# What the console writes is what the gateway does: an account created
# through the admin program signs in at the gateway's own-client login and is
# refused once frozen; a policy saved through the admin program is what
# openconnect gets at tunnel set-up; the live tunnel is listed through the
# admin program and ended from it.
#
#   client ns ($C): openconnect --script, curl; server ns ($S):
#   tarnvale-docstore on 127.0.0.1, the gateway on TCP 8560 with its admin
#   API on 8090, the admin program on 127.0.0.1:8080 (addresses:
#   tests/e2e_lib.sh)
#
# Usage: e2e_admin_vpn.sh BIN_DIR STORE_TOOL CONNECT_SCRIPT. Exit 77: skipped.
set -euo pipefail

BIN=$(cd "${1:?binary folder}" && pwd)
STORE_TOOL=${2:?store tool}
SCRIPT=${3:?connect script}

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
e2e_preflight openconnect ip iptables openssl curl python3 md5sum -- \
  "$BIN/tarnvale-vpn-server" "$BIN/tarnvale-admin-api-test" "$BIN/tarnvale-docstore" "$STORE_TOOL" "$SCRIPT"
STORE_TOOL=$(realpath "$STORE_TOOL")
PIDS=()
GW_PID=
e2e_setup tav

fail() {
  echo "FAIL: $*" >&2
  for f in gw.out admin.out; do [ -f "$WORK/$f" ] && { echo "--- $f" >&2; tail -n 30 "$WORK/$f" >&2; }; done
  exit 1
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
s() { ip netns exec "$S" "$@"; }
# member PATH...: members of the JSON on stdin ("a.b", "a.0.b"), joined by "|".
member() {
  python3 -c 'import json, sys
d = json.load(sys.stdin)
out = []
for path in sys.argv[1:]:
    v = d
    for k in path.split("."):
        v = v[int(k)] if isinstance(v, list) else v.get(k, "")
    out.append(v if isinstance(v, str) else json.dumps(v))
print("|".join(out))' "$@"
}

e2e_start_db "$BIN/tarnvale-docstore" "$STORE_TOOL"
API_SECRET=$(openssl rand -hex 8)

# --- the gateway -------------------------------------------------------------
{ e2e_gateway_env; cat <<ENV; } > "$WORK/gw/.env"
VPN_API_PORT=8090
VPN_DTLS_ENABLE=false
UPLOAD_FILE_PATH=$WORK/gw/static
ENV
(cd "$WORK/gw" && exec ip netns exec "$S" "$BIN/tarnvale-vpn-server") > "$WORK/gw.out" 2>&1 &
GW_PID=$!
e2e_wait_started "the gateway's TLS listener" "$GW_PID" grep -q 'vpn server :8560' "$WORK/gw.out"
PIN=$(e2e_pin)

# --- the admin program, sharing the salt and the API secret ------------------
mkdir -p "$WORK/admin"
ADMIN_PW=$(openssl rand -hex 8)
cat > "$WORK/admin/.env" <<ENV
MONGO_HOST=127.0.0.1
MONGO_PORT=27017
MONGO_USERNAME=tarnvale
MONGO_PASSWORD=$DB_PASS
ADMIN_SERVER_HOST=127.0.0.1
ADMIN_SERVER_PORT=8080
ADMIN_JWT_SECRET_KEY=$(openssl rand -hex 32)
ADMIN_ACCOUNT_PASSWORD_SALT=$(openssl rand -hex 8)
ADMIN_INITIAL_PASSWORD=$ADMIN_PW
VPN_ACCOUNT_PASSWORD_SALT=$SALT
VPN_API_SECRET=$API_SECRET
VPN_INTERNAL_IP=127.0.0.1
VPN_API_PORT=8090
UPLOAD_FILE_PATH=$WORK/admin/static
ADMIN_TEST_CAPTCHA_LOG=$WORK/admin/captcha.log
ENV
(cd "$WORK/admin" && exec ip netns exec "$S" "$BIN/tarnvale-admin-api-test") > "$WORK/admin.out" 2>&1 &
ADMIN_PID=$!
PIDS+=($ADMIN_PID)
ADMIN=http://127.0.0.1:8080/api/v1
e2e_wait_started "the admin program" "$ADMIN_PID" s curl -sf "$ADMIN/status"

# The console signs in with the logged captcha.
s curl -s "$ADMIN/sys/randomImage/1700000000001" > /dev/null
CAPTCHA=$(sed -n 's/^1700000000001 //p' "$WORK/admin/captcha.log")
TOKEN=$(s curl -s -H 'Content-Type: application/json' -X POST "$ADMIN/sys/login" --data-binary \
  "{\"username\":\"admin\",\"password\":\"$ADMIN_PW\",\"captcha\":\"$CAPTCHA\",\"checkKey\":1700000000001}" |
  member result.token)
[ -n "$TOKEN" ] || fail "the console did not sign in"
# console METHOD PATH [JSON body or query] -> the envelope
console() {
  local method=$1 path=$2 data=${3:-}
  if [ "$method" = GET ] || [ "$method" = DELETE ]; then
    s curl -s -X "$method" -H "X-Access-Token: tarnvale-admin-api $TOKEN" "$ADMIN$path${data:+?$data}"
  else
    s curl -s -X "$method" -H "X-Access-Token: tarnvale-admin-api $TOKEN" -H 'Content-Type: application/json' \
      --data-binary "$data" "$ADMIN$path"
  fi
}
ok() {  # METHOD PATH DATA: the call must succeed
  local r
  r=$(console "$@")
  [ "$(printf %s "$r" | member code)" = 200 ] || fail "$1 $2: $r"
}

# --- case: an account made in the console signs in at the gateway ------------
ok POST /identity/account '{"name":"Dana","realName":"Dana","email":"dana@example.com","password":"dana-pass-1","confirmpassword":"dana-pass-1"}'
ACCOUNT_ID=$(console GET /identity/account name=dana | member result.0.id)
[ -n "$ACCOUNT_ID" ] || fail "the account is not listed"
own_login() {  # -> code of the gateway's own-client login answer
  c curl -sk --pinnedpubkey "sha256//$PIN" -H 'Content-Type: application/json' -X POST \
    "https://$E2E_GATEWAY_IP:8560/api/v1/user/login/account" --data-binary \
    '{"username":"dana","password":"dana-pass-1","deviceCode":"e2e-device-1","hostname":"h","os":"linux"}' |
    member code
}
expect_eq "$(own_login)" 200 "own-client login of the console's account"
ok PUT /identity/account/frozen "{\"ids\":\"$ACCOUNT_ID\"}"
expect_eq "$(own_login)" 500 "own-client login of the frozen account"
ok PUT /identity/account/unfrozen "{\"ids\":\"$ACCOUNT_ID\"}"
expect_eq "$(own_login)" 200 "own-client login after unfreezing"

# --- case: the console's policy is what the tunnel gets ----------------------
ok POST /vpn/policy "{\"name\":\"dana-policy\",\"type\":\"account\",\"sourceId\":\"$ACCOUNT_ID\",\"enable\":true,
  \"clientDNS\":[{\"ip\":\"203.0.113.53\",\"desc\":\"\"}],\"routeInclude\":[{\"ipNet\":\"203.0.113.0/24\",\"desc\":\"\"}]}"
printf 'dana-pass-1\n' | E2E_OUT="$WORK/env" ip netns exec "$C" openconnect --non-inter -v \
  --user=dana --passwd-on-stdin --servercert "pin-sha256:$PIN" \
  --script "$SCRIPT" "https://$E2E_GATEWAY_IP:8560/" > "$WORK/oc.out" 2>&1 &
OC=$!
PIDS+=($OC)
for _ in $(seq 150); do [ -f "$WORK/env.connect" ] && break; kill -0 "$OC" 2>/dev/null || break; sleep 0.1; done
[ -f "$WORK/env.connect" ] || fail "dana did not connect: $(tail -n 20 "$WORK/oc.out")"
envval() { sed -n "s/^$1=//p" "$WORK/env.connect"; }
expect_eq "$(envval INTERNAL_IP4_DNS)" 203.0.113.53 "DNS server of the tunnel"
expect_eq "$(envval CISCO_SPLIT_INC)" 1 "split include count"
expect_eq "$(envval CISCO_SPLIT_INC_0_ADDR)|$(envval CISCO_SPLIT_INC_0_MASKLEN)" "203.0.113.0|24" "split include"
ADDR=$(envval INTERNAL_IP4_ADDRESS)

# --- case: the live tunnel through the admin program -------------------------
rows=$(console GET /vpn/session/online "accountId=$ACCOUNT_ID")
expect_eq "$(printf %s "$rows" | member total result.0.accountName result.0.ip)" "1|dana|$ADDR" "live tunnel row: $rows"
expect_eq "$(console GET /vpn/session/online ip=198.51.100 | member total)" 0 "rows of another address"
SESSION=$(printf %s "$rows" | member result.0.token)
ok POST /vpn/session/disconnect "{\"token\":\"$SESSION\"}"
for _ in $(seq 300); do kill -0 "$OC" 2>/dev/null || break; sleep 0.1; done
kill -0 "$OC" 2>/dev/null && fail "openconnect still runs after the console's disconnect: $(tail "$WORK/oc.out")"
expect_eq "$(console GET /vpn/session/online | member total)" 0 "live tunnels after the disconnect"
# The allocation the gateway wrote is listed with the account's name.
expect_eq "$(console GET /vpn/ipMap "accountId=$ACCOUNT_ID" | member total result.0.ipAddr result.0.accountName)" \
  "1|$ADDR|dana" "address allocation of the tunnel"

# --- case: both programs end in order on SIGTERM ------------------------------
# The gateway exits 0 after closing its tunnels; the admin program keeps the
# signal's default, except in the sanitized build, where both return from
# main so that the leak check at exit runs.
ADMIN_WANT=143
e2e_sanitized "$BIN/tarnvale-admin-api-test" && ADMIN_WANT=0
e2e_stop_clean "the admin program" "$ADMIN_PID" "$WORK/admin.out" "$ADMIN_WANT" || fail "the admin program's stop"
e2e_stop_clean "the gateway" "$GW_PID" "$WORK/gw.out" 0 || fail "the gateway's stop"
GW_PID=

echo "PASS: e2e_admin_vpn"
