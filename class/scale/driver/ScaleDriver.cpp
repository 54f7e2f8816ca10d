/*
 * Runs a serial scale: opens the port, keeps a background reader that turns bytes into the latest
 * weight record and window messages, and sends commands and requests. The usual order is
 * openScale, startReadThread, commands, closeScale. Outside ADTYPE 2, the reader passes complete
 * frames to Dispatch, which stores weights under g_weightLock and signals hAckEvent for the
 * command waiting in sendCommand. ADTYPE 2 has its own reader loop, with checked frames and one
 * message per batch of bytes. Port, events and OVERLAPPED structures are shared by the whole
 * module, so there is one open scale at a time. Waits are bounded, and interruptWaits ends the
 * longer ones early.
 */
#include "class/scale/driver/ScaleDriver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <atomic>
#include <chrono>
#include <mutex>

#include "class/scale/ReceiverReading.h"
#include "class/scale/WaitInterruption.h"
#include "class/scale/driver/StringConvert.h"
#include "config/Log.h"
#include "config/Settings.h"

namespace VIREX_SCALE {

namespace {

const char kIniFile[] = "./hlr5200.ini";
const char kIniSection[] = "config";
const char kVersionText[] = "QT5200 DLL v3.3";

// Bounds of the waits that would otherwise have none.
const DWORD kWriteWaitFixedMs = 1000;      // a pending write: this plus 10 ms per byte
// A 5-byte request may take 1000 + 5 * 10 = 1050 ms before it is cancelled.
const DWORD kWriteWaitPerByteMs = 10;
const DWORD kCancelWaitMs = 500;           // for a cancelled transfer to finish
const DWORD kReaderEndWaitMs = 2000;       // for the reader to end after its stop flag
const int kLockWaitMs = 3000;              // for the write, command and record locks
const DWORD kAckWaitMs = 1000;

// Atomic because the reader thread looks at it while host threads may set it.
std::atomic<int> ADTYPE{0};

// Closed is INVALID_HANDLE_VALUE here, while the events and threads below use nullptr;
// CloseHandleIf is told which one to leave behind.
HANDLE hPort = INVALID_HANDLE_VALUE;
OVERLAPPED writeOverlapped = {};
OVERLAPPED readOverlapped = {};
HANDLE hAckEvent = nullptr;
// The verdict on the last 'W' answer. It is written before hAckEvent is signalled and means
// something only after that event.
std::atomic<bool> ackOk{false};
std::atomic<char> lastCommand{0};
// Remembers the state last reported to the window, so that WM_SCALE_DATASTATE is posted on a
// change and not for each frame.
std::atomic<bool> dataIncomplete{false};
// True also stands for "no reader started", which is why openScale and closeScale test it.
std::atomic<bool> stopRead{true};
HANDLE hReadThread = nullptr;
HANDLE hReaderDone = nullptr;        // set by the reader as its last act
HANDLE hTerminateEvent = nullptr;    // ADTYPE 2 reader
tagDrvWeight latestWeight = {};
// Whether latestWeight holds a well-formed weight frame received since the
// reader last started, and when that frame came (under g_weightLock).
bool latestGood = false;
// A GetTickCount value, meaningful only while latestGood is true.
DWORD latestAt = 0;

char iniPortName[5] = {0};
std::string openName;
long baudRate = 0;
int dataBits = 0;
char parity = 0;
int stopBits = 0;
std::atomic<int> logWrite{0};

// Set by the library's unload (interruptWaits), never cleared.
WaitInterruption g_interruption;

std::timed_mutex g_writeLock;     // one port write at a time
std::timed_mutex g_commandLock;   // one command (frame and acknowledgement) at a time
std::timed_mutex g_weightLock;    // latestWeight
std::mutex g_logLock;

// Buffers of the transfers in flight; file-scope so that a transfer that had
// to be abandoned never writes into freed memory.
unsigned char g_writeBuf[128];
unsigned char g_readByte;
unsigned char g_readBuf[128];
bool g_writePending = false;      // a write that was cancelled but has not finished

// At process exit a lock that is taken is never given back (its holder, the
// reader or a host thread inside a command, has been ended): it is only tried.
std::chrono::milliseconds LockWait() { return std::chrono::milliseconds(g_bProcessExiting ? 0 : kLockWaitMs); }

// Port numbers above 9 open only through the device namespace.
std::string DevicePath(const char* name) { return SerialDevicePath(name ? name : ""); }

void CloseHandleIf(HANDLE& h, HANDLE none)
{
    // Accepts either empty value and leaves none in h, so a second call on the same handle does
    // nothing.
    if (h != none && h != nullptr) CloseHandle(h);
    h = none;
}

// One write through writeOverlapped; the caller holds g_writeLock.
int WriteLocked(const void* data, size_t len)
{
    if (hPort == INVALID_HANDLE_VALUE || !writeOverlapped.hEvent) return -1;
    if (len > sizeof g_writeBuf) return -1;
    if (g_writePending) {
        // An earlier write that did not end when cancelled.
        if (!HasOverlappedIoCompleted(&writeOverlapped)) return -1;
        // The earlier write has ended after all, so its buffer and structure are free again.
        g_writePending = false;
    }
    // The system may read the bytes after this function has returned, while the caller's data is
    // often a local string, so the transfer works on a copy that outlives it.
    memcpy(g_writeBuf, data, len);
    writeOverlapped.Offset = writeOverlapped.OffsetHigh = 0;
    ResetEvent(writeOverlapped.hEvent);
    DWORD written = 0;
    if (WriteFile(hPort, g_writeBuf, (DWORD)len, &written, &writeOverlapped)) return 0;
    // Any error other than "pending" means that no transfer was started, so there is nothing to
    // wait for or cancel.
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    DWORD bound = kWriteWaitFixedMs + kWriteWaitPerByteMs * (DWORD)len;
    if (WaitForSingleObject(writeOverlapped.hEvent, bound) == WAIT_OBJECT_0 &&
        GetOverlappedResult(hPort, &writeOverlapped, &written, FALSE))
        return 0;
    if (!HasOverlappedIoCompleted(&writeOverlapped)) {
        // CancelIo reaches just the calling thread's transfers, so a read pending in the reader
        // thread goes on.
        CancelIo(hPort);
        WaitForSingleObject(writeOverlapped.hEvent, kCancelWaitMs);
        // The system still owns the buffer and the structure. The mark makes later writes fail
        // until this one has ended.
        if (!HasOverlappedIoCompleted(&writeOverlapped)) g_writePending = true;
        DebugTrace("%s: write of %u bytes timed out", "VIREX_SCALE::write", (unsigned)len);
    }
    return -1;
}

int WriteBytes(const void* data, size_t len)
{
    std::unique_lock<std::timed_mutex> lock(g_writeLock, std::defer_lock);
    // A stuck write on another thread turns into a -1 here after the bound, not an endless wait.
    if (!lock.try_lock_for(LockWait())) return -1;
    return WriteLocked(data, len);
}

void SetRts(bool raise)
{
    // Shares the write lock so that RTS does not change in the middle of another thread's write.
    std::unique_lock<std::timed_mutex> lock(g_writeLock, std::defer_lock);
    if (!lock.try_lock_for(LockWait())) return;
    if (hPort != INVALID_HANDLE_VALUE) EscapeCommFunction(hPort, raise ? SETRTS : CLRRTS);
}

HANDLE OpenPortImpl(const char* name, long baud, int bits, char parityLetter, int stopCode, bool log)
{
    // The cast turns negative codes into large numbers, so one comparison rejects both sides of
    // 0..2. Failure is nullptr in this function, not INVALID_HANDLE_VALUE.
    if ((unsigned)stopCode > 2) return nullptr;
    if (log && logWrite == 1) {
        char line[160];
        int n = snprintf(line, sizeof line, "%s %d %d %c %d", name ? name : "", (int)baud, bits, parityLetter,
                         stopCode);
        // snprintf returns the length the full text would have had; without the cut, writeLog
        // would read past the array for a long port name.
        if (n >= (int)sizeof line) n = sizeof line - 1;
        writeLog(line, n);
    }
    std::string path = DevicePath(name);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // The shared structures are replaced only after the port has opened, so a failed CreateFile
    // leaves them as they were.
    CloseHandleIf(writeOverlapped.hEvent, nullptr);
    CloseHandleIf(readOverlapped.hEvent, nullptr);
    memset(&writeOverlapped, 0, sizeof writeOverlapped);
    memset(&readOverlapped, 0, sizeof readOverlapped);
    g_writePending = false;
    // The write event is manual-reset, so it stays set through the repeated checks in WriteLocked,
    // which resets it itself. The read event resets when a wait takes it.
    writeOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    readOverlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    bool ok = writeOverlapped.hEvent && readOverlapped.hEvent;
    if (ok) {
        COMMTIMEOUTS to = {};
        // MAXDWORD with the other read time-outs at 0 makes a read return at once with the bytes
        // already received, even none. The write time-outs stay 0, so the wait in WriteLocked is
        // what bounds a write.
        to.ReadIntervalTimeout = MAXDWORD;
        ok = SetCommTimeouts(h, &to) != 0;
    }
    if (ok) {
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        // Starting from the port's current state keeps the fields that are not set below.
        ok = GetCommState(h, &dcb) != 0;
        if (ok) {
            dcb.BaudRate = (DWORD)baud;
            dcb.ByteSize = (BYTE)bits;
            switch (parityLetter) {
            case 'E': dcb.Parity = EVENPARITY; break;
            case 'O': dcb.Parity = ODDPARITY; break;
            case 'M': dcb.Parity = MARKPARITY; break;
            case 'S': dcb.Parity = SPACEPARITY; break;
            // 'N' arrives here, as does any letter not listed, lower case included.
            default: dcb.Parity = NOPARITY; break;
            }
            // Codes 0 and 1 both mean one stop bit.
            dcb.StopBits = stopCode == 2 ? TWOSTOPBITS : ONESTOPBIT;
            ok = SetCommState(h, &dcb) != 0;
        }
    }
    if (!ok) {
        CloseHandle(h);
        CloseHandleIf(writeOverlapped.hEvent, nullptr);
        CloseHandleIf(readOverlapped.hEvent, nullptr);
        return nullptr;
    }
    return h;
}

// One byte from the port, or -1 when none is there. A read that stays pending
// is waited for in short steps so that a stop request ends it.
int ReadOneByte()
{
    DWORD got = 0;
    readOverlapped.Offset = readOverlapped.OffsetHigh = 0;
    // Success with a count of 0 is the normal sign of an idle line, so it gives -1 like a failure.
    // Data bytes are 0 to 255 and cannot be mistaken for it.
    if (ReadFile(hPort, &g_readByte, 1, &got, &readOverlapped)) return got == 1 ? g_readByte : -1;
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    for (;;) {
        // The 50 ms step is how long a stop request can go unnoticed while a read is pending.
        WaitForSingleObject(readOverlapped.hEvent, 50);
        if (GetOverlappedResult(hPort, &readOverlapped, &got, FALSE)) return got == 1 ? g_readByte : -1;
        if (GetLastError() != ERROR_IO_INCOMPLETE) return -1;
        if (stopRead) {
            CancelIo(hPort);
            WaitForSingleObject(readOverlapped.hEvent, kCancelWaitMs);
            // Collects the cancelled read's result before the shared structure is used again; a
            // byte that arrives now is dropped.
            GetOverlappedResult(hPort, &readOverlapped, &got, FALSE);
            return -1;
        }
    }
}

// A posted copy belongs to the receiver, who frees it with releaseMessageData. Without a window,
// or when posting fails, it is freed here. The message must fit the type of copy, since the
// release goes by message.
template <class T>
void PostCopy(HWND window, UINT message, T* copy)
{
    if (!window || !PostMessageA(window, message, (WPARAM)copy, 0)) releaseMessageData(message, (WPARAM)copy);
}

void PostValue(HWND window, UINT message, WPARAM value)
{
    if (window) PostMessageA(window, message, value, 0);
}

// Stores the record after a frame. A frame that carried the weight items
// makes the record current (good) or not (malformed); one that did not (an
// 'a' block alone) leaves that as it was.
void StoreLatest(const tagDrvWeight& rec, bool carriedWeight = false, bool good = false)
{
    std::unique_lock<std::timed_mutex> lock(g_weightLock, std::defer_lock);
    // When the lock is not had in time this frame is dropped; the next one brings a fresh record.
    if (!lock.try_lock_for(LockWait())) return;
    latestWeight = rec;
    if (carriedWeight) {
        latestGood = good;
        // A malformed frame leaves the old time in place, which does no harm because latestGood is
        // false then.
        if (good) latestAt = GetTickCount();
    }
}

// No frame since now counts as a current reading.
void ForgetLatest()
{
    std::unique_lock<std::timed_mutex> lock(g_weightLock, std::defer_lock);
    lock.try_lock_for(LockWait());
    // Only the flag falls. latestWeight keeps its content, and getWeightRecord still returns it.
    latestGood = false;
}

char* CopyBytes(const std::string& s, size_t n)
{
    // The block has exactly n bytes, zero-filled where s is shorter. Text that fills it has no
    // NUL, so receivers must go by the known length.
    char* p = new char[n];
    memset(p, 0, n);
    memcpy(p, s.data(), s.size() < n ? s.size() : n);
    return p;
}

void Dispatch(HWND window, tagDrvWeight& work, const char* frame, size_t len)
{
    // Read once, so that the frame is classified and parsed under the same type even if setAdType
    // is called meanwhile.
    int ad = ADTYPE;
    tagAnswer a = classifyFrame(ad, frame, len);
    switch (a.kind) {
    case ANSWER_WEIGHT: {
        // Every ADTYPE 1 frame is read for its weight items; under the other
        // types a frame of type 'a' carries only the 'a' block.
        bool carriedWeight = ad == 1 || frame[1] == '0';
        int r;
        if (ad == 1) {
            r = parseWeightFrameHex(frame, &work);
        } else {
            r = parseWeightFrame(frame, &work);
            // A result of 1 means both blocks came. With a flow of 1, 0, 0, 1 the window gets
            // state 1 at the second frame and state 2 at the fourth, and nothing for the third.
            if (r == 1 && dataIncomplete) {
                dataIncomplete = false;
                PostValue(window, WM_SCALE_DATASTATE, 2);
            } else if (r != 1 && !dataIncomplete) {
                dataIncomplete = true;
                PostValue(window, WM_SCALE_DATASTATE, 1);
            }
        }
        StoreLatest(work, carriedWeight, r >= 0);
        // The window gets a copy even of a malformed frame. It is a copy because work goes on
        // changing while the message waits in the queue.
        if (window) PostCopy(window, WM_SCALE_WEIGHT, new tagDrvWeight(work));
        break;
    }
    case ANSWER_RESULT:
        if (a.result == '0') {
            DebugTrace("%s: Response W - %c", "VIREX_SCALE::readScaleData", (char)lastCommand);
            // Must be set before SetEvent below, since sendCommand reads it as soon as it wakes.
            ackOk = true;
        } else {
            DebugTrace("%s: Response W Error - %c: result: %c", "VIREX_SCALE::readScaleData", (char)lastCommand,
                       a.result);
            ackOk = false;
        }
        if (hAckEvent) SetEvent(hAckEvent);
        // The cast through unsigned char stops a result character from 0x80 up from being
        // sign-extended in the parameter.
        PostValue(window, WM_SCALE_RESULT, (WPARAM)(unsigned char)a.result);
        break;
    case ANSWER_REPLY3:
        // Four bytes are the result character and three of data; the other replies count theirs
        // the same way.
        if (window) PostCopy(window, WM_SCALE_REPLY3, CopyBytes(a.bytes, 4));
        break;
    case ANSWER_REPLY8:
        if (window) PostCopy(window, WM_SCALE_REPLY8, CopyBytes(a.bytes, 9));
        break;
    case ANSWER_DRECORD:
        if (window) {
            // Allocated as int32_t[] because releaseMessageData frees this message's data with
            // that type.
            int32_t* v = new int32_t[5];
            memcpy(v, a.values, sizeof a.values);
            PostCopy(window, WM_SCALE_DRECORD, v);
        }
        break;
    case ANSWER_PARAMBLOCK:
        if (window) PostCopy(window, WM_SCALE_PARAMBLOCK, CopyBytes(a.bytes, 41));
        break;
    case ANSWER_DROP:
        break;
    }
}

DWORD WINAPI ReaderThread(LPVOID param)
{
    HWND window = (HWND)param;
    readScaleData(window);
    if (hReaderDone) SetEvent(hReaderDone);
    return 0;
}

// ADTYPE 2: waits for received-character events, reads what the port holds
// and takes frames with a right check byte.
DWORD WINAPI TaggedReaderThread(LPVOID param)
{
    HWND window = (HWND)param;
    // Asks for an event when characters arrive, so this loop sleeps on an idle line and does not
    // poll.
    SetCommMask(hPort, EV_RXCHAR);
    CheckedFrameAssembler fa;
    HANDLE waits[2] = {hTerminateEvent, readOverlapped.hEvent};
    // True while a WaitCommEvent is in flight. It occupies readOverlapped, so neither a second one
    // nor a read may start until it has completed.
    bool eventPending = false;
    DWORD mask = 0;
    while (!stopRead) {
        if (!eventPending) {
            readOverlapped.Offset = readOverlapped.OffsetHigh = 0;
            mask = 0;
            if (!WaitCommEvent(hPort, &mask, &readOverlapped)) {
                if (GetLastError() != ERROR_IO_PENDING) {
                    // Waiting on the stop event for 20 ms keeps a failing port from spinning the
                    // loop and still ends promptly on a stop.
                    if (WaitForSingleObject(hTerminateEvent, 20) == WAIT_OBJECT_0) break;
                    continue;
                }
                eventPending = true;
            }
        }
        if (eventPending) {
            // The 3000 ms limit just leads back to the stopRead test; the pending event stays in
            // flight and is waited for again.
            DWORD w = WaitForMultipleObjects(2, waits, FALSE, 3000);
            if (w == WAIT_OBJECT_0) break;
            if (w != WAIT_OBJECT_0 + 1) continue;
            DWORD dummy = 0;
            if (!GetOverlappedResult(hPort, &readOverlapped, &dummy, FALSE) &&
                GetLastError() == ERROR_IO_INCOMPLETE)
                continue;
            eventPending = false;
        }
        bool any = false;
        // Reads until the port is empty, because one event can stand for many characters.
        for (;;) {
            DWORD got = 0;
            readOverlapped.Offset = readOverlapped.OffsetHigh = 0;
            BOOL ok = ReadFile(hPort, g_readBuf, sizeof g_readBuf, &got, &readOverlapped);
            if (!ok && GetLastError() == ERROR_IO_PENDING) {
                if (WaitForSingleObject(readOverlapped.hEvent, 200) != WAIT_OBJECT_0 ||
                    !GetOverlappedResult(hPort, &readOverlapped, &got, FALSE)) {
                    CancelIo(hPort);
                    WaitForSingleObject(readOverlapped.hEvent, kCancelWaitMs);
                    got = 0;
                }
            } else if (!ok) {
                got = 0;
            }
            if (got == 0) break;
            any = true;
            for (DWORD i = 0; i < got; ++i) {
                if (fa.feed(g_readBuf[i])) {
                    tagDrvWeight rec;
                    // Several frames in one batch overwrite each other, and the last good one
                    // remains.
                    if (parseTaggedFrame(fa.frame(), fa.length(), &rec)) StoreLatest(rec, true, true);
                }
            }
        }
        // Posted once per batch whenever bytes came, even if they completed no frame; the message
        // then carries the earlier record again.
        if (any && window) PostCopy(window, WM_SCALE_WEIGHT, new tagDrvWeight(getWeightRecord()));
    }
    if (eventPending) {
        // The pending event refers to readOverlapped and its event, which closeScale closes later,
        // so it is cancelled and waited for before the thread ends.
        CancelIo(hPort);
        WaitForSingleObject(readOverlapped.hEvent, kCancelWaitMs);
    }
    if (hReaderDone) SetEvent(hReaderDone);
    return 0;
}

int ReadIniNumber(const char* key, const char* def)
{
    char buf[32] = {0};
    GetPrivateProfileStringA(kIniSection, key, def, buf, sizeof buf, kIniFile);
    // Text without leading digits gives 0, not the default; def is used when the key is absent.
    return (int)strtol(buf, nullptr, 10);
}

}  // namespace

void releaseMessageData(UINT message, WPARAM wParam)
{
    // The delete forms mirror the allocations in Dispatch: a single record, a char array or an
    // int32_t array. A new message that carries a pointer needs its case here, or its data leaks.
    switch (message) {
    case WM_SCALE_WEIGHT:
        delete reinterpret_cast<tagDrvWeight*>(wParam);
        break;
    case WM_SCALE_PARAMBLOCK:
    case WM_SCALE_REPLY3:
    case WM_SCALE_REPLY8:
        delete[] reinterpret_cast<char*>(wParam);
        break;
    case WM_SCALE_DRECORD:
        delete[] reinterpret_cast<int32_t*>(wParam);
        break;
    default:
        break;   // values travel in the parameter itself
    }
}

void setAdType(int adType)
{
    // Other numbers are ignored and the old type stays. A reader already running keeps its loop,
    // since startReadThread chooses that once.
    if (adType >= 0 && adType <= 4) ADTYPE = adType;
}

int getAdType() { return ADTYPE; }

int openScale()
{
    // hAckEvent is tested too because it exists even after an open that failed, and would
    // otherwise be lost when a new one is created.
    if (hPort != INVALID_HANDLE_VALUE || !stopRead || hAckEvent) closeScale();
    ForgetLatest();

    memset(iniPortName, 0, sizeof iniPortName);
    GetPrivateProfileStringA(kIniSection, "com_port", "COM4", iniPortName, sizeof iniPortName, kIniFile);
    baudRate = ReadIniNumber("BaudRate", "38400");
    dataBits = ReadIniNumber("DataBits", "8");
    char p[8] = {0};
    GetPrivateProfileStringA(kIniSection, "Parity", "E", p, sizeof p, kIniFile);
    parity = p[0];
    stopBits = ReadIniNumber("StopBits", "1");
    logWrite = ReadIniNumber("LogWrite", "0");

    // A configured name wins over the port number; number 4, for instance, becomes "COM4".
    openName = !g_strScalePortName.empty() ? g_strScalePortName : "COM" + IntToString(g_iCommPortScale);
    tagLineSettings s = {baudRate, parity, dataBits, stopBits};
    // Applied after the ini file, so a piece present in this text overrides the ini value and a
    // missing one leaves it.
    applyLineSettingsText(g_strComm310ParamScale, s);
    baudRate = s.baudRate;
    parity = s.parity;
    dataBits = s.dataBits;
    stopBits = s.stopBits;

    int ad = ADTYPE;
    char line[300];
    snprintf(line, sizeof line, "DRIVER : PORT:[%s],ADTYPE:[%d]", ad == 2 ? iniPortName : openName.c_str(), ad);
    OutputDebugStringA(line);
    snprintf(line, sizeof line, "Baudrate=%ld", baudRate);
    OutputDebugStringA(line);
    snprintf(line, sizeof line, "DataBits=%d", dataBits);
    OutputDebugStringA(line);
    snprintf(line, sizeof line, "Parity=%c", parity);
    OutputDebugStringA(line);
    snprintf(line, sizeof line, "StopBits=%d", stopBits);
    OutputDebugStringA(line);

    // ADTYPE 2 takes its port from the ini file and fixed settings of 38400, 8 data bits, even
    // parity and one stop bit. The values read above do not affect it.
    HANDLE h = ad == 2 ? OpenPortImpl(iniPortName, 38400, 8, 'E', 1, false)
                       : OpenPortImpl(openName.c_str(), baudRate, dataBits, parity, stopBits, true);
    {
        std::lock_guard<std::timed_mutex> lock(g_writeLock);
        hPort = h ? h : INVALID_HANDLE_VALUE;
    }
    // Auto-reset, so one answer wakes one wait. It is created even when the port did not open;
    // closeScale frees it.
    hAckEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return hPort != INVALID_HANDLE_VALUE ? 0 : -1;
}

int closeScale()
{
    // The reader goes first: it uses hPort and readOverlapped, and stopReadThread still needs the
    // open port to send XOFF.
    if (!stopRead || hReadThread) stopReadThread();
    ForgetLatest();
    // A command under way ends within its acknowledgement wait.
    std::unique_lock<std::timed_mutex> command(g_commandLock, std::defer_lock);
    // The command lock is taken before the write lock, the same order in which sendCommand comes
    // to hold them, so the two cannot block each other.
    bool haveCommand = command.try_lock_for(LockWait());
    std::unique_lock<std::timed_mutex> write(g_writeLock, std::defer_lock);
    bool haveWrite = write.try_lock_for(LockWait());
    if (!haveCommand || !haveWrite) DebugTrace("%s: closing while a transfer is stuck", "VIREX_SCALE::closeScale");
    CloseHandleIf(hAckEvent, nullptr);
    CloseHandleIf(hPort, INVALID_HANDLE_VALUE);
    CloseHandleIf(writeOverlapped.hEvent, nullptr);
    CloseHandleIf(readOverlapped.hEvent, nullptr);
    g_writePending = false;
    return 0;
}

int startReadThread(HWND window)
{
    // The interruption is permanent, so no reader starts again once it has happened.
    if (g_interruption.interrupted()) return -1;
    if (hReadThread) stopReadThread();
    ForgetLatest();
    // Has to be false before the thread exists, or the reader's loop could end on its first test.
    stopRead = false;
    if (hPort == INVALID_HANDLE_VALUE) {
        stopRead = true;
        return ADTYPE == 2 ? -17 : -1;
    }
    CloseHandleIf(hReaderDone, nullptr);
    // Manual-reset, so the signal stays for stopReadThread even if the reader ended long before.
    hReaderDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ADTYPE == 2) {
        hTerminateEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Created suspended so that the priority is in force before the thread runs its first
        // instruction.
        hReadThread = hTerminateEvent ? CreateThread(nullptr, 0, TaggedReaderThread, (LPVOID)window,
                                                     CREATE_SUSPENDED, nullptr)
                                      : nullptr;
        if (!hReadThread) {
            CloseHandleIf(hTerminateEvent, nullptr);
            stopRead = true;
            return -17;
        }
        SetThreadPriority(hReadThread, THREAD_PRIORITY_TIME_CRITICAL);
        ResumeThread(hReadThread);
        return 0;
    }
    // XON lets the scale send again, as stopReadThread and the commands hold it with XOFF. A
    // failed write or an interruption during the 200 ms means no reader is started.
    if (writeByte(BYTE_XON) != 0 || !pause(200)) {
        stopRead = true;
        return -1;
    }
    hReadThread = CreateThread(nullptr, 0, ReaderThread, (LPVOID)window, 0, nullptr);
    if (!hReadThread) {
        stopRead = true;
        return -1;
    }
    return 0;
}

int startReadThreadNoWindow() { return startReadThread(nullptr); }

int stopReadThread()
{
    stopRead = true;
    // The flag alone would not do for ADTYPE 2: that reader can sleep 3000 ms in its wait, longer
    // than the 2000 ms allowed below.
    if (hTerminateEvent) SetEvent(hTerminateEvent);
    if (hReadThread) {
        // The reader signals hReaderDone as its last act: inside the library's
        // detach a thread cannot finish its exit, so that is what is waited for.
        HANDLE waits[2] = {hReadThread, hReaderDone};
        // The count falls to 1 when hReaderDone could not be created, because a null handle would
        // make the whole wait fail at once.
        DWORD w = WaitForMultipleObjects(hReaderDone ? 2 : 1, waits, FALSE, kReaderEndWaitMs);
        if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 1) {
            DebugTrace("%s: reader did not end, terminated", "VIREX_SCALE::stopReadThread");
            TerminateThread(hReadThread, 1);
        }
        CloseHandleIf(hReadThread, nullptr);
    }
    if (hTerminateEvent) {
        if (hPort != INVALID_HANDLE_VALUE) PurgeComm(hPort, PURGE_RXCLEAR);
        CloseHandleIf(hTerminateEvent, nullptr);
    }
    CloseHandleIf(hReaderDone, nullptr);
    // The result tells whether XOFF was written, not whether a reader was stopped: with the port
    // closed it is -1 either way.
    return writeByte(BYTE_XOFF) == 0 ? 0 : -1;
}

bool isReading() { return !stopRead && hReadThread != nullptr; }

tagDrvWeight getWeightRecord()
{
    std::unique_lock<std::timed_mutex> lock(g_weightLock, std::defer_lock);
    lock.try_lock_for(LockWait());
    // Returns the record whatever its age; getCurrentWeight is the call that judges whether it is
    // still valid.
    return latestWeight;
}

bool getCurrentWeight(tagDrvWeight* out, DWORD maxAgeMs, DWORD waitMs)
{
    auto current = [&] {
        std::unique_lock<std::timed_mutex> lock(g_weightLock, std::defer_lock);
        if (!lock.try_lock_for(LockWait())) return false;
        // The record is copied out even when it turns out not to be current, so callers must go by
        // the returned bool and not by the content.
        if (out) *out = latestWeight;
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x00000100 is 0x200, or 512 ms.
        return latestGood && GetTickCount() - latestAt <= maxAgeMs;
    };
    // The second function tells whether waiting still makes sense: without a reader, or after an
    // interruption, no new frame will come.
    return WaitForCurrentFrame(current, [] { return isReading() && !g_interruption.interrupted(); }, waitMs);
}

bool isWeightComplete() { return !dataIncomplete; }

int getIniPortName(char* buffer)
{
    if (!buffer) return -1;
    // The caller must provide 6 bytes: the 5 of iniPortName and a closing NUL.
    memset(buffer, 0, 6);
    memcpy(buffer, iniPortName, sizeof iniPortName);
    buffer[sizeof iniPortName] = 0;
    return 0;
}

int readScaleData(HWND window)
{
    // Lives across frames, so an 'a' block that comes alone updates its two values while the
    // weight and tare of the previous frame stay.
    tagDrvWeight work = {};
    FrameAssembler fa;
    while (!stopRead) {
        int b = ReadOneByte();
        if (b < 0) {
            // Reads on an idle line return at once, so this pause keeps the loop from using a
            // whole processor.
            if (!stopRead) Sleep(20);
            continue;
        }
        if (fa.feed((unsigned char)b)) Dispatch(window, work, fa.frame(), fa.length());
    }
    return 0;
}

int writeByte(unsigned char b) { return WriteBytes(&b, 1); }

int sendFlowControl(unsigned char b)
{
    // Other bytes are refused, so callers cannot slip stray data into the line through this
    // function.
    if (b != BYTE_XON && b != BYTE_XOFF) return -1;
    return writeByte(b);
}

HANDLE openPort(const char* name, long baud, int bits, char parityLetter, int stopCode)
{
    return OpenPortImpl(name, baud, bits, parityLetter, stopCode, true);
}

HANDLE openPortBlocking(const char* name, long baud, int bits, int parityNumber, int stopCode)
{
    std::string path = DevicePath(name);
    // Opened without the overlapped flag, so transfers on this handle block. It belongs to the
    // caller and has no part in hPort. Failure is INVALID_HANDLE_VALUE, whereas openPort gives
    // nullptr.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(h, &dcb)) {
        dcb.BaudRate = (DWORD)baud;
        dcb.ByteSize = (BYTE)bits;
        // Parity is a number here, not a letter, and a number outside 0..2 keeps the port's
        // present parity.
        if (parityNumber == 0) dcb.Parity = NOPARITY;
        else if (parityNumber == 1) dcb.Parity = ODDPARITY;
        else if (parityNumber == 2) dcb.Parity = EVENPARITY;
        // Only code 1 means one stop bit; 0 gives two, unlike in openPort.
        dcb.StopBits = stopCode == 1 ? ONESTOPBIT : TWOSTOPBITS;
        SetCommState(h, &dcb);
    }
    PurgeComm(h, PURGE_TXCLEAR);
    return h;
}

void writeLog(const char* text, int length)
{
    if (logWrite != 1 || !text || length < 0) return;
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::string name = dailyLogName(t);
    std::lock_guard<std::mutex> lock(g_logLock);
    // Opened and closed for each line, so the text is on file at once and the first line after
    // midnight goes to a new file.
    FILE* f = fopen(name.c_str(), "ab");
    if (!f) return;
    fwrite(text, 1, (size_t)length, f);
    fputc('\n', f);
    fclose(f);
}

int sendFrame(char letter, const char* data, int count)
{
    // Sends without waiting for an answer; 0 means that the bytes were written, not that the scale
    // accepted them.
    std::string f = buildCommandFrame(ADTYPE, letter, data, count);
    if (logWrite == 1) {
        std::string line = commandLogLine(f);
        writeLog(line.c_str(), (int)line.size());
    }
    return WriteBytes(f.data(), f.size());
}

int sendRequest(char letter)
{
    if (g_interruption.interrupted()) return -1;
    // Holds the scale's own output and allows 50 ms for it to stop before the request goes out.
    // The reply arrives through the reader as a window message, not through the return value.
    writeByte(BYTE_XOFF);
    if (!pause(50)) return -1;
    std::string f = buildRequestFrame(ADTYPE, letter);
    if (logWrite == 1) {
        std::string line = requestLogLine(f);
        writeLog(line.c_str(), (int)line.size());
    }
    return WriteBytes(f.data(), f.size());
}

int sendCommand(char letter, const char* data, int count)
{
    if (g_interruption.interrupted()) return -1;
    // Commands share one acknowledgement: they run one after the other.
    std::unique_lock<std::timed_mutex> command(g_commandLock, std::defer_lock);
    if (!command.try_lock_for(LockWait())) return -1;
    bool rts = ADTYPE == 2;
    // ADTYPE 2 raises RTS around the frame, while the other types are quieted with XOFF. Each way
    // out after this point must lower RTS again.
    if (rts) SetRts(true);
    else writeByte(BYTE_XOFF);
    if (!pause(100)) {
        if (rts) SetRts(false);
        return -1;
    }
    lastCommand = letter;
    // Only an answer to this frame acknowledges it: a late answer to an
    // earlier command must not pass for this one.
    if (hAckEvent) ResetEvent(hAckEvent);
    int r = sendFrame(letter, data, count);
    if (rts) SetRts(false);
    if (!hAckEvent) return -1;
    // The event is set by Dispatch, so a thread must be running readScaleData for the
    // acknowledgement to arrive. Silence for 1000 ms counts as failure.
    if (!waitUnlessInterrupted(hAckEvent, kAckWaitMs)) return -1;
    // Success needs both: the scale answered '0' and the write itself returned 0.
    return ackOk ? r : -1;
}

int presetTare(int value)
{
    // The field is six digits under type 1 and eight otherwise, so 500 goes out as "000500" or
    // "00000500".
    std::string d = presetTareDigits(ADTYPE, value);
    if (d.empty()) return -1;   // a negative tare has no digit field
    int r = sendCommand('U', d.data(), (int)d.size());
    // Sent whatever the result was, since sendCommand may have stopped the scale with XOFF and
    // weights would not resume by themselves.
    writeByte(BYTE_XON);
    return r;
}

int tare()
{
    int r = sendCommand('T', nullptr, 0);
    writeByte(BYTE_XON);
    return r;
}

int zero()
{
    int r = sendCommand('Z', nullptr, 0);
    writeByte(BYTE_XON);
    return r;
}

int zeroPowerOn()
{
    int r = sendCommand('z', nullptr, 0);
    writeByte(BYTE_XON);
    return r;
}

int writeParamBlock(const char* block40)
{
    if (!block40) return 0;
    // Reads exactly 40 characters from the block, which needs no NUL.
    int r = sendCommand('C', block40, 40);
    writeByte(BYTE_XON);
    return r;
}

int requestParamBlock()
{
    int r = sendRequest('C');
    // Leaves the scale up to a second to answer before XON starts the weights again; an
    // interruption cuts this short, and XON is still sent.
    pause(1000);
    writeByte(BYTE_XON);
    return r;
}

int requestF()
{
    int r = sendRequest('F');
    pause(1000);
    writeByte(BYTE_XON);
    return r;
}

int requestD()
{
    int r = sendRequest('D');
    pause(1000);
    writeByte(BYTE_XON);
    return r;
}

// Sends no XON afterwards, nor do the one-line commands below; a caller that wants the weights
// back can use sendFlowControl.
int requestS() { return sendRequest('S'); }
int commandModeF() { return sendCommand('M', "F", 1); }
int commandMode0() { return sendCommand('M', "0", 1); }
int commandMode() { return sendCommand('M', nullptr, 0); }

int commandDRecord(const int values[5])
{
    if (!values) return -1;
    // Gives 28 characters, or 20 under types 1 and 2; values must point to five numbers.
    std::string d = dRecordDigits(ADTYPE, values);
    return sendCommand('D', d.data(), (int)d.size());
}

int commandLowerU(int value)
{
    std::string d = eightDigits(value);
    if (d.empty()) return -1;
    // Eight digits under all types, while presetTare shortens its field for type 1.
    return sendCommand('u', d.data(), 8);
}

int commandL(int flag) { return sendCommand('L', flag ? "1" : "0", 1); }
// Without an argument the letter goes out alone, which differs from commandL(0), whose data is
// "0".
int commandL() { return sendCommand('L', nullptr, 0); }

int commandS(int flag)
{
    int r = sendCommand('S', flag ? "1" : "0", 1);
    writeByte(BYTE_XON);
    return r;
}

int commandLowerF()
{
    int r = sendCommand('f', nullptr, 0);
    writeByte(BYTE_XON);
    return r;
}

int commandPlain(char letter)
{
    // strchr also finds the terminating NUL of the list, so a letter of 0 needs its own test.
    if (!strchr("INPQXqpGKAB", letter) || !letter) return -1;
    return sendCommand(letter, nullptr, 0);
}

const char* getResultText(int index) { return resultText(index); }

int getVersionText(char* buffer)
{
    if (!buffer) return -1;
    // Copies 16 bytes, the 15 characters and their NUL, so the buffer must hold at least that
    // many.
    memcpy(buffer, kVersionText, sizeof kVersionText);
    return 0;
}

// Cannot be undone: from here on commands, requests and startReadThread return -1, and pauses end
// at once.
void interruptWaits() { g_interruption.interrupt(); }

bool waitsInterrupted() { return g_interruption.interrupted(); }

bool waitUnlessInterrupted(HANDLE event, DWORD ms)
{
    if (g_interruption.interrupted()) return false;
    // When both events are set the wait reports the first, which is the caller's. The second test
    // lets the interruption win in that case.
    return g_interruption.wait(event, ms) == WAIT_OBJECT_0 && !g_interruption.interrupted();
}

bool pause(DWORD ms) { return g_interruption.pause(ms); }

char getLastCommand() { return lastCommand; }
bool getAckOk() { return ackOk; }

}  // namespace VIREX_SCALE
