#include "class/scale/Dialog06/cnComm.h"
#include <process.h>
#include <cstdio>
#include <cstring>

#include "ports/PortTransfer.h"

using ports_detail::RunTransfer;
using ports_detail::TransferWait;

cnComm::cnComm(bool startMonitor, DWORD ioMode)
    : handle(INVALID_HANDLE_VALUE), m_iPort(0), m_dwIOMode(ioMode), m_hThread(nullptr),
      m_dwMask(kEventMask), m_bRunning(false), startMonitorOnOpen(startMonitor), m_dwEventWord(0),
      m_hThreadDone(nullptr), m_hThreadDoneOwn(nullptr)
{
    m_szName[0] = '\0';
    ZeroMemory(&m_dcb, sizeof m_dcb);
    ZeroMemory(&m_timeouts, sizeof m_timeouts);
    ZeroMemory(&m_ovRead, sizeof m_ovRead);
    ZeroMemory(&m_ovWrite, sizeof m_ovWrite);
    ZeroMemory(&m_ovWait, sizeof m_ovWait);
    cnComm::Init();
}

cnComm::~cnComm()
{
    if (handle != INVALID_HANDLE_VALUE) {
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
        StopMonitor(100);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    cnComm::Uninit();
}

void cnComm::Close()
{
    if (handle == INVALID_HANDLE_VALUE)
        return;
    PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
    StopMonitor(100);
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

void cnComm::Init()
{
    handle = INVALID_HANDLE_VALUE;
    std::memset(m_szName, 0, sizeof m_szName);
    ZeroMemory(&m_dcb, sizeof m_dcb);
    m_dcb.DCBlength = sizeof(DCB);
    ZeroMemory(&m_ovRead, sizeof m_ovRead);
    m_ovRead.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZeroMemory(&m_ovWrite, sizeof m_ovWrite);
    m_ovWrite.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZeroMemory(&m_ovWait, sizeof m_ovWait);
    m_ovWait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_hThread = nullptr;
    m_dwMask = kEventMask;
}

void cnComm::Uninit()
{
    HANDLE* events[3] = {&m_ovRead.hEvent, &m_ovWrite.hEvent, &m_ovWait.hEvent};
    for (HANDLE* ev : events) {
        if (*ev) {
            CloseHandle(*ev);
            *ev = nullptr;
        }
    }
}

bool cnComm::Open()
{
    if (handle != INVALID_HANDLE_VALUE)
        Close();
    handle = CreateFileA(m_szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         m_dwIOMode | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!startMonitorOnOpen)
        return handle != INVALID_HANDLE_VALUE;
    if (handle != INVALID_HANDLE_VALUE && StartMonitor())
        return true;
    Close();
    return false;
}

bool cnComm::Setup()
{
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    if (!SetupComm(handle, 4096, 4096))
        return false;
    if (!GetCommTimeouts(handle, &m_timeouts))
        return false;
    m_timeouts.ReadIntervalTimeout = 0;
    m_timeouts.ReadTotalTimeoutMultiplier = 1;
    m_timeouts.ReadTotalTimeoutConstant = 1000;
    m_timeouts.WriteTotalTimeoutMultiplier = 1;
    m_timeouts.WriteTotalTimeoutConstant = 1000;
    if (!SetCommTimeouts(handle, &m_timeouts))
        return false;
    return PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) != FALSE;
}

void cnComm::OnReceive() {}
void cnComm::OnDSR() {}
void cnComm::OnCTS() {}
void cnComm::OnBreak() {}
void cnComm::OnTXEmpty() {}

void cnComm::OnError()
{
    DWORD errors = 0;
    COMSTAT stat;
    ClearCommError(handle, &errors, &stat);
}

void cnComm::OnRing() {}
void cnComm::OnRLSD() {}

void cnComm::SetPort(int port)
{
    m_iPort = port;
    std::snprintf(m_szName, sizeof m_szName, "\\\\.\\COM%d", port);
}

bool cnComm::SetState(const char* settings)
{
    if (handle == INVALID_HANDLE_VALUE || settings == nullptr)
        return false;
    return GetCommState(handle, &m_dcb) && BuildCommDCBA(settings, &m_dcb) &&
           SetCommState(handle, &m_dcb);
}

bool cnComm::SetState(DWORD baudRate, BYTE byteSize, BYTE parity, BYTE stopBits)
{
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    if (!GetCommState(handle, &m_dcb))
        return false;
    m_dcb.BaudRate = baudRate;
    m_dcb.ByteSize = byteSize;
    m_dcb.Parity = parity;
    m_dcb.StopBits = stopBits;
    return SetCommState(handle, &m_dcb) != FALSE;
}

TransferResult cnComm::WriteResult(const void* data, DWORD length)
{
    if (handle == INVALID_HANDLE_VALUE)
        return TransferResult::MakeFailed(ERROR_INVALID_HANDLE);
    DWORD errors = 0;
    COMSTAT stat;
    if (ClearCommError(handle, &errors, &stat) && errors)
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
    return RunTransfer(handle, true, const_cast<void*>(data), length, TransferWait(length, 5, 20),
                       &m_ovWrite.hEvent);
}

TransferResult cnComm::ReadResult(void* buffer, DWORD length, DWORD waitMs)
{
    if (handle == INVALID_HANDLE_VALUE)
        return TransferResult::MakeFailed(ERROR_INVALID_HANDLE);
    DWORD errors = 0;
    COMSTAT stat;
    if (ClearCommError(handle, &errors, &stat) && errors) {
        PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR);
        return TransferResult::MakeFailed(kLineErrorsPending);
    }
    return RunTransfer(handle, false, buffer, length, TransferWait(length, 5, waitMs), &m_ovRead.hEvent);
}

DWORD cnComm::Write(const void* data, DWORD length)
{
    TransferResult r = WriteResult(data, length);
    return r.done() ? r.count : 0;
}

DWORD cnComm::Read(void* buffer, DWORD length, DWORD waitMs)
{
    TransferResult r = ReadResult(buffer, length, waitMs);
    return r.done() ? r.count : 0;
}

unsigned __stdcall cnComm::ThreadProc(void* self)
{
    cnComm* port = static_cast<cnComm*>(self);
    HANDLE done = port->m_hThreadDoneOwn;
    unsigned result = port->MonitorThread();
    // Last act: from here on the thread touches neither the object nor the
    // port, and calls nothing: while the library is being unloaded a thread
    // cannot finish exiting, so StopMonitor waits for this event rather than
    // for the thread (killing a thread blocked in its exit would corrupt the
    // loader's lock), and the library may be gone right after it. StopMonitor
    // closes both handles of the event. Stopped from one of its own hooks,
    // nobody waits: the thread closes its handle itself.
    if (port->m_hThreadDoneOwn == done)
        SetEvent(done);
    else
        CloseHandle(done);
    return result;
}

bool cnComm::StartMonitor()
{
    if (m_hThread)
        return false;
    m_bRunning = true;
    m_hThreadDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!m_hThreadDone)
        return false;
    if (!DuplicateHandle(GetCurrentProcess(), m_hThreadDone, GetCurrentProcess(), &m_hThreadDoneOwn,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
        CloseHandle(m_hThreadDone);
        m_hThreadDone = nullptr;
        return false;
    }
    uintptr_t h = _beginthreadex(nullptr, 0, &cnComm::ThreadProc, this, 0, nullptr);
    m_hThread = reinterpret_cast<HANDLE>(h);
    if (!m_hThread) {
        CloseHandle(m_hThreadDone);
        CloseHandle(m_hThreadDoneOwn);
        m_hThreadDone = m_hThreadDoneOwn = nullptr;
    }
    return m_hThread != nullptr;
}

bool cnComm::StopMonitor(DWORD milliseconds)
{
    if (!m_hThread)
        return false;
    m_bRunning = false;
    SetCommMask(handle, 0);
    SetEvent(m_ovWait.hEvent);

    // From the monitor thread itself (a hook closing the port) there is
    // nothing to wait for: the cleared flag ends its loop when the hook returns.
    if (GetThreadId(m_hThread) != GetCurrentThreadId()) {
        HANDLE ended[2] = {m_hThread, m_hThreadDone};
        DWORD r = WaitForMultipleObjects(2, ended, FALSE, milliseconds);
        if (r == WAIT_OBJECT_0 + 1) {
            // Done: a moment for the thread to leave the library's code; at
            // unload it then waits in its exit, outside the library.
            WaitForSingleObject(m_hThread, kLeaveCodeWaitMs);
        } else if (r != WAIT_OBJECT_0) {
            if (!TerminateThread(m_hThread, 0))
                return false;
            WaitForSingleObject(m_hThread, milliseconds);
        }
        // Ended, done or terminated: the thread no longer uses its handle.
        CloseHandle(m_hThreadDoneOwn);
    }
    CloseHandle(m_hThread);
    CloseHandle(m_hThreadDone);
    m_hThreadDone = nullptr;
    m_hThreadDoneOwn = nullptr;
    ResetEvent(m_ovWait.hEvent);
    m_hThread = nullptr;
    return true;
}

void cnComm::EndPendingWait(OVERLAPPED* ov)
{
    if (HasOverlappedIoCompleted(ov))
        return;
    CancelIoEx(handle, ov);
    ResetEvent(ov->hEvent);
    if (!HasOverlappedIoCompleted(ov))
        WaitForSingleObject(ov->hEvent, 1000);
}

std::string cnComm::FormatMaskFailure(const char* file, int line, int port, HANDLE h,
                                      DWORD mask, DWORD error)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s(%d) : COM%d Call WINAPI SetCommMask(%x, %x) Fail, thread work invalid! "
                  "GetLastError() = %d;",
                  file, line, port, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(h)),
                  static_cast<unsigned int>(mask), static_cast<int>(error));
    return text;
}

DWORD cnComm::MonitorThread()
{
    // callLine: the line of the SetCommMask call, which the report names.
    const int callLine = __LINE__; if (!SetCommMask(handle, m_dwMask)) {
        DWORD err = GetLastError();
        std::string text = FormatMaskFailure(__FILE__, callLine, m_iPort, handle, m_dwMask, err);
        MessageBoxA(nullptr, text.c_str(), "Class cnComm", MB_OK);
        return 1;
    }

    // The event word and the request block live on the process heap rather
    // than in the object: a request the port has not given back when the
    // thread ends (the serial driver may still hold it after the port is
    // closed) then writes into memory that stays valid, also once the
    // library is unloaded. Such a block is left to it.
    struct WaitBlock {
        OVERLAPPED ov;
        DWORD eventWord;
    };
    WaitBlock* wb = static_cast<WaitBlock*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(WaitBlock)));
    if (!wb)
        return 1;
    while (m_bRunning && handle != INVALID_HANDLE_VALUE) {
        ZeroMemory(wb, sizeof *wb);
        wb->ov.hEvent = m_ovWait.hEvent;
        if (!WaitCommEvent(handle, &wb->eventWord, &wb->ov)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                PauseAfterFailedWait();
                continue;
            }
            DWORD ignored = 0;
            BOOL done = GetOverlappedResult(handle, &wb->ov, &ignored, TRUE);
            // The wait can also end by StopMonitor setting the event while
            // the port still holds the request: take it back before leaving.
            EndPendingWait(&wb->ov);
            if (!done) {
                PauseAfterFailedWait();
                continue;
            }
        }
        m_dwEventWord = wb->eventWord;
        DispatchEvent(wb->eventWord);
    }
    if (HasOverlappedIoCompleted(&wb->ov))
        HeapFree(GetProcessHeap(), 0, wb);
    return 0;
}

void cnComm::PauseAfterFailedWait()
{
    // A port whose device went away (a pulled USB adapter) fails every wait
    // at once; start over after a short pause rather than spin until the
    // port is closed. StopMonitor sets the wait event, which ends the pause
    // at once; it clears the running flag first, so a signal reset here has
    // already ended the loop.
    if (!m_bRunning)
        return;
    ResetEvent(m_ovWait.hEvent);
    if (m_bRunning)
        WaitForSingleObject(m_ovWait.hEvent, kFailedWaitPauseMs);
}

void cnComm::DispatchEvent(DWORD eventWord)
{
    switch (eventWord) {
    case EV_RXCHAR: {
        DWORD errors = 0;
        COMSTAT stat;
        ClearCommError(handle, &errors, &stat);
        OnReceive();
        break;
    }
    case EV_TXEMPTY: OnTXEmpty(); break;
    case EV_CTS: OnCTS(); break;
    case EV_DSR: OnDSR(); break;
    case EV_RLSD: OnRLSD(); break;
    case EV_BREAK: OnBreak(); break;
    case EV_ERR: OnError(); break;
    case EV_RING: OnRing(); break;
    default: break;   // 0 (ended by StopMonitor) or several events at once
    }
}
