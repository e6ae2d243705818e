#!/usr/bin/env bash
# build-win-deps.sh [PREFIX]: cross-builds the libraries the Windows program links,
# static, from Debian 12's own source packages, into PREFIX (default
# build-win/deps/prefix). Each library keeps a stamp with its Debian version and
# this script's recipe revision, so a second run rebuilds only what changed.
# The libraries build side by side, each with every core (VELKARIS_JOBS).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
prefix=$(realpath -m "${1:-build-win/deps/prefix}")
deps=$(dirname "$prefix")
src=$deps/src
logs=$deps/logs
stamps=$prefix/.stamps
jobs=${VELKARIS_JOBS:-$(nproc)}
# Raise when a recipe below changes: every library is built again.
recipe=3
mingw=x86_64-w64-mingw32
tc=$root/cmake/mingw-w64-x86_64.cmake
export DEBIAN_FRONTEND=noninteractive

scripts/install-deps.sh
# Source packages from the same mirror and suites as the machine's own list.
srclist=/etc/apt/sources.list.d/velkaris-src.sources
if [ ! -e "$srclist" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$srclist" >/dev/null
  $SUDO apt-get update -qq
fi

mkdir -p "$src" "$logs" "$stamps" "$prefix"/{include,lib/pkgconfig}

# version PKG: the Debian version apt would fetch for PKG/bookworm. The release's
# own suite is named because a security upload's .dsc may be missing on a mirror.
version() {
  apt-get source --print-uris "$1/bookworm" 2>/dev/null |
    sed -n "s/^'[^']*' $1_\(.*\)\.dsc .*/\1/p" | head -n1
}

# fetch PKG: unpacks PKG's source into $src/PKG (fresh each time its version moves).
fetch() {
  local pkg=$1 ver=$2 dir=$src/$1
  if [ "$(cat "$dir/.version" 2>/dev/null)" != "$ver" ]; then
    rm -rf "$dir" "$src/$pkg.dl"
    mkdir -p "$src/$pkg.dl"
    (cd "$src/$pkg.dl" && apt-get source -q --download-only "$pkg/bookworm" >/dev/null &&
       dpkg-source --no-check -x ./*.dsc unpacked >/dev/null 2>&1)
    mv "$src/$pkg.dl/unpacked" "$dir"
    rm -rf "$src/$pkg.dl"
    echo "$ver" >"$dir/.version"
  fi
}

cm() {
  local dir=$1
  shift
  rm -rf "$dir/build-win"
  cmake -S "$dir" -B "$dir/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" -DVELKARIS_WIN_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -Wno-dev "$@"
  ninja -C "$dir/build-win" -j "$jobs" install
}
zlib=(-DZLIB_LIBRARY=/usr/$mingw/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$mingw/include)

build_openssl() {
  cd "$src/openssl"
  # libcrypto and libssl only; the Windows build needs no engines or apps.
  ./Configure mingw64 --cross-compile-prefix=$mingw- no-shared no-tests no-module \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl"
  make -j "$jobs" build_libs
  make install_dev
}

build_sqlite3() {
  cd "$src/sqlite3"
  # The source package is the full tree: the amalgamation is made on the host.
  mkdir -p bld && cd bld
  [ -e sqlite3.c ] || { ../configure --disable-tcl && make -j "$jobs" sqlite3.c; }
  # The same options Debian builds its own library with that the program relies on.
  $mingw-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DQS=0 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE \
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB \
    -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_SECURE_DELETE -c sqlite3.c -o sqlite3.o
  rm -f "$prefix/lib/libsqlite3.a"
  $mingw-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
}

build_fmtlib() { cm "$src/fmtlib" -DFMT_TEST=OFF -DFMT_DOC=OFF; }

build_utf8proc() {
  cm "$src/utf8proc" -DUTF8PROC_ENABLE_TESTING=OFF
  # Its .pc is written for the DLL; a static consumer must not see dllimport.
  sed -i 's/-DUTF8PROC_EXPORTS/-DUTF8PROC_STATIC/' "$prefix/lib/pkgconfig/libutf8proc.pc"
}

build_libzip() {
  # Windows' own crypto serves its AES; zlib is Debian's mingw package.
  cm "$src/libzip" "${zlib[@]}" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  # CMake's pkg_check_modules reads Libs, not Libs.private: a static link needs both.
  sed -i -e '/^Libs.private:/d' -e 's/^Libs: *-L${libdir} -lzip$/Libs: -L${libdir} -lzip -ladvapi32 -lbcrypt -lz/' \
    "$prefix/lib/pkgconfig/libzip.pc"
}

build_curl() {
  # Schannel: TLS and certificates from Windows itself, no CA bundle to ship.
  cm "$src/curl" "${zlib[@]}" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON
}

build_googletest() { cm "$src/googletest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON; }

build_libzstd() {
  cm "$src/libzstd/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=OFF
}

build_miniupnpc() {
  cm "$src/miniupnpc" -DUPNPC_BUILD_SHARED=OFF -DUPNPC_BUILD_TESTS=OFF -DUPNPC_BUILD_SAMPLE=OFF
  # Static: its headers must not ask for dllimport, and its sockets need Winsock.
  cat >"$prefix/lib/pkgconfig/miniupnpc.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: miniupnpc
Description: UPnP IGD client, static, from Debian's miniupnpc source package
Version: $(cat "$src/miniupnpc/VERSION")
Libs: -L\${libdir} -lminiupnpc -lws2_32 -liphlpapi
Cflags: -I\${includedir} -DMINIUPNP_STATICLIB
PC
}

build_libnatpmp() {
  cd "$src/libnatpmp"
  # It has no build for a cross compiler: three files, as its own Windows build.
  rm -rf bld && mkdir bld
  for f in natpmp getgateway wingettimeofday; do
    $mingw-gcc-posix -O2 -DWIN32 -DSTATICLIB -DENABLE_STRNATPMPERR -c $f.c -o bld/$f.o
  done
  rm -f "$prefix/lib/libnatpmp.a"
  $mingw-ar rcs "$prefix/lib/libnatpmp.a" bld/*.o
  # Its headers test WIN32, which strict C++ modes do not define; as installed
  # here they test _WIN32 and describe the static library.
  sed -e 's/\bWIN32\b/_WIN32/g' natpmp.h >"$prefix/include/natpmp.h"
  sed -e 's/\bWIN32\b/_WIN32/g' -e 's/!defined(STATICLIB)/0/' declspec.h >"$prefix/include/declspec.h"
  cp wingettimeofday.h "$prefix/include/"
}

build_cpp-httplib() {
  # The source package's header is the whole library (Debian's binary package
  # splits it into a header and a .so, which a Windows build cannot use).
  cp "$src/cpp-httplib/httplib.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include
Name: cpp-httplib
Description: single-header httplib.h from Debian's cpp-httplib source package
Version: $(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/cpp-httplib/httplib.h")
Libs: -lssl -lcrypto -lz -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
PC
}

# Header-only pieces from the host's packages, seen through the prefix alone
# (never /usr/include itself on the cross include path).
headers_only() {
  ln -sfn /usr/include/boost "$prefix/include/boost"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  mkdir -p "$prefix/share/cmake/nlohmann_json"
  cp /usr/share/cmake/nlohmann_json/*.cmake "$prefix/share/cmake/nlohmann_json/"
  local bv
  bv=$(sed -n 's/^#define BOOST_LIB_VERSION "\([0-9]*\)_\([0-9]*\)"/\1.\2.0/p' /usr/include/boost/version.hpp)
  mkdir -p "$prefix/lib/cmake/Boost-$bv"
  cat >"$prefix/lib/cmake/Boost-$bv/BoostConfig.cmake" <<CFG
# Header-only Boost (Asio, Beast) from the host's libboost-dev, for the cross build.
get_filename_component(_velkaris_boost "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(Boost_VERSION $bv)
set(Boost_INCLUDE_DIRS "\${_velkaris_boost}/include")
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "\${_velkaris_boost}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
  add_library(Boost::boost INTERFACE IMPORTED)
  set_target_properties(Boost::boost PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
endif()
CFG
  cat >"$prefix/lib/cmake/Boost-$bv/BoostConfigVersion.cmake" <<CFG
set(PACKAGE_VERSION $bv)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
CFG
}

packages=(openssl sqlite3 fmtlib utf8proc libzip curl googletest libzstd miniupnpc libnatpmp cpp-httplib)
start=$SECONDS
pids=()
names=()
for pkg in "${packages[@]}"; do
  ver=$(version "$pkg")
  [ -n "$ver" ] || { echo "no source package $pkg/bookworm (is $srclist there?)" >&2; exit 1; }
  want="$ver recipe $recipe"
  if [ "$(cat "$stamps/$pkg" 2>/dev/null)" = "$want" ]; then
    continue
  fi
  rm -f "$stamps/$pkg"
  echo "== $pkg $ver"
  (
    set -e
    fetch "$pkg" "$ver"
    "build_$pkg"
    echo "$want" >"$stamps/$pkg"
  ) >"$logs/$pkg.log" 2>&1 &
  pids+=($!)
  names+=("$pkg")
done
headers_only
failed=()
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done
if ((${#failed[@]})); then
  for pkg in "${failed[@]}"; do
    echo "== $pkg failed; the end of $logs/$pkg.log:" >&2
    tail -n 30 "$logs/$pkg.log" >&2
  done
  exit 1
fi
echo "== Windows libraries in $prefix ($((SECONDS - start)) s)"
