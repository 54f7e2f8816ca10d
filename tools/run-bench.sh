#!/usr/bin/env bash
# Builds and runs the benchmarks under wine (each with its own null-modem pairs)
# and prints their figures. Not part of the tests.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="${NUVEX_BUILD_DIR:-$ROOT/build}"
"$ROOT/tools/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" >/dev/null
export WINEPREFIX="$BUILD/wineprefix" WINEARCH=win32 WINEDEBUG=-all LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
"$ROOT/tests/harness/prefix.sh" setup
trap '"$ROOT/tests/harness/prefix.sh" cleanup' EXIT
export NUVEX_MODEM_SHIM="$ROOT/.deps/modemshim.so" NUVEX_DLL="$BUILD/nuvex_io_stdcall.dll"
for exe in "$BUILD"/benchbin/*_bench.exe; do
  [ -e "$exe" ] || continue
  name=$(basename "$exe" .exe)
  [ -z "${1:-}" ] || [[ "$name" == *"$1"* ]] || continue
  echo "== $name"
  python3 "$ROOT/tests/harness/winetest.py" --exe "$exe" --workdir "$BUILD/benchrun/$name" \
    --com-base 220 --pairs 3 --timeout 600
done
