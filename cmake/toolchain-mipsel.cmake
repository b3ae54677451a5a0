# Cross build for the router's CPU: 32-bit little-endian MIPS (mips32r2,
# o32 ABI), with Debian's mipsel-linux-gnu cross compilers.
#
#   cmake -S . -B build-mipsel -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake
#
# The C and C++ runtime come with the cross compilers (/usr/mipsel-linux-gnu).
# The libraries the programs link against (paho MQTT, libcurl, cJSON, OpenSSL
# and their dependencies) live in a private sysroot that
# scripts/setup-cross.sh unpacks from Debian's mipsel packages; its place is
# KIV_MIPSEL_SYSROOT (cache variable or environment), /opt/kiv/sysroot-mipsel
# by default.
#
# Tests run through qemu-mipsel (CMAKE_CROSSCOMPILING_EMULATOR), so ctest in the
# build directory runs the mipsel test binaries on the build machine.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(KIV_CROSS_TRIPLET mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${KIV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KIV_CROSS_TRIPLET}-g++)
set(CMAKE_STRIP ${KIV_CROSS_TRIPLET}-strip CACHE FILEPATH "strip for the target")

if(NOT KIV_MIPSEL_SYSROOT)
  if(DEFINED ENV{KIV_MIPSEL_SYSROOT})
    set(KIV_MIPSEL_SYSROOT $ENV{KIV_MIPSEL_SYSROOT})
  else()
    set(KIV_MIPSEL_SYSROOT /opt/kiv/sysroot-mipsel)
  endif()
endif()
set(KIV_MIPSEL_SYSROOT ${KIV_MIPSEL_SYSROOT} CACHE PATH "mipsel library sysroot")
# try_compile projects see the same toolchain file but not the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_MIPSEL_SYSROOT)

set(KIV_CROSS_RUNTIME /usr/${KIV_CROSS_TRIPLET})
set(_kiv_libdirs
  ${KIV_MIPSEL_SYSROOT}/usr/lib/${KIV_CROSS_TRIPLET}
  ${KIV_MIPSEL_SYSROOT}/lib/${KIV_CROSS_TRIPLET})

# find_library/find_path/find_package look only at the target's files;
# programs (code generators, the emulator) come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${KIV_CROSS_RUNTIME} ${KIV_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${KIV_MIPSEL_SYSROOT}/usr/lib/${KIV_CROSS_TRIPLET}/pkgconfig:${KIV_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KIV_MIPSEL_SYSROOT}")

# 64-bit file offsets, as musl always has them: with glibc's 32-bit default,
# readdir and stat fail with EOVERFLOW on file systems whose offsets or inode
# numbers do not fit 32 bits (any large or hashed-directory file system).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# Headers and libraries of the sysroot are found the way the host finds its
# own under /usr, so a target may name a library by its plain name.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
    ${KIV_MIPSEL_SYSROOT}/usr/include/${KIV_CROSS_TRIPLET}
    ${KIV_MIPSEL_SYSROOT}/usr/include)
endforeach()
set(_kiv_link "")
foreach(dir ${_kiv_libdirs})
  string(APPEND _kiv_link " -L${dir} -Wl,-rpath-link,${dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_kiv_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_kiv_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_kiv_link}")

# Running target programs on the build machine: the cross runtime as the
# emulator's root, the sysroot's libraries on the guest's library path.
find_program(KIV_QEMU_MIPSEL NAMES qemu-mipsel qemu-mipsel-static)
if(KIV_QEMU_MIPSEL)
  string(REPLACE ";" ":" _kiv_ld_path "${_kiv_libdirs}")
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${KIV_QEMU_MIPSEL} -L ${KIV_CROSS_RUNTIME} -E LD_LIBRARY_PATH=${_kiv_ld_path})
endif()
# Building a test binary must not need the emulator: tests are listed when
# ctest runs them.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
