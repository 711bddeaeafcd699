#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: the unit and GUI tests
# (under Xvfb), the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the parallel paths under ThreadSanitizer, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

echo "== unit and GUI tests"
cmake --preset default -DRURUZIV_TESTS=ON >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

echo "== the Debian package"
(cd build/default && rm -f ruruziv3d_*.deb && cpack -G DEB >/dev/null && dpkg-deb --info ruruziv3d_*.deb &&
  dpkg-deb --contents ruruziv3d_*.deb)
tests/install/test_package.sh build/default/ruruziv3d_*.deb   # as root with CI=true it installs it too

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== the parallel paths under ThreadSanitizer"
scripts/tsan.sh

echo "== fuzz targets, ${FUZZ_SECONDS:=30} s each"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
scripts/fuzz.sh "$FUZZ_SECONDS"
