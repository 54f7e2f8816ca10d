// Checks of the test platform itself: resources, debug output capture and the
// null-modem pairs the harness provides.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "TestSupport.h"

using namespace testsupport;

TEST(Harness, StringTableComesInCodePage936)
{
    char buf[200] = {0};
    // LoadStringA converts the stored Unicode text to the process's ANSI code page, so these bytes
    // depend on the GetACP result checked next. It returns the length without the terminator: four
    // characters of two bytes each give 8.
    int n = LoadStringA(GetModuleHandleA(nullptr), 14, buf, sizeof buf);
    EXPECT_EQ(936u, GetACP());
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string("\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA"), std::string(buf, n));  // 微软雅黑 in GBK
}

TEST(Harness, DebugOutputIsCaptured)
{
    DebugCapture cap;
    OutputDebugStringA("hello trace\n");
    EXPECT_TRUE(cap.contains("hello trace\n"));
}

TEST(Harness, NullModemPairCarriesBytesAndRxEvent)
{
    // This end is overlapped so that the wait below can stay pending while the same thread writes
    // to the other end; a blocking wait would stop the test before WriteFile ran.
    HANDLE a = CreateFileA(ComPath(ComPort(0, 0)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE b = CreateFileA(ComPath(ComPort(0, 1)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, a);
    ASSERT_NE(INVALID_HANDLE_VALUE, b);
    ASSERT_TRUE(SetCommMask(a, EV_RXCHAR));
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The pending wait fills this in when it completes, so it and ov must stay alive until
    // GetOverlappedResult returns.
    DWORD mask = 0;
    BOOL ok = WaitCommEvent(a, &mask, &ov);
    DWORD err = ok ? 0 : GetLastError();
    EXPECT_TRUE(ok || err == ERROR_IO_PENDING) << err;
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(b, "xyz", 3, &written, nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, 2000));
    DWORD got = 0;
    GetOverlappedResult(a, &ov, &got, TRUE);
    EXPECT_TRUE(mask & EV_RXCHAR) << mask;
    CloseHandle(ov.hEvent);
    CloseHandle(a);
    CloseHandle(b);
}

namespace {

HANDLE OpenPort(int port)
{
    HANDLE h = CreateFileA(ComPath(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        COMMTIMEOUTS t = {0, 1, 300, 1, 300};
        SetCommTimeouts(h, &t);
    }
    return h;
}

// One overlapped transfer awaited to its end (at most 5 s): how it ended.
struct Transfer {
    bool done = false;     // completed with success
    DWORD count = 0;
    DWORD error = 0;       // when it failed
    DWORD tookMs = 0;
    std::string bytes;     // what a read gave
};

Transfer Move(HANDLE h, bool write, const char* data, DWORD length)
{
    Transfer t;
    char buf[64];
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD t0 = GetTickCount();
    BOOL ok = write ? WriteFile(h, data, length, nullptr, &ov) : ReadFile(h, buf, length, nullptr, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ov.hEvent, 5000) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
        ok = GetOverlappedResult(h, &ov, &t.count, TRUE);
    } else if (ok) {
        GetOverlappedResult(h, &ov, &t.count, TRUE);
    }
    t.error = ok ? 0 : GetLastError();
    t.done = ok != FALSE;
    t.tookMs = GetTickCount() - t0;
    if (t.done && !write) t.bytes.assign(buf, t.count);
    CloseHandle(ov.hEvent);
    return t;
}

}  // namespace

// A port taken away under an open handle, as a USB serial adapter pulled
// out: the name opens nothing, and the handle from before fails every
// transfer, also once the port is back; opened again, the port carries bytes.
TEST(Harness, RemovedPortFailsEveryTransferUntilOpenedAgain)
{
    const int lib = ComPort(2, 0), dev = ComPort(2, 1);
    HANDLE before = OpenPort(lib);
    HANDLE device = OpenPort(dev);
    ASSERT_NE(INVALID_HANDLE_VALUE, before);
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    Transfer w = Move(device, true, "abc", 3);
    Transfer r = Move(before, false, nullptr, 3);
    ASSERT_TRUE(w.done && r.done) << r.error;
    ASSERT_EQ("abc", r.bytes);

    // Away. (Under wine a write fails with ERROR_NOT_READY and a read with
    // ERROR_BROKEN_PIPE, both at once.)
    ASSERT_EQ("", RemovePort(lib));
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPort(lib));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
    Move(device, true, "xyz", 3);   // lost: nobody is there
    struct Step {
        const char* name;
        bool write;
    } steps[] = {{"write", true}, {"read", false}, {"write again", true}, {"read again", false}};
    for (const Step& s : steps) {
        Transfer t = Move(before, s.write, "xyz", 3);
        EXPECT_FALSE(t.done) << s.name << ": " << t.count << " bytes";
        EXPECT_LT(t.tookMs, 4000u) << s.name;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    EXPECT_FALSE(GetCommState(before, &dcb));

    // Back: a new device under the same name; the handle from before stays dead.
    ASSERT_EQ("", RestorePort(lib));
    EXPECT_FALSE(Move(before, false, nullptr, 3).done);
    EXPECT_FALSE(Move(before, true, "xyz", 3).done);
    HANDLE after = OpenPort(lib);
    ASSERT_NE(INVALID_HANDLE_VALUE, after);
    w = Move(device, true, "ghi", 3);
    r = Move(after, false, nullptr, 3);
    EXPECT_TRUE(w.done && r.done) << r.error;
    EXPECT_EQ("ghi", r.bytes);   // what was sent while it was away is lost
    CloseHandle(before);
    CloseHandle(after);
    CloseHandle(device);
}
