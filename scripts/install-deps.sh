#!/usr/bin/env bash
# Installs everything the companion needs to build, run and test on a fresh Debian machine.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PKGS=(
  build-essential cmake pkg-config git ca-certificates ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxdamage-dev
  libcurl4-openssl-dev nlohmann-json3-dev libasio-dev
  libbrotli-dev libsodium-dev libzip-dev libpng-dev libsecret-1-dev
  libnotify-dev libkeybinder-3.0-dev libdbusmenu-glib-dev
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools python3-gi desktop-file-utils libglib2.0-bin
  zip unzip curl minisign xdotool x11-utils imagemagick
  chromium fonts-noto-cjk
  nodejs npm
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node and npm may come from the machine image rather than Debian's packages.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "[setup] all system packages present"
fi
