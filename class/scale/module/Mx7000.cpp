// The weighing-module protocol unit: its serial handle, the receive thread and
// the command threads. One module per process; all state is file-scope.
#include "class/scale/module/Mx7000.h"

#include <stdio.h>
#include <string.h>
#include <new>

#include "class/scale/Ascii.h"
#include "class/scale/ReceiverReading.h"
#include "class/scale/WaitInterruption.h"
#include "config/Settings.h"

namespace {

// Port and transfers.
HANDLE volatile g_hPort = nullptr;
OVERLAPPED g_ovRead;    // auto-reset event
OVERLAPPED g_ovWrite;   // manual-reset event
Mx7000FailureCounter g_fail;

// Receive thread.
HANDLE volatile g_hRxThread = nullptr;
volatile LONG g_rxStop = 0;
volatile LONG g_rxLeft = 0;   // set by the thread when it leaves its loop
volatile LONG g_forcedStops = 0;
tagMxCallbacks* volatile g_rxCallbacks = nullptr;   // the block the running thread reports through

// Events and locks. They are made once and kept for the life of the process,
// so that a command or receive thread still finishing its last steps never
// touches a deleted lock or a closed (possibly reused) handle.
HANDLE g_evWriteAnswer = nullptr;   // auto-reset
HANDLE g_evReadAnswer = nullptr;    // auto-reset
HANDLE g_evWeightFrame = nullptr;   // auto-reset
HANDLE g_evIdle = nullptr;          // manual-reset, set while no command runs
WaitInterruption g_interruption;    // set by the library's unload
CRITICAL_SECTION g_csReadCmd;       // one read request at a time
CRITICAL_SECTION g_csWriteCmd;      // one write command at a time
CRITICAL_SECTION g_csOpen;          // open and close
CRITICAL_SECTION g_csWriteXfer;     // the write block, one transfer at a time
INIT_ONCE g_initOnce = INIT_ONCE_STATIC_INIT;

// A lock of the unit that the receive thread takes. Taking it is one
// exchange that writes who took it, so that once the receive thread has been
// stopped (suspended) it is known whether it holds it; a thread ended by
// force inside it would keep it for ever, and what it held is given back for
// it (Mx7000StopReceive).
class UnitLock {
public:
    enum Who : LONG { FREE = 0, RECEIVER = 1, OTHER = 2 };

    bool tryTake(LONG who) { return InterlockedCompareExchange(&owner_, who, FREE) == FREE; }
    void take(LONG who)
    {
        for (unsigned i = 0; !tryTake(who); ++i) pause(i);
    }
    bool takeWithin(LONG who, DWORD boundMs)
    {
        const DWORD start = GetTickCount();
        for (unsigned i = 0;; ++i) {
            if (tryTake(who)) return true;
            if (GetTickCount() - start >= boundMs) return false;
            pause(i);
        }
    }
    void give() { InterlockedExchange(&owner_, FREE); }
    // Gives it back when `who` holds it (a holder that was ended).
    bool giveBackFor(LONG who) { return InterlockedCompareExchange(&owner_, FREE, who) == who; }

private:
    static void pause(unsigned i)
    {
        if (i < 64) YieldProcessor();
        else if (i < 256) SwitchToThread();
        else Sleep(1);
    }
    volatile LONG owner_ = FREE;
};

UnitLock g_readXfer;   // the read block against open and close

volatile char g_lastLetter = 0;

// The records, each copied whole under this lock.
UnitLock g_recordLock;
tagMxWeight g_weight;
// Whether g_weight holds a well-formed weight frame received since the port
// was opened and the link was last lost, and when it came.
bool g_weightGood = false;
DWORD g_weightAt = 0;
tagMxReply g_reply;
tagMxSpec g_spec;
tagMxDRecord g_dRecord;
char g_version[16];

BOOL CALLBACK InitOnceProc(PINIT_ONCE, PVOID, PVOID*)
{
    InitializeCriticalSection(&g_csReadCmd);
    InitializeCriticalSection(&g_csWriteCmd);
    InitializeCriticalSection(&g_csOpen);
    InitializeCriticalSection(&g_csWriteXfer);
    g_evWriteAnswer = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_evReadAnswer = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_evWeightFrame = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_evIdle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    return TRUE;
}

void EnsureInit() { InitOnceExecuteOnce(&g_initOnce, InitOnceProc, nullptr, nullptr); }

class RecordLock {
public:
    explicit RecordLock(LONG who = UnitLock::OTHER) { g_recordLock.take(who); }
    ~RecordLock() { g_recordLock.give(); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
};

// How long open and close wait for a lock of the unit that another thread
// holds (each is held for a copy or one byte's transfer).
const DWORD kUnitLockBoundMs = 2000;

// The current weight record is no reading any more. The lock is waited for
// only boundMs: a holder that stays longer has ended inside it.
void ForgetWeight(DWORD boundMs)
{
    const bool held = g_recordLock.takeWithin(UnitLock::OTHER, boundMs);
    g_weightGood = false;
    if (held) g_recordLock.give();
}

DWORD TransferWait(DWORD n) { return 10 * n + 200; }

// Finishes a transfer whose wait ended: cancels it and waits (bounded) for the
// cancel to land, so that its block can be used again. True when it had
// moved all n bytes after all.
bool FinishPending(HANDLE h, OVERLAPPED* ov, DWORD n)
{
    CancelIoEx(h, ov);
    WaitForSingleObject(ov->hEvent, 500);
    DWORD got = 0;
    return GetOverlappedResult(h, ov, &got, FALSE) && got == n;
}

bool Transfer(bool write, void* buf, DWORD n)
{
    HANDLE h = g_hPort;
    OVERLAPPED* ov = write ? &g_ovWrite : &g_ovRead;
    bool ok = false;
    if (h && ov->hEvent && !write) {
        // A read that would find nothing ends here, at once, whatever the
        // driver would do with a read that has no byte to return.
        DWORD errors = 0;
        COMSTAT stat = {};
        if (ClearCommError(h, &errors, &stat) && stat.cbInQue == 0) h = nullptr;
    }
    if (h && ov->hEvent) {
        DWORD got = 0;
        BOOL done = write ? WriteFile(h, buf, n, &got, ov) : ReadFile(h, buf, n, &got, ov);
        if (done) {
            DWORD moved = 0;
            ok = GetOverlappedResult(h, ov, &moved, FALSE) && moved == n;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(ov->hEvent, TransferWait(n)) == WAIT_OBJECT_0) {
                DWORD moved = 0;
                if (GetOverlappedResult(h, ov, &moved, FALSE)) ok = moved == n;
                else if (GetLastError() == ERROR_IO_INCOMPLETE) ok = FinishPending(h, ov, n);
            } else {
                ok = FinishPending(h, ov, n);
            }
        }
    }
    if (ok) g_fail.success();
    else g_fail.failure();
    return ok;
}

bool WriteBytes(const void* data, DWORD n)
{
    EnsureInit();
    EnterCriticalSection(&g_csWriteXfer);
    bool ok = Transfer(true, const_cast<void*>(data), n);
    LeaveCriticalSection(&g_csWriteXfer);
    return ok;
}

// On the receive thread only.
bool ReadByte(unsigned char* b)
{
    g_readXfer.take(UnitLock::RECEIVER);
    bool ok = Transfer(false, b, 1);
    g_readXfer.give();
    return ok;
}

bool SendByte(char c) { return WriteBytes(&c, 1); }

// Whether the thread that holds a lock has ended (ended by force, or by the
// system at process exit) without leaving it: it never will.
bool HolderHasEnded(const CRITICAL_SECTION* cs)
{
    const DWORD holder = (DWORD)(ULONG_PTR)cs->OwningThread;
    if (holder == 0 || holder == GetCurrentThreadId()) return false;
    HANDLE t = OpenThread(SYNCHRONIZE, FALSE, holder);
    if (!t) return GetLastError() == ERROR_INVALID_PARAMETER;   // no such thread any more
    const bool ended = WaitForSingleObject(t, 0) == WAIT_OBJECT_0;
    CloseHandle(t);
    return ended;
}

// Enters a lock unless it stays taken for boundMs; true when entered. A lock
// whose holder has ended is not waited for, nor, at process exit (when every
// other thread has ended), any lock that is taken.
bool EnterBounded(CRITICAL_SECTION* cs, DWORD boundMs)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (TryEnterCriticalSection(cs)) return true;
        if (g_bProcessExiting || HolderHasEnded(cs) || GetTickCount() - start >= boundMs) return false;
        Sleep(5);
    }
}

// Sends one byte unless the write block stays taken for boundMs.
bool SendByteBounded(char c, DWORD boundMs)
{
    if (!EnterBounded(&g_csWriteXfer, boundMs)) return false;
    bool ok = Transfer(true, &c, 1);
    LeaveCriticalSection(&g_csWriteXfer);
    return ok;
}

bool AllCallbacks(const tagMxCallbacks* cb)
{
    return cb && cb->user && cb->onWeight && cb->onSpec && cb->onDRecord && cb->onVersion &&
           cb->onReply;
}

// Receives one frame: its payload length, kBadCheck, the capacity, or kMore
// when the thread was told to stop.
int Mx7000ReceiveFrame(Mx7000FrameReader& reader, const tagMxCallbacks* cb)
{
    reader.reset();
    for (;;) {
        if (g_rxStop) return Mx7000FrameReader::kMore;
        if (g_fail.linkLost) {
            tagMxWeight zero;
            memset(&zero, 0, sizeof zero);
            {
                RecordLock lock(UnitLock::RECEIVER);
                g_weight = zero;
                g_weightGood = false;
            }
            if (cb && cb->onWeight) cb->onWeight(cb->user, &zero, nullptr);
        }
        unsigned char b = 0;
        if (!ReadByte(&b)) {
            Sleep(20);
            continue;
        }
        int r = reader.feed(b);
        if (r != Mx7000FrameReader::kMore) return r;
    }
}

void OnWeightFrame(const char* payload, const tagMxCallbacks* cb)
{
    if (WaitForSingleObject(g_evIdle, 0) != WAIT_OBJECT_0) {
        {
            RecordLock lock(UnitLock::RECEIVER);
            g_weight.statusBit4 = 0;
        }
        SetEvent(g_evWeightFrame);
        return;
    }
    tagMxWeight w = Mx7000ParseWeight(payload);
    if (AllCallbacks(cb)) {
        bool changed = false;
        bool good = Mx7000WeightFrameValid(payload);
        {
            RecordLock lock(UnitLock::RECEIVER);
            if (!Mx7000SameWeight(w, g_weight)) {
                g_weight = w;
                changed = true;
            }
            g_weightGood = good;
            if (good) g_weightAt = GetTickCount();
        }
        if (changed) cb->onWeight(cb->user, &w, nullptr);
    }
    SetEvent(g_evWeightFrame);
}

void OnAnswer(const char* payload, size_t len, const tagMxCallbacks* cb)
{
    if (!AllCallbacks(cb)) return;
    tagMxReply reply = Mx7000BuildReply(payload, len, g_lastLetter);
    {
        RecordLock lock(UnitLock::RECEIVER);
        g_reply = reply;
    }
    if (reply.type == 'R' && reply.status == '0') {
        char data[sizeof reply.data + 1] = {0};
        memcpy(data, reply.data, reply.length);
        if (reply.command == 'C' && reply.length == 40) {
            tagMxSpec spec = Mx7000DecodeSpec(data);
            {
                RecordLock lock(UnitLock::RECEIVER);
                g_spec = spec;
            }
            cb->onSpec(cb->user, &spec, data);
        } else if (reply.command == 'D' && reply.length == 28) {
            tagMxDRecord d = Mx7000DecodeDRecord(data);
            {
                RecordLock lock(UnitLock::RECEIVER);
                g_dRecord = d;
            }
            cb->onDRecord(cb->user, &d, nullptr);
        } else if (reply.command == 'F' && reply.length == 3) {
            char version[16];
            snprintf(version, sizeof version, "%c.%c.%c", data[0], data[1], data[2]);
            {
                RecordLock lock(UnitLock::RECEIVER);
                memcpy(g_version, version, sizeof g_version);
            }
            cb->onVersion(cb->user, version, nullptr);
        }
    } else {
        cb->onReply(cb->user, &reply, nullptr);
    }
    if (reply.type == 'W') SetEvent(g_evWriteAnswer);
    else if (reply.type == 'R') SetEvent(g_evReadAnswer);
}

DWORD WINAPI Mx7000ReceiveThread(LPVOID arg)
{
    const tagMxCallbacks* cb = static_cast<const tagMxCallbacks*>(arg);
    Mx7000FrameReader reader;
    while (!g_rxStop) {
        int n = Mx7000ReceiveFrame(reader, cb);
        if (g_rxStop) break;
        switch (n) {
        case 2: case 5: case 30: case 42:
            OnAnswer(reader.payload(), (size_t)n, cb);
            break;
        case 27:
            OnWeightFrame(reader.payload(), cb);
            break;
        default:
            break;
        }
    }
    InterlockedExchange(&g_rxLeft, 1);
    return 0;
}

// Where a command thread is: not begun, running, done with the unit's code,
// or dropped by its caller before it began (it then ends at once).
enum { kCommandNotBegun, kCommandRunning, kCommandDone, kCommandDropped };

// How long a caller whose wait was interrupted gives its command thread, also
// woken, to finish: it still resumes the weight stream (one byte).
const DWORD kCommandFinishMs = 1000;

// One command, as its thread runs it.
struct CommandBlock {
    char type;            // 'R' or 'W'
    char letter;
    char data[124];
    DWORD length;
    DWORD answerWait;
    volatile LONG refs;   // the caller and the thread
    volatile LONG state;  // kCommand...
};

void Release(CommandBlock* b)
{
    if (InterlockedDecrement(&b->refs) == 0) delete b;
}

// The body of one command, on its thread under its kind's lock.
int RunCommandBody(const CommandBlock& b)
{
    if (!g_hPort || g_interruption.interrupted()) return MX7000_NO_ANSWER;
    HANDLE answer = b.type == 'R' ? g_evReadAnswer : g_evWriteAnswer;
    ResetEvent(g_evIdle);
    ResetEvent(answer);
    SendByte(Ascii::DC3);
    g_lastLetter = b.letter;
    std::string frame = b.type == 'R' ? Mx7000ReadRequestFrame(b.letter)
                                      : Mx7000WriteCommandFrame(b.letter, std::string(b.data, b.length));
    WriteBytes(frame.data(), (DWORD)frame.size());
    int result = MX7000_NO_ANSWER;
    if (g_interruption.wait(answer, b.answerWait) == WAIT_OBJECT_0) {
        tagMxReply reply;
        {
            RecordLock lock;
            reply = g_reply;
        }
        // A NUL status cannot be told apart from success once returned: it is
        // no valid answer, so the command counts as unanswered.
        if (reply.command == b.letter && reply.status != 0)
            result = reply.status == '0' ? 0 : (int)(unsigned char)reply.status;
    }
    SendByte(Ascii::DC1);
    SetEvent(g_evIdle);
    return result;
}

int Mx7000ReadCommand(const CommandBlock& b) { return RunCommandBody(b); }
int Mx7000WriteCommand(const CommandBlock& b) { return RunCommandBody(b); }

DWORD WINAPI CommandThread(LPVOID arg)
{
    CommandBlock* b = static_cast<CommandBlock*>(arg);
    if (InterlockedCompareExchange(&b->state, kCommandRunning, kCommandNotBegun) != kCommandNotBegun) {
        Release(b);   // dropped by its caller
        return (DWORD)MX7000_NO_ANSWER;
    }
    CRITICAL_SECTION* cs = b->type == 'R' ? &g_csReadCmd : &g_csWriteCmd;
    EnterCriticalSection(cs);
    int result = b->type == 'R' ? Mx7000ReadCommand(*b) : Mx7000WriteCommand(*b);
    LeaveCriticalSection(cs);
    InterlockedExchange(&b->state, kCommandDone);
    Release(b);
    return (DWORD)result;
}

int RunCommand(char type, char letter, const std::string& data)
{
    EnsureInit();
    if (!g_hPort || g_interruption.interrupted()) return MX7000_NO_ANSWER;
    CommandBlock* b = new (std::nothrow) CommandBlock();
    if (!b) return MX7000_THREAD_FAILED;
    b->type = type;
    b->letter = letter;
    b->length = (DWORD)(data.size() < 123 ? data.size() : 123);
    memcpy(b->data, data.data(), b->length);
    b->answerWait = letter == 'z' && type == 'W' ? MX7000_POWERON_ANSWER_WAIT_MS : MX7000_ANSWER_WAIT_MS;
    b->refs = 2;
    b->state = kCommandNotBegun;
    HANDLE t = CreateThread(nullptr, 0, CommandThread, b, 0, nullptr);
    if (!t) {
        delete b;
        return MX7000_THREAD_FAILED;
    }
    // The thread ends within its answer wait and transfers once it holds its
    // lock; it may first wait for one command of its kind already running.
    DWORD bound = 2 * (b->answerWait + 3000);
    int result = MX7000_WAIT_FAILED;
    const DWORD w = g_interruption.wait(t, bound);
    if (w == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeThread(t, &code)) result = (int)code;
    } else if (w == WAIT_OBJECT_0 + 1) {
        // The library is being unloaded: no thread can end now, nor begin.
        result = MX7000_NO_ANSWER;
        if (InterlockedCompareExchange(&b->state, kCommandDropped, kCommandNotBegun) == kCommandNotBegun) {
            // It would begin once the library is gone. Its reference to the
            // block stays (a block left behind, should it begin after all).
            TerminateThread(t, 0);
        } else {
            // Its answer wait was ended too: it leaves the unit's code at once.
            const DWORD start = GetTickCount();
            while (b->state != kCommandDone && GetTickCount() - start < kCommandFinishMs) Sleep(1);
        }
    }
    CloseHandle(t);
    Release(b);
    return result;
}

int WriteCode8(char letter, const char* code)
{
    if (!code || strlen(code) != 8) return -1;
    return RunCommand('W', letter, std::string(code, 8));
}

std::string Hex8(unsigned value)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

}  // namespace

int Mx7000Open(const tagMxPortConfig* config)
{
    EnsureInit();
    EnterCriticalSection(&g_csOpen);
    int result = -1;
    if (g_hPort) {
        result = 0;
    } else if (config) {
        char name[sizeof config->name + 1] = {0};
        memcpy(name, config->name, sizeof config->name);
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            HANDLE evWrite = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            HANDLE evRead = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            COMMTIMEOUTS to = {};
            to.ReadIntervalTimeout = MAXDWORD;
            DCB dcb = {};
            dcb.DCBlength = sizeof dcb;
            bool ok = evWrite && evRead && SetCommTimeouts(h, &to) && GetCommState(h, &dcb);
            if (ok) {
                Mx7000ApplyConfig(*config, &dcb);
                ok = SetCommState(h, &dcb) != FALSE;
            }
            // The read block is free unless a receive thread is inside a
            // byte read (it ends within its transfer wait).
            if (ok) ok = g_readXfer.takeWithin(UnitLock::OTHER, kUnitLockBoundMs);
            if (ok) {
                EnterCriticalSection(&g_csWriteXfer);
                memset(&g_ovRead, 0, sizeof g_ovRead);
                memset(&g_ovWrite, 0, sizeof g_ovWrite);
                g_ovRead.hEvent = evRead;
                g_ovWrite.hEvent = evWrite;
                g_fail.success();
                ForgetWeight(kUnitLockBoundMs);   // the record is from before this open
                ResetEvent(g_evWriteAnswer);
                ResetEvent(g_evReadAnswer);
                ResetEvent(g_evWeightFrame);
                SetEvent(g_evIdle);
                g_hPort = h;
                LeaveCriticalSection(&g_csWriteXfer);
                g_readXfer.give();
                result = 0;
            } else {
                if (evWrite) CloseHandle(evWrite);
                if (evRead) CloseHandle(evRead);
                CloseHandle(h);
            }
        }
    }
    LeaveCriticalSection(&g_csOpen);
    return result;
}

void Mx7000Close()
{
    EnsureInit();
    // Every lock below is held only for bounded steps; a lock left behind by
    // a thread that ended inside it (at process exit) is not waited for.
    bool haveOpen = EnterBounded(&g_csOpen, 3000);
    // A command still running finds the port closed: its transfers fail and
    // it ends with 'U' after its answer wait. The read block is in use only
    // while a receive thread runs.
    bool haveReadXfer =
        g_hRxThread ? g_readXfer.takeWithin(UnitLock::OTHER, g_bProcessExiting ? 0 : kUnitLockBoundMs) : false;
    bool haveWriteXfer = EnterBounded(&g_csWriteXfer, 2000);
    if (g_hPort) {
        CloseHandle(g_hPort);
        g_hPort = nullptr;
    }
    // At process exit a reader or the receive thread ended inside the
    // record's lock leaves it taken for good: it is only tried then.
    ForgetWeight(g_bProcessExiting ? 0 : kUnitLockBoundMs);
    if (g_ovRead.hEvent) {
        CloseHandle(g_ovRead.hEvent);
        g_ovRead.hEvent = nullptr;
    }
    if (g_ovWrite.hEvent) {
        CloseHandle(g_ovWrite.hEvent);
        g_ovWrite.hEvent = nullptr;
    }
    SetEvent(g_evIdle);
    if (haveWriteXfer) LeaveCriticalSection(&g_csWriteXfer);
    if (haveReadXfer) g_readXfer.give();
    if (haveOpen) LeaveCriticalSection(&g_csOpen);
}

bool Mx7000IsPortOpen() { return g_hPort != nullptr; }

int Mx7000StartReceive(tagMxCallbacks* callbacks)
{
    EnsureInit();
    EnterCriticalSection(&g_csOpen);
    int result = 0;
    if (!g_hRxThread) {
        InterlockedExchange(&g_rxStop, 0);
        InterlockedExchange(&g_rxLeft, 0);
        if (g_interruption.interrupted()) {
            LeaveCriticalSection(&g_csOpen);
            return -1;
        }
        SendByte(Ascii::DC1);
        g_hRxThread = CreateThread(nullptr, 0, Mx7000ReceiveThread, callbacks, 0, nullptr);
        if (g_hRxThread) g_rxCallbacks = callbacks;
        else result = -1;
    }
    LeaveCriticalSection(&g_csOpen);
    return result;
}

void Mx7000StopReceive()
{
    EnsureInit();
    bool haveOpen = EnterBounded(&g_csOpen, 3000);
    HANDLE h = g_hRxThread;
    if (h) {
        // The thread tests the flag at every poll (at most a transfer wait and
        // 20 ms apart). Inside the library's detach step a thread cannot finish
        // its exit, so the wait is bounded: a thread that has left its loop is
        // let go, one that has not is ended.
        InterlockedExchange(&g_rxStop, 1);
        DWORD start = GetTickCount();
        bool ended = false;
        while (GetTickCount() - start < MX7000_STOP_WAIT_MS) {
            if (WaitForSingleObject(h, 10) == WAIT_OBJECT_0) {
                ended = true;
                break;
            }
            if (g_rxLeft) {
                ended = WaitForSingleObject(h, 50) == WAIT_OBJECT_0;
                break;
            }
        }
        if (!ended && !g_rxLeft) {
            // Stopped first: once it stands still, whether it holds the
            // record's lock or the read block is known, and what it holds
            // is given back once it has been ended. Left taken, ResetScale,
            // the next open and every later reading would wait for it.
            SuspendThread(h);
            CONTEXT at;
            memset(&at, 0, sizeof at);
            at.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(h, &at);   // returns once the thread has stopped
            TerminateThread(h, 0);
            WaitForSingleObject(h, 100);
            g_recordLock.giveBackFor(UnitLock::RECEIVER);
            g_readXfer.giveBackFor(UnitLock::RECEIVER);
            InterlockedIncrement(&g_forcedStops);
        }
        CloseHandle(h);
        g_hRxThread = nullptr;
        g_rxCallbacks = nullptr;
        SendByteBounded(Ascii::DC3, 2000);
    }
    if (haveOpen) LeaveCriticalSection(&g_csOpen);
}

int Mx7000ForcedStopCount() { return (int)g_forcedStops; }

void Mx7000InterruptWaits() { g_interruption.interrupt(); }

bool Mx7000WaitsInterrupted() { return g_interruption.interrupted(); }

bool Mx7000IsReceiving() { return g_hRxThread != nullptr; }
const tagMxCallbacks* Mx7000ReceiveCallbacks() { return g_rxCallbacks; }

void Mx7000GetWeight(tagMxWeight* out)
{
    if (!out) return;
    RecordLock lock;
    *out = g_weight;
}

bool Mx7000GetCurrentWeight(tagMxWeight* out, DWORD maxAgeMs, DWORD waitMs)
{
    auto current = [&] {
        RecordLock lock;
        if (out) *out = g_weight;
        return g_weightGood && GetTickCount() - g_weightAt <= maxAgeMs;
    };
    return WaitForCurrentFrame(current, [] { return g_hPort && g_hRxThread && !g_rxStop && !g_interruption.interrupted(); },
                               waitMs);
}

void Mx7000GetSpec(tagMxSpec* out)
{
    if (!out) return;
    RecordLock lock;
    *out = g_spec;
}

void Mx7000GetReply(tagMxReply* out)
{
    if (!out) return;
    RecordLock lock;
    *out = g_reply;
}

void Mx7000GetDRecord(tagMxDRecord* out)
{
    if (!out) return;
    RecordLock lock;
    *out = g_dRecord;
}

std::string Mx7000GetVersion()
{
    RecordLock lock;
    return std::string(g_version, strnlen(g_version, sizeof g_version));
}

int Mx7000ReadSpec() { return RunCommand('R', 'C', std::string()); }
int Mx7000ReadVersion() { return RunCommand('R', 'F', std::string()); }
int Mx7000ReadDRecord() { return RunCommand('R', 'D', std::string()); }
int Mx7000PresetTare(int value) { return RunCommand('W', 'U', Mx7000TareText(value)); }
int Mx7000Tare() { return RunCommand('W', 'T', std::string()); }
int Mx7000TareY() { return RunCommand('W', 'Y', std::string()); }
int Mx7000Zero() { return RunCommand('W', 'Z', std::string()); }
int Mx7000ZeroPowerOn() { return RunCommand('W', 'z', std::string()); }
int Mx7000ValidateChkSum(const char* code) { return WriteCode8('d', code); }
int Mx7000WriteChkSum(const char* code) { return WriteCode8('*', code); }
int Mx7000ValidateChkSumValue(unsigned value) { return RunCommand('W', 'd', Hex8(value)); }
int Mx7000WriteChkSumValue(unsigned value) { return RunCommand('W', '*', Hex8(value)); }

int Mx7000WriteSimple(char letter)
{
    if (letter != 'P' && letter != 'X' && letter != 'I' && letter != 'N') return -1;
    return RunCommand('W', letter, std::string());
}

int Mx7000WriteDRecord(const tagMxDRecord* record)
{
    if (!record) return -1;
    return RunCommand('W', 'D', Mx7000EncodeDRecord(*record));
}

int Mx7000WriteSpec(const tagMxSpec* spec)
{
    if (!spec) return -1;
    return RunCommand('W', 'C', Mx7000EncodeSpec(*spec));
}

int Mx7000SendXon() { return SendByte(Ascii::DC1) ? 0 : -1; }

bool Mx7000WaitWeightFrame(DWORD timeoutMs)
{
    EnsureInit();
    return WaitForSingleObject(g_evWeightFrame, timeoutMs) == WAIT_OBJECT_0;
}

