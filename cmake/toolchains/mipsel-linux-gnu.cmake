# Cross build for the board: MIPS32 release 2, little-endian, with Debian's cross compiler
# (g++-mipsel-linux-gnu) and the board's builds of our libraries unpacked into a sysroot by
# scripts/setup-board. protoc and grpc_cpp_plugin are this machine's. Programs built here
# run on this machine under qemu-mipsel (the tests' emulator).
#
# The board is MIPS32 little-endian, soft-float, musl. Keep the code portable: no x86-only
# intrinsics, fixed-width integers on the wire, explicit byte order, no reliance on glibc-only calls
# without a fallback. The board's build: `cmake/toolchains/mipsel-linux-gnu.cmake` (Debian's cross
# g++, `-march=mips32r2`, `_TIME_BITS=64`/`_FILE_OFFSET_BITS=64` so that glibc's sizes match musl's;
# host protoc and gRPC plugin), over a sysroot that `scripts/setup-board` unpacks from the board's
# (mipsel) Debian packages (`scripts/packages-board.txt`; unpacked, not installed as `:mipsel`
# packages, which would have to match this machine's security-updated libc and kernel headers
# version for version). Presets `board` (lean release `agent`, `diagpost`, and `pinmode.ko` against
# the mips32r2el kernel headers with sparse, `pinmode/CMakeLists.txt`, `scripts/build-pinmode`) and
# `board-test` (the portable components' tests at `-Og` (a third less compile than `-O1`, and no slower under emulation), run by ctest under `qemu-mipsel -L
# /usr/mipsel-linux-gnu` through `CMAKE_CROSSCOMPILING_EMULATOR`); `scripts/test-board` runs both.
# Stripped sizes for the board (`scripts/program-size`): `agent` 15.82 MB against a 16 MB
# flash (CI fails it over), from 18.58 MB: float text through fmt's shortest digits 0.14 MB, capability
# equality by reflection 0.12, no c-ares resolver 0.18, SQLite without its unused extensions 0.39,
# `HW_LEAN_SIZE` 0.33 (0.20 of it the cloud link, the gRPC API and its client, spans and error
# tracking), `HW_LEAN_PROTO_SIZE` 0.56, position-dependent programs 0.73 (`HW_PIE=OFF`: on MIPS
# `-fno-pie` selects `-mno-shared`, so our code reaches its own functions and data by absolute
# address instead of through the GOT; the GOT and dynamic relocations went from 0.8 MB to 0.15, the
# distribution's archives stay position-independent code and link with it), libxcrypt with
# bcrypt alone 0.20, the link in 32 partitions 0.07, fmt compiled once 0.03. `-mplt` (calls into
# the C library through a PLT) given to the link alone changes nothing, as the link-time optimiser
# takes the compile's code model; `-G` (small data through $gp) is refused with `-mabicalls`, and
# `-mno-abicalls` cannot link the shared C library. The largest parts: the LTO code (ours, the generated
# schema, the header-only libraries) 7.9 MB, gRPC 3.0, protobuf 1.8, SQLite 0.95, libstdc++ 0.6,
# gRPC's reflection 0.35; `diagpost` 0.79 MB (0.94 as PIE). The board preset builds without
# debug information (the programs are stripped; the link-time optimiser spent a third of the link
# writing it) and batched (`HW_UNITY_BUILD`, as the test presets, the generated schema included): a
# cold build of `agent_program` costs about 13 CPU minutes (user+sys) against 50 before, with the
# same stripped size: our own files (about 9) and the link (about 4). gold with
# `--icf=safe` gives 18.09 MB (more than GNU ld's 17.06), so GNU ld stays. Under emulation a death test forks only
# (`GTEST_DEATH_TEST_STYLE=fast`): qemu-user cannot execute the program again without binfmt, which
# the set-up does not register. Time values are 64-bit everywhere (`int64_t` seconds,
# `std::chrono`), never `long` or `int32_t`: `long` and Debian's `time_t` are 32 bits there.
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
