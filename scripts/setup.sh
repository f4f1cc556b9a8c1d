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

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
