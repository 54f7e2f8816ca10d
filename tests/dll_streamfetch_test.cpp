// The stream scale in fetch mode (HV735ScaleFetchMode 1: a monitor thread
// reads the lines, read_standard hands out its reading) through the real
// library: right after open and after ResetScale only a reading taken since
// that open is handed out, garbled lines count towards the monitor's failure
// rule, a reading older than the age bound is not handed out, and an
// unplugged scale fails and comes back. UFISUNSTABLEZERO is 0: a missing
// byte does not end a line read, so each failed read of the monitor takes up
// to 2 s.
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
using namespace scalesim;

namespace {

const DWORD kPeriod = 20;

class DllStreamFetch : public StreamScaleSuite<kPeriod> {
protected:
    static void SetUpTestSuite()
    {
        StartSuite("streamfetch", Key("HV735ScaleFetchMode", 1) + Key("UFISUNSTABLEZERO", 0));
    }
    void SetUp() override
    {
        StreamScaleSuite<kPeriod>::SetUp();
        reset = lib->fn<FnVoidNoResult>("ResetScale");
    }
    FnVoidNoResult reset = nullptr;
};

// The first read_standard opens the scale and waits for the monitor's first
// line (a line every 20 ms here). After ResetScale, a scale that sends no
// line gives a failed reading once that wait (624 ms at 9600 baud, as long
// as the age bound) is over, never the weight read before the reset; a
// scale that sends again is read again.
TEST_F(DllStreamFetch, OnlyReadingsSinceTheLastOpen)
{
    sim->setWeight(1.5);
    std::string text;
    EXPECT_EQ(240, readWeight(&text));   // opens the scale
    EXPECT_EQ("1.500", text.substr(1, 5));

    for (int i = 0; i < 3; ++i) {
        // Silent, or (the first time) sending bytes that never make a line:
        // each of the monitor's reads then takes long (64 bytes at 10 ms),
        // so only the wait for the first reading ends the call.
        sim->setSilent(true);
        Sleep(3 * kPeriod);
        if (i == 0) sim->sendSlowly(std::string(300, '7'), 10);
        reset();
        DWORD took = 0;
        EXPECT_EQ(242, readWeight(&text, &took)) << i;   // reopens; nothing since
        EXPECT_EQ(std::string(18, '\0'), text) << i;
        EXPECT_GE(took, 580u) << i;
        EXPECT_LT(took, 2500u) << i;
        EXPECT_EQ(242, readWeight()) << i;
        if (i == 0) Sleep(3500);   // the run of bytes has ended
        sim->setSilent(false);
        sim->setWeight(2.0 + i);
        EXPECT_TRUE(readsUntil(240, i == 0 ? "2.000" : i == 1 ? "3.000" : "4.000", 3000)) << i;
    }

    // ResetScale with the scale sending: the first reading after the reopen
    // is a fresh line, handed out by the first call.
    sim->setWeight(0.25);
    EXPECT_TRUE(readsUntil(240, "0.250", 3000));
    for (int i = 0; i < 3; ++i) {
        reset();
        sim->setWeight(0.5 + i);
        Sleep(20);   // lines already on the wire carry the old weight
        EXPECT_TRUE(readsUntil(240, i == 0 ? "0.500" : i == 1 ? "1.500" : "2.500", 3000)) << i;
    }
}

// Scales stream 5 to 10 lines a second at 9600 baud. After ResetScale the
// first call waits for the monitor's first whole line and hands it out:
// good every time, with the weight the scale shows now. Reads between the
// resets stay good at these rates too (a reading is at most one monitor
// cycle old, well inside the age bound).
TEST_F(DllStreamFetch, FirstReadingAfterResetAtScaleLineRates)
{
    struct Row {
        DWORD periodMs;
    } rows[] = {{100}, {200}};
    const int kResets = 12;
    for (const Row& row : rows) {
        struct Restore {
            ~Restore() { sim->start(kPeriod); }
        } restore;
        sim->start(row.periodMs);
        DWORD slowest = 0;
        for (int i = 0; i < kResets; ++i) {
            char weight[16];
            snprintf(weight, sizeof weight, "%.3f", 1.125 + 0.25 * i);
            sim->setWeight(atof(weight));
            ASSERT_TRUE(readsUntil(240, weight, 3000)) << row.periodMs << " ms, " << i;
            // ResetScale at points spread over the line period.
            Sleep(i * row.periodMs / kResets);
            reset();
            std::string text;
            DWORD took = 0;
            EXPECT_EQ(240, readWeight(&text, &took)) << row.periodMs << " ms, reset " << i << ", " << took << " ms";
            EXPECT_EQ(weight, text.substr(1, 5)) << row.periodMs << " ms, reset " << i;
            if (took > slowest) slowest = took;
        }
        printf("a line every %lu ms: the slowest first reading took %lu ms\n", (unsigned long)row.periodMs,
               (unsigned long)slowest);

        // Steady reads over 15 line periods: every one good.
        const DWORD t0 = Now();
        int calls = 0;
        while (Now() - t0 < 15 * row.periodMs) {
            ASSERT_EQ(240, readWeight()) << row.periodMs << " ms, after " << (Now() - t0) << " ms, call " << calls;
            ++calls;
            Sleep(5);
        }
    }
}

// Garbled lines are failed reads for the monitor: after four in a row the
// reading fails, instead of a weight read short (" 2.46" and a NUL was
// 2.460) handed out as good.
TEST_F(DllStreamFetch, GarbledLinesCountTowardsTheFailureRule)
{
    std::string nulInWeight = StreamLine(0x00, " 2.468", " 0.000");
    nulInWeight[9] = '\0';
    std::string good = StreamLine(0x00, " 1.000", " 0.000");
    struct Case { const char* name; std::string line; } cases[] = {
        {"NUL in the weight", nulInWeight},
        {"letters for the weight", StreamLine(0x00, "  abc ", " 0.000")},
        {"lines one byte long", LongLine(good)},
    };
    for (const Case& c : cases) {
        sim->setRepeating({});
        ASSERT_TRUE(readsUntil(240, "1.000", 3000)) << c.name;
        sim->setRepeating({c.line});
        DWORD t0 = Now();
        EXPECT_TRUE(readsUntil(242, "", 3000)) << c.name;
        EXPECT_LT(Now() - t0, 3000u) << c.name;
        // Once failed, it stays failed while the lines are garbled.
        for (int i = 0; i < 20; ++i) {
            std::string text;
            EXPECT_EQ(242, readWeight(&text)) << c.name;
            Sleep(10);
        }
    }
}

// A healthy stream gives a good reading on every call. A scale that goes
// silent gives a failed reading once its last line is older than the age
// bound (624 ms at 9600 baud), not the last weight until the monitor's four
// failed reads of 2 s each are over; once it sends again it is read again
// without ResetScale.
TEST_F(DllStreamFetch, SilentScaleFailsWithinTheAgeBound)
{
    ASSERT_TRUE(readsUntil(240, "1.000", 3000));
    DWORD t0 = Now();
    int calls = 0;
    while (Now() - t0 < 3000) {
        ASSERT_EQ(240, readWeight()) << "after " << (Now() - t0) << " ms, call " << calls;
        ++calls;
        if (calls % 16 == 0) Sleep(1);
    }

    for (int i = 0; i < 2; ++i) {
        sim->setSilent(true);
        t0 = Now();
        EXPECT_TRUE(readsUntil(242, "", 4000)) << i;
        DWORD took = Now() - t0;
        EXPECT_GE(took, 300u) << i;    // not before the bound
        EXPECT_LT(took, 3000u) << i;   // well before four failed reads (8 s)
        std::string text;
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(242, readWeight(&text)) << i;
            EXPECT_EQ(std::string(18, '\0'), text) << i;
            Sleep(20);
        }
        sim->setWeight(1.25 + i);
        sim->setSilent(false);
        EXPECT_TRUE(readsUntil(240, i == 0 ? "1.250" : "2.250", 4000)) << i;
    }
}

// Unplugged: the reading fails within the failure rule's four reads; once
// the scale is back it is read again without ResetScale.
TEST_F(DllStreamFetch, UnpluggedScaleFailsAndComesBack)
{
    ASSERT_TRUE(readsUntil(240, "1.000", 3000));
    sim->close();
    DWORD t0 = Now();
    EXPECT_TRUE(readsUntil(242, "", 3000));
    EXPECT_LT(Now() - t0, 3000u);
    ASSERT_TRUE(sim->open(ComPort(0, 1)));
    sim->start(kPeriod);
    sim->setWeight(0.75);
    EXPECT_TRUE(readsUntil(240, "0.750", 3000));
}

}  // namespace
