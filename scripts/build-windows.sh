#!/usr/bin/env bash
# Cross-builds vantelsvc.exe and the Windows builds of the unit tests with
# Debian's MinGW-w64, and prepares Wine to run them.
#
#   scripts/build-windows.sh           build into build-windows/
#   scripts/build-windows.sh test      build, then run the tests under Wine
#   scripts/build-windows.sh deps      only the cached third-party libraries
#
# VANTEL_RELEASE=1 makes a release build (not a test build): its installer
# needs VANTEL_WINTUN_DLL and VANTEL_SIGN_PFX (installer/build-installer.sh).
#
# Third-party libraries are built once from Debian's source packages of pinned
# versions into a cache outside the checkout (VANTEL_WIN_CACHE, default
# /var/cache/vantel-win as root, else ~/.cache/vantel-win), keyed by version,
# and reused on later runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
TRIPLE=x86_64-w64-mingw32

# Debian's OpenSSL 3 source; when the mirror has moved past this version the
# newest 3.0 source it offers is used instead (the cache key follows it).
OPENSSL_PIN=3.0.17-1~deb12u2
# zstd (the resolvers' compressed answers) and curl (HTTP for the app, TLS
# through Windows' own Schannel), likewise pinned; a mirror that has moved on
# gives the newest source of the same upstream version.
ZSTD_PIN=1.5.4+dfsg2-5
CURL_PIN=7.88.1-10+deb12u15

if [ "$(id -u)" -eq 0 ]; then
  CACHE=${VANTEL_WIN_CACHE:-/var/cache/vantel-win}
  SUDO=""
else
  CACHE=${VANTEL_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantel-win}
  SUDO="sudo"
fi
mkdir -p "$CACHE"

say() { printf '[build-windows] %s\n' "$*" >&2; }

# --- packages --------------------------------------------------------------
bash scripts/bootstrap.sh windows

# Source packages need deb-src entries, which a plain Debian install lacks.
SRC_LIST=/etc/apt/sources.list.d/vantel-win-src.sources
if ! grep -q '^Version:' <(apt-cache showsrc openssl 2>/dev/null); then
  say "adding Debian source entries ($SRC_LIST)"
  $SUDO tee "$SRC_LIST" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get update -qq
fi

# --- OpenSSL 3, static, for MinGW -------------------------------------------
openssl_version() {
  local have
  have=$(apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -V)
  if grep -qxF "$OPENSSL_PIN" <<<"$have"; then
    echo "$OPENSSL_PIN"
  else
    grep '^3\.0\.' <<<"$have" | tail -1
  fi
}
OPENSSL_VER=$(openssl_version)
[ -n "$OPENSSL_VER" ] || { say "no OpenSSL 3.0 source package available"; exit 1; }
# Where OpenSSL's compiled-in folders point on Windows.
WIN_OPENSSL_DIR="C:/Program Files/VANTEL VPN"
# The suffix names the configuration below: a change to it builds anew.
OPENSSL_PREFIX=$CACHE/openssl-${OPENSSL_VER//\~/_}-windirs
if [ ! -f "$OPENSSL_PREFIX/.done" ]; then
  [ "$OPENSSL_VER" = "$OPENSSL_PIN" ] || say "pinned OpenSSL $OPENSSL_PIN not offered; using $OPENSSL_VER"
  say "building OpenSSL $OPENSSL_VER for $TRIPLE into $OPENSSL_PREFIX"
  start=$(date +%s)
  work=$(mktemp -d "$CACHE/openssl-src.XXXXXX")
  (
    cd "$work"
    apt-get source -qq "openssl=$OPENSSL_VER" >/dev/null
    cd openssl-*/
    # Only the libraries: no programs, no tests, no documentation, no DLLs,
    # no loadable engines or modules. The folders OpenSSL would look in for
    # its configuration, certificates, engines and modules are ones only
    # administrators can write: left at their defaults, they would be
    # folders under C:\ named after this cache, which any user can create
    # (the programs read nothing from them either way). Configure takes a
    # Windows path for a relative one and puts the prefix before it, so
    # make gets them instead, as the Windows paths they are.
    dirs=(OPENSSLDIR="$WIN_OPENSSL_DIR/ssl" ENGINESDIR="$WIN_OPENSSL_DIR/engines"
                MODULESDIR="$WIN_OPENSSL_DIR/modules")
    ./Configure mingw64 --cross-compile-prefix="$TRIPLE-" \
      --prefix="$OPENSSL_PREFIX" --libdir=lib \
      no-shared no-tests no-module no-engine no-legacy no-comp no-dso \
      no-ssl3 no-dtls no-srp no-idea no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 \
      CC=gcc-posix >/dev/null
    make -s -j"$JOBS" "${dirs[@]}" build_libs >/dev/null
    make -s "${dirs[@]}" install_dev >/dev/null
  )
  rm -rf "$work"
  touch "$OPENSSL_PREFIX/.done"
  say "OpenSSL built in $(( ($(date +%s) - start) )) s"
fi

# --- fmt, nlohmann-json, GoogleTest for MinGW --------------------------------
TOOLCHAIN=$ROOT/cmake/toolchain-mingw64.cmake
# cmake_dep NAME SOURCE_DIR PREFIX [OPTIONS...]: a CMake project cross-built
# and installed into PREFIX.
cmake_dep() {
  local name=$1 src=$2 prefix=$3
  shift 3
  local bld
  bld=$(mktemp -d "$CACHE/$name-build.XXXXXX")
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$bld" -j"$JOBS" >/dev/null
  cmake --install "$bld" >/dev/null
  rm -rf "$bld"
  touch "$prefix/.done"
}

# The build machine's fmt version, from its own source package.
FMT_VER=$(dpkg-query -W -f='${Version}' libfmt-dev)
FMT_PREFIX=$CACHE/fmt-${FMT_VER//[~+]/_}
if [ ! -f "$FMT_PREFIX/.done" ]; then
  say "building fmt $FMT_VER"
  work=$(mktemp -d "$CACHE/fmt-src.XXXXXX")
  (cd "$work" && apt-get source -qq "fmtlib=$FMT_VER" >/dev/null)
  cmake_dep fmt "$(echo "$work"/fmtlib-*/)" "$FMT_PREFIX" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
  rm -rf "$work"
fi

# Header-only: the installed headers and CMake package, unchanged.
JSON_VER=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
JSON_PREFIX=$CACHE/nlohmann-json-${JSON_VER//[~+]/_}
if [ ! -f "$JSON_PREFIX/.done" ]; then
  mkdir -p "$JSON_PREFIX/include" "$JSON_PREFIX/share/cmake"
  cp -r /usr/include/nlohmann "$JSON_PREFIX/include/"
  cp -r /usr/share/cmake/nlohmann_json "$JSON_PREFIX/share/cmake/"
  touch "$JSON_PREFIX/.done"
fi

# GoogleTest from Debian's source copy (package googletest).
GTEST_VER=$(dpkg-query -W -f='${Version}' googletest)
GTEST_PREFIX=$CACHE/googletest-${GTEST_VER//[~+]/_}
if [ ! -f "$GTEST_PREFIX/.done" ]; then
  say "building GoogleTest $GTEST_VER"
  cmake_dep googletest /usr/src/googletest "$GTEST_PREFIX" -Dgtest_disable_pthreads=OFF
fi

# --- zstd and curl (Schannel), static, for MinGW ------------------------------
# pinned_source PACKAGE PIN: PIN when the mirror offers it, else the newest
# source of the same upstream version.
pinned_source() {
  local have
  have=$(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V)
  if grep -qxF "$2" <<<"$have"; then
    echo "$2"
  else
    grep -F "${2%%-*}-" <<<"$have" | tail -1
  fi
}
# fetch_source PACKAGE VERSION: unpacks the source into a new folder below
# the cache and prints its tree's path.
fetch_source() {
  local work
  work=$(mktemp -d "$CACHE/$1-src.XXXXXX")
  if ! (cd "$work" && apt-get source -qq "$1=$2" >"$work.log" 2>&1); then
    say "apt-get source $1=$2 failed: $(grep '^E:' "$work.log" | head -3)"
    rm -rf "$work" "$work.log"
    return 1
  fi
  rm -f "$work.log"
  echo "$work"
}

ZSTD_VER=$(pinned_source libzstd "$ZSTD_PIN")
[ -n "$ZSTD_VER" ] || { say "no zstd source package available"; exit 1; }
ZSTD_PREFIX=$CACHE/zstd-${ZSTD_VER//[~+]/_}
if [ ! -f "$ZSTD_PREFIX/.done" ]; then
  say "building zstd $ZSTD_VER"
  start=$(date +%s)
  work=$(fetch_source libzstd "$ZSTD_VER") || exit 1
  # The library alone, static, without the legacy formats' decoders.
  cmake_dep zstd "$(echo "$work"/*/build/cmake)" "$ZSTD_PREFIX" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_LEGACY_SUPPORT=OFF \
    -DZSTD_MULTITHREAD_SUPPORT=OFF
  rm -rf "$work"
  say "zstd built in $(( $(date +%s) - start )) s"
fi

CURL_VER=$(pinned_source curl "$CURL_PIN")
[ -n "$CURL_VER" ] || { say "no curl source package available"; exit 1; }
CURL_PREFIX=$CACHE/curl-schannel-${CURL_VER//[~+]/_}
if [ ! -f "$CURL_PREFIX/.done" ]; then
  say "building curl $CURL_VER (Schannel)"
  start=$(date +%s)
  work=$(fetch_source curl "$CURL_VER") || exit 1
  # HTTP and HTTPS only, TLS and certificate checks by Schannel against the
  # Windows store; no other protocol, no compression, no IDN, no proxy
  # auto-configuration, no command-line program.
  cmake_dep curl "$(echo "$work"/curl-*/)" "$CURL_PREFIX" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DENABLE_UNICODE=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCMAKE_DISABLE_FIND_PACKAGE_Perl=ON
  rm -rf "$work"
  say "curl built in $(( $(date +%s) - start )) s"
fi

# --- the programs and the tests ----------------------------------------------
# "deps": only the cached libraries.
[ "${1:-}" = deps ] && exit 0
export WINEPREFIX=$ROOT/build-windows/wine
export WINEDEBUG=-all
# No display here: keep Wine from looking for one, and from offering to
# install Mono or Gecko into a new prefix.
export DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
# A test build unless VANTEL_RELEASE=1.
BUILD_KIND=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTEL_TEST_BUILD=ON)
[ "${VANTEL_RELEASE:-}" != 1 ] || BUILD_KIND=(-DCMAKE_BUILD_TYPE=Release -DVANTEL_TEST_BUILD=OFF)
# A compiler cache speeds rebuilds where one is installed; nothing needs it.
LAUNCHER=()
command -v ccache >/dev/null && LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# OpenSSL is found anew each time: a build folder made against an older
# cache key would otherwise keep linking that build's libraries.
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -U 'OPENSSL_*' -U LIB_EAY -U SSL_EAY -U 'FIND_PACKAGE_MESSAGE_DETAILS_OpenSSL' \
  "${BUILD_KIND[@]}" -DVANTEL_BENCH=OFF "${LAUNCHER[@]}" \
  -DVANTEL_WIN_PREFIXES="$OPENSSL_PREFIX;$FMT_PREFIX;$JSON_PREFIX;$GTEST_PREFIX;$ZSTD_PREFIX;$CURL_PREFIX" \
  -DOPENSSL_ROOT_DIR="$OPENSSL_PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON >/dev/null
cmake --build build-windows -j"$JOBS"

# Nothing beside the programs but system DLLs (the web view's loader is
# loaded at run time, not imported).
for exe in vantelsvc.exe vantelui.exe; do
  imports=$(x86_64-w64-mingw32-objdump -p "build-windows/bin/$exe" | sed -n 's/^\s*DLL Name: //p')
  if grep -qiE 'libstdc|libgcc|libwinpthread|libssl|libcrypto|libcurl|libzstd|webview' <<<"$imports"; then
    say "$exe needs DLLs that do not ship with Windows: $(tr '\n' ' ' <<<"$imports")"
    exit 1
  fi
  say "$exe imports: $(tr '\n' ' ' <<<"$imports")"
done

# No folder of the build machine that OpenSSL would look in at run time (its
# configuration, certificate, engine and module folders are compiled in): on
# Windows such a path names a folder under C:\ that any user can create.
# The debug information, which names source files, is left out of the look,
# and so are the source file names that OpenSSL's macros put in the code
# (its allocation calls name their caller's file; nothing opens those).
for exe in vantelsvc.exe vantelui.exe; do
  stripped=$(mktemp)
  x86_64-w64-mingw32-objcopy --strip-debug "build-windows/bin/$exe" "$stripped"
  leaks=$(strings -a "$stripped" | grep -E "/(${CACHE#/}|usr|etc|var|opt|home|root|tmp|work)/" |
    grep -iE 'ssl|engines|ossl-modules|\.cnf|cert|private' | grep -vE '\.(c|cc|cpp|cxx|h|hpp)$' || true)
  rm -f "$stripped"
  if [ -n "$leaks" ]; then
    say "$exe names build-machine paths OpenSSL would open: $(tr '\n' ' ' <<<"$leaks")"
    exit 1
  fi
done

# The installer, signed; a test build's throwaway signing authority is new
# for every run.
rm -rf build-windows/signing
bash installer/build-installer.sh build-windows

if [ "${1:-}" = test ]; then
  bash tests/windows/run.sh
fi
