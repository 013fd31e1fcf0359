#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
# Works as root, or through sudo otherwise.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config zlib1g-dev libglib2.0-dev libgtest-dev libedit-dev python3
      # packaging test: building and checking the .deb, reading the manual pages
      dpkg-dev file man-db lintian)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}"
fi
