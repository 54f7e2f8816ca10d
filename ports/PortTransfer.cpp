#include "ports/PortTransfer.h"

#include <cstring>

namespace ports_detail {

DWORD TransferWait(long long length, DWORD perByte, DWORD fixed)
{
    unsigned long long n = length > 0 ? static_cast<unsigned long long>(length) : 0ull;
    unsigned long long t = n * perByte + fixed;
    if (t >= INFINITE)
        t = INFINITE - 1;
    return static_cast<DWORD>(t);
}

namespace {

// The calling thread's stop event (SetThreadStopEvent), or null.
thread_local HANDLE t_stopEvent = nullptr;

bool StopRequested()
{
    return t_stopEvent && WaitForSingleObject(t_stopEvent, 0) == WAIT_OBJECT_0;
}

// The calling thread's hold event (SetThreadJobHoldEvent), or null, and its
// job: whether one runs and whether a write of it has moved a byte.
thread_local HANDLE t_holdEvent = nullptr;
thread_local bool t_inJob = false;
thread_local bool t_jobSent = false;

bool HeldBack(bool write, DWORD length)
{
    return write && length > 0 && t_inJob && !t_jobSent && t_holdEvent &&
           WaitForSingleObject(t_holdEvent, 0) == WAIT_OBJECT_0;
}

// Waits for the transfer's event, or for the thread's stop event.
DWORD WaitForTransfer(HANDLE ev, DWORD waitMs)
{
    if (!t_stopEvent) return WaitForSingleObject(ev, waitMs);
    HANDLE both[2] = {ev, t_stopEvent};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, waitMs);
    return r == WAIT_OBJECT_0 + 1 ? WAIT_TIMEOUT : r;
}

// What the system may still touch after the call has returned: the transfer
// block and the bytes it moves. The data follows the header.
struct Block {
    OVERLAPPED ov;
};

BYTE* DataOf(Block* b)
{
    return reinterpret_cast<BYTE*>(b + 1);
}

// The count of a transfer that has finished. Two errors still mean it is
// done: ERROR_MORE_DATA (a message longer than the buffer filled it) and
// ERROR_TIMEOUT (a serial port's own time-out ended it with fewer bytes, or
// none; Windows reports that as success, wine as this error).
bool FinishedCount(HANDLE h, Block* b, DWORD* count, DWORD* error)
{
    *count = 0;
    if (GetOverlappedResult(h, &b->ov, count, FALSE)) {
        *error = 0;
        return true;
    }
    *error = GetLastError();
    if (*error == ERROR_MORE_DATA || *error == ERROR_TIMEOUT) {
        *error = 0;
        return true;
    }
    return false;
}

// Starts the transfer and waits for it; true when the block may be freed.
bool Transfer(HANDLE h, bool write, Block* b, DWORD length, DWORD waitMs, HANDLE ev,
              TransferResult* result)
{
    if (StopRequested() || HeldBack(write, length)) {
        *result = TransferResult::MakeFailed(ERROR_OPERATION_ABORTED);
        return true;
    }
    BYTE* data = DataOf(b);
    BOOL ok = write ? WriteFile(h, data, length, nullptr, &b->ov)
                    : ReadFile(h, data, length, nullptr, &b->ov);
    DWORD err = ok ? 0 : GetLastError();
    DWORD count = 0;
    if (ok || err == ERROR_MORE_DATA || err == ERROR_TIMEOUT) {   // finished at once
        FinishedCount(h, b, &count, &err);
        *result = TransferResult::MakeDone(count);
        return true;
    }
    if (err != ERROR_IO_PENDING) {        // nothing started
        *result = TransferResult::MakeFailed(err);
        return true;
    }

    DWORD waitError = 0;
    if (WaitForTransfer(ev, waitMs) == WAIT_FAILED)
        waitError = GetLastError();
    if (FinishedCount(h, b, &count, &err)) {
        *result = TransferResult::MakeDone(count);
        return true;
    }
    if (err != ERROR_IO_INCOMPLETE) {     // finished, with an error
        *result = TransferResult::MakeFailed(err);
        return true;
    }

    // Still running: end it before the call returns, so that it neither
    // writes into the caller's buffer later nor completes into the next
    // transfer.
    CancelIoEx(h, &b->ov);
    WaitForSingleObject(ev, kCancelWaitMs);
    const bool ended = HasOverlappedIoCompleted(&b->ov) != FALSE;
    count = 0;
    if (ended)
        GetOverlappedResult(h, &b->ov, &count, FALSE);
    *result = waitError ? TransferResult::MakeFailed(waitError) : TransferResult::MakeTimedOut(count);
    return ended;
}

}  // namespace

void SetThreadStopEvent(HANDLE stop)
{
    t_stopEvent = stop;
}

void SetThreadJobHoldEvent(HANDLE hold)
{
    t_holdEvent = hold;
}

void BeginThreadJob()
{
    t_inJob = true;
    t_jobSent = false;
}

void EndThreadJob()
{
    t_inJob = false;
    t_jobSent = false;
}

TransferResult RunTransfer(HANDLE h, bool write, void* buffer, DWORD length, DWORD waitMs,
                           HANDLE* event, std::recursive_mutex* lock)
{
    if (h == INVALID_HANDLE_VALUE || h == nullptr)
        return TransferResult::MakeFailed(ERROR_INVALID_HANDLE);
    if (length > 0 && buffer == nullptr)
        return TransferResult::MakeFailed(ERROR_INVALID_PARAMETER);

    HANDLE ev = event ? *event : CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ev)
        return TransferResult::MakeFailed(event ? ERROR_INVALID_HANDLE : GetLastError());

    std::unique_lock<std::recursive_mutex> guard;
    if (lock)
        guard = std::unique_lock<std::recursive_mutex>(*lock);

    TransferResult result = TransferResult::MakeFailed(ERROR_NOT_ENOUGH_MEMORY);
    bool release = true;
    const SIZE_T size = sizeof(Block) + static_cast<SIZE_T>(length);
    Block* b = size < sizeof(Block) ? nullptr
                                    : static_cast<Block*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (b) {
        ZeroMemory(&b->ov, sizeof b->ov);
        b->ov.hEvent = ev;
        if (write && length)
            std::memcpy(DataOf(b), buffer, length);
        if (event)
            ResetEvent(ev);
        release = Transfer(h, write, b, length, waitMs, ev, &result);
        if (write && result.count > 0)
            t_jobSent = true;
        if (release) {
            if (!write && result.done() && result.count)
                std::memcpy(buffer, DataOf(b), result.count <= length ? result.count : length);
            HeapFree(GetProcessHeap(), 0, b);
        }
    }

    if (release) {
        if (!event)
            CloseHandle(ev);
    } else if (event) {
        // The left-behind transfer keeps the old event; later transfers get a new one.
        *event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    return result;
}

}  // namespace ports_detail
