#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing (apt-get, through sudo when not root).
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config juce-modules-source libfreetype-dev libx11-dev libxext-dev
  libxinerama-dev libxrandr-dev libxrender-dev libxcursor-dev libpng-dev libjpeg-dev zlib1g-dev libgtest-dev
  libbenchmark-dev libfftw3-dev libopenblas-serial-dev libflac-dev libvorbis-dev libogg-dev fonts-dejavu-core
  libxtst-dev xvfb xauth clang-format)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
