#!/usr/bin/env bash
# Runs the parallel readers, frame and save under ThreadSanitizer. Debian's oneTBB is not built
# with it, and TSan would report TBB's own task hand-offs as races, so the same oneTBB version
# is fetched as Debian's signed source package and built with TSan into build/tbb-tsan first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
root=$PWD/build
if [ ! -f "$root/tbb-tsan/lib/cmake/TBB/TBBConfig.cmake" ]; then
  version=$(dpkg-query -W -f='${source:Version}' libtbb-dev)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial"
  for suite in "debian bookworm" "debian-security bookworm-security"; do
    set -- $suite
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/$1 $2 main"
  done >"$work/sources.list"
  apt_options=(-q -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
               -o "Dir::State::Lists=$work/lists")
  apt-get "${apt_options[@]}" update
  (cd "$work" && apt-get "${apt_options[@]}" source "onetbb=$version")
  cmake -S "$work"/onetbb-*/ -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_SANITIZE=thread \
    -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF -DCMAKE_INSTALL_PREFIX="$root/tbb-tsan" >/dev/null
  cmake --build "$work/build" -j "$(nproc)"
  cmake --install "$work/build" >/dev/null
fi
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan
