#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: the unit and GUI tests
# (under Xvfb), the Debian package and the thumbnailer as file managers run it, the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the parallel paths under
# ThreadSanitizer, and a short run of each fuzz target.
# Every stage runs even when one before it failed (a stage that needs a failed build is
# skipped), so that one run shows every failure; the closing lines name the stages that
# failed, and the exit status is 1 when any did.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test || exit 1
jobs=$(nproc)
failed=()

# stage NAME COMMAND...: runs one stage and notes it when it fails.
stage() {
  local name=$1
  shift
  echo "== $name"
  "$@" && return 0
  echo "== $name: FAILED"
  failed+=("$name")
  return 1
}

default_build() {
  cmake --preset default -DRURUZIV_TESTS=ON >/dev/null && cmake --build --preset default -j "$jobs"
}
package() {
  (cd build/default && rm -f ruruziv3d_*.deb && cpack -G DEB >/dev/null && dpkg-deb --info ruruziv3d_*.deb &&
    dpkg-deb --contents ruruziv3d_*.deb) &&
    tests/install/test_package.sh build/default/ruruziv3d_*.deb  # as root with CI=true it installs it too
}
thumbnailers() {
  tests/install/test_thumbnailers.sh build/default/ruruziv3d_*.deb tests/data  # as root with CI=true it installs it
}
asan() { cmake --preset asan >/dev/null && cmake --build --preset asan -j "$jobs" && ctest --preset asan -j "$jobs"; }
fuzz() {
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs" && scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
}

if stage "build (RelWithDebInfo)" default_build; then
  stage "unit and GUI tests" ctest --preset default -j "$jobs"
  stage "the Debian package" package &&
    stage "the packaged thumbnailer in GNOME's thumbnail factory and tumbler" thumbnailers
fi
stage "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" asan
stage "the parallel paths under ThreadSanitizer" scripts/tsan.sh
stage "fuzz targets, ${FUZZ_SECONDS:-30} s each" fuzz

if [ ${#failed[@]} -gt 0 ]; then
  printf '== failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "== every stage passed"
