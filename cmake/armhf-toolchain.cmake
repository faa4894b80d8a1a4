# Cross build for the device's 32-bit ARM (armhf) with Debian's cross compiler and
# its armhf packages; the test programs run through qemu-arm.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#     -DVELA_ARMHF_POCO_ROOT=<folder holding libpoco-dev:armhf unpacked>
# Poco's armhf -dev package cannot be installed beside the amd64 one, so it is
# unpacked into a folder of its own (scripts/test-all.sh does this).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(VELA_ARMHF_POCO_ROOT "" CACHE PATH "Folder with libpoco-dev:armhf unpacked")
# try_compile projects read this file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELA_ARMHF_POCO_ROOT)

# "/" comes first: the multiarch libraries and headers live there, and Poco's
# own dependency look-ups (zlib, PCRE) search /usr/include.
set(CMAKE_FIND_ROOT_PATH / /usr/arm-linux-gnueabihf ${VELA_ARMHF_POCO_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No -L: the cross toolchain's own loader breaks pthread_create under qemu-arm;
# the one from libc6:armhf in /lib works.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# GCC notes on every std::vector of 64-bit values that their passing changed
# in GCC 7.1; everything here is built by one compiler, so the notes only bury
# real warnings.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
