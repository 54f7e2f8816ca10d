#include "ports/PortTransfer.h"

namespace ports_detail {

DWORD TransferWait(int length, DWORD perByte, DWORD fixed)
{
    unsigned long long n = length > 0 ? static_cast<unsigned long long>(length) : 0ull;
    unsigned long long t = n * perByte + fixed;
    if (t >= INFINITE)
        t = INFINITE - 1;
    return static_cast<DWORD>(t);
}

static int RunTransfer(HANDLE h, bool write, void* buffer, int length, DWORD waitMs, HANDLE ev)
{
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    ov.hEvent = ev;
    DWORD n = 0;
    DWORD len = length > 0 ? static_cast<DWORD>(length) : 0;
    BOOL ok = write ? WriteFile(h, buffer, len, &n, &ov) : ReadFile(h, buffer, len, &n, &ov);
    if (ok)
        return 1;
    DWORD err = GetLastError();
    if (err == ERROR_MORE_DATA)   // a message longer than the buffer: the buffer is full
        return 1;
    if (err != ERROR_IO_PENDING)
        return 0;

    DWORD w = WaitForSingleObject(ev, waitMs);
    if (w == WAIT_OBJECT_0) {
        if (GetOverlappedResult(h, &ov, &n, FALSE))
            return 1;
        err = GetLastError();
        if (err == ERROR_MORE_DATA)
            return 1;
        if (err != ERROR_IO_INCOMPLETE)
            return 0;   // finished, but with an error
    }
    // Still running (or the wait failed): end it before the block, the event
    // and the buffer go away.
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &n, TRUE);
    return 0;
}

int OverlappedTransfer(HANDLE h, bool write, void* buffer, int length, DWORD waitMs,
                       std::recursive_mutex* lock)
{
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ev)
        return 0;
    int result;
    if (lock) {
        std::lock_guard<std::recursive_mutex> guard(*lock);
        result = RunTransfer(h, write, buffer, length, waitMs, ev);
    } else {
        result = RunTransfer(h, write, buffer, length, waitMs, ev);
    }
    CloseHandle(ev);
    return result;
}

}  // namespace ports_detail
