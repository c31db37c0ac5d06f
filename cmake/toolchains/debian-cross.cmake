# Cross-builds for a Debian multiarch target: the `<triplet>-g++` of crossbuild-essential-<arch>
# and the target's libraries from /usr/lib/<triplet>. Included by the per-architecture files,
# which set AK_TRIPLET and AK_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${AK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${AK_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${AK_TRIPLET})

# Only the target's libraries and headers; programs (ninja, pkg-config) come from the build
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/lib/${AK_TRIPLET} /usr/${AK_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Without this FindOpenSSL (needed by Paho's TLS build) asks the build machine's pkg-config and
# links the amd64 libssl, which fails only at the very end of the build.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${AK_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Lets gtest_discover_tests and ctest run the target's binaries under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR ${AK_QEMU})
