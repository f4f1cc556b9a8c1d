#!/usr/bin/env bash
# Configures and builds Fenwo into ./build (product and test builds).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENWO_WERROR="${FENWO_WERROR:-OFF}" >/dev/null
cmake --build build -j"$(nproc)"
