#!/usr/bin/env bash
# Prepares a Debian 12 machine to build and test the library: system packages,
# the cross-built dependencies (jsoncpp, log4cpp, GoogleTest) in .deps/, and the
# modem-line shim for serial tests. Every step is skipped when already done.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEPS="$ROOT/.deps"
PREFIX="$DEPS/prefix"
mkdir -p "$DEPS/src" "$PREFIX"
log() { echo "[setup] $*"; }

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

PKGS="g++-mingw-w64-i686-posix wine wine32:i386 cmake ninja-build socat python3 dpkg-dev gcc-multilib fonts-wqy-microhei locales xz-utils"
need_pkgs() {
  for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 0
  done
  return 1
}
if need_pkgs; then
  log "installing system packages"
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $PKGS >"$DEPS/apt.log" 2>&1 || { tail -30 "$DEPS/apt.log"; exit 1; }
fi

# zh_CN.UTF-8 for the tests: wine then uses the Chinese ANSI code page 936.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN.utf8$'; then
  log "generating zh_CN.UTF-8 locale"
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# Source package entries (bookworm for jsoncpp, trixie for log4cpp's upstream tarball).
SRCLIST=/etc/apt/sources.list.d/nuvex-deb-src.sources
if [ ! -f "$SRCLIST" ]; then
  log "adding deb-src entries"
  $SUDO tee "$SRCLIST" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO apt-get update -qq
fi

TOOLCHAIN="$ROOT/cmake/toolchain-mingw32.cmake"
JOBS=$(nproc)

# jsoncpp 1.9.5 (bookworm), static.
if [ ! -f "$PREFIX/.jsoncpp-done" ]; then
  log "building jsoncpp"
  cd "$DEPS/src"
  rm -rf jsoncpp-1.9.5 jsoncpp-build
  [ -f libjsoncpp_1.9.5-4.dsc ] || apt-get source --download-only libjsoncpp=1.9.5-4 >"$DEPS/jsoncpp-src.log" 2>&1
  # dpkg-source checks the checksums that the signed .dsc lists.
  dpkg-source -x libjsoncpp_1.9.5-4.dsc jsoncpp-1.9.5 >/dev/null
  cmake -S jsoncpp-1.9.5 -B jsoncpp-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF >/dev/null
  cmake --build jsoncpp-build -j "$JOBS" >/dev/null
  cmake --install jsoncpp-build >/dev/null
  touch "$PREFIX/.jsoncpp-done"
fi

# log4cpp 1.1.4 (trixie's upstream tarball), static.
LOG4CPP_SHA=696113659e426540625274a8b251052cc04306d8ee5c42a0c7639f39ca90c9d6
if [ ! -f "$PREFIX/.log4cpp-done" ]; then
  log "building log4cpp"
  cd "$DEPS/src"
  if ! echo "$LOG4CPP_SHA  log4cpp_1.1.4.orig.tar.gz" | sha256sum -c --status 2>/dev/null; then
    rm -f log4cpp_1.1.4.orig.tar.gz
    # The packaging tarball is missing on the mirror, so the command fails after
    # fetching the upstream tarball: the checksum below decides.
    apt-get source --download-only -t trixie log4cpp >"$DEPS/log4cpp-src.log" 2>&1 || true
    echo "$LOG4CPP_SHA  log4cpp_1.1.4.orig.tar.gz" | sha256sum -c --status || { echo "log4cpp tarball missing or corrupt"; cat "$DEPS/log4cpp-src.log"; exit 1; }
  fi
  rm -rf log4cpp
  tar xzf log4cpp_1.1.4.orig.tar.gz
  cd log4cpp
  CC=i686-w64-mingw32-gcc-posix CXX=i686-w64-mingw32-g++-posix \
    CXXFLAGS="-O2 -DLOG4CPP_HAVE_INT64_T -Din_addr_t=u_long" \
    ./configure --host=i686-w64-mingw32 --prefix="$PREFIX" --disable-shared --enable-static --disable-doxygen >"$DEPS/log4cpp-build.log" 2>&1
  make -j "$JOBS" >>"$DEPS/log4cpp-build.log" 2>&1 || { tail -30 "$DEPS/log4cpp-build.log"; exit 1; }
  make install >>"$DEPS/log4cpp-build.log" 2>&1
  touch "$PREFIX/.log4cpp-done"
fi

# GoogleTest from the googletest package's sources, cross-built.
if [ ! -f "$PREFIX/.gtest-done" ]; then
  log "building googletest"
  [ -d /usr/src/googletest ] || { DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq googletest >/dev/null; }
  rm -rf "$DEPS/src/gtest-build"
  cmake -S /usr/src/googletest -B "$DEPS/src/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -Dgtest_disable_pthreads=OFF \
    -DCMAKE_EXE_LINKER_FLAGS="-static" >/dev/null
  cmake --build "$DEPS/src/gtest-build" -j "$JOBS" >/dev/null
  cmake --install "$DEPS/src/gtest-build" >/dev/null
  touch "$PREFIX/.gtest-done"
fi

# Modem-line shim: ptys have no modem lines; wine's WaitCommEvent needs them.
SHIM="$DEPS/modemshim.so"
if [ ! -f "$SHIM" ] || [ "$ROOT/tests/harness/modemshim.c" -nt "$SHIM" ]; then
  log "building modem-line shim"
  gcc -m32 -O2 -fPIC -shared -nostdlib -fno-stack-protector -o "$SHIM" "$ROOT/tests/harness/modemshim.c"
fi
log "ready"
