# Sourced by the board's set-up scripts: versions, checksums, flags and how a source is fetched.

# Debian 12's source packages, at the versions this machine's build uses (the main archive's,
# which stay served until the next point release). apt checks each .dsc against the
# archive's signed lists, and dpkg-source each tarball against its .dsc.
HW_MUSL_VERSION=1.2.3-1
HW_ZLIB_VERSION=1:1.2.13.dfsg-1
HW_OPENSSL_VERSION=3.0.20-1~deb12u2
HW_SQLITE_VERSION=3.40.1-2+deb12u2
HW_ABSEIL_VERSION=20220623.1-1+deb12u2
HW_PROTOBUF_VERSION=3.21.12-3+deb12u1
HW_RE2_VERSION=20220601+dfsg-1
HW_CARES_VERSION=1.18.1-3
HW_GRPC_VERSION=1.51.1-3
HW_CURL_VERSION=7.88.1-10+deb12u15
HW_CJSON_VERSION=1.7.15-1+deb12u4
HW_LIBXCRYPT_VERSION=1:4.4.33-2
HW_FMT_VERSION=9.1.0+ds1-2
HW_GOOGLETEST_VERSION=1.12.1-0.2
# The archive no longer serves nats.c's source package: its release tarball is kept in
# sources/, the very file Debian's nats.c 3.4.1-1 names (the same SHA-256 as its .dsc).
HW_NATS_VERSION=3.4.1
HW_NATS_SHA256=a9b8a1509cbd5f4de27a0709fb61091e9118ee86ed76a69d983007bf62b13ccd

# The board's core: MIPS32r2 (24KEc), no FPU. Sections per function, so that the programs'
# link drops what they never call. -mplt, as for the board's programs
# (cmake/toolchains/mipsel-linux-musl.cmake): this target's position-dependent code calls a
# function of its own unit (an inline or template copy) with a plain jal, and only with
# -mplt are its objects marked position-dependent, so that the linker puts the $t9 set-up
# in front of such a call when the copy it keeps is a position-independent one (gRPC's
# build is -fPIC, as are the C library and libstdc++); without it protobuf's parser called
# gRPC's copy of an inline function, which read the GOT through a wrong $gp.
HW_BOARD_CFLAGS="-O2 -march=mips32r2 -mtune=24kc -msoft-float -mplt -ffunction-sections -fdata-sections"

# Downloaded source packages, kept between runs.
HW_BOARD_CACHE=${HW_BOARD_CACHE:-/opt/hubwarden/cache}

# fetch_source PACKAGE VERSION DIR: Debian's source package unpacked in DIR, its patches applied.
fetch_source() {
  local pkg=$1 version=$2 dir=$3
  local cache=$HW_BOARD_CACHE/$pkg-${version//[:~+]/_}
  if [ ! -f "$cache/.done" ]; then
    rm -rf "$cache"
    mkdir -p "$cache"
    chmod 777 "$cache"  # apt's download user writes there
    (cd "$cache" && apt-get source -q --download-only "$pkg=$version" >apt-source.log 2>&1) ||
      { cat "$cache/apt-source.log" >&2; return 1; }
    touch "$cache/.done"
  fi
  mkdir -p "$dir"
  dpkg-source -q -x "$cache"/*.dsc "$dir/src" >/dev/null
}
