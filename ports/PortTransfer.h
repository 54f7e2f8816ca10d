// One overlapped transfer with a bounded wait: the core shared by the serial
// port (cnComm), the device-file port (CParallel) and the pipe client
// (CNamedPipe). Each class maps the result to what its callers are given
// (a byte count, or 1 / 0).
#pragma once
#include <windows.h>
#include <mutex>

// How one transfer ended.
struct TransferResult {
    enum Outcome {
        Done,      // finished; count bytes moved (possibly fewer than asked)
        Failed,    // could not start, or finished with an error: error holds the system's code
        TimedOut,  // still running when its wait ended; it was cancelled and awaited
    };
    Outcome outcome;
    DWORD count;  // Done: bytes moved. TimedOut: bytes moved before it was ended. Failed: 0
    DWORD error;  // Failed: the system error code (GetLastError); otherwise 0

    bool done() const { return outcome == Done; }
    static TransferResult MakeDone(DWORD n) { return TransferResult{Done, n, 0}; }
    static TransferResult MakeFailed(DWORD e) { return TransferResult{Failed, 0, e}; }
    static TransferResult MakeTimedOut(DWORD n) { return TransferResult{TimedOut, n, 0}; }
};

namespace ports_detail {

// length * perByte + fixed milliseconds, kept below INFINITE; a negative
// length counts as 0.
DWORD TransferWait(long long length, DWORD perByte, DWORD fixed);

// One ReadFile or WriteFile of length bytes on the overlapped handle h,
// waited for at most waitMs.
//
// The transfer works on its own copy of the data in a block on the process
// heap, together with its OVERLAPPED: the caller's buffer is written only
// when the read is done, before this returns. A transfer still running when
// its wait ends is cancelled and awaited (at most kCancelWaitMs more); one
// that the driver does not give back even then is left its block and its
// event, so a late completion touches only memory and an event that stay
// valid (also after the library is unloaded).
//
// event: the caller's manual-reset event to use (reset before the start;
// replaced by a new one when a transfer had to be left behind), or nullptr
// for an event of this call, closed on every path.
// lock: held from after the event was made until return (when given).
TransferResult RunTransfer(HANDLE h, bool write, void* buffer, DWORD length, DWORD waitMs,
                           HANDLE* event = nullptr, std::recursive_mutex* lock = nullptr);

// How long a cancelled transfer is waited for before it is left behind.
const DWORD kCancelWaitMs = 1000;

// Gives the calling thread an event that ends its transfers: once the event
// is set, a transfer of this thread that is under way ends as if its wait had
// run out (cancelled and awaited), and a new one does not start (failed with
// ERROR_OPERATION_ABORTED). The printer threads use it so that a job still
// running when the library is unloaded stops at its next transfer instead of
// being ended inside one. Other threads have none (null).
void SetThreadStopEvent(HANDLE stop);

// Gives the calling thread an event that holds back a job that has not begun
// sending: between BeginThreadJob() and EndThreadJob(), once the event is
// set, a write of this thread does not start (failed with
// ERROR_OPERATION_ABORTED) while no write since BeginThreadJob() has moved a
// byte. A job that has sent bytes is not held back by it. The printer threads
// use it with the event that asks their jobs to stop at a boundary, so that a
// job that has sent nothing when that request comes sends nothing at all.
// Other threads have none (null).
void SetThreadJobHoldEvent(HANDLE hold);
void BeginThreadJob();
void EndThreadJob();

}  // namespace ports_detail
