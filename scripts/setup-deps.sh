#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test and run.
# Only missing packages are installed; `apt-get update` runs once, and only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  clang clang-format libclang-rt-14-dev
  libcurl4-openssl-dev zlib1g-dev libssl-dev libproxy-dev openssl
  libproxy1-plugin-gsettings libproxy1-plugin-kconfig tinyproxy-bin
  libgtest-dev libgmock-dev nlohmann-json3-dev libcli11-dev
  qt6-base-dev
  xvfb xauth fonts-dejavu-core fonts-dejavu-extra xdg-utils x11-apps x11-utils xdotool imagemagick
  iproute2 util-linux curl time strace locales
  dpkg-dev fakeroot file binutils lintian desktop-file-utils appstream scdoc man-db xdotool systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
