#!/usr/bin/env bash
# Sets the machine up when needed, builds everything and runs every test under wine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="${NUVEX_BUILD_DIR:-$ROOT/build}"
"$ROOT/tools/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
export WINEPREFIX="$BUILD/wineprefix"
trap 'WINEPREFIX="$BUILD/wineprefix" wineserver -k >/dev/null 2>&1 || true' EXIT
cd "$BUILD"
ctest -j "$(nproc)" --output-on-failure --timeout 900 "$@"
