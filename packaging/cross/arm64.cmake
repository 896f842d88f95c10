# CMake toolchain file: a build for Debian's arm64 (64-bit ARM) in the build
# root of scripts/cross-root.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(AUTHSYNC_CROSS_TRIPLET aarch64-linux-gnu)
set(AUTHSYNC_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
