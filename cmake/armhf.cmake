# Cross build for 32-bit ARM (armhf), the device's processor family, with Debian's cross
# compiler and the armhf -dev packages installed through multiarch (scripts/packages.sh).
# Tests run under qemu-arm user emulation; Mesa's llvmpipe JIT does not run there, softpipe does.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DVELLANT_BENCH=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries and CMake package files come from /usr/lib/arm-linux-gnueabihf; pkg-config's
# cross wrapper reads the armhf .pc files there. Programs (python3, openssl) are the host's.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# CTest runs every test program through this, and the end-to-end tests start the program
# with it as a prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -E GALLIUM_DRIVER=softpipe)
