#!/usr/bin/env bash
# Builds whatever is out of date and runs every test.
#   test.sh             in build/
#   test.sh --sanitize  in build-sanitize/, everything built with AddressSanitizer
#                       (leak checks included) and UBSan; a report fails its test
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build
options=()
jobs=$(nproc)
if [ "${1:-}" = --sanitize ]; then
  tree=build-sanitize
  options=(-DTV_SANITIZE=ON)
  # Inherited by the programs the end-to-end tests start.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:strict_init_order=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # A sanitized program takes two to three times the processor time: half as
  # many tests at once keep the machine from stalling the ones that time
  # their answers (a TLS handshake past its 30 s, a store call past its limit).
  jobs=$(( ($(nproc) + 1) / 2 ))
fi
cmake -S . -B "$tree" -G Ninja "${options[@]}" >/dev/null
cmake --build "$tree"
ctest --test-dir "$tree" --output-on-failure -j "$jobs"
