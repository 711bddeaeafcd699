#!/usr/bin/env bash
# Installs what is missing, builds the viewer and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset default -DRURUZIV_TESTS=OFF >/dev/null
cmake --build --preset default --target ruruziv3d ruruziv_gui
exec build/default/bin/ruruziv3d
