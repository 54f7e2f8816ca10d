// The serial port class over the harness's null-modem pairs: the library end
// is pair 0 end 0, the device end (SimSerial) pair 0 end 1.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"
#include "class/scale/Dialog06/cnComm.h"
#include "sim/SimSerial.h"

using namespace testsupport;

namespace {

// Counts the hooks the monitor thread calls.
class CountingComm : public cnComm {
public:
    explicit CountingComm(bool monitor = true) : cnComm(monitor, FILE_FLAG_OVERLAPPED) {}
    ~CountingComm() override { cnComm::Close(); }
    void OnReceive() override { ++receive; }
    void OnDSR() override { ++dsr; }
    void OnCTS() override { ++cts; }
    void OnBreak() override { ++brk; }
    void OnTXEmpty() override { ++txEmpty; }
    void OnError() override { ++error; cnComm::OnError(); }
    void OnRing() override { ++ring; }
    void OnRLSD() override { ++rlsd; }
    void Dispatch(DWORD word) { DispatchEvent(word); }
    HANDLE ThreadHandle() const { return m_hThread; }
    const DCB& Settings() const { return m_dcb; }
    int Total() const { return receive + dsr + cts + brk + txEmpty + error + ring + rlsd; }

    std::atomic<int> receive{0}, dsr{0}, cts{0}, brk{0}, txEmpty{0}, error{0}, ring{0}, rlsd{0};
};

bool WaitUntil(const std::function<bool()>& cond, DWORD ms)
{
    DWORD start = Now();
    while (!cond()) {
        if (Now() - start > ms) return false;
        Sleep(5);
    }
    return true;
}

// A port opened, set up and configured as every user does it.
class CommPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        port.SetPort(ComPort(0, 0));
        ASSERT_TRUE(port.Open());
        ASSERT_TRUE(port.Setup());
        ASSERT_TRUE(port.SetState("9600, n, 8, 1"));
        ASSERT_TRUE(device.open(ComPort(0, 1), 9600, 20));
        device.purge();
    }
    CountingComm port;
    SimSerial device;
};

// The value the 64th new handle gets. Handle slots are reused lowest first,
// so a handle left open anywhere below moves it up.
HANDLE HandleHighWater()
{
    HANDLE h[64];
    for (HANDLE& e : h) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE top = h[63];
    for (HANDLE e : h) CloseHandle(e);
    return top;
}

}  // namespace

TEST(CommClosed, DeviceNameFollowsPortNumber)
{
    struct Case { int port; const char* name; } cases[] = {
        {1, "\\\\.\\COM1"}, {3, "\\\\.\\COM3"}, {12, "\\\\.\\COM12"}, {1024, "\\\\.\\COM1024"},
    };
    for (const Case& c : cases) {
        cnComm comm(false, FILE_FLAG_OVERLAPPED);
        comm.SetPort(c.port);
        EXPECT_STREQ(c.name, comm.GetDeviceName());
        EXPECT_EQ(c.port, comm.GetPort());
    }
}

TEST(CommClosed, EveryOperationFailsQuietly)
{
    cnComm comm(true, FILE_FLAG_OVERLAPPED);
    EXPECT_EQ(INVALID_HANDLE_VALUE, comm.handle);
    EXPECT_EQ(0x1FDu, comm.GetEventMask());
    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(0u, comm.Read(buf, 4, 10));
    EXPECT_EQ(0u, comm.Write("ab", 2));
    EXPECT_FALSE(comm.Setup());
    EXPECT_FALSE(comm.SetState("9600, n, 8, 1"));
    EXPECT_FALSE(comm.SetState(9600, 8, NOPARITY, ONESTOPBIT));
    EXPECT_FALSE(comm.StopMonitor(100));
    comm.Close();   // nothing happens
    EXPECT_EQ(INVALID_HANDLE_VALUE, comm.handle);
}

TEST(CommClosed, OpenOfMissingPortFailsAndStaysClosed)
{
    cnComm comm(true, FILE_FLAG_OVERLAPPED);
    comm.SetPort(999);
    EXPECT_FALSE(comm.Open());
    EXPECT_EQ(INVALID_HANDLE_VALUE, comm.handle);
    EXPECT_FALSE(comm.IsMonitorRunning());
}

TEST(CommOpen, LineSettingsAndTimeoutsReachTheDriver)
{
    struct Case {
        const char* text;      // nullptr: numeric form
        DWORD baud; BYTE bits, parity, stop;
    } cases[] = {
        {"9600, n, 8, 1", 9600, 8, NOPARITY, ONESTOPBIT},
        {"38400, E, 8, 1", 38400, 8, EVENPARITY, ONESTOPBIT},
        {"4800,o,7,2", 4800, 7, ODDPARITY, TWOSTOPBITS},
        {nullptr, 19200, 8, NOPARITY, ONESTOPBIT},
        {nullptr, 115200, 7, EVENPARITY, TWOSTOPBITS},
    };
    CountingComm comm(false);
    comm.SetPort(ComPort(1, 0));
    ASSERT_TRUE(comm.Open());
    ASSERT_TRUE(comm.Setup());

    COMMTIMEOUTS to = {};
    ASSERT_TRUE(GetCommTimeouts(comm.handle, &to));
    EXPECT_EQ(0u, to.ReadIntervalTimeout);
    EXPECT_EQ(1u, to.ReadTotalTimeoutMultiplier);
    EXPECT_EQ(1000u, to.ReadTotalTimeoutConstant);
    EXPECT_EQ(1u, to.WriteTotalTimeoutMultiplier);
    EXPECT_EQ(1000u, to.WriteTotalTimeoutConstant);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : std::to_string(c.baud));
        bool ok = c.text ? comm.SetState(c.text) : comm.SetState(c.baud, c.bits, c.parity, c.stop);
        ASSERT_TRUE(ok);
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(comm.handle, &dcb));
        EXPECT_EQ(c.baud, dcb.BaudRate);
        EXPECT_EQ(c.stop, dcb.StopBits);
        // A pseudo-terminal keeps 8 data bits without parity whatever it is
        // given, so those two are checked in what was handed to SetCommState.
        EXPECT_EQ(c.baud, comm.Settings().BaudRate);
        EXPECT_EQ(c.bits, comm.Settings().ByteSize);
        EXPECT_EQ(c.parity, comm.Settings().Parity);
        EXPECT_EQ(c.stop, comm.Settings().StopBits);
    }
    EXPECT_FALSE(comm.SetState("not a setting"));
    comm.Close();
    EXPECT_EQ(INVALID_HANDLE_VALUE, comm.handle);
}

TEST_F(CommPair, AllByteValuesTravelBothWays)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));

    EXPECT_EQ(256u, port.Write(all.data(), 256));
    EXPECT_EQ(all, device.readExact(256, 3000));

    ASSERT_TRUE(device.write(all));
    std::string got(256, '\0');
    DWORD n = port.Read(&got[0], 256, 2000);
    EXPECT_EQ(256u, n);
    EXPECT_EQ(all, got);
}

TEST_F(CommPair, ReadWithNothingArrivingReturnsZeroAfterItsWait)
{
    struct Case { DWORD length, wait; } cases[] = {{1, 110}, {10, 200}};
    for (const Case& c : cases) {
        char buf[16];
        DWORD expected = c.wait + c.length * 5;
        DWORD start = Now();
        EXPECT_EQ(0u, port.Read(buf, c.length, c.wait));
        DWORD took = Now() - start;
        EXPECT_GE(took + 20, expected) << "length " << c.length;
        EXPECT_LE(took, expected + 600) << "length " << c.length;
    }
}

TEST_F(CommPair, TimedOutReadLeavesBufferAloneAndNextReadGetsTheBytes)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(0u, port.Read(buf, 4, 50));
    // Bytes that come after the call has returned must not land in its buffer.
    ASSERT_TRUE(device.write("abcd"));
    Sleep(200);
    EXPECT_EQ(std::string(8, 'x'), std::string(buf, 8));

    char next[4] = {0};
    EXPECT_EQ(4u, port.Read(next, 4, 500));
    EXPECT_EQ("abcd", std::string(next, 4));
}

TEST_F(CommPair, ReadEndsEarlyWithFewerBytesAtTheDriverTimeout)
{
    // The driver's own time-out (1000 ms + 1 ms per byte) ends the read
    // before the caller's long wait; the bytes that came are returned.
    ASSERT_TRUE(device.write("abc"));
    char buf[10] = {0};
    DWORD start = Now();
    DWORD n = port.Read(buf, 10, 5000);
    DWORD took = Now() - start;
    EXPECT_EQ(3u, n);
    EXPECT_EQ("abc", std::string(buf, 3));
    EXPECT_GE(took, 800u);
    EXPECT_LT(took, 4000u);
}

TEST_F(CommPair, WriteIsBoundedAndCountsBytes)
{
    DWORD start = Now();
    EXPECT_EQ(10u, port.Write("0123456789", 10));
    EXPECT_LE(Now() - start, 70u + 200u);
    EXPECT_EQ("0123456789", device.readExact(10, 2000));
}

TEST_F(CommPair, ReceiveHookFiresOnIncomingCharacters)
{
    ASSERT_TRUE(port.IsMonitorRunning());
    ASSERT_TRUE(device.write("A"));
    EXPECT_TRUE(WaitUntil([&] { return port.receive > 0; }, 3000));
    // The monitor's SetCommMask worked: no failure box was shown.
    EXPECT_EQ(nullptr, FindWindowA(nullptr, "Class cnComm"));
    char c = 0;
    EXPECT_EQ(1u, port.Read(&c, 1, 500));
    EXPECT_EQ('A', c);
}

TEST_F(CommPair, OpenOnOpenPortReopensItWithNewMonitor)
{
    HANDLE oldThread = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), port.ThreadHandle(), GetCurrentProcess(),
                                &oldThread, 0, FALSE, DUPLICATE_SAME_ACCESS));
    DWORD start = Now();
    ASSERT_TRUE(port.Open());
    EXPECT_LT(Now() - start, 1000u);
    EXPECT_NE(INVALID_HANDLE_VALUE, port.handle);
    // The old monitor has let go of the port; its exit follows at once.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(oldThread, 1000));
    CloseHandle(oldThread);
    ASSERT_TRUE(port.IsMonitorRunning());

    ASSERT_TRUE(port.Setup());
    ASSERT_TRUE(port.SetState("9600, n, 8, 1"));
    int before = port.receive;
    ASSERT_TRUE(device.write("Z"));
    EXPECT_TRUE(WaitUntil([&] { return port.receive > before; }, 3000));
    char c = 0;
    EXPECT_EQ(1u, port.Read(&c, 1, 500));
    EXPECT_EQ('Z', c);
}

TEST_F(CommPair, StopMonitorEndsTheThreadWithinItsTime)
{
    HANDLE thread = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), port.ThreadHandle(), GetCurrentProcess(),
                                &thread, 0, FALSE, DUPLICATE_SAME_ACCESS));
    Sleep(50);   // let it reach its wait
    DWORD start = Now();
    EXPECT_TRUE(port.StopMonitor(1000));
    DWORD took = Now() - start;
    // It left its wait by itself, well before being terminated.
    EXPECT_LT(took, 500u);
    // StopMonitor returns once the thread has let go of the port; the thread's
    // own exit follows at once (and was not forced: exit code 0).
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 1000));
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(thread);
    EXPECT_FALSE(port.IsMonitorRunning());
    EXPECT_FALSE(port.StopMonitor(100));

    // The port still works without a monitor, and no hook fires any more.
    int before = port.Total();
    ASSERT_TRUE(device.write("q"));
    char c = 0;
    EXPECT_EQ(1u, port.Read(&c, 1, 500));
    EXPECT_EQ('q', c);
    Sleep(100);
    EXPECT_EQ(before, port.Total());

    EXPECT_TRUE(port.StartMonitor());
    EXPECT_FALSE(port.StartMonitor());
}

TEST_F(CommPair, CloseStopsMonitorQuickly)
{
    DWORD start = Now();
    port.Close();
    EXPECT_LT(Now() - start, 500u);
    EXPECT_EQ(INVALID_HANDLE_VALUE, port.handle);
    EXPECT_FALSE(port.IsMonitorRunning());
}

TEST(CommOpen, WithoutMonitorOnOpenNoThreadRuns)
{
    CountingComm comm(false);
    comm.SetPort(ComPort(2, 0));
    ASSERT_TRUE(comm.Open());
    EXPECT_FALSE(comm.IsMonitorRunning());
    ASSERT_TRUE(comm.Setup());
    ASSERT_TRUE(comm.SetState(9600, 8, NOPARITY, ONESTOPBIT));
    SimSerial dev;
    ASSERT_TRUE(dev.open(ComPort(2, 1)));
    ASSERT_TRUE(dev.write("hi"));
    char buf[2] = {0};
    EXPECT_EQ(2u, comm.Read(buf, 2, 500));
    EXPECT_EQ("hi", std::string(buf, 2));
    EXPECT_EQ(0, comm.Total());
}

TEST(CommOpen, DestructorOfOpenPortWithMonitorReturnsQuickly)
{
    DWORD start = Now();
    {
        cnComm comm(true, FILE_FLAG_OVERLAPPED);
        comm.SetPort(ComPort(2, 0));
        ASSERT_TRUE(comm.Open());
        Sleep(50);
    }
    EXPECT_LT(Now() - start, 1000u);
    // The port is free again.
    HANDLE h = CreateFileA(ComPath(ComPort(2, 0)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

TEST(CommDispatch, EachExactEventCallsItsHookOnly)
{
    struct Case { DWORD word; std::atomic<int> CountingComm::*hook; } cases[] = {
        {EV_RXCHAR, &CountingComm::receive}, {EV_TXEMPTY, &CountingComm::txEmpty},
        {EV_CTS, &CountingComm::cts},        {EV_DSR, &CountingComm::dsr},
        {EV_RLSD, &CountingComm::rlsd},      {EV_BREAK, &CountingComm::brk},
        {EV_ERR, &CountingComm::error},      {EV_RING, &CountingComm::ring},
    };
    for (const Case& c : cases) {
        CountingComm comm(false);
        comm.Dispatch(c.word);
        EXPECT_EQ(1, (comm.*c.hook).load()) << std::hex << c.word;
        EXPECT_EQ(1, comm.Total()) << std::hex << c.word;
    }
    DWORD none[] = {0, EV_RXFLAG, EV_RXCHAR | EV_TXEMPTY, EV_CTS | EV_DSR, 0x1FD};
    for (DWORD word : none) {
        CountingComm comm(false);
        comm.Dispatch(word);
        EXPECT_EQ(0, comm.Total()) << std::hex << word;
    }
}

TEST(CommOpen, NoHandleIsLeftBehindByOpenCloseAndTransfers)
{
    SimSerial dev;
    ASSERT_TRUE(dev.open(ComPort(2, 1)));
    HANDLE before = HandleHighWater();
    for (int i = 0; i < 3; ++i) {
        cnComm comm(true, FILE_FLAG_OVERLAPPED);
        comm.SetPort(ComPort(2, 0));
        ASSERT_TRUE(comm.Open());
        ASSERT_TRUE(comm.Open());   // re-open: the first monitor's handle goes too
        ASSERT_TRUE(comm.Setup());
        EXPECT_EQ(2u, comm.Write("ab", 2));
        char c;
        EXPECT_EQ(0u, comm.Read(&c, 1, 20));
        comm.Close();
        ASSERT_TRUE(comm.Open());
    }
    Sleep(50);
    EXPECT_EQ(before, HandleHighWater());
}

namespace {

// CPU time (user + kernel) a thread has used so far, in milliseconds.
double ThreadCpuMs(HANDLE thread)
{
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(thread, &created, &ended, &kernel, &user)) return -1;
    auto ms = [](const FILETIME& t) {
        return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

}  // namespace

// A port whose device went away fails every wait for events at once; the
// monitor must not spin on it until the port is closed.
TEST_F(CommPair, MonitorPausesWhileItsWaitsFail)
{
    HANDLE thread = port.ThreadHandle();
    ASSERT_NE(nullptr, thread);
    Sleep(50);   // let it reach its wait
    // Take the device away behind the object's back: every later call on the
    // port's handle fails.
    HANDLE gone = port.handle;
    ASSERT_TRUE(CloseHandle(gone));
    Sleep(200);
    // EXPECT rather than ASSERT from here: the closed handle must be
    // forgotten at the end in any case.
    double before = ThreadCpuMs(thread);
    EXPECT_GE(before, 0.0);
    Sleep(1000);
    double used = ThreadCpuMs(thread) - before;
    EXPECT_LT(used, 150.0) << "the monitor used " << used << " ms of CPU in one second";

    // It still stops at once when told to.
    DWORD start = Now();
    EXPECT_TRUE(port.StopMonitor(1000));
    EXPECT_LT(Now() - start, 500u);
    port.handle = INVALID_HANDLE_VALUE;   // already closed above
}

namespace {

// A monitor that never ends by itself (as one blocked in a hook).
class StuckMonitorComm : public cnComm {
public:
    StuckMonitorComm() : cnComm(false, FILE_FLAG_OVERLAPPED), never_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~StuckMonitorComm() override { CloseHandle(never_); }
    DWORD MonitorThread() override
    {
        WaitForSingleObject(never_, INFINITE);
        return 0;
    }
    HANDLE ThreadHandle() const { return m_hThread; }
private:
    HANDLE never_;
};

}  // namespace

TEST(CommMonitorStuck, TerminatedAfterItsTimeWithoutLeavingHandles)
{
    StuckMonitorComm comm;
    comm.SetPort(ComPort(2, 0));
    HANDLE before = HandleHighWater();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(comm.StartMonitor());
        HANDLE thread = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), comm.ThreadHandle(), GetCurrentProcess(),
                                    &thread, 0, FALSE, DUPLICATE_SAME_ACCESS));
        Sleep(20);
        DWORD start = Now();
        EXPECT_TRUE(comm.StopMonitor(100));
        DWORD took = Now() - start;
        EXPECT_GE(took + 10, 100u);
        EXPECT_LT(took, 1000u);
        EXPECT_FALSE(comm.IsMonitorRunning());
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 1000));
        CloseHandle(thread);
    }
    EXPECT_EQ(before, HandleHighWater());
}

TEST(CommMonitorFailure, BoxTextNamesPlacePortHandleMaskAndError)
{
    EXPECT_EQ("C:\\src\\cnComm.cpp(123) : COM7 Call WINAPI SetCommMask(ffffffff, 1fd) Fail, "
              "thread work invalid! GetLastError() = 6;",
              cnComm::FormatMaskFailure("C:\\src\\cnComm.cpp", 123, 7, INVALID_HANDLE_VALUE,
                                        0x1FD, 6));
    EXPECT_EQ("x.cpp(1) : COM1024 Call WINAPI SetCommMask(a4, 1fd) Fail, thread work invalid! "
              "GetLastError() = 31;",
              cnComm::FormatMaskFailure("x.cpp", 1, 1024, reinterpret_cast<HANDLE>(0xA4), 0x1FD, 31));
    // A long source path is cut at 255 characters.
    std::string longPath(300, 'p');
    std::string text = cnComm::FormatMaskFailure(longPath.c_str(), 9, 1, nullptr, 0x1FD, 5);
    EXPECT_EQ(255u, text.size());
    EXPECT_EQ(std::string(255, 'p'), text);
}

static BOOL CALLBACK CollectBoxText(HWND child, LPARAM p)
{
    char buf[512] = {0};
    GetWindowTextA(child, buf, sizeof buf);
    if (strstr(buf, "SetCommMask")) *reinterpret_cast<std::string*>(p) = buf;
    return TRUE;
}

// Runs last in this program: it may leave a terminated thread behind.
TEST(CommMonitorFailure, FailingSetCommMaskReportsAndEndsTheMonitor)
{
    // A monitor started on a port that is not open cannot set its mask.
    CountingComm comm(false);
    comm.SetPort(7);
    ASSERT_TRUE(comm.StartMonitor());
    HANDLE thread = comm.ThreadHandle();
    HWND box = nullptr;
    WaitUntil([&] {
        box = FindWindowA(nullptr, "Class cnComm");
        return box != nullptr || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    }, 5000);
    if (box) {
        std::string text;
        EnumChildWindows(box, &CollectBoxText, reinterpret_cast<LPARAM>(&text));
        EXPECT_NE(std::string::npos, text.find("cnComm.cpp(")) << text;
        EXPECT_NE(std::string::npos,
                  text.find(") : COM7 Call WINAPI SetCommMask(ffffffff, 1fd) Fail, thread work "
                            "invalid! GetLastError() = 6;")) << text;
        // Blocked in the box: terminated after its 100 ms.
        DWORD start = Now();
        EXPECT_TRUE(comm.StopMonitor(100));
        EXPECT_LT(Now() - start, 1000u);
    } else {
        // Without a desktop the box returns at once: the thread ends with 1.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
        DWORD code = 0;
        GetExitCodeThread(thread, &code);
        EXPECT_EQ(1u, code);
        EXPECT_TRUE(comm.StopMonitor(100));
    }
    EXPECT_FALSE(comm.IsMonitorRunning());
    EXPECT_EQ(0, comm.Total());
}

// A monitor thread that cannot finish exiting (as while the library is being
// unloaded) must not be terminated by StopMonitor: killing a thread blocked in
// its exit corrupts the loader's lock. Holding the loader lock in a thread
// callback makes the monitor's exit wait just as it does at unload.
namespace {
CountingComm* g_stopUnderLoaderLock = nullptr;
DWORD g_stopUnderLoaderLockTook = 0;
bool g_stopUnderLoaderLockResult = false;

DWORD WINAPI ShortLivedThread(LPVOID) { return 0; }

void NTAPI StopMonitorFromThreadCallback(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_DETACH && g_stopUnderLoaderLock) {
        CountingComm* port = g_stopUnderLoaderLock;
        g_stopUnderLoaderLock = nullptr;
        DWORD start = GetTickCount();
        g_stopUnderLoaderLockResult = port->StopMonitor(1000);
        g_stopUnderLoaderLockTook = GetTickCount() - start;
    }
}
}  // namespace

extern "C" {
#ifdef __GNUC__
__attribute__((section(".CRT$XLF"), used))
#endif
PIMAGE_TLS_CALLBACK g_stopMonitorTlsCallback = StopMonitorFromThreadCallback;
}

TEST_F(CommPair, StopMonitorUnderTheLoaderLockLetsTheThreadEndByItself)
{
    HANDLE thread = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), port.ThreadHandle(), GetCurrentProcess(),
                                &thread, 0, FALSE, DUPLICATE_SAME_ACCESS));
    Sleep(50);
    g_stopUnderLoaderLock = &port;
    // A short-lived thread: its exit runs the callback under the loader lock.
    HANDLE helper = CreateThread(nullptr, 0, ShortLivedThread, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, helper);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(helper, 5000));
    CloseHandle(helper);
    EXPECT_TRUE(g_stopUnderLoaderLockResult);
    EXPECT_LT(g_stopUnderLoaderLockTook, 900u);   // did not sit out the whole wait
    // Once the loader lock is free the monitor finishes by itself: exit code 0, not terminated.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 3000));
    DWORD code = 99;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(thread);
}

// How a transfer ended, on the pair: the caller's wait ending first is a
// time-out; the driver's own time-out (1000 ms + 1 ms per byte, set by Setup)
// ending first is a read done with the bytes that came (none at all, too);
// a closed port fails with the system's error.
TEST_F(CommPair, TransferResultsSayHowEachEnded)
{
    struct Case {
        const char* what;
        const char* send;  // written by the device first
        DWORD length, wait;
        TransferResult::Outcome outcome;
        DWORD count, minMs, maxMs;
    } cases[] = {
        {"caller's wait first", "", 4, 100, TransferResult::TimedOut, 0, 120, 900},
        {"driver's time-out first, nothing came", "", 4, 5000, TransferResult::Done, 0, 1004, 4000},
        {"driver's time-out first, part came", "ab", 4, 5000, TransferResult::Done, 2, 1004, 4000},
        {"all came", "abcd", 4, 5000, TransferResult::Done, 4, 0, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.send) {
            ASSERT_TRUE(device.write(c.send));
            Sleep(100);
        }
        char buf[8];
        memset(buf, '.', sizeof buf);
        DWORD start = Now();
        TransferResult r = port.ReadResult(buf, c.length, c.wait);
        DWORD took = Now() - start;
        EXPECT_EQ(c.outcome, r.outcome);
        EXPECT_EQ(c.count, r.count);
        EXPECT_EQ(0u, r.error);
        EXPECT_EQ(std::string(c.send), std::string(buf, c.count));
        EXPECT_GE(took + 120, c.minMs);   // the driver's clock may run a little early
        EXPECT_LE(took, c.maxMs);
    }
    TransferResult w = port.WriteResult("xyz", 3);
    EXPECT_EQ(TransferResult::Done, w.outcome);
    EXPECT_EQ(3u, w.count);
    EXPECT_EQ("xyz", device.readExact(3, 2000));

    port.Close();
    char buf[2];
    TransferResult closedRead = port.ReadResult(buf, 2, 100);
    TransferResult closedWrite = port.WriteResult("ab", 2);
    EXPECT_EQ(TransferResult::Failed, closedRead.outcome);
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, closedRead.error);
    EXPECT_EQ(TransferResult::Failed, closedWrite.outcome);
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, closedWrite.error);
    EXPECT_EQ(0u, port.Read(buf, 2, 100));
}
