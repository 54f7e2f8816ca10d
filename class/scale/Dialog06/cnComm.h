// Serial port: one Windows COM port opened by number, overlapped reads and
// writes with bounded waits, line settings as text or as numbers, and an
// optional monitor thread that waits for port events and calls a hook per event.
#pragma once
#include <windows.h>
#include <atomic>
#include <string>

#include "ports/PortTransfer.h"

class cnComm {
public:
    // startMonitorOnOpen: Open also starts the monitor thread.
    // ioMode: FILE_FLAG_OVERLAPPED (every user passes it).
    explicit cnComm(bool startMonitorOnOpen = true, DWORD ioMode = FILE_FLAG_OVERLAPPED);

    // Virtual operations, in this order.
    virtual ~cnComm();
    virtual void Close();
    virtual void Init();
    virtual void Uninit();
    virtual bool Open();
    virtual bool Setup();
    virtual void OnReceive();
    virtual void OnDSR();
    virtual void OnCTS();
    virtual void OnBreak();
    virtual void OnTXEmpty();
    virtual void OnError();
    virtual void OnRing();
    virtual void OnRLSD();
    virtual DWORD MonitorThread();

    // Port number 1..1024; the device name becomes "\\.\COM<n>".
    void SetPort(int port);
    // Line settings as text, e.g. "9600, n, 8, 1".
    bool SetState(const char* settings);
    // Line settings as numbers (Windows parity and stop-bit codes; 0 = none / one).
    bool SetState(DWORD baudRate, BYTE byteSize, BYTE parity, BYTE stopBits);
    // Bytes written; 0 when closed, failed or not finished within length*5+20 ms.
    DWORD Write(const void* data, DWORD length);
    // Bytes read; 0 when closed, line errors pending, failed or not finished
    // within waitMs + length*5 ms.
    DWORD Read(void* buffer, DWORD length, DWORD waitMs);
    // The same transfers with how they ended: done with the byte count,
    // failed with the system error (kLineErrorsPending for a read refused
    // because of line errors; ERROR_INVALID_HANDLE when closed), or timed out.
    TransferResult WriteResult(const void* data, DWORD length);
    TransferResult ReadResult(void* buffer, DWORD length, DWORD waitMs);
    static const DWORD kLineErrorsPending = ERROR_IO_DEVICE;
    bool StartMonitor();
    bool StopMonitor(DWORD milliseconds);

    int GetPort() const { return m_iPort; }
    const char* GetDeviceName() const { return m_szName; }
    DWORD GetEventMask() const { return m_dwMask; }
    bool IsMonitorRunning() const { return m_hThread != nullptr; }

    // Text of the monitor's failure box (at most 255 characters).
    static std::string FormatMaskFailure(const char* file, int line, int port, HANDLE h,
                                         DWORD mask, DWORD error);

    // The open port; INVALID_HANDLE_VALUE when closed.
    HANDLE handle;

    static const DWORD kEventMask = 0x1FD;

protected:
    // Calls the hook of one event word from WaitCommEvent; a word that is not
    // exactly one event (0, or several bits) calls none.
    void DispatchEvent(DWORD eventWord);

    cnComm(const cnComm&) = delete;
    cnComm& operator=(const cnComm&) = delete;

    int m_iPort;
    char m_szName[20];
    DCB m_dcb;
    COMMTIMEOUTS m_timeouts;
    DWORD m_dwIOMode;
    // The read and write transfer blocks: their events serve Read and Write;
    // each transfer itself runs on a block of the transfer core on the
    // process heap (ports/PortTransfer.h).
    OVERLAPPED m_ovRead;
    OVERLAPPED m_ovWrite;
    HANDLE m_hThread;
    DWORD m_dwMask;
    std::atomic<bool> m_bRunning;
    bool startMonitorOnOpen;
    OVERLAPPED m_ovWait;
    DWORD m_dwEventWord;      // the last event word the monitor received
    HANDLE m_hThreadDone;     // set by the monitor thread once it no longer touches the port
    HANDLE m_hThreadDoneOwn;  // the thread's own handle of that event, closed by the thread

private:
    static unsigned __stdcall ThreadProc(void* self);
    void EndPendingWait(OVERLAPPED* ov);
    void PauseAfterFailedWait();
    static const DWORD kFailedWaitPauseMs = 50;
    // After the thread signalled that it is done: how long it may take to leave the library's code.
    static const DWORD kLeaveCodeWaitMs = 50;
};
