// The polling Dialog06 scale (COMMMODE 0) through the real library when the
// scale misbehaves: answers without a valid weight record, a scale that goes
// silent or is unplugged and comes back, a late answer left in the input, the
// 5000 ms READUNTILSTABLE limit, the 64-byte record limit, and the unit
// prices that record 01 cannot carry. READ_PRICE is 1: the weight record
// carries the scale's unit and total price.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <functional>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;
using namespace scalesim;

namespace {

const std::string kGood = Framed(WeightRecord(" 1234"));

class DllPollFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new Dialog06SimScale();
        ASSERT_TRUE(sim->open(ComPort(0, 1)));
        lib = &SharedLibrary::get("pollfaults", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                                    Key("COMMMODE", 0) + Key("READUNTILSTABLE", 1) +
                                                    Key("UNSTABLETRYAGAINTIME", 100) + Key("READ_PRICE", 1) +
                                                    Key("PARALLELPORT_PRINTER", "NUL9")));
    }
    static void TearDownTestSuite()
    {
        sim->close();
        delete sim;
        sim = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(lib->module());
        read = lib->fn<FnBuf>("read_standard");
        sim->setDefaultPollAnswer(kGood);
        sim->setDefaultStatusAnswer(Framed(StatusRecord('0', '0')));
        sim->clearHostAnswerReply();
        sim->setUnitPriceReply(std::string(1, ACK));
    }
    // text: the first `bytes` bytes of the weight record (50 with the prices).
    int readWeight(std::string* text = nullptr, size_t bytes = 18)
    {
        char rec[64];
        memset(rec, 'x', sizeof rec);
        int r = read(rec);
        if (text) *text = std::string(rec, bytes);
        return r;
    }
    static Dialog06SimScale* sim;
    static Library* lib;
    FnBuf read = nullptr;
};
Dialog06SimScale* DllPollFaults::sim = nullptr;
Library* DllPollFaults::lib = nullptr;

// Each answer follows a good reading of 1.111: none of them may hand that
// weight out again, nor any weight of its own.
TEST_F(DllPollFaults, AnswersWithoutAValidWeightRecordFail)
{
    std::string rec = WeightRecord(" 9999");
    std::string flipped = WeightRecord(" 1234");
    flipped[8] ^= 0x08;   // "12;4": was read as 0.012
    struct Case { const char* name; std::string answer; std::string hostAnswerReply; } cases[] = {
        {"23 characters", Framed(rec.substr(0, 23)), ""},
        {"25 characters", Framed(rec + "5"), ""},
        {"empty record", Framed(""), ""},
        {"weight ' 1x34'", Framed(WeightRecord(" 1x34")), ""},
        {"flipped bit in the weight", Framed(flipped), ""},
        {"NUL in the weight", Framed(WeightRecord(std::string(" 12\0" "4", 5))), ""},
        {"unit price '0012x5'", Framed(WeightRecord(" 1234", "0012x5", "001543")), ""},
        {"flipped bit in the total price", Framed(WeightRecord(" 1234", "001250", "0015;3")), ""},
        {"NUL in the unit price", Framed(WeightRecord(" 1234", std::string("0012\0" "0", 6), "001543")), ""},
        {"record 10 answered by BEL", Framed(ScaleRequestRecord2()), "\x07"},
        {"record 10 unanswered", Framed(ScaleRequestRecord2()), "-"},
        {"answer byte neither STX nor NAK", "A", ""},
    };
    ASSERT_EQ(240, readWeight());   // opens the scale
    for (const Case& c : cases) {
        sim->queuePollAnswer(Framed(WeightRecord(" 1111", "001250", "001389")));
        std::string text;
        ASSERT_EQ(240, readWeight(&text, 50)) << c.name;
        ASSERT_EQ("1.111", text.substr(1, 5));
        ASSERT_EQ(std::string("D1250\0\0Z1389\0\0\0", 15), text.substr(17, 15)) << c.name;
        if (c.hostAnswerReply == "-") sim->setHostAnswerReply("");
        else if (!c.hostAnswerReply.empty()) sim->setHostAnswerReply(c.hostAnswerReply);
        sim->queuePollAnswer(c.answer);
        EXPECT_EQ(242, readWeight(&text, 50)) << c.name;
        EXPECT_EQ(std::string(50, '\0'), text) << c.name;
        sim->clearHostAnswerReply();
        Sleep(150);   // whatever was left of the answer has gone by
    }
}

// Silent, then unplugged: each reading fails within a poll's byte wait; once
// the scale answers again the next reading is good, without ResetScale.
TEST_F(DllPollFaults, SilentOrUnpluggedScaleFailsAndComesBack)
{
    ASSERT_EQ(240, readWeight());
    sim->setDefaultPollAnswer("");
    for (int i = 0; i < 3; ++i) {
        TimedRead r = ReadWithin(read, 3000, [] { sim->setDefaultPollAnswer(kGood); });
        EXPECT_EQ(242, r.result);
        EXPECT_LT(r.tookMs, 1000u);
    }
    sim->setDefaultPollAnswer(kGood);
    EXPECT_EQ(240, readWeight());

    sim->close();
    TimedRead r = ReadWithin(read, 3000, [] {});
    EXPECT_EQ(242, r.result);
    EXPECT_LT(r.tookMs, 1000u);
    ASSERT_TRUE(sim->open(ComPort(0, 1)));
    sim->setDefaultPollAnswer(Framed(WeightRecord(" 2500")));
    std::string text;
    EXPECT_EQ(240, readWeight(&text));
    EXPECT_EQ("2.500", text.substr(1, 5));
}

// An answer that came after its poll had given up waits in the input; the
// next poll discards it and reads its own answer.
TEST_F(DllPollFaults, LateAnswerIsDiscarded)
{
    ASSERT_EQ(240, readWeight());
    for (int i = 0; i < 3; ++i) {
        sim->queuePollAnswer(Framed(WeightRecord(" 7777")), 400);
        EXPECT_EQ(242, readWeight()) << i;
        Sleep(700);   // the late answer has arrived
        sim->queuePollAnswer(Framed(WeightRecord(" 1111")));
        std::string text;
        EXPECT_EQ(240, readWeight(&text)) << i;
        EXPECT_EQ("1.111", text.substr(1, 5)) << i;
    }
}

// READUNTILSTABLE: a scale that keeps reporting "not stable" is polled again
// for 5000 ms at most, then the reading fails.
TEST_F(DllPollFaults, ReadUntilStableLimit)
{
    ASSERT_EQ(240, readWeight());
    sim->setDefaultPollAnswer(std::string(1, NAK));
    sim->setDefaultStatusAnswer(Framed(StatusRecord('2', '0')));
    TimedRead r = ReadWithin(read, 20000, [] { sim->setDefaultPollAnswer(kGood); });
    EXPECT_TRUE(r.returned) << "no limit";
    EXPECT_EQ(242, r.result);
    EXPECT_GE(r.tookMs, 4000u);
    EXPECT_LT(r.tookMs, 20000u);
    sim->setDefaultPollAnswer(kGood);
    EXPECT_EQ(240, readWeight());
}

// A record that never ends: the read gives up after 64 characters (about
// 0.6 s at 10 ms a character) instead of collecting 300 of them.
TEST_F(DllPollFaults, RecordLengthLimit)
{
    ASSERT_EQ(240, readWeight());
    sim->queuePollAnswer(std::string(1, STX) + std::string(300, '7') + ETX, 0, 10);
    TimedRead r = ReadWithin(read, 10000, [] {});
    EXPECT_EQ(242, r.result);
    EXPECT_GE(r.tookMs, 300u);
    EXPECT_LT(r.tookMs, 2000u);
    Sleep(3500);   // the run has ended
    EXPECT_EQ(240, readWeight());
}

// Record 01 carries six digits: a six-digit price goes out in full; a
// negative price, or one of seven digits, is refused and nothing is sent.
TEST_F(DllPollFaults, UnitPricesThatCannotBeSentAreRefused)
{
    auto sendPrice = lib->fn<FnInt>("SendUnitPrice");
    ASSERT_EQ(240, readWeight());
    struct Case { int price; const char* field; } cases[] = {
        {123456, "123456"}, {999999, "999999"}, {1234, "001234"}, {0, "000000"},
        {-56, nullptr}, {-1, nullptr}, {1000000, nullptr}, {1234567, nullptr},
    };
    for (const Case& c : cases) {
        sim->clearLog();
        int r = sendPrice(c.price);
        if (c.field) {
            EXPECT_EQ(240, r) << c.price;
            ASSERT_TRUE(sim->waitForFrames(1, 1000)) << c.price;
            EXPECT_EQ(UnitPriceFrame(c.field), sim->lastUnitPriceRecord()) << c.price;
        } else {
            EXPECT_EQ(242, r) << c.price;   // the scale still shows the previous price
            Sleep(150);
            EXPECT_TRUE(sim->frames().empty()) << c.price;
        }
    }
}

// An acknowledgement that came after its record 01 had given up waits in the
// input; the next price discards it and reads its own answer, so a refusal
// is never reported as accepted.
TEST_F(DllPollFaults, LateAcknowledgementIsDiscarded)
{
    auto sendPrice = lib->fn<FnInt>("SendUnitPrice");
    ASSERT_EQ(240, readWeight());
    for (int i = 0; i < 3; ++i) {
        sim->setUnitPriceReply(std::string(1, ACK), 400);
        EXPECT_EQ(242, sendPrice(100)) << i;   // not answered in time
        Sleep(700);                             // the late ACK has arrived
        sim->setUnitPriceReply(std::string(1, NAK));
        EXPECT_EQ(242, sendPrice(200)) << i;   // refused, not taken as accepted
        sim->setUnitPriceReply(std::string(1, ACK));
        EXPECT_EQ(240, sendPrice(300)) << i;
    }
}

}  // namespace
