#include "ports/CParallel.h"
#include "ports/PortTransfer.h"

using ports_detail::OverlappedTransfer;
using ports_detail::TransferWait;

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

int CParallel::Read(void* buffer, int length)
{
    return OverlappedTransfer(handle, false, buffer, length, TransferWait(length, 10, 1000), nullptr);
}

int CParallel::Write(const void* data, int length)
{
    return OverlappedTransfer(handle, true, const_cast<void*>(data), length,
                              TransferWait(length, 10, 200), nullptr);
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
