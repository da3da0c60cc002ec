# Cross build for the tablet itself (QNX 6.5, ARMv7 Cortex-A9 with NEON, floats passed the
# softfp way) with the community GCC 9.3 cross toolchain for the tablet's SDK 2.1, whose
# target triple is arm-blackberry-qnx8eabi. NOT TRIED HERE: neither that toolchain nor the SDK
# is on this machine; docs/device.md gives the whole recipe.
#   source /opt/playbook-gcc9/env.sh     # the toolchain's own, puts its compilers on PATH
#   cmake -S . -B build-playbook -DCMAKE_TOOLCHAIN_FILE=cmake/playbook.cmake \
#         -DPLAYBOOK_SYSROOT=/opt/playbook-gcc9/qnx650 -DPLAYBOOK_DEVICE_LIBS=$HOME/playbook-libs
set(CMAKE_SYSTEM_NAME QNX)
set(CMAKE_SYSTEM_VERSION 6.5.0)
set(CMAKE_SYSTEM_PROCESSOR armv7)

set(PLAYBOOK_TRIPLE arm-blackberry-qnx8eabi)
# The toolchain's tree for the target (qnx650/ in it): its compilers (bin/), the SDK's headers
# as it patched them (include/) and the SDK's libraries (arm-blackberry-qnx8eabi/lib, usr/lib).
set(PLAYBOOK_SYSROOT "$ENV{PLAYBOOK_SYSROOT}" CACHE PATH "the cross toolchain's target tree")
# Where the libraries the package carries were installed after being built with this same
# toolchain: libcurl (8.14 or newer), OpenSSL 3, libzip, expat (include/, lib/).
set(PLAYBOOK_DEVICE_LIBS "$ENV{PLAYBOOK_DEVICE_LIBS}" CACHE PATH "the package's own libraries")

# CMake's test projects read this file again: they need the same two folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLAYBOOK_SYSROOT PLAYBOOK_DEVICE_LIBS)

# Headers and libraries from the target tree and the package's own libraries only; programs
# (the compilers, python3, openssl, pkg-config) from this machine.
set(CMAKE_FIND_ROOT_PATH "${PLAYBOOK_SYSROOT}" "${PLAYBOOK_SYSROOT}/${PLAYBOOK_TRIPLE}"
  "${PLAYBOOK_DEVICE_LIBS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${PLAYBOOK_DEVICE_LIBS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# From PATH (the toolchain's env.sh puts them there), else from the target tree's bin/.
find_program(PLAYBOOK_CC ${PLAYBOOK_TRIPLE}-gcc HINTS "${PLAYBOOK_SYSROOT}/bin" REQUIRED)
find_program(PLAYBOOK_CXX ${PLAYBOOK_TRIPLE}-g++ HINTS "${PLAYBOOK_SYSROOT}/bin" REQUIRED)
set(CMAKE_C_COMPILER ${PLAYBOOK_CC})
set(CMAKE_CXX_COMPILER ${PLAYBOOK_CXX})

# The compiler was configured with --with-arch=armv7-a --with-float=softfp --with-fpu=neon:
# the tablet's ABI passes floats in integer registers, so everything linked into the program,
# the bundled libraries included, must be built with this same toolchain.
# _FILE_OFFSET_BITS=64: packages of 2 GiB and more (the project sets it as well; here it also
# reaches whatever else is built with this file). _HAS_GENERIC_TEMPLATES=0: the SDK's math
# templates and libstdc++'s <cmath> overloads are otherwise ambiguous.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_HAS_GENERIC_TEMPLATES=0")

# The program only: tests and benchmarks run here, not on the tablet. The device's service
# is on the loopback's standard port; its trust anchor's path is the device build's to give
# (-DVELLANT_SERVICE_CA_FILE=...).
set(VELLANT_TESTS OFF CACHE BOOL "Build the tests")
set(VELLANT_BENCH OFF CACHE BOOL "Build the benchmarks")
set(VELLANT_SERVICE_BASE "https://127.0.0.1" CACHE STRING
  "scheme, host and port of the installer service")
