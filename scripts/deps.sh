#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
  clang-19 libclang-rt-19-dev libstdc++-12-dev cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libsimdjson-dev libsqlite3-dev libssl-dev libicu-dev libidn2-dev libcurl4-openssl-dev libzip-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xdg-utils
)
# The tests drive the audio-engine page in a real browser and the desktop
# program on a virtual display; benchmarks compare with nginx.
case "${1:-}" in
  --test) packages+=(googletest libgtest-dev chromium ffmpeg xvfb xauth x11-utils dbus dbus-daemon libglib2.0-bin procps openssl) ;;
  --bench) packages+=(hyperfine nginx wrk unzip curl) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
