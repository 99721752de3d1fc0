#!/usr/bin/env bash
# Sets up, builds, and runs every test through ctest: the Release build with the bundle, the host tool and
# the integration tests; the unit tests again under AddressSanitizer with UBSan, the factory kits
# included, and damaged states and MIDI controller queries handed to a bundle built with them; the
# concurrency tests under ThreadSanitizer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"

jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
# Every tree builds with warnings as errors.
configure() { cmake -S "$here" -B "$1" -G Ninja -DZOZO_WERROR=ON "${@:2}" >/dev/null; }

echo "== Formatting"
bash "$here/scripts/format-check.sh"

echo "== Release build and tests"
configure "$here/build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$here/build" -j "$jobs"
ctest --test-dir "$here/build" --output-on-failure -j "$jobs"

echo "== Unit tests under AddressSanitizer and UBSan, the factory kits included"
# The tree has the plug-in switched on, so the generator (built with the sanitizers too) writes the factory
# bank into this tree's bundle first, and the tests that render every factory kit run on it here as well.
configure "$here/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZO_SANITIZE=address \
  -DZOZO_BUILD_PLUGIN=ON -DZOZO_BUILD_BENCH=OFF
cmake --build "$here/build-asan" -j "$jobs" --target zozo_tests ZozoFactoryBank
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs" -L unit

echo "== Damaged states and MIDI controller queries through the VST3 wrapper, under AddressSanitizer and UBSan"
# The wrapper's state reader and controller are compiled into the bundle, so the bundle itself is built
# with the sanitizers. The Release zozo-host, with the sanitizer runtime preloaded, feeds it 1000 seeded
# damaged copies of a saved state (the trailer and its private data included), a few seconds, and asks its
# edit controller for the MIDI controller assignments of the whole table and of numbers outside it; a read
# outside a buffer, or an allocation larger than the sanitizer allows, fails the run.
cmake --build "$here/build-asan" -j "$jobs" --target ZozoDevorarod_VST3
asan_bundle="$here/build-asan/ZozoDevorarod_artefacts/RelWithDebInfo/VST3/Zozo Devorarod.vst3"
fuzz_home="$(mktemp -d)"
trap 'rm -rf "$fuzz_home"' EXIT
asan_host() {
  HOME="$fuzz_home" XDG_DATA_HOME="$fuzz_home/data" XDG_CACHE_HOME="$fuzz_home/cache" \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
    "$here/build/tools/host/zozo-host" "$@"
}
asan_host state "$asan_bundle" --out "$fuzz_home/saved.state" --set 1=0.7 --set 2=0.2 --set 8=0.4
asan_host fuzz "$asan_bundle" --state "$fuzz_home/saved.state" --seed 1 --count 1000 --seconds 120
asan_host midimap "$asan_bundle" | tail -n 1
rm -rf "$fuzz_home"
trap - EXIT

echo "== Concurrency tests under ThreadSanitizer"
configure "$here/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZO_SANITIZE=thread \
  -DZOZO_BUILD_PLUGIN=OFF -DZOZO_BUILD_BENCH=OFF
cmake --build "$here/build-tsan" -j "$jobs" --target zozo_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$here/build-tsan" --output-on-failure -j "$jobs" -R 'Concurrency\.'
