// The stream scale (COMMMODE 1, a line read on every call) through the real
// library when the scale misbehaves: garbled and wrong-length lines, a scale
// that goes silent or is unplugged and comes back, a stale line left in the
// input, and the time and length bounds of the line read. UFISUNSTABLEZERO
// is 0, so a missing byte does not end a line read: only its 2000 ms limit
// does.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "dll_streamscale.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;
using namespace scalesim;

namespace {

const DWORD kPeriod = 40;

class DllStreamFaults : public StreamScaleSuite<kPeriod> {
protected:
    static void SetUpTestSuite() { StartSuite("streamfaults", Key("UFISUNSTABLEZERO", 0)); }
    // Reads until a good record whose weight text starts with want; false
    // when none came within a few seconds.
    bool readsWeight(const std::string& want)
    {
        for (int i = 0; i < 40; ++i) {
            char rec[64];
            if (read(rec) == 240 && std::string(rec + 1, want.size()) == want) return true;
            Sleep(20);
        }
        return false;
    }
};

// A line is good only when its weight and tare are whole numbers: a NUL or
// any other byte in a field, a field that is no number, or two lines of the
// wrong length in a row give 242 and a zero-filled record, never a weight
// cut short or a stable 0.000.
TEST_F(DllStreamFaults, GarbledAndWrongLengthLinesFail)
{
    std::string good = StreamLine(0x00, " 2.468", " 0.000");
    std::string nulInWeight = good;
    nulInWeight[9] = '\0';   // " 2.46" and a NUL: was read as 2.460
    std::string nulInTare = StreamLine(0x00, " 2.468", " 0.100");
    nulInTare[16] = '\0';
    std::string flipped = good;
    flipped[6] ^= 0x01;      // '.' becomes '/'
    struct Case { const char* name; std::string line; } cases[] = {
        {"NUL in the weight", nulInWeight},
        {"NUL in the tare", nulInTare},
        {"flipped bit in the weight", flipped},
        {"letters for the weight", StreamLine(0x00, "  abc ", " 0.000")},
        {"blank weight", StreamLine(0x00, "      ", " 0.000")},
        {"two decimal points", StreamLine(0x00, "1.2.34", " 0.000")},
        {"lines one byte short", ShortLine(good)},
        {"lines one byte long", LongLine(good)},
    };
    ASSERT_TRUE(readsWeight("1.000"));
    for (const Case& c : cases) {
        sim->setRepeating({c.line});
        Sleep(3 * kPeriod);   // lines with the old content have gone by
        for (int i = 0; i < 3; ++i) {
            char rec[64];
            memset(rec, 'x', sizeof rec);
            EXPECT_EQ(242, read(rec)) << c.name;
            EXPECT_EQ(std::string(18, '\0'), std::string(rec, 18)) << c.name;
        }
    }
    sim->setRepeating({});
    sim->setWeight(2.468);
    EXPECT_TRUE(readsWeight("2.468"));
}

// Silent, then unplugged: each read fails after the line limit (2000 ms with
// UFISUNSTABLEZERO 0); once the scale sends again the next read is good,
// without ResetScale and without loading the library again.
TEST_F(DllStreamFaults, SilentOrUnpluggedScaleFailsInTheLineLimitAndComesBack)
{
    ASSERT_TRUE(readsWeight("1.000"));
    sim->setSilent(true);
    Sleep(3 * kPeriod);
    TimedRead r = ReadWithin(read, 8000, [] { sim->setSilent(false); });
    EXPECT_TRUE(r.returned) << "no line limit";
    EXPECT_EQ(242, r.result);
    EXPECT_GE(r.tookMs, 1500u);
    EXPECT_LT(r.tookMs, 8000u);
    sim->setSilent(false);
    sim->setWeight(0.5);
    EXPECT_TRUE(readsWeight("0.500"));

    // Unplugged: the device end goes away altogether.
    sim->close();
    r = ReadWithin(read, 8000, [] {});
    EXPECT_EQ(242, r.result);
    EXPECT_GE(r.tookMs, 1500u);
    EXPECT_LT(r.tookMs, 8000u);
    ASSERT_TRUE(sim->open(ComPort(0, 1)));
    sim->start(kPeriod);
    sim->setWeight(0.75);
    EXPECT_TRUE(readsWeight("0.750"));
}

// Bytes that never end in LF: the read gives up after 64 bytes (about 0.6 s
// at 10 ms a byte) rather than collecting the whole 300-byte run.
TEST_F(DllStreamFaults, LineLengthLimit)
{
    ASSERT_TRUE(readsWeight("1.000"));
    sim->stop();
    Sleep(100);
    sim->sendSlowly(std::string(300, '7'), 10);
    Sleep(30);
    TimedRead r = ReadWithin(read, 10000, [] {});
    EXPECT_EQ(242, r.result);
    EXPECT_GE(r.tookMs, 300u);
    EXPECT_LT(r.tookMs, 2000u);
    Sleep(3500);   // the run has ended
}

// A line that waited in the input since before the call is discarded: the
// reading is the line the scale sends after the call began.
TEST_F(DllStreamFaults, StaleLineIsDiscarded)
{
    ASSERT_TRUE(readsWeight("1.000"));
    sim->stop();
    Sleep(100);
    for (int i = 0; i < 3; ++i) {
        sim->sendNow(StreamLine(0x00, " 7.777", " 0.000"));   // the old weight, unread
        Sleep(150);
        sim->sendAfter(120, StreamLine(0x00, " 1.111", " 0.000"));
        char rec[64];
        EXPECT_EQ(240, read(rec)) << i;
        EXPECT_EQ(std::string("1.111"), std::string(rec + 1, 5)) << i;
        Sleep(200);
    }
}

// The stream scale takes no prices: every price, also one that record 01
// could not carry, is answered 240 and nothing goes to the scale.
TEST_F(DllStreamFaults, PricesAreNotSent)
{
    auto sendPrice = lib->fn<FnInt>("SendUnitPrice");
    ASSERT_TRUE(readsWeight("1.000"));
    sim->received();
    for (int price : {123456, 1234, -56, 1234567}) EXPECT_EQ(240, sendPrice(price)) << price;
    Sleep(100);
    EXPECT_EQ("", sim->received());
}

}  // namespace
