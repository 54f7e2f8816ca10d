/*
 * Moves bytes to and from a pipe or device opened by path, with a time limit on each transfer.
 * Both directions end in RunTransfer, which holds g_pipeMutex while it works, and the plain and
 * single-byte calls reduce its result to 1 or 0. Open has to come first, as a transfer on a closed
 * handle fails at once.
 */
#include "ports/CNamedPipe.h"
#include "ports/PortTransfer.h"

using ports_detail::RunTransfer;
using ports_detail::TransferWait;

// Recursive, so a thread that already holds it can still start a transfer. Time spent waiting for
// it is not counted in the transfer's limit.
std::recursive_mutex g_pipeMutex;

CNamedPipe::CNamedPipe() : handle(INVALID_HANDLE_VALUE) {}

CNamedPipe::~CNamedPipe()
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

bool CNamedPipe::IsOpen()
{
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

int CNamedPipe::Open(const char* path)
{
    if (IsOpen())
        return 0;
    handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        return 0;
    OutputDebugStringA("CP 2003");
    handle = INVALID_HANDLE_VALUE;
    return -1;
}

int CNamedPipe::Close()
{
    if (!IsOpen())
        return 0;
    BOOL ok = CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return ok ? 1 : 0;
}

TransferResult CNamedPipe::ReadResult(void* buffer, int length)
{
    // 100 bytes may take 100 x 10 + 6000 = 7000 ms; a negative length is passed on as 0.
    return RunTransfer(handle, false, buffer, length > 0 ? static_cast<DWORD>(length) : 0,
                       TransferWait(length, 10, 6000), nullptr, &g_pipeMutex);
}

TransferResult CNamedPipe::WriteResult(const void* data, int length)
{
    return RunTransfer(handle, true, const_cast<void*>(data), length > 0 ? static_cast<DWORD>(length) : 0,
                       TransferWait(length, 10, 5000), nullptr, &g_pipeMutex);
}

int CNamedPipe::Read(void* buffer, int length)
{
    return ReadResult(buffer, length).done() ? 1 : 0;
}

int CNamedPipe::Write(const void* data, int length)
{
    return WriteResult(data, length).done() ? 1 : 0;
}

int CNamedPipe::ReadByte(BYTE* value)
{
    return Read(value, 1);
}

int CNamedPipe::WriteByte(BYTE value)
{
    return Write(&value, 1);
}

bool CNamedPipe::Purge()
{
    return PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR) != FALSE;
}

bool CNamedPipe::PurgeInput()
{
    return PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR) != FALSE;
}

bool CNamedPipe::Flush()
{
    if (!IsOpen())
        return false;
    // On a pipe this blocks until the other end has read everything, without a time limit.
    return FlushFileBuffers(handle) != FALSE;
}
