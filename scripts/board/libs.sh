#!/usr/bin/env bash
# The board's libraries, static for mipsel-linux-musl soft-float, built from Debian 12's
# source packages (nats.c from its release tarball, which matches Debian's orig tarball
# byte for byte) with the board's compiler (toolchain.sh), installed into ROOT/sysroot/usr.
#
#   libs.sh ROOT [LIBRARY...]     build them (default: every library, in dependency order)
#   libs.sh --list                the libraries, in that order
#   libs.sh --recipe LIBRARY      the text of its recipe, the versions of the source packages
#                                 it builds and the checksums of the vendored sources it
#                                 unpacks (the set-up's key of it)
#   libs.sh --vendored DIR FILE   the path of third_party/DIR/FILE once it matches its
#                                 SHA256SUMS (the check a build makes before it unpacks it)
#
# Only what our programs and the board's tests link is built: gRPC's unsecure core and C++
# library with its reflection service, libprotobuf without its lite copy, curl with HTTP(S)
# alone, OpenSSL without legacy providers, engines and modules, SQLite without the
# extensions we never use, libxcrypt with bcrypt alone (its four prefixes: the stored hashes
# are "$2a$"), fmt's headers alone. The header-only libraries (Boost, nlohmann-json, toml++)
# are this machine's headers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
# The sources Debian's archive cannot give, one folder each with its SHA256SUMS.
third_party=$(cd "$here/../.." && pwd)/third_party
root=${1:-}
[ $# -eq 0 ] || shift
target=mipsel-linux-musl
sysroot=$root/sysroot
jobs=${HW_BOARD_JOBS:-$(nproc)}
flags="$HW_BOARD_CFLAGS"

# prepare: the tools on the path, a work folder, and the cross file of the libraries' own
# CMake builds (static, installed under /usr of the sysroot; try_run checks run under the
# board's CPU model).
prepare() {
  export PATH="$root/bin:$PATH"
  export CC=$target-gcc CXX=$target-g++ AR=$target-ar RANLIB=$target-ranlib STRIP=$target-strip
  export PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$sysroot/usr/lib/pkgconfig:$sysroot/usr/share/pkgconfig
  work=${HW_BOARD_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/hw-board-libs.XXXXXX")}
  # Kept after a failure, for its logs.
  [ -n "${HW_BOARD_WORK:-}" ] || trap '[ $? -ne 0 ] || rm -rf "$work"' EXIT
  mkdir -p "$work"
  cat >"$work/cross.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER $root/bin/$target-gcc)
set(CMAKE_CXX_COMPILER $root/bin/$target-g++)
set(CMAKE_AR $root/bin/$target-ar CACHE FILEPATH "")
set(CMAKE_RANLIB $root/bin/$target-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP $root/bin/$target-strip CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "$flags")
set(CMAKE_CXX_FLAGS_INIT "$flags")
set(CMAKE_FIND_ROOT_PATH $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel;-cpu;24KEc)
EOF
}

# vendored DIR FILE: the path of third_party/DIR/FILE, once its SHA-256 is the one its
# folder's SHA256SUMS names; else it says what is wrong and fails (a changed, damaged or
# missing copy is never unpacked).
vendored() {
  local dir=$third_party/$1 sum
  sum=$(awk -v f="$2" '$2 == f || $2 == "*" f { print $1 }' "$dir/SHA256SUMS" 2>/dev/null) || true
  [ -n "$sum" ] || { echo "libs.sh: $dir/SHA256SUMS names no $2" >&2; return 1; }
  [ -f "$dir/$2" ] || { echo "libs.sh: $dir/$2 is missing" >&2; return 1; }
  if ! echo "$sum  $dir/$2" | sha256sum -c --status; then
    echo "libs.sh: $dir/$2 does not match its SHA-256 in $dir/SHA256SUMS ($sum):" \
      "a changed or damaged copy, not unpacked (git checkout -- third_party/$1 restores it)" >&2
    return 1
  fi
  echo "$dir/$2"
}

# cmake_build SRC [OPTION...]: configure, build and install one CMake project.
cmake_build() {
  local src=$1
  shift
  local build=$work/build-$(basename "$src")
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/cross.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF "$@" >"$build.log" 2>&1 || { tail -30 "$build.log"; return 1; }
  # HW_CMAKE_TARGETS: the targets to build, when not all of them (the install rules then name
  # only those).
  cmake --build "$build" -j "$jobs" ${HW_CMAKE_TARGETS:+--target $HW_CMAKE_TARGETS} >>"$build.log" 2>&1 ||
    { tail -30 "$build.log"; return 1; }
  DESTDIR=$sysroot cmake --install "$build" >>"$build.log" 2>&1 || { tail -30 "$build.log"; return 1; }
}

# source_dir PACKAGE: the unpacked source tree of a Debian source package, at the version to
# build (source_version).
source_dir() {
  local dir=$work/src-$1
  if [ ! -d "$dir" ]; then
    fetch_source "$1" "$(source_version "$1")" "$dir" >&2
  fi
  echo "$dir/src"
}

# The kernel's user-space headers (linux/, asm/), from Debian's mipsel package: the C
# library's headers and ours include them.
build_linux_headers() {
  local dir=$work/linux-libc-dev
  mkdir -p "$dir"
  chmod 777 "$dir"  # apt's download user writes there
  (cd "$dir" && apt-get download -q linux-libc-dev:mipsel >/dev/null)
  dpkg-deb -x "$dir"/linux-libc-dev_*_mipsel.deb "$dir/x"
  local inc=$sysroot/usr/include
  rm -rf "$inc/linux" "$inc/asm" "$inc/asm-generic" "$inc/mtd" "$inc/rdma" "$inc/sound" "$inc/video" "$inc/xen" "$inc/misc"
  cp -r "$dir"/x/usr/include/{linux,asm-generic,mtd,rdma,sound,video,xen,misc} "$inc/"
  cp -r "$dir/x/usr/include/mipsel-linux-gnu/asm" "$inc/asm"
}

build_zlib() {
  local src
  src=$(source_dir zlib)
  (cd "$src" && CFLAGS="$flags" ./configure --static --prefix=/usr >/dev/null &&
    make -j"$jobs" libz.a >/dev/null && make DESTDIR="$sysroot" install-libs install-headers >/dev/null 2>&1 ||
    make DESTDIR="$sysroot" install >/dev/null)
  rm -f "$sysroot"/usr/lib/libz.so*
}

build_openssl() {
  local src libs
  src=$(source_dir openssl)
  # No -static here (no-shared and no-pic make the static libraries): Configure takes -static as a
  # reason to build without threads, and a thread-less libcrypto has no locks, plain reference
  # counts and one error queue for the whole process, while our programs call it from many
  # threads (the Z/IP library's DTLS read and write threads corrupted the heap under qemu).
  (cd "$src" && ./Configure linux-mips32 --prefix=/usr --libdir=lib --openssldir=/etc/ssl \
    no-shared no-tests no-legacy no-engine no-module no-dso no-afalgeng no-comp \
    no-ui-console no-capieng no-padlockeng no-ssl3 no-pic threads $flags >"$work/openssl.log" 2>&1) ||
    { tail -30 "$work/openssl.log"; return 1; }
  # The libraries without the command-line tool's helper library (apps/libapps.a), which
  # only the tool links.
  libs=$(sed -n '/^LIBS=/,/[^\\]$/p' "$src/Makefile" | sed -e 's/^LIBS=//' -e 's/\\$//' | tr -s ' \n' ' ')
  case " $libs " in
    *" apps/libapps.a "*) libs=$(echo " $libs " | sed 's| apps/libapps.a | |') ;;
    *) echo "OpenSSL's libraries are not as this recipe expects: $libs" >&2; return 1 ;;
  esac
  (cd "$src" && make -j"$jobs" build_libs LIBS="$libs" >>"$work/openssl.log" 2>&1 &&
    make DESTDIR="$sysroot" install_dev LIBS="$libs" >>"$work/openssl.log" 2>&1) ||
    { tail -30 "$work/openssl.log"; return 1; }
  grep -q '^# *define OPENSSL_THREADS' "$sysroot/usr/include/openssl/configuration.h" ||
    { echo "OpenSSL was configured without threads" >&2; return 1; }
}

build_sqlite() {
  local src
  src=$(source_dir sqlite3)
  # The amalgamation is made on this machine (tclsh), then compiled once for the board.
  (cd "$src" && CC=gcc ./configure --disable-tcl >/dev/null && make sqlite3.c sqlite3.h sqlite3ext.h >/dev/null) ||
    return 1
  # Debian's options, less FTS3/4/5, R*Tree, dbstat, the statement table and sessions.
  $CC $flags -c "$src/sqlite3.c" -o "$work/sqlite3.o" \
    -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
    -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_DEFAULT_MEMSTATUS=0 \
    -DHAVE_USLEEP=1 -DHAVE_FDATASYNC=1 -DHAVE_LOCALTIME_R=1 -DHAVE_GMTIME_R=1 \
    -DHAVE_STRCHRNUL=1 -DHAVE_POSIX_FALLOCATE=1 -DHAVE_MALLOC_USABLE_SIZE=1 -DHAVE_ISNAN=1
  mkdir -p "$sysroot/usr/lib/pkgconfig" "$sysroot/usr/include"
  rm -f "$sysroot/usr/lib/libsqlite3.a"
  $AR rcs "$sysroot/usr/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$sysroot/usr/include/"
  local version
  version=$(source_version sqlite3)
  version=${version%%-*}
  cat >"$sysroot/usr/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=/usr
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine
Version: $version
Libs: -L\${libdir} -lsqlite3
Libs.private: -lm -lpthread
Cflags: -I\${includedir}
EOF
}

build_abseil() {
  cmake_build "$(source_dir abseil)" -DCMAKE_CXX_STANDARD=17 \
    -DABSL_PROPAGATE_CXX_STD=ON -DABSL_ENABLE_INSTALL=ON -DABSL_BUILD_TESTING=OFF
}

build_protobuf() {
  local src
  src=$(source_dir protobuf)
  # libprotobuf alone (its lite variant is never linked: the full one holds the same code),
  # installed with its headers, CMake package and pkg-config module.
  sed -i -e 's/^set(_protobuf_libraries libprotobuf-lite libprotobuf)$/set(_protobuf_libraries libprotobuf)/' \
    -e 's| ${CMAKE_CURRENT_BINARY_DIR}/protobuf-lite.pc DESTINATION | DESTINATION |' "$src/cmake/install.cmake"
  grep -q '^set(_protobuf_libraries libprotobuf)$' "$src/cmake/install.cmake" &&
    ! grep -q 'protobuf-lite.pc DESTINATION' "$src/cmake/install.cmake" ||
    { echo "protobuf's install rules are not as this recipe expects" >&2; return 1; }
  HW_CMAKE_TARGETS=libprotobuf cmake_build "$src" -DCMAKE_CXX_STANDARD=17 \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
    -Dprotobuf_WITH_ZLIB=ON -Dprotobuf_BUILD_SHARED_LIBS=OFF
}

build_re2() {
  local src
  src=$(source_dir re2)
  # Debian's tarball leaves out the generated Unicode tables: made again from unicode-data.
  if [ ! -f "$src/re2/perl_groups.cc" ]; then
    (cd "$src/re2" && sed -i 's|^_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' unicode.py &&
      /usr/bin/python3 make_unicode_casefold.py >unicode_casefold.cc &&
      /usr/bin/python3 make_unicode_groups.py >unicode_groups.cc &&
      perl make_perl_groups.pl >perl_groups.cc)
  fi
  cmake_build "$src" -DCMAKE_CXX_STANDARD=17 -DRE2_BUILD_TESTING=OFF
}

build_cares() {
  cmake_build "$(source_dir c-ares)" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
}

build_grpc() {
  local src build
  src=$(source_dir grpc)
  build=$work/build-grpc
  # Only the libraries we link: gRPC's unsecure core and C++ library (nothing of ours uses
  # its TLS credentials; the programs and the board's tests alike link these) and the
  # reflection service. The reflection library is declared against the secure C++ library,
  # which building it would build too: it names the unsecure one here (its objects are the
  # same, only the link line differs). protoc and the C++ plugin are this machine's (the
  # same release), so libprotoc is never linked (the plugins' target still names it). The
  # code generation stays on: the reflection library is declared with it (the plugins
  # themselves are never built).
  local wanted=(gpr upb address_sorting grpc_unsecure grpc++_unsecure grpc++_reflection)
  local decl
  sed -i '/^target_link_libraries(grpc++_reflection$/,/^)$/ s/^  grpc++$/  grpc++_unsecure/' "$src/CMakeLists.txt"
  decl=$(sed -n '/^target_link_libraries(grpc++_reflection$/,/^)$/p' "$src/CMakeLists.txt")
  [ "$decl" = "$(printf '%s\n' 'target_link_libraries(grpc++_reflection' '  ${_gRPC_PROTOBUF_LIBRARIES}' \
                   '  ${_gRPC_ALLTARGETS_LIBRARIES}' '  grpc++_unsecure' ')')" ] ||
    { printf "gRPC's reflection library is not declared as this recipe expects:\n%s\n" "$decl" >&2; return 1; }
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/cross.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_CXX_STANDARD=17 -DgRPC_INSTALL=OFF -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CODEGEN=ON \
    -DgRPC_BUILD_CSHARP_EXT=OFF -DgRPC_ZLIB_PROVIDER=package -DgRPC_CARES_PROVIDER=package \
    -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
    -DgRPC_ABSL_PROVIDER=package -DgRPC_BENCHMARK_PROVIDER=none \
    -D_gRPC_PROTOBUF_PROTOC_EXECUTABLE=/usr/bin/protoc -D_gRPC_CPP_PLUGIN=/usr/bin/grpc_cpp_plugin \
    -DProtobuf_PROTOC_LIBRARY="$sysroot/usr/lib/libprotobuf.a" \
    >"$build.log" 2>&1 || { tail -30 "$build.log"; return 1; }
  cmake --build "$build" -j "$jobs" --target "${wanted[@]}" >>"$build.log" 2>&1 || { tail -30 "$build.log"; return 1; }
  local name
  for name in "${wanted[@]}"; do
    install -m 644 "$build/lib$name.a" "$sysroot/usr/lib/"
  done
  cp -r "$src/include/grpc" "$src/include/grpcpp" "$src/include/grpc++" "$sysroot/usr/include/"
  # The pkg-config modules gRPC's configuration wrote (its install would copy them).
  mkdir -p "$sysroot/usr/lib/pkgconfig"
  cp "$build"/libs/opt/pkgconfig/{gpr,grpc_unsecure,grpc++_unsecure}.pc "$sysroot/usr/lib/pkgconfig/"
}

build_curl() {
  cmake_build "$(source_dir curl)" -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_THREADED_RESOLVER=ON -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=OFF -DCURL_DISABLE_NTLM=ON -DENABLE_UNIX_SOCKETS=ON
}

build_nats() {
  local dir=$work/src-nats.c tarball
  tarball=$(vendored nats.c "nats.c_${HW_NATS_VERSION}.orig.tar.gz") || return 1
  mkdir -p "$dir"
  tar -C "$dir" -xzf "$tarball"
  cmake_build "$dir/nats.c-$HW_NATS_VERSION" -DNATS_BUILD_STREAMING=OFF -DNATS_BUILD_WITH_TLS=ON \
    -DNATS_BUILD_EXAMPLES=OFF -DNATS_BUILD_LIB_SHARED=OFF -DNATS_BUILD_LIB_STATIC=ON \
    -DNATS_BUILD_TLS_USE_OPENSSL_1_1_API=ON -DNATS_BUILD_USE_SODIUM=OFF
  mv "$sysroot/usr/lib/libnats_static.a" "$sysroot/usr/lib/libnats.a"
}

build_cjson() {
  cmake_build "$(source_dir cjson)" -DENABLE_CJSON_TEST=OFF -DENABLE_CJSON_UTILS=OFF \
    -DENABLE_CUSTOM_COMPILER_FLAGS=OFF
}

build_libxcrypt() {
  local src
  src=$(source_dir libxcrypt)
  (cd "$src" && { [ -x configure ] || ./autogen.sh >"$work/xcrypt.log" 2>&1; } &&
    CFLAGS="$flags" ./configure --host=$target --prefix=/usr --libdir=/usr/lib --disable-shared \
      --enable-static --enable-hashes=bcrypt,bcrypt_a,bcrypt_x,bcrypt_y --enable-obsolete-api=no --disable-werror \
      >>"$work/xcrypt.log" 2>&1 &&
    make -j"$jobs" >>"$work/xcrypt.log" 2>&1 && make DESTDIR="$sysroot" install-exec install-data \
      >>"$work/xcrypt.log" 2>&1) || { tail -30 "$work/xcrypt.log"; return 1; }
  rm -rf "$sysroot/usr/share/man"
}

# fmt's headers alone: the programs compile its implementation in once (cmake/lean/fmt_impl.cc)
# and never link its library.
build_fmt() {
  local src
  src=$(source_dir fmtlib)
  [ -f "$src/include/fmt/format-inl.h" ] || { echo "fmt's source has no include/fmt/format-inl.h" >&2; return 1; }
  rm -rf "$sysroot/usr/include/fmt"
  cp -r "$src/include/fmt" "$sysroot/usr/include/"
}

build_googletest() {
  cmake_build "$(source_dir googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# The header-only libraries: this machine's headers with their CMake and pkg-config files.
build_headers() {
  local inc=$sysroot/usr/include
  ln -sfn /usr/include/boost "$inc/boost"
  rm -rf "$inc/nlohmann" "$inc/toml++"
  cp -r /usr/include/nlohmann "$inc/"
  cp -r /usr/include/toml++ "$inc/"
  mkdir -p "$sysroot/usr/share/cmake" "$sysroot/usr/share/pkgconfig" "$sysroot/usr/lib/pkgconfig"
  rm -rf "$sysroot/usr/share/cmake/nlohmann_json"
  cp -r /usr/share/cmake/nlohmann_json "$sysroot/usr/share/cmake/"
  local pc
  for pc in /usr/share/pkgconfig/nlohmann_json.pc /usr/lib/x86_64-linux-gnu/pkgconfig/tomlplusplus.pc \
            /usr/share/pkgconfig/tomlplusplus.pc; do
    [ -f "$pc" ] && sed -e 's|^libdir=.*|libdir=${prefix}/lib|' "$pc" >"$sysroot/usr/lib/pkgconfig/$(basename "$pc")"
  done
  return 0
}

all=(linux_headers zlib openssl sqlite abseil protobuf re2 cares grpc curl nats cjson libxcrypt fmt googletest headers)
case "$root" in
  --list) printf '%s\n' "${all[@]}"; exit 0 ;;
  --recipe)
    declare -f "build_$1"
    for pkg in $(declare -f "build_$1" | grep -o 'source_dir [a-z0-9.+-]*' | cut -d' ' -f2 | sort -u); do
      echo "source $pkg $(source_version "$pkg")"
    done
    for dir in $(declare -f "build_$1" | grep -o 'vendored [a-z0-9.+-]*' | cut -d' ' -f2 | sort -u); do
      echo "vendored $dir $(cat "$third_party/$dir/SHA256SUMS")"
    done
    exit 0 ;;
  --vendored) vendored "$@"; exit ;;
  "") echo "usage: libs.sh ROOT [LIBRARY...] | --list | --recipe LIBRARY | --vendored DIR FILE" >&2; exit 2 ;;
esac
prepare
[ $# -gt 0 ] || set -- "${all[@]}"
# Each part's cost is said by setup-board, which counts its processes' CPU time too.
for lib in "$@"; do
  echo "setup-board: building $lib"
  "build_$lib"
done
