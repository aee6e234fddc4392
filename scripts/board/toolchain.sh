#!/usr/bin/env bash
# The board's compiler: GCC 12 (Debian's gcc-12-source, the same release and branch
# updates as this machine's g++) for mipsel-linux-musl, MIPS32r2, soft-float, with
# Debian's mipsel binutils and musl built from Debian's source package, all static.
#
#   toolchain.sh PREFIX
#
# PREFIX/bin/mipsel-linux-musl-{gcc,g++}; the C library and libstdc++ in PREFIX/sysroot.
# Sourced helpers: common.sh (source packages, checksums).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
prefix=$1
target=mipsel-linux-musl
sysroot=$prefix/sysroot
work=$(mktemp -d "${TMPDIR:-/tmp}/hw-toolchain.XXXXXX")
trap '[ $? -ne 0 ] || rm -rf "$work"' EXIT
jobs=${HW_BOARD_JOBS:-$(nproc)}
mkdir -p "$prefix/bin" "$sysroot/usr"
export PATH="$prefix/bin:$PATH"

# Debian's mipsel binutils know nothing of the C library: link them under the target's name.
for tool in addr2line ar as c++filt elfedit gprof ld ld.bfd nm objcopy objdump ranlib readelf size strings strip; do
  ln -sfn "/usr/bin/mipsel-linux-gnu-$tool" "$prefix/bin/$target-$tool"
done
mkdir -p "$prefix/$target/bin"
for tool in ar as ld ld.bfd nm objcopy objdump ranlib readelf strip; do
  ln -sfn "/usr/bin/mipsel-linux-gnu-$tool" "$prefix/$target/bin/$tool"
done

# GCC: the release tarball with Debian's branch updates and security fix, and its dummy
# target-hook manual (the tarball lacks the texinfo sources). Debian's other patches are
# about its own packaging and multiarch layout.
tar -C "$work" -xf /usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz
gccsrc=$work/gcc-12.2.0
for p in git-updates CVE-2023-4039 gcc-gfdl-build; do
  patch -d "$gccsrc" -p2 -s <"/usr/src/gcc-12/debian/patches/$p.diff"
done

# musl from Debian's source package.
fetch_source musl "$(source_version musl)" "$work/musl"
muslsrc=$work/musl/src
make -C "$muslsrc" ARCH=mips prefix=/usr DESTDIR="$sysroot" install-headers >/dev/null

# Only what a static C/C++ cross compiler for the board uses: no other languages, no
# sanitizers, OpenMP, quad-precision, transactional-memory, vtable-verification, stack-
# protector or coverage libraries, no C++ module mapper, no shared libraries, one multilib,
# no bootstrap, no translations. The compiler's programs and the target libraries without
# debug information (-O2 alone, not configure's "-g -O2"): the code they make and hold is
# the same (GCC's code does not depend on -g), and the build costs a sixth less CPU time.
mkdir -p "$work/gcc-build"
cd "$work/gcc-build"
CFLAGS=-O2 CXXFLAGS=-O2 CFLAGS_FOR_TARGET=-O2 CXXFLAGS_FOR_TARGET=-O2 \
"$gccsrc/configure" --prefix="$prefix" --target=$target --with-sysroot="$sysroot" \
  --with-build-sysroot="$sysroot" \
  --with-arch=mips32r2 --with-tune=24kc --with-float=soft --with-abi=32 \
  --enable-languages=c,c++ --disable-multilib --disable-bootstrap --disable-nls \
  --disable-shared --enable-static --enable-threads=posix --enable-tls --enable-lto \
  --enable-__cxa_atexit --enable-libstdcxx-time=yes --disable-libstdcxx-pch \
  --disable-libsanitizer --disable-libquadmath --disable-libgomp --disable-libssp \
  --disable-libitm --disable-libvtv --disable-libcc1 --disable-gcov --disable-c++tools --disable-werror \
  --with-system-zlib --with-pkgversion="hubwarden board" \
  MAKEINFO=true >"$work/gcc-configure.log" 2>&1 || { tail -40 "$work/gcc-configure.log"; exit 1; }
make -j"$jobs" MAKEINFO=true all-gcc >"$work/gcc.log" 2>&1 || { tail -40 "$work/gcc.log"; exit 1; }
make MAKEINFO=true install-gcc >/dev/null
make -j"$jobs" MAKEINFO=true all-target-libgcc >"$work/libgcc.log" 2>&1 || { tail -40 "$work/libgcc.log"; exit 1; }
make MAKEINFO=true install-target-libgcc >/dev/null

# The C library, with the new compiler and its libgcc (soft-float arithmetic).
(cd "$muslsrc" &&
  CC="$prefix/bin/$target-gcc" CFLAGS="-O2 -march=mips32r2 -msoft-float" \
    ./configure --prefix=/usr --target=$target --disable-shared >/dev/null &&
  make -j"$jobs" >"$work/musl.log" 2>&1 && make DESTDIR="$sysroot" install >/dev/null) ||
  { tail -40 "$work/musl.log"; exit 1; }

# libstdc++ and libatomic (64-bit atomics on a 32-bit core).
make -j"$jobs" MAKEINFO=true all-target-libstdc++-v3 all-target-libatomic >"$work/libstdcxx.log" 2>&1 ||
  { tail -40 "$work/libstdcxx.log"; exit 1; }
make MAKEINFO=true install-target-libstdc++-v3 install-target-libatomic >/dev/null
