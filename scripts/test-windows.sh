#!/usr/bin/env bash
# Cross-builds the Windows configuration into ./build-win and runs its tests
# under Wine, in a fresh throw-away prefix with the null display driver and one
# wine server kept up for the whole run. Needs the Linux build in ./build (or
# FENWO_HOST_BUILD_DIR) for the host generators.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
host_build="${FENWO_HOST_BUILD_DIR:-$root/build}"
win_build="${FENWO_WIN_BUILD_DIR:-$root/build-win}"
jobs="${FENWO_JOBS:-$(nproc)}"

packages=(wine64 g++-mingw-w64-x86-64-posix nlohmann-json3-dev googletest)
. scripts/install-missing.sh
install_missing "${packages[@]}"

# Host generators, from the Linux build.
werror="${FENWO_WERROR:-OFF}"
[ "${CI:-}" = "true" ] && werror=ON
if [ -f "$host_build/CMakeCache.txt" ]; then
  cmake "$host_build" >/dev/null  # brings an older configuration up to date
else
  cmake -S . -B "$host_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENWO_WERROR="$werror" >/dev/null
fi
cmake --build "$host_build" -j"$jobs" --target fenwo_host_tools

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
scratch="$(mktemp -d "${TMPDIR:-/tmp}/fenwo-wine-XXXXXX")"
export WINEPREFIX="$scratch/prefix"
export HOME="$scratch/home"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINE="$wine"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"
cleanup() {
  # The server must go before its prefix: once the folder is gone it cannot
  # be reached any more.
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A new prefix with the null display driver: hidden top-level windows work
# without an X server.
"$wine" wineboot -i </dev/null >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
"$wineserver" -w
# One server for the whole run, and a warm-up so Wine's background processes
# start now rather than holding the first test's output pipe open.
"$wineserver" -p
"$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1

# Optimised as the Linux build, without debug information: it doubles the
# cross compiler's time.
cmake -S . -B "$win_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DFENWO_WERROR="$werror" -DFENWO_BENCH=OFF \
  -DFENWO_HOST_BUILD_DIR="$host_build" -DCMAKE_DISABLE_FIND_PACKAGE_Python=TRUE >/dev/null
cmake --build "$win_build" -j"$jobs"
(cd "$win_build" && ctest --output-on-failure -j"$jobs")
