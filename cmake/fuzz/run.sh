#!/usr/bin/env bash
# Runs a fuzz target built by tv_fuzz.
#   run.sh replay <target> <corpus dir>
#       every kept input once (the regression check of a normal test run)
#   run.sh fuzz <target> <corpus dir> <work dir> <seconds> <max_len>
#       fuzzes for TV_FUZZ_SECONDS (default <seconds>), starting from the kept inputs
set -euo pipefail
mode=$1 target=$2 corpus=$3

if [ "$mode" = replay ]; then
  shopt -s nullglob
  inputs=("$corpus"/*)
  if [ ${#inputs[@]} -eq 0 ]; then
    echo "no kept inputs in $corpus"
    exit 0
  fi
  exec "$target" -rss_limit_mb=2048 "${inputs[@]}"
fi

work=$4 seconds=${TV_FUZZ_SECONDS:-$5} max_len=$6
rm -rf "$work"
mkdir -p "$work/corpus"
# One worker: CI machines may have two cores and other tests run beside this.
if ! "$target" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$corpus"; then
  echo "fuzz: $(basename "$target") failed; keep the input as a regression case:"
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$f" ] && echo "  cp $f $corpus/"
  done
  exit 1
fi
