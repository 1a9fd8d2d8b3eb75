# Cross build with Debian's cross toolchain and multiarch libraries
# (crossbuild-essential-*, libmosquitto-dev:ARCH, libsqlite3-dev:ARCH, libgtest-dev:ARCH), for the
# triplet, processor and qemu-user program the including toolchain file names.
# Tests and the GoogleTest discovery run under that qemu; binfmt_misc must know
# it too, for the programs the tests start.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_processor})
set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Multiarch: the libraries and their .pc files are under the triplet's
# directories of the host's own file system.
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet} /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${cross_triplet}/pkgconfig:/usr/share/pkgconfig)
# Without -L: the multiarch loader and libc are where the programs look, and
# qemu's -L prefix would break fork.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${cross_qemu})
