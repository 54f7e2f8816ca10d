// Unloading the real library while the stream scale's weight monitor thread
// runs: the library's entry point closes the scale, and that must come back
// within a bounded time although no thread can finish exiting during it.
// One load and unload per process: the port's own event monitor is ended by
// force at unload, after which this process should not load the library again.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>

#include "TestSupport.h"
#include "sim/ScaleSim.h"

using namespace testsupport;

namespace {

typedef int(__stdcall* ReadStandardFn)(char*);

TEST(UnloadWithMonitor, SilentScaleInLongLineRead)
{
    std::string dll = DllPath();
    if (dll.empty() || !FileExists(dll)) GTEST_SKIP() << "library not built";
    std::string folder = CurrentDir() + "\\unload";
    MakeDirs(folder);
    std::string copy = folder + "\\nuvex_io_stdcall.dll";
    ASSERT_TRUE(CopyFileA(dll.c_str(), copy.c_str(), FALSE));
    ASSERT_TRUE(WriteTextFile(folder + "\\toppriority", "x"));
    // Fetch mode, and a missing byte does not end the line read: the monitor
    // thread sits in a long read of a scale that sends nothing.
    std::string ini = "[CONFIG]\r\nCOMMMODE=1\r\nPRINTQUEUE=0\r\nHV735ScaleFetchMode=1\r\n"
                      "UFISUNSTABLEZERO=0\r\nCOMMPORT_SCALE=" + std::to_string(ComPort(0, 0)) + "\r\n"
                      "PARALLELPORT_PRINTER=NUL9\r\n[DEBUG]\r\nMESSAGE=0\r\n";
    ASSERT_TRUE(WriteTextFile(folder + "\\config.ini", ini));
    StreamSimScale sim;
    ASSERT_TRUE(sim.open(ComPort(0, 1)));

    HMODULE h = LoadLibraryA(copy.c_str());
    ASSERT_NE(nullptr, h);
    ReadStandardFn readStandard = (ReadStandardFn)GetProcAddress(h, "read_standard");
    if (!readStandard) {
        FreeLibrary(h);
        GTEST_SKIP() << "read_standard not exported yet";
    }
    char record[64] = {0};
    // Opens the scale; nothing has come from it since: a failed reading.
    EXPECT_EQ(242, readStandard(record));
    Sleep(400);
    DWORD t0 = Now();
    FreeLibrary(h);
    EXPECT_LT(Now() - t0, 2500u);
    sim.close();
}

}  // namespace
