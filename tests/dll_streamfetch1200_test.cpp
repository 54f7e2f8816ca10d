// The stream scale in fetch mode on a slow line: 1200 baud, the scale
// sending its lines back to back (a line's 20 bytes take 166.7 ms, and the
// next follows at once), through the real library. The simulator paces every
// byte at the line's rate, so the monitor's purge after an open cuts a line
// and its first whole line comes only after the rest of that one.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "dll_streamscale.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const DWORD kBaud = 1200;
const DWORD kLineMs = 167;   // 20 bytes of 10 bits at 1200 baud

class DllStreamFetch1200 : public StreamScaleSuite<kLineMs> {
protected:
    static void SetUpTestSuite()
    {
        StartSuite("streamfetch1200", Key("HV735ScaleFetchMode", 1) + Key("UFISUNSTABLEZERO", 0) +
                                          Key("COMMPARAM_SCALE", "1200, n, 8, 1"));
        sim->startBackToBack(kBaud);
    }
    void SetUp() override
    {
        if (sim && !sim->running()) sim->startBackToBack(kBaud);
        StreamScaleSuite<kLineMs>::SetUp();
        reset = lib->fn<FnVoidNoResult>("ResetScale");
    }
    FnVoidNoResult reset = nullptr;
};

// After ResetScale the first call waits for the monitor's first whole line
// (up to the rest of a cut line and one more: about 334 ms here) and hands
// it out, good every time; reads between the resets stay good.
TEST_F(DllStreamFetch1200, FirstReadingAfterResetWithLinesBackToBack)
{
    const int kResets = 12;
    DWORD slowest = 0;
    for (int i = 0; i < kResets; ++i) {
        char weight[16];
        snprintf(weight, sizeof weight, "%.3f", 2.125 + 0.25 * i);
        sim->setWeight(atof(weight));
        ASSERT_TRUE(readsUntil(240, weight, 4000)) << i;
        // ResetScale at points spread over a line's time.
        Sleep(i * kLineMs / kResets);
        reset();
        std::string text;
        DWORD took = 0;
        EXPECT_EQ(240, readWeight(&text, &took)) << "reset " << i << ", " << took << " ms";
        EXPECT_EQ(weight, text.substr(1, 5)) << "reset " << i;
        if (took > slowest) slowest = took;
    }
    printf("lines back to back at 1200 baud: the slowest first reading took %lu ms\n", (unsigned long)slowest);

    // Steady reads over 15 line times: every one good.
    const DWORD t0 = Now();
    int calls = 0;
    while (Now() - t0 < 15 * kLineMs) {
        ASSERT_EQ(240, readWeight()) << "after " << (Now() - t0) << " ms, call " << calls;
        ++calls;
        Sleep(5);
    }
}

}  // namespace
