#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs the Debian packages that are missing,
# builds the normal, the sanitizer and the fuzzing builds from scratch in folders of their own
# (build-test, build-test-asan, build-test-fuzz; build/ is left to the by-hand builds), and runs
# them with CTest.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/packages.sh
vellant_install_packages

jobs=$(nproc)
rm -rf build-test build-test-asan build-test-fuzz

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j"$jobs"
cmake -S . -B build-test-asan -DCMAKE_BUILD_TYPE=Debug -DVELLANT_SANITIZE=ON -DVELLANT_BENCH=OFF
cmake --build build-test-asan -j"$jobs"
CC=clang CXX=clang++ cmake -S . -B build-test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLANT_FUZZ=ON
cmake --build build-test-fuzz -j"$jobs"

status=0
echo "== tests"
ctest --test-dir build-test --output-on-failure -j"$jobs" || status=1
echo "== tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
ctest --test-dir build-test-asan --output-on-failure -j"$jobs" || status=1
echo "== fuzz targets: corpus replay and a short run"
ctest --test-dir build-test-fuzz --output-on-failure || status=1
exit $status
