// One overlapped transfer with its own wait event, shared by the device-file
// and pipe ports.
#pragma once
#include <windows.h>
#include <mutex>

namespace ports_detail {

// 1 when the transfer finished within waitMs, else 0. The event made for it is
// closed on every path. A transfer still running when the wait ends is
// cancelled and awaited before returning, so it no longer touches the buffer.
// With lock, the lock is held from after the event was made until return.
int OverlappedTransfer(HANDLE h, bool write, void* buffer, int length, DWORD waitMs,
                       std::recursive_mutex* lock);

// n * perByte + fixed, bounded below INFINITE.
DWORD TransferWait(int length, DWORD perByte, DWORD fixed);

}  // namespace ports_detail
