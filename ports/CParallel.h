// Device-file port: any path that CreateFileA opens ("LPT1", a COM port by
// name, a USB printer interface), overlapped transfers with bounded waits.
#pragma once
#include <windows.h>

#include "ports/PortTransfer.h"

class CParallel {
public:
    CParallel();
    virtual ~CParallel();

    bool IsOpen();
    // 0 when opened (or already open: the new path is ignored); -1 on failure.
    int Open(const char* path);
    // Non-zero when the handle was closed; 0 when not open.
    int Close();
    // 1 when the transfer finished within length*10+1000 ms (read) or
    // length*10+200 ms (write), else 0. The byte count is not checked.
    int Read(void* buffer, int length);
    int Write(const void* data, int length);
    // The same transfers with how they ended: done with the byte count,
    // failed with the system error, or timed out. The second form waits
    // waitMs instead of the read's own time.
    TransferResult ReadResult(void* buffer, int length);
    TransferResult ReadResult(void* buffer, int length, DWORD waitMs);
    TransferResult WriteResult(const void* data, int length);
    // Reads and drops what the device has already delivered, without
    // waiting for more (a pipe or USB device file has no driver queue that
    // PurgeComm could empty). Returns the number of bytes dropped; at most
    // kDiscardReads reads of 256 bytes.
    int DiscardInput();
    static const int kDiscardReads = 16;
    int ReadByte(BYTE* value);
    int WriteByte(BYTE value);
    // Aborts and discards pending output (PurgeComm).
    bool Purge();
    // FlushFileBuffers when open.
    bool Flush();

    HANDLE handle;

private:
    CParallel(const CParallel&) = delete;
    CParallel& operator=(const CParallel&) = delete;
};
