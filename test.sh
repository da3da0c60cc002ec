#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: installs the Debian packages that are missing,
# builds the normal, the sanitizer, the fuzzing and the 32-bit ARM (armhf) builds from scratch in
# folders of their own (build-test, build-test-asan, build-test-fuzz, build-test-armhf; build/ is
# left to the by-hand builds), and runs them with CTest, the armhf one under qemu-arm.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/packages.sh
vellant_install_packages armhf

jobs=$(nproc)
rm -rf build-test build-test-asan build-test-fuzz build-test-armhf

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j"$jobs"
cmake -S . -B build-test-asan -DCMAKE_BUILD_TYPE=Debug -DVELLANT_SANITIZE=ON -DVELLANT_BENCH=OFF
cmake --build build-test-asan -j"$jobs"
CC=clang CXX=clang++ cmake -S . -B build-test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLANT_FUZZ=ON
cmake --build build-test-fuzz -j"$jobs"
# The device's processor family; the toolchain file runs its tests under qemu-arm with softpipe.
started=$SECONDS
cmake -S . -B build-test-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLANT_BENCH=OFF
cmake --build build-test-armhf -j"$jobs"
armhf_build=$((SECONDS - started))

status=0
echo "== tests"
ctest --test-dir build-test --output-on-failure -j"$jobs" || status=1
echo "== tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
ctest --test-dir build-test-asan --output-on-failure -j"$jobs" || status=1
echo "== fuzz targets: corpus replay and a short run"
ctest --test-dir build-test-fuzz --output-on-failure || status=1
echo "== tests of the armhf build under qemu-arm"
started=$SECONDS
ctest --test-dir build-test-armhf --output-on-failure -j"$jobs" || status=1
echo "armhf: build ${armhf_build} s, tests $((SECONDS - started)) s"
exit $status
