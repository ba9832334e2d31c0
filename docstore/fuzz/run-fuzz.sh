#!/usr/bin/env bash
# Runs one docstore fuzz target for a while, starting from its seeds and the
# inputs kept from earlier finds.
#   run-fuzz.sh <fuzzer or empty> <docstore/fuzz folder> <wire|bson> <work dir> <seconds>
# Exit 77 (skipped) when the fuzzer could not be built (no libFuzzer runtime);
# a find exits 1 (libFuzzer's own code for it, 77, would read as skipped).
set -euo pipefail
fuzzer=$1
if [ -z "$fuzzer" ]; then
  echo "SKIP: libFuzzer's runtime (libclang-rt-14-dev) is not installed"
  exit 77
fi
src=$2 target=$3 work=$4 seconds=$5
mkdir -p "$work/corpus" "$work/found"
# A new find lands in found/: copy it to regressions/$target/ to keep it.
"$fuzzer" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=10 -error_exitcode=1 -timeout_exitcode=1 \
  -artifact_prefix="$work/found/" -print_final_stats=1 \
  "$work/corpus" "$src/seeds/$target" "$src/regressions/$target"
