#!/usr/bin/env bash
# Sets up, builds, and runs every test through ctest: the Release build with the bundle, the host tool and
# the integration tests; the unit tests again under AddressSanitizer with UBSan; the concurrency tests
# under ThreadSanitizer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"

jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
configure() { cmake -S "$here" -B "$1" -G Ninja "${@:2}" >/dev/null; }

echo "== Release build and tests"
configure "$here/build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$here/build" -j "$jobs"
ctest --test-dir "$here/build" --output-on-failure -j "$jobs"

echo "== Unit tests under AddressSanitizer and UBSan"
configure "$here/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZO_SANITIZE=address \
  -DZOZO_BUILD_PLUGIN=OFF -DZOZO_BUILD_BENCH=OFF
cmake --build "$here/build-asan" -j "$jobs" --target zozo_tests
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs"

echo "== Concurrency tests under ThreadSanitizer"
configure "$here/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZO_SANITIZE=thread \
  -DZOZO_BUILD_PLUGIN=OFF -DZOZO_BUILD_BENCH=OFF
cmake --build "$here/build-tsan" -j "$jobs" --target zozo_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$here/build-tsan" --output-on-failure -j "$jobs" -R 'Concurrency\.'
