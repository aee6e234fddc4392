# The board's build: MIPS32r2 little-endian, soft-float, musl, every program static.
#
# The compiler, its C library (musl), libstdc++ and the libraries we link (static archives
# only) are the board root that `scripts/setup-board` makes: $HW_BOARD_ROOT, default
# /opt/hubwarden/board-musl (bin/mipsel-linux-musl-*, sysroot/, kernel/ for pinmode.ko).
# protoc and grpc_cpp_plugin are this machine's. HW_STATIC is on: every program links
# `-static`, OpenSSL, cJSON, libcurl and libnats are linked in (the lazy layers' linked
# form), and Boost, fmt and toml++ come from their headers (cmake/Dependencies.cmake).
# Programs run here under `qemu-mipsel -cpu 24KEc`, the board's core, which has no FPU
# (an FPU instruction is SIGILL there, as on the board).
#
# Keep the code portable to the board: no x86-only intrinsics, fixed-width integers and
# explicit byte order on the wire, no glibc-only call without a fallback; `long` is 32 bits
# there, time values are 64-bit (`std::chrono`, `int64_t`). A preset that sets
# CMAKE_<LANG>_FLAGS replaces the flags below: set the per-configuration flags instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(HW_BOARD_ROOT "$ENV{HW_BOARD_ROOT}" CACHE PATH "The board's toolchain and libraries (scripts/setup-board)")
if(NOT HW_BOARD_ROOT)
  set(HW_BOARD_ROOT /opt/hubwarden/board-musl CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${HW_BOARD_ROOT}/.stamp")
  message(FATAL_ERROR "no complete board root at ${HW_BOARD_ROOT}: run scripts/setup-board")
endif()
set(HW_BOARD_SYSROOT "${HW_BOARD_ROOT}/sysroot")
set(HW_BOARD_KERNEL "${HW_BOARD_ROOT}/kernel")

set(tools "${HW_BOARD_ROOT}/bin/mipsel-linux-musl")
set(CMAKE_C_COMPILER "${tools}-gcc")
set(CMAKE_CXX_COMPILER "${tools}-g++")
set(CMAKE_AR "${tools}-gcc-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${tools}-gcc-ranlib" CACHE FILEPATH "")
set(CMAKE_NM "${tools}-gcc-nm" CACHE FILEPATH "")
set(CMAKE_STRIP "${tools}-strip" CACHE FILEPATH "")
set(CMAKE_OBJCOPY "${tools}-objcopy" CACHE FILEPATH "")
set(CMAKE_READELF "${tools}-readelf" CACHE FILEPATH "")
set(CMAKE_SYSROOT "${HW_BOARD_SYSROOT}")

# The board's core (MT7628: a 24KEc, no FPU): the compiler's defaults, said here so that
# no other default creeps in. -mplt, as the root's archives: position-dependent code calls
# directly and marks its objects so, and the linker then sets up $t9 in front of a call into
# position-independent code (gRPC's archives are such), whose $gp is computed from it.
# 64-bit atomics come from libatomic on this 32-bit core.
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -msoft-float -mplt")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -msoft-float -mplt")
set(CMAKE_C_STANDARD_LIBRARIES "-latomic" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic" CACHE STRING "")
# Threads that set no stack size get 512 KiB (musl's default is 128 KiB, glibc's 8 MiB, which
# the code was written against); musl takes it from the program's PT_GNU_STACK. Only the pages
# a thread touches are memory.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,stack-size=524288")
set(HW_STATIC ON CACHE BOOL "Static programs, every library linked from its archive (the board)")

# Headers, archives, pkg-config modules and CMake packages from the sysroot only.
set(CMAKE_FIND_ROOT_PATH "${HW_BOARD_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${HW_BOARD_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${HW_BOARD_SYSROOT}/usr/lib/pkgconfig:${HW_BOARD_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests (and gtest's listing of them) run under user-mode emulation of the board's core;
# the programs are static, so no -L and no library path.
find_program(HW_QEMU_MIPSEL qemu-mipsel)
if(HW_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${HW_QEMU_MIPSEL};-cpu;24KEc")
endif()
