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
if ! ctest --test-dir build-test-asan --output-on-failure -j"$jobs" 2>&1 | tee build-test-asan/ctest.log; then
  # LeakSanitizer's own stop-the-world tracer now and then crashes as a process ends ("Tracer
  # caught signal 11"): a fault of the runtime, not a leak. Only then are the failed tests run
  # once more; any other failure stands.
  if grep -q "Tracer caught signal" build-test-asan/ctest.log; then
    echo "LeakSanitizer's tracer crashed; the failed tests once more:"
    ctest --test-dir build-test-asan --output-on-failure --rerun-failed || status=1
  else
    status=1
  fi
fi
echo "== fuzz targets: corpus replay and a short run"
ctest --test-dir build-test-fuzz --output-on-failure || status=1
echo "== tests of the armhf build under qemu-arm"
started=$SECONDS
ctest --test-dir build-test-armhf --output-on-failure -j"$jobs" || status=1
echo "armhf: build ${armhf_build} s, tests $((SECONDS - started)) s"
exit $status
