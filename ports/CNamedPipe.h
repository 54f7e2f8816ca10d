// Client end of a pipe or device opened by path. Every read and write in the
// process runs under g_pipeMutex, so at most one pipe transfer runs at a time.
#pragma once
#include <windows.h>
#include <mutex>

#include "ports/PortTransfer.h"

// Held by CNamedPipe::Read and CNamedPipe::Write for their whole run.
extern std::recursive_mutex g_pipeMutex;

class CNamedPipe {
public:
    CNamedPipe();
    virtual ~CNamedPipe();

    bool IsOpen();
    // 0 when opened (or already open: the new path is ignored); -1 on failure
    // (and "CP 2003" on the debug output).
    int Open(const char* path);
    // Non-zero when the handle was closed; 0 when not open.
    int Close();
    // 1 when the transfer finished within length*10+6000 ms (read) or
    // length*10+5000 ms (write), else 0. The byte count is not checked.
    int Read(void* buffer, int length);
    int Write(const void* data, int length);
    // The same transfers with how they ended (done with the byte count,
    // failed with the system error, or timed out).
    TransferResult ReadResult(void* buffer, int length);
    TransferResult WriteResult(const void* data, int length);
    int ReadByte(BYTE* value);
    int WriteByte(BYTE value);
    // Aborts and discards pending output / input (PurgeComm).
    bool Purge();
    bool PurgeInput();
    // FlushFileBuffers when open.
    bool Flush();

    HANDLE handle;

private:
    CNamedPipe(const CNamedPipe&) = delete;
    CNamedPipe& operator=(const CNamedPipe&) = delete;
};
