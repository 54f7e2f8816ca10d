/*
 * Starts Windows Sockets and checks the granted version against a fixed 2.2, whatever was asked
 * for, blocking on a message box otherwise.
 */
#include "api/Winsock.h"
#include <winsock2.h>
#include <windows.h>

int InitWinsock(int major, int minor)
{
    WSADATA data;
    WORD wanted = MAKEWORD(major, minor);
    if (WSAStartup(wanted, &data) == 0 && LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2)
        return 1;
    // "winsocket库版本低" / "提示" in code page 936
    MessageBoxA(nullptr, "winsocket\xBF\xE2\xB0\xE6\xB1\xBE\xB5\xCD", "\xCC\xE1\xCA\xBE", MB_OK);
    return 0;
}
