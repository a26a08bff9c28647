#!/usr/bin/env bash
# Installs what building and testing the recorder needs, plus any packages named as arguments,
# from Debian's packages, when missing; with --record, only what building the recorder needs.
#   bash scripts/setup.sh [--record] [PACKAGE...]
set -euo pipefail

tests=(libgtest-dev)
if [ "${1:-}" = "--record" ]; then
  tests=()
  shift
fi
packages=(cmake make g++ libasound2-dev libpulse-dev "${tests[@]}" "$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup.sh: missing packages, and no sudo to install them; as root, run:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    sudo=sudo
  fi
  echo "setup: installing packages: ${missing[*]}" >&2
  # One installation at a time: CI builds in the background, and those builds install too.
  lock_dir=$(dirname "$0")/../build
  mkdir -p "$lock_dir"
  exec 8>"$lock_dir/.setup-lock"
  flock 8
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
