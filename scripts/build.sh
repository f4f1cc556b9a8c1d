#!/usr/bin/env bash
# Configures and builds Fenwo into ./build (product and test builds).
set -euo pipefail
cd "$(dirname "$0")/.."
# Warnings are errors under CI (CI=true), or when FENWO_WERROR=ON.
werror="${FENWO_WERROR:-OFF}"
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENWO_WERROR="$werror" >/dev/null
cmake --build build -j"$(nproc)"
