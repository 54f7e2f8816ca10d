// The weighing module (COMMMODE 4) through the real library when its receive
// thread does not stop when asked: ResetScale ends it by force after its
// bound. Whatever it was doing then (reading a byte, storing a frame in the
// weight record, or sleeping between polls), ResetScale returns within its
// bound, and the next reading opens the scale again and is good: nothing
// waits for a lock that the ended thread held. The host makes the thread
// stand still by suspending it at a random moment, as a thread that gets no
// time on a loaded machine would.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <cstring>
#include <set>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/Mx7000Sim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const DWORD kStopBoundMs = 8000;      // the receiver's stop (1 s), its forced end and the close
const DWORD kReadingBoundMs = 15000;  // the open (access code, specification) and a good reading

typedef LONG(WINAPI* QueryThread)(HANDLE, int, PVOID, ULONG, PULONG);
const int kThreadStartAddress = 9;    // ThreadQuerySetWin32StartAddress

// The threads of this process that began in the library and still run.
std::set<DWORD> LibraryThreads(HMODULE library)
{
    std::set<DWORD> ids;
    MODULEINFO info;
    if (!K32GetModuleInformation(GetCurrentProcess(), library, &info, sizeof info)) return ids;
    const ULONG_PTR base = (ULONG_PTR)info.lpBaseOfDll;
    QueryThread query = (QueryThread)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread");
    if (!query) return ids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE t = OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, te.th32ThreadID);
        if (!t) continue;
        PVOID start = nullptr;
        if (query(t, kThreadStartAddress, &start, sizeof start, nullptr) == 0 && (ULONG_PTR)start >= base &&
            (ULONG_PTR)start - base < info.SizeOfImage && WaitForSingleObject(t, 0) == WAIT_TIMEOUT)
            ids.insert(te.th32ThreadID);
        CloseHandle(t);
    }
    CloseHandle(snap);
    return ids;
}

// One export called on a thread of its own, so that a call that never
// returns fails the test instead of hanging it.
struct Call {
    FnVoid fnVoid = nullptr;
    FnBuf fnBuf = nullptr;
    char record[64];
    volatile int result = 0;
};

DWORD WINAPI RunCall(LPVOID p)
{
    Call* c = static_cast<Call*>(p);
    c->result = c->fnVoid ? c->fnVoid() : c->fnBuf(c->record);
    return 0;
}

// The result, or -1 when the call had not returned within boundMs (the
// thread and its block are then left behind).
int CallWithin(Call* c, DWORD boundMs)
{
    HANDLE t = CreateThread(nullptr, 0, RunCall, c, 0, nullptr);
    if (!t) return -2;
    const bool returned = WaitForSingleObject(t, boundMs) == WAIT_OBJECT_0;
    CloseHandle(t);
    return returned ? c->result : -1;
}

// Reads until a good reading of `weight` or until boundMs has passed; each
// read has the bound of its own. True when good.
bool GoodReadingWithin(FnBuf read, const std::string& weight, DWORD boundMs, int* lastResult)
{
    const DWORD t0 = GetTickCount();
    do {
        Call* c = new Call;
        c->fnBuf = read;
        const int r = CallWithin(c, boundMs);
        *lastResult = r;
        if (r == -1) return false;   // c stays with the thread that never returned
        const std::string text(c->record + 1, strnlen(c->record + 1, 7));
        delete c;
        if (r == 240 && text == weight) return true;
        Sleep(20);
    } while (GetTickCount() - t0 < boundMs);
    return false;
}

TEST(DllWeighingModuleStop, AReceiverEndedByForceLeavesNoLockTaken)
{
    Mx7000Sim sim;
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    sim.setWeight("0001.500", "0000.000");
    Library lib("mx7kstop", Ini(Key("PRINTQUEUE", 0) + Key("PARALLELPORT_PRINTER", "NUL9") + Key("COMMMODE", 4) +
                                Key("SCALE_PORT_NAME", "COM" + std::to_string(ComPort(0, 0))) +
                                Key("COMM310PARAM_SCALE", "38400, N, 8, 1") + Key("QT310ZeroResetOnStart", 0)));
    ASSERT_TRUE(lib.load());
    FnBuf read = lib.fn<FnBuf>("read_standard");
    FnVoid reset = lib.fn<FnVoid>("ResetScale");
    int last = 0;
    ASSERT_TRUE(GoodReadingWithin(read, "1.500", kReadingBoundMs, &last)) << last;

    const int kRounds = 30;
    int forced = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round + 1);
        // The receive thread is the library's only thread that keeps running.
        std::set<DWORD> threads;
        for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < 5000; Sleep(10)) {
            threads = LibraryThreads(lib.module());
            if (threads.size() == 1) break;
        }
        ASSERT_EQ(1u, threads.size());
        HANDLE rx = OpenThread(THREAD_SUSPEND_RESUME | SYNCHRONIZE, FALSE, *threads.begin());
        ASSERT_NE(nullptr, rx);
        // A frame comes every 40 ms; the thread reads its bytes one by one,
        // stores it, and sleeps 20 ms when nothing is there.
        Sleep((DWORD)(round * 7 % 41));
        ASSERT_NE((DWORD)-1, SuspendThread(rx));

        Call* stop = new Call;
        stop->fnVoid = reset;
        const DWORD t0 = GetTickCount();
        const int r = CallWithin(stop, kStopBoundMs);
        EXPECT_NE(-1, r) << "ResetScale did not return within " << kStopBoundMs << " ms";
        if (r == -1) {
            CloseHandle(rx);
            break;   // stop stays with the thread inside the library
        }
        delete stop;
        EXPECT_LT(GetTickCount() - t0, kStopBoundMs);
        if (WaitForSingleObject(rx, 2000) == WAIT_OBJECT_0) ++forced;
        else ResumeThread(rx);   // not ended by the library: let it go on
        CloseHandle(rx);

        sim.setWeight(round % 2 ? "0001.500" : "0002.250", "0000.000");
        EXPECT_TRUE(GoodReadingWithin(read, round % 2 ? "1.500" : "2.250", kReadingBoundMs, &last))
            << "no good reading after the receiver was ended; the last result " << last;
        if (HasFailure()) break;
    }
    printf("  the receive thread was ended by force in %d of %d rounds\n", forced, kRounds);
    EXPECT_GT(forced, 0);
    sim.close();
}

}  // namespace
