# Cross build for arm-linux-gnueabihf with Debian's cross toolchain and multiarch
# libraries (crossbuild-essential-*, libmosquitto-dev:ARCH, libgtest-dev:ARCH).
# Tests and the GoogleTest discovery run under qemu-arm-static; binfmt_misc
# must know it too, for the programs the tests start.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Multiarch: the libraries and their .pc files are under the triplet's
# directories of the host's own file system.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# Without -L: the multiarch loader and libc are where the programs look, and
# qemu's -L prefix would break fork.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
