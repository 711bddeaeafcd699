#!/usr/bin/env bash
# Runs each fuzz target for the given seconds (default 30), all at once, seeded with the
# test fixtures. Fails when any target finds a crash, a hang or a bad read.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
bin=build/fuzz/fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pids=()
for target in fuzz_stl fuzz_obj fuzz_number; do
  mkdir -p "$work/$target"
  if [ "$target" = fuzz_number ]; then
    i=0
    for field in 1e3 -2.5E-1 1_000 . .5 +inf NaN 1e999 0x10 1.2.3 5e-324 1.7976931348623157e+308 -0.0; do
      printf '%s' "$field" >"$work/$target/seed$((i++))"
    done
  else
    cp tests/data/*.stl tests/data/*.STL tests/data/*.obj "$work/$target/"
  fi
  "$bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$work/$target-" "$work/$target" >"$work/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  target=$(echo fuzz_stl fuzz_obj fuzz_number | cut -d' ' -f$((i + 1)))
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -E '^#[0-9]+.*DONE' "$work/$target.log" | tail -n 1)"
  else
    status=1
    echo "$target FAILED:"
    tail -n 40 "$work/$target.log"
    for artifact in "$work/$target-"*; do
      [ -e "$artifact" ] || continue
      cp "$artifact" build/fuzz/
      # The input itself, so that a log from another machine is enough to reproduce it.
      echo "kept build/fuzz/$(basename "$artifact"), $(stat -c %s "$artifact") bytes, as base64:"
      head -c 4096 "$artifact" | base64 -w 0
      echo
    done
  fi
done
exit $status
