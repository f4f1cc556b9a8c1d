#!/usr/bin/env bash
# Installs what building, running and testing Fenwo needs on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev libbrotli-dev nlohmann-json3-dev libicu-dev
  googletest libgtest-dev libbenchmark-dev
  xvfb openbox xdotool wmctrl x11-utils xauth
  python3 python3-pytest curl ca-certificates xdg-utils dbus-daemon
)

. "$(dirname "$0")/install-missing.sh"
install_missing "${packages[@]}"
