// Checks of the test platform itself: resources, debug output capture and the
// null-modem pairs the harness provides.
#include <gtest/gtest.h>
#include <windows.h>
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
