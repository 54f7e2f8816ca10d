#!/usr/bin/env bash
# The main job: builds the library and runs the device demo under wine: a small
# host program loads nuvex_io_stdcall.dll exactly as a till does and drives the
# simulated scale, customer display and receipt printer over null-modem pairs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="${NUVEX_BUILD_DIR:-$ROOT/build}"
"$ROOT/tools/setup.sh"
mkdir -p "$BUILD"
LOG="$BUILD/demo-build.log"
if ! { cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake" &&
       cmake --build "$BUILD" -j "$(nproc)" --target nuvex_io_stdcall demo_host; } >"$LOG" 2>&1; then
  echo "build failed; the end of $LOG:"
  tail -30 "$LOG"
  exit 1
fi
export WINEPREFIX="$BUILD/wineprefix" WINEARCH=win32 WINEDEBUG=-all LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
"$ROOT/tests/harness/prefix.sh" setup
trap '"$ROOT/tests/harness/prefix.sh" cleanup' EXIT
OUT="$BUILD/demo"
mkdir -p "$OUT"
NUVEX_MODEM_SHIM="$ROOT/.deps/modemshim.so" NUVEX_DLL="$BUILD/nuvex_io_stdcall.dll" \
  python3 "$ROOT/tests/harness/winetest.py" --exe "$BUILD/demo/demo_host.exe" --workdir "$OUT" \
  --com-base 200 --pairs 3 --timeout 120 -- "$(winepath -w "$BUILD/nuvex_io_stdcall.dll" 2>/dev/null)"
