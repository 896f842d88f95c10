# CMake toolchain file: a build for Debian's armhf (32-bit ARMv7, hard
# float) in the build root of scripts/cross-root.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(AUTHSYNC_CROSS_TRIPLET arm-linux-gnueabihf)
set(AUTHSYNC_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
