# Sourced by the end-to-end scripts and the tunnel benchmark: the preflight,
# three network namespaces on documentation addresses only, the clean-up
# trap and the database.
#
#   client ns ($C)                server ns ($S)                         outside ns ($O)
#     eth0 198.51.100.2/24 ----- cli0 198.51.100.1/24
#                                 out0 203.0.113.1/24 ----------------- eth0 203.0.113.2/24
#   tunnel pool 192.0.2.0/24, the gateway's end 192.0.2.1 (E2E_POOL_ENV)
#
# The caller sets PIDS=() and GW_PID= and may add to them; e2e_setup makes
# WORK, the namespaces and the trap. Exit 77 from e2e_skip marks a skip.

# The scripts' share of the tests' environment (TV_TEST_ENVIRONMENT in
# cmake/TarnvaleHelpers.cmake): no mongoc shared-memory counters, which stay
# behind in /dev/shm and make a later process of the same id warn on standard
# error, among the lines the cases count.
export MONGOC_DISABLE_SHM=1

E2E_CLIENT_IP=198.51.100.2
E2E_GATEWAY_IP=198.51.100.1
E2E_OUT_GATEWAY_IP=203.0.113.1
E2E_OUTSIDE_IP=203.0.113.2
E2E_OUTSIDE_NET=203.0.113.0/24
E2E_POOL_GATEWAY=192.0.2.1
E2E_POOL_ENV="VPN_IPV4_MASTER=out0
VPN_IPV4_CIDR=192.0.2.0/24
VPN_IPV4_GATEWAY=192.0.2.1
VPN_IPV4_START=192.0.2.10
VPN_IPV4_END=192.0.2.250"

e2e_skip() { echo "SKIP: $*"; exit 77; }

# e2e_preflight PROGRAM... -- FILE...: root, the programs on PATH, the TUN
# device and the built files; skips otherwise.
e2e_preflight() {
  [ "$(id -u)" = 0 ] || e2e_skip "needs root (network namespaces, TUN devices, iptables)"
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    command -v "$1" >/dev/null || e2e_skip "$1 is not installed"
    shift
  done
  [ $# -gt 0 ] && shift
  [ -c /dev/net/tun ] || e2e_skip "no /dev/net/tun"
  for f in "$@"; do [ -e "$f" ] || e2e_skip "not built: $f"; done
}

e2e_cleanup() {
  set +e
  for pid in "${PIDS[@]}" $GW_PID; do kill "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in "${PIDS[@]}" $GW_PID; do kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  # Whatever still runs in the namespaces made here was started here.
  for ns in $C $S $O; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "${E2E_KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}

# e2e_stop_clean NAME PID LOG WANT: SIGTERM, then the process must end with
# status WANT and leave no sanitizer report in LOG (the sanitized build checks
# for leaks at that exit). Prints why and returns 1 otherwise. Not in a
# subshell: it waits for its child.
e2e_stop_clean() {
  local name=$1 pid=$2 log=$3 want=$4 status=0
  kill -TERM "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then echo "$name still runs 30 s after SIGTERM"; return 1; fi
  wait "$pid" || status=$?
  if grep -qE 'Sanitizer|runtime error:' "$log"; then
    echo "$name: sanitizer report:"; grep -A40 -m1 -E 'Sanitizer|runtime error:' "$log"; return 1
  fi
  [ "$status" = "$want" ] || { echo "$name ended with status $status, not $want"; return 1; }
}

# e2e_sanitized PROGRAM: whether PROGRAM was built with the sanitizers. Not
# through a pipe into grep -q: under pipefail ldd's write into the closed pipe
# would make the answer no.
e2e_sanitized() {
  local deps
  deps=$(ldd "$1" 2>/dev/null) || return 1
  [[ $deps == *libasan* ]]
}

# e2e_setup PREFIX: namespaces ${PREFIX}c$$, ${PREFIX}s$$, ${PREFIX}o$$ wired
# as above, a work folder, and the trap that undoes both.
e2e_setup() {
  C=$1c$$ S=$1s$$ O=$1o$$
  WORK=$(mktemp -d "/tmp/tv-$1.XXXXXX")
  trap e2e_cleanup EXIT
  for ns in $C $S $O; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip -n "$C" link add eth0 type veth peer name cli0 netns "$S"
  ip -n "$O" link add eth0 type veth peer name out0 netns "$S"
  ip -n "$C" addr add "$E2E_CLIENT_IP/24" dev eth0
  ip -n "$S" addr add "$E2E_GATEWAY_IP/24" dev cli0
  ip -n "$S" addr add "$E2E_OUT_GATEWAY_IP/24" dev out0
  ip -n "$O" addr add "$E2E_OUTSIDE_IP/24" dev eth0
  local pair
  for pair in "$C eth0" "$S cli0" "$S out0" "$O eth0"; do set -- $pair; ip -n "$1" link set "$2" up; done
}

# e2e_wait_started NAME PID COMMAND...: waits for a program just started,
# until COMMAND (a grep for its listener's line, a request to its port)
# succeeds. Up to a minute: a loaded machine starts programs slowly, and one
# that ended is not waited for. Fails with "NAME did not start".
e2e_wait_started() {
  local name=$1 pid=$2; shift 2
  for _ in $(seq 600); do
    "$@" >/dev/null 2>&1 && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  "$@" >/dev/null 2>&1 || fail "$name did not start"
}

# e2e_start_db DOCSTORE STORE_TOOL: the docstore in $S on 127.0.0.1:27017
# with a fresh password; sets DB_PASS, SALT and URL, defines db() and
# hash_of().
e2e_start_db() {
  E2E_STORE_TOOL=$2
  DB_PASS=$(openssl rand -hex 16)
  SALT=$(openssl rand -hex 16)
  (umask 077; printf %s "$DB_PASS" > "$WORK/db.password")
  mkdir -p "$WORK/db" "$WORK/gw"
  ip netns exec "$S" "$1" --bind_ip 127.0.0.1 --port 27017 --dbpath "$WORK/db" \
    --user tarnvale --password-file "$WORK/db.password" > "$WORK/db.out" 2>&1 &
  PIDS+=($!)
  URL="mongodb://tarnvale:$DB_PASS@127.0.0.1:27017/tarnvale"
  e2e_wait_started "the docstore" "$!" db find VPN_Setting '{}'
}
db() { ip netns exec "$S" "$E2E_STORE_TOOL" "$URL" tarnvale "$@"; }
hash_of() { printf %s "$1$SALT" | md5sum | cut -d' ' -f1; }

# fail TEXT: ends the test with TEXT and the gateway's last lines; a test
# with more logs to show defines its own.
fail() {
  echo "FAIL: $*" >&2
  [ -f "$WORK/gw.out" ] && tail -n 30 "$WORK/gw.out" >&2
  exit 1
}
# c COMMAND...: COMMAND in the client namespace.
c() { ip netns exec "$C" "$@"; }

# The .env lines every gateway run here shares: the database, fresh
# secrets and the documentation-address pool.
e2e_gateway_env() {
  cat <<EOF
MONGO_HOST=127.0.0.1
MONGO_USERNAME=tarnvale
MONGO_PASSWORD=$DB_PASS
VPN_ACCOUNT_PASSWORD_SALT=$SALT
VPN_JWT_SECRET_KEY=$(openssl rand -hex 32)
VPN_API_SECRET=${API_SECRET:-$(openssl rand -hex 8)}
$E2E_POOL_ENV
EOF
}

# e2e_start_measured_gateway: the gateway of $BIN started from $WORK/gw in
# the server namespace for a test that bounds its memory (sanitized, with a
# small quarantine, so freed memory is reused soon and free pages go back);
# waits for its listener and sets GW_PID and PIN.
e2e_start_measured_gateway() {
  local asan=${ASAN_OPTIONS:-}
  if e2e_sanitized "$BIN/tarnvale-vpn-server"; then
    asan+=${asan:+:}quarantine_size_mb=8:thread_local_quarantine_size_kb=256:allocator_release_to_os_interval_ms=500
  fi
  (cd "$WORK/gw" && ASAN_OPTIONS=$asan exec ip netns exec "$S" "$BIN/tarnvale-vpn-server") > "$WORK/gw.out" 2>&1 &
  GW_PID=$!
  e2e_wait_started gateway "$GW_PID" grep -q 'vpn server :8560' "$WORK/gw.out"
  PIN=$(e2e_pin)
}

# The SHA-256 pin of the gateway's certificate, as openconnect takes it.
e2e_pin() {
  openssl x509 -in "$WORK/gw/conf/vpn_cert.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64
}
