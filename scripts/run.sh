#!/usr/bin/env bash
# Sets up, builds a Release, installs the bundle into ~/.vst3 and renders one kick through the installed
# bundle to a WAV file.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"

build="$here/build"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOZO_BUILD_TESTS=OFF -DZOZO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

bundle_name="Zozo Devorarod.vst3"
built="$build/ZozoDevorarod_artefacts/Release/VST3/$bundle_name"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/$bundle_name"
cp -a "$built" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/$bundle_name"

out="$here/kick.wav"
"$build/tools/host/zozo-host" render "$HOME/.vst3/$bundle_name" --out "$out" --rate 48000 --block 512 \
  --seconds 1.5 --note 36 --velocity 115
echo "Rendered a kick (note 36, 48 kHz, 1.5 s) to $out"
