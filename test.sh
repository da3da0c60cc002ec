#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs the Debian packages that are missing,
# builds the normal, the sanitizer and the fuzzing builds from scratch, and runs them with CTest.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/packages.sh
vellant_install_packages

jobs=$(nproc)
rm -rf build build-asan build-fuzz

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELLANT_SANITIZE=ON -DVELLANT_BENCH=OFF
cmake --build build-asan -j"$jobs"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLANT_FUZZ=ON
cmake --build build-fuzz -j"$jobs"

status=0
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
echo "== tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
echo "== fuzz targets: corpus replay and a short run"
ctest --test-dir build-fuzz --output-on-failure || status=1
exit $status
