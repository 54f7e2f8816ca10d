// Unloading the library while its serial devices are still open, then
// loading it again in the same process, as a host that reloads its device
// library does.
//
// Disabled: under wine the serial monitor thread of an open port, stopped
// inside the library's detach step (where it cannot finish its exit) and then
// ended by force, can leave the loader locked, so the second load never
// returns. The wait here is bounded so that the failure is reported rather
// than hanging the test itself; the program may still hang at exit.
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

TEST(DllReload, DISABLED_ReloadAfterUnloadWithOpenScale)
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

}  // namespace
