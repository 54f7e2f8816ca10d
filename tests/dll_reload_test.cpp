// Unloading the library while its serial devices are still open, then
// loading it again in the same process, as a host that reloads its device
// library does.
//
// Both are disabled: under wine 8 the second load sometimes never returns
// (always when it runs on a thread created after the unload): wine's
// allocation of the new module's TLS slot loops over its list of threads.
// Run them with --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

DWORD WINAPI LoadOnThread(LPVOID p)
{
    return static_cast<Library*>(p)->load() ? 0 : 1;
}

TEST(DllReload, DISABLED_ReloadOnANewThreadAfterUnloadWithOpenScale)
{
    StreamSimScale sim;
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    sim.start(40);
    const std::string ini = Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                Key("PARALLELPORT_PRINTER", "NUL9"));
    {
        Library first("first", ini);
        ASSERT_TRUE(first.load());
        char rec[18];
        EXPECT_EQ(240, first.fn<FnBuf>("read_standard")(rec));   // opens the scale
        Sleep(200);
        first.unload();   // closes it inside the detach step
    }
    Library second("second", ini);
    HANDLE t = CreateThread(nullptr, 0, LoadOnThread, &second, 0, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000)) << "the second load did not return";
    CloseHandle(t);
    sim.stop();
    sim.close();
}

TEST(DllReload, DISABLED_ReloadAfterUnloadWithOpenScaleReadsAgain)
{
    StreamSimScale sim;
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    sim.start(40);
    const std::string ini = Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                Key("PARALLELPORT_PRINTER", "NUL9"));
    {
        Library first("first", ini);
        ASSERT_TRUE(first.load());
        char rec[18];
        EXPECT_EQ(240, first.fn<FnBuf>("read_standard")(rec));   // opens the scale
        Sleep(200);
        first.unload();   // closes it inside the detach step
    }
    Library second("second", ini);
    ASSERT_TRUE(second.load());
    char rec[18];
    EXPECT_EQ(240, second.fn<FnBuf>("read_standard")(rec));
    second.unload();
    sim.stop();
    sim.close();
}

}  // namespace
