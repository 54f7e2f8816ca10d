/*
 * Runs time-limited overlapped transfers on a device file that Open has to open first. Reads,
 * writes and the input discard all go through RunTransfer, which makes a new event for each call
 * and gets no lock here, so threads sharing an object are not serialised.
 */
#include "ports/CParallel.h"
#include "ports/PortTransfer.h"

using ports_detail::RunTransfer;
using ports_detail::TransferWait;

namespace {

// A negative length becomes 0 instead of wrapping to a huge DWORD.
DWORD Length(int length)
{
    return length > 0 ? static_cast<DWORD>(length) : 0;
}

}  // namespace

CParallel::CParallel() : handle(INVALID_HANDLE_VALUE) {}

CParallel::~CParallel()
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

bool CParallel::IsOpen()
{
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

int CParallel::Open(const char* path)
{
    if (IsOpen())
        return 0;
    // Without the overlapped flag ReadFile and WriteFile would block by themselves, and the wait
    // limits would have no effect.
    handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        return 0;
    handle = INVALID_HANDLE_VALUE;
    return -1;
}

int CParallel::Close()
{
    if (!IsOpen())
        return 0;
    BOOL ok = CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return ok ? 1 : 0;
}

TransferResult CParallel::ReadResult(void* buffer, int length)
{
    return ReadResult(buffer, length, TransferWait(length, 10, 1000));
}

TransferResult CParallel::ReadResult(void* buffer, int length, DWORD waitMs)
{
    // The buffer is filled only when the transfer finishes; after a time-out it keeps its old
    // content.
    return RunTransfer(handle, false, buffer, Length(length), waitMs);
}

TransferResult CParallel::WriteResult(const void* data, int length)
{
    return RunTransfer(handle, true, const_cast<void*>(data), Length(length), TransferWait(length, 10, 200));
}

int CParallel::Read(void* buffer, int length)
{
    return ReadResult(buffer, length).done() ? 1 : 0;
}

int CParallel::Write(const void* data, int length)
{
    return WriteResult(data, length).done() ? 1 : 0;
}

int CParallel::DiscardInput()
{
    if (!IsOpen())
        return 0;
    // Only what is there already: every read waits not at all, and a read
    // that has to wait is cancelled at once.
    char scrap[256];
    int total = 0;
    // With 600 bytes waiting in a stream, reads of 256, 256 and 88 come before the empty one that
    // ends the loop. The cap of 16 x 256 = 4096 bytes keeps a device that never stops sending from
    // holding the caller.
    for (int i = 0; i < kDiscardReads; ++i) {
        TransferResult r = ReadResult(scrap, sizeof scrap, 0);
        if (!r.done() || r.count == 0)
            break;
        total += static_cast<int>(r.count);
    }
    return total;
}

int CParallel::ReadByte(BYTE* value)
{
    return Read(value, 1);
}

int CParallel::WriteByte(BYTE value)
{
    return Write(&value, 1);
}

bool CParallel::Purge()
{
    return PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR) != FALSE;
}

bool CParallel::Flush()
{
    if (!IsOpen())
        return false;
    return FlushFileBuffers(handle) != FALSE;
}
