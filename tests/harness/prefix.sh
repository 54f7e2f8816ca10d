#!/usr/bin/env bash
# Creates (setup) or ends (cleanup) the wine prefix of one test run.
# Environment: WINEPREFIX, WINEARCH=win32.
set -u
action=${1:-setup}
: "${WINEPREFIX:?}"
export WINEARCH=${WINEARCH:-win32} WINEDEBUG=${WINEDEBUG:--all}
LOG="$WINEPREFIX.log"

if [ "$action" = cleanup ]; then
  wineserver -k >/dev/null 2>&1 || true
  exit 0
fi

mkdir -p "$(dirname "$WINEPREFIX")"
if [ ! -f "$WINEPREFIX/.nuvex-ready" ]; then
  rm -rf "$WINEPREFIX"
  # The server is started detached so that nothing keeps this script's output open.
  wineserver -p30 </dev/null >>"$LOG" 2>&1
  wineboot -i </dev/null >>"$LOG" 2>&1 || { echo "wineboot failed"; tail -20 "$LOG"; exit 1; }
  wineserver -w
  # Receipt fonts: the default face (Microsoft YaHei's Chinese name) and SimSun are
  # not in wine; map them to a CJK font from Debian.
  fonts="$WINEPREFIX/drive_c/windows/Fonts"
  mkdir -p "$fonts"
  cp /usr/share/fonts/truetype/wqy/wqy-microhei.ttc "$fonts/" 2>/dev/null || true
  python3 - "$WINEPREFIX/fonts.reg" <<'PY'
import sys
face = "WenQuanYi Micro Hei"
names = ["\u5fae\u8f6f\u96c5\u9ed1", "Microsoft YaHei", "SimSun", "\u5b8b\u4f53", "NSimSun"]
text = "Windows Registry Editor Version 5.00\r\n\r\n"
text += "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n"
for n in names:
    text += '"%s"="%s"\r\n' % (n, face)
open(sys.argv[1], "wb").write(b"\xff\xfe" + text.encode("utf-16-le"))
PY
  wine regedit /S "$(winepath -w "$WINEPREFIX/fonts.reg" 2>/dev/null)" </dev/null >>"$LOG" 2>&1
  # No crash debugger: a test program that crashes ends at once (the harness
  # reports it as failed) instead of waiting on winedbg.
  wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f </dev/null >>"$LOG" 2>&1 || true
  wineserver -w
  touch "$WINEPREFIX/.nuvex-ready"
fi
# Keep a server and the prefix's services running for the whole test run, with
# their output in the log: each wine start is then quick, and no service holds
# a test's output open. The cleanup step ends them.
wineserver -p </dev/null >>"$LOG" 2>&1 || true
wine cmd /c exit </dev/null >>"$LOG" 2>&1 || true
exit 0
