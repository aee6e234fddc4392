# Cross build for the board: MIPS32 release 2, little-endian, with Debian's cross compiler
# (g++-mipsel-linux-gnu) and the board's builds of our libraries unpacked into a sysroot by
# scripts/setup-board. protoc and grpc_cpp_plugin are this machine's. Programs built here
# run on this machine under qemu-mipsel (the tests' emulator).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(HW_BOARD_SYSROOT "$ENV{HW_BOARD_SYSROOT}" CACHE PATH "The board's libraries (scripts/setup-board)")
if(NOT HW_BOARD_SYSROOT)
  set(HW_BOARD_SYSROOT /opt/hubwarden/sysroot-mipsel CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${HW_BOARD_SYSROOT}/.packages")
  message(FATAL_ERROR "no board sysroot at ${HW_BOARD_SYSROOT}: run scripts/setup-board")
endif()

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_AR /usr/bin/mipsel-linux-gnu-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/mipsel-linux-gnu-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/mipsel-linux-gnu-strip CACHE FILEPATH "")
# The board's CPU (MT7628: a 24KEc core). Debian's mipsel default is already MIPS32r2;
# said here so that no other default creeps in.
# The board's C library (musl) has a 64-bit time_t and off_t; Debian's mipsel glibc has
# 32-bit ones unless asked, so ask: the code then sees the board's sizes here too. (The
# sysroot's libraries keep their own 32-bit time code; none of their interfaces that we
# call carries a time_t.) A preset that sets CMAKE_<LANG>_FLAGS replaces these: set the
# per-configuration flags instead.
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# The libraries' headers and archives come from the sysroot, before the cross compiler's
# own folders (which hold only the C library and libstdc++); the loader's search at link
# time follows the shared objects' dependencies there too.
set(CMAKE_FIND_ROOT_PATH "${HW_BOARD_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
include_directories(SYSTEM "${HW_BOARD_SYSROOT}/usr/include/mipsel-linux-gnu"
                    "${HW_BOARD_SYSROOT}/usr/include")
link_directories("${HW_BOARD_SYSROOT}/usr/lib/mipsel-linux-gnu" "${HW_BOARD_SYSROOT}/lib/mipsel-linux-gnu")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
       " -Wl,-rpath-link,${HW_BOARD_SYSROOT}/usr/lib/mipsel-linux-gnu"
       " -Wl,-rpath-link,${HW_BOARD_SYSROOT}/lib/mipsel-linux-gnu")

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${HW_BOARD_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${HW_BOARD_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${HW_BOARD_SYSROOT}/usr/share/pkgconfig")

# Tests (and gtest's listing of them) run under user-mode emulation, with the cross C
# library and the sysroot's shared objects.
find_program(HW_QEMU_MIPSEL qemu-mipsel)
if(HW_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${HW_QEMU_MIPSEL};-L;/usr/mipsel-linux-gnu;-E;LD_LIBRARY_PATH=${HW_BOARD_SYSROOT}/usr/lib/mipsel-linux-gnu:${HW_BOARD_SYSROOT}/lib/mipsel-linux-gnu")
endif()
