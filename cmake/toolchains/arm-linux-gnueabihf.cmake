# 32-bit ARM hubs (Debian armhf): `long`, `size_t` and, without the flags the project sets for
# 32-bit targets, `off_t` and `time_t` are 32 bits here.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(AK_TRIPLET arm-linux-gnueabihf)
set(AK_QEMU /usr/bin/qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
