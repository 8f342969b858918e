#!/usr/bin/env bash
# Builds and runs every test: the regular build, then the address+undefined
# sanitizer build, then short fuzzing runs over the checked-in corpora. Both
# builds honour the test seams (TAVO_LORVAK_TEST_*); releases never do
# (tools/release/build-release.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== build (warnings are errors)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_WERROR=ON \
    -DTAVO_TEST_SEAMS=ON >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

echo "== sanitizer build (address + undefined)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON -DTAVO_WERROR=ON \
    -DTAVO_TEST_SEAMS=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -LE 'gui|browser|slow'

if [ -x scripts/fuzz.sh ]; then
    echo "== fuzzing (short runs over the corpora)"
    scripts/fuzz.sh short
fi
echo "== all tests passed"
