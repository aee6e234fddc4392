# Sourced by the board's set-up scripts: versions, checksums, flags and how a source is fetched.

# Debian 12's source packages and the versions this machine's build uses (the main archive's
# or the security archive's). apt checks each .dsc against the archive's signed lists, and
# dpkg-source each tarball against its .dsc. A pin the archive no longer serves (a point
# release replaces the main archive's versions) gives way to the newest version the main or
# the security archive serves: setup-board says so, builds that one (HW_SOURCE_VERSIONS)
# and keys the build by it.
declare -A HW_PINS=(
  [musl]=1.2.3-1
  [zlib]=1:1.2.13.dfsg-1
  [openssl]=3.0.20-1~deb12u2
  [sqlite3]=3.40.1-2+deb12u2
  [abseil]=20220623.1-1+deb12u2
  [protobuf]=3.21.12-3+deb12u1
  [re2]=20220601+dfsg-1
  [c-ares]=1.18.1-3
  [grpc]=1.51.1-3
  [curl]=7.88.1-10+deb12u15
  [cjson]=1.7.15-1+deb12u4
  [libxcrypt]=1:4.4.33-2
  [fmtlib]=9.1.0+ds1-2
  [googletest]=1.12.1-0.2
)
# The archive no longer serves nats.c's source package: its release tarball is kept in
# third_party/nats.c, the very file Debian's nats.c 3.4.1-1 names, its SHA-256 beside it.
HW_NATS_VERSION=3.4.1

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

# source_version PACKAGE: the version of a source package to build: the one setup-board
# resolved (HW_SOURCE_VERSIONS, "package=version ..."), else its pin.
source_version() {
  local entry
  for entry in ${HW_SOURCE_VERSIONS:-}; do
    [ "${entry%%=*}" != "$1" ] || { echo "${entry#*=}"; return 0; }
  done
  echo "${HW_PINS[$1]:?no pin for $1}"
}

# source_cache PACKAGE VERSION: the folder its downloaded source package is kept in.
source_cache() {
  local version=$2
  echo "$HW_BOARD_CACHE/$1-${version//[:~+]/_}"
}

# served_versions PACKAGE: the versions of a source package that apt's lists hold from the
# main archive (its release and updates) and the security archive, one a line ("version
# suite"); backports and proposed updates are left out.
served_versions() {
  apt-cache madison "$1" 2>/dev/null |
    awk -F'|' -v pkg="$1" '
      { gsub(/^ +| +$/, "", $1); gsub(/^ +| +$/, "", $2); gsub(/^ +| +$/, "", $3) }
      $1 == pkg && $3 ~ / Sources$/ {
        n = split($3, f, " "); suite = f[2]; sub(/\/.*/, "", suite)
        if (suite !~ /-(backports|backports-sloppy|proposed-updates)$/) print $2, suite
      }'
}

# fetch_source PACKAGE VERSION DIR: Debian's source package unpacked in DIR, its patches applied.
fetch_source() {
  local pkg=$1 version=$2 dir=$3
  local cache
  cache=$(source_cache "$pkg" "$version")
  mkdir -p "$HW_BOARD_CACHE"
  # The cache is shared by every board root's set-up: one download at a time.
  (
    flock 8
    if [ ! -f "$cache/.done" ]; then
      rm -rf "$cache"
      mkdir -p "$cache"
      chmod 777 "$cache"  # apt's download user writes there
      (cd "$cache" && apt-get source -q --download-only "$pkg=$version" >apt-source.log 2>&1) ||
        { cat "$cache/apt-source.log" >&2; exit 1; }
      touch "$cache/.done"
    fi
  ) 8>"$HW_BOARD_CACHE/.lock" || return 1
  mkdir -p "$dir"
  dpkg-source -q -x "$cache"/*.dsc "$dir/src" >/dev/null
}
