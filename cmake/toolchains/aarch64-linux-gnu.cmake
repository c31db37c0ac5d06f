# 64-bit ARM hubs (Debian arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(AK_TRIPLET aarch64-linux-gnu)
set(AK_QEMU /usr/bin/qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
