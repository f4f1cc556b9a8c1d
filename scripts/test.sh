#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests through CTest, then the
# end-to-end tests (real windows under Xvfb with openbox) through pytest, then
# the Windows build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1
# A private session bus for the run, so nothing the engine starts outlives it.
FENWO_BUILD_DIR="$PWD/build" dbus-run-session -- /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || status=1
# The Windows build, cross-compiled and tested under Wine.
bash scripts/test-windows.sh || status=1
exit $status
