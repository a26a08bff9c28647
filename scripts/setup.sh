#!/usr/bin/env bash
# Installs what building and testing the recorder needs, plus any packages named as arguments,
# from Debian's packages, when missing.
#   bash scripts/setup.sh [PACKAGE...]
set -euo pipefail

packages=(cmake make g++ libgtest-dev libasound2-dev libpulse-dev "$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
