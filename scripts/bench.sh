#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks and runs them on inputs made at run time:
# a wavy torus of 100 000 and 1 000 000 facets as STL text, binary STL and OBJ, each through
# open, frame, save and export beside the peer readers; open, frame and save on 1 to 8
# threads and against their floors, and the open of 5M facets; then the time to the first window.
# usage: scripts/bench.sh [REPS]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
scripts/install-deps.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target ruruziv-bench ruruziv-microbench minimal-window ruruziv3d ruruziv_gui
bench=build/bench/bench/ruruziv-bench
inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT
for facets in 100000 1000000; do
  "$bench" generate "$facets" "$inputs"
  for file in "$inputs/torus-$facets.stl" "$inputs/torus-$facets-binary.stl" "$inputs/torus-$facets.obj"; do
    "$bench" all "$file" --reps "$reps" | sed "s|$inputs/||"
    "$bench" thumbnail "$file" --reps "$reps" | sed "s|$inputs/||"
  done
done
# Threads: open, frame and save on 1, 2, 4 and 8 threads at 1M facets, and the open of 5M
# facets on 1 and 8 (to see whether the time per facet grows with the model).
for file in "$inputs/torus-1000000.stl" "$inputs/torus-1000000-binary.stl" "$inputs/torus-1000000.obj"; do
  "$bench" scaling "$file" --reps "$reps" | sed "s|$inputs/||"
done
# Against the floors, on every core: ours ÷ the least each path could take on this machine. A
# failed check (check=MISMATCH above it) is told, and the run goes on to the rest.
for file in "$inputs/torus-1000000.stl" "$inputs/torus-1000000-binary.stl" "$inputs/torus-1000000.obj"; do
  "$bench" floors "$file" --reps "$reps" | sed "s|$inputs/||" || echo "floors ${file#"$inputs/"}: a check failed" >&2
done
rm -f "$inputs"/torus-*
"$bench" generate 5000000 "$inputs"
for file in "$inputs/torus-5000000.stl" "$inputs/torus-5000000-binary.stl" "$inputs/torus-5000000.obj"; do
  for threads in 1 8; do
    "$bench" open "$file" --reps 3 --no-peers --threads "$threads" | sed "s|$inputs/||"
  done
done
"$bench" crafted 48000 | sed "s|/tmp/ruruziv-crafted-[^/]*/||"
/usr/bin/python3 bench/startup.py build/bench/bin/ruruziv3d build/bench/bench/minimal-window 21
