#!/usr/bin/env bash
# Builds the LZS fuzz target with clang's libFuzzer and runs it briefly.
#   run-fuzz.sh <clang++ or empty> <source root> <work dir> <seconds>
# Exit 77 (skipped) when clang or its fuzzer runtime is not installed.
set -euo pipefail
cxx=$1 root=$2 work=$3 seconds=$4

if [ -z "$cxx" ] || ! command -v "$cxx" >/dev/null; then
  echo "SKIP: clang++ not found; the LZS fuzz run needs clang with libFuzzer"
  exit 77
fi
mkdir -p "$work/corpus"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root")

echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$work/probe.cpp"
if ! "$cxx" "${flags[@]}" "$work/probe.cpp" -o "$work/probe" 2>"$work/probe.log"; then
  echo "SKIP: $cxx cannot link -fsanitize=fuzzer (install clang's runtime, e.g. libclang-rt-14-dev):"
  cat "$work/probe.log"
  exit 77
fi

"$cxx" "${flags[@]}" "$root"/lib/lzs/*.cpp "$root"/lib/lzs/fuzz/lzs_fuzz.cpp -o "$work/lzs_fuzz"
# One worker: CI machines have two cores and other tests run beside this.
# A finding exits 1: libFuzzer's own 77 would read as a skip.
"$work/lzs_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -error_exitcode=1 -timeout_exitcode=1 \
  -print_final_stats=1 "$work/corpus"
