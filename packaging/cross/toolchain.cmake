# The cross build's toolchain, included by <arch>.cmake with
# AUTHSYNC_CROSS_TRIPLET set: Debian's cross compiler for the triplet and the
# triplet's multiarch libraries, as the build root of scripts/cross-root has
# them (its own /usr, so no sysroot: /usr/include is shared by all
# architectures, and each one's libraries are in /usr/lib/<triplet>).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${AUTHSYNC_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${AUTHSYNC_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${AUTHSYNC_CROSS_TRIPLET})
# pkg-config reads the triplet's .pc files alone (those of the host's
# architecture would hand out its library folder).
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${AUTHSYNC_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
# The tests' executables run under qemu-user (GoogleTest's discovery of a
# test program's tests at build time too): scripts/cross-root binds the
# host's qemu-<cpu>-static into the root; "-L /" is the root's own libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${AUTHSYNC_CROSS_QEMU} -L /)
