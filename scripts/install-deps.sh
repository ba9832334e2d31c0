#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the runtime need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # libraries
  libboost1.81-all-dev libssl-dev openssl
  libmongoc-dev libbson-dev
  libldap-dev
  nlohmann-json3-dev libfmt-dev libpugixml-dev libtomlplusplus-dev libyaml-cpp-dev
  libre2-dev libpcre2-dev libpng-dev libsnappy-dev zlib1g-dev
  libsqlite3-dev libicu-dev
  libisal-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libnghttp2-dev
  # tests and real peers
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  slapd ldap-utils openconnect curl iproute2 iptables iperf3 ncat iputils-ping
  coturn
  python3 python3-pymongo python3-jwt python3-snappy
  # the web console's browser tests: headless chromium, and a font for its Chinese texts
  chromium fonts-wqy-microhei
)

# The web console is built with Node.js and npm. A machine whose Node.js comes
# from another build that bundles npm keeps it (Debian's npm would conflict).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# A fresh machine may have no package lists at all; an old list may lack a package.
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ] \
   || ! apt-cache show "${missing[0]}" >/dev/null 2>&1; then
  $SUDO apt-get update -q
fi

echo "install-deps: installing ${missing[*]}"
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
