// The streaming scale against the simulated weight-line scale on a null-modem
// pair: line decoding, the retry on a line of the wrong length, the silent
// scale, and fetch mode with its weight monitor thread.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "class/scale/Dialog06/StreamModeScale.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "sim/ScaleSim.h"

using namespace testsupport;
using namespace scalesim;

namespace {

class LogTail {
public:
    LogTail() : start_(size()) {}
    std::string text() const
    {
        std::ifstream f("ZANLogs/nuvex_io.log", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string all = ss.str();
        return all.size() > start_ ? all.substr(start_) : std::string();
    }
    bool hasLine(const std::string& m) const
    {
        std::string t = text();
        return t.find(" - " + m + "\n") != std::string::npos || t.find(" - " + m + "\r\n") != std::string::npos;
    }
private:
    static size_t size()
    {
        std::ifstream f("ZANLogs/nuvex_io.log", std::ios::binary | std::ios::ate);
        return f ? (size_t)f.tellg() : 0;
    }
    size_t start_;
};

const DWORD kPeriod = 50;

// A clock that moves only when a test moves it.
std::atomic<DWORD> g_fakeTick{1000000};
DWORD WINAPI FakeTick() { return g_fakeTick.load(); }

// A line for a failure message: control bytes as \xNN.
std::string Printable(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        char b[8];
        if (c >= 0x20 && c < 0x7F) out += (char)c;
        else { snprintf(b, sizeof b, "\\x%02X", c); out += b; }
    }
    return out;
}

class StreamPair : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitLog("nuvex_io"); }
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_bDebugMessage = true;
        g_iCommPortScale = ComPort(0, 0);
        ASSERT_TRUE(sim.open(ComPort(0, 1)));
    }
    void TearDown() override
    {
        scale.close();
        sim.close();
        Dialog06Scale::setTickSource(nullptr);
        ResetSettingsToDefaults();
    }
    void openScale()
    {
        ASSERT_EQ(0, scale.open());
        ASSERT_TRUE(scale.isOpen());
    }
    // Fetch mode: waits until the monitor's reading satisfies pred.
    template <class Pred> bool waitReading(Pred pred, DWORD timeoutMs, tagScaleData* out = nullptr)
    {
        DWORD t0 = Now();
        for (;;) {
            tagScaleData d = scale.getScaleData();
            if (out) *out = d;
            if (pred(d)) return true;
            if (Now() - t0 > timeoutMs) return false;
            Sleep(5);
        }
    }
    StreamSimScale sim;
    StreamModeScale scale;
};

TEST_F(StreamPair, LinesDecoded)
{
    struct Case {
        unsigned char status;
        const char* weight;
        const char* tare;
        int w, t, statusA, statusB, overflow, underflow;
    } cases[] = {
        {0x02, " 1.234", " 0.000", 1234, 0, 1, 0, 0, 0},
        {0x02, "-0.005", " 0.000", -5, 0, 1, 0, 0, 0},
        {0x01, "12.345", " 0.120", 12345, 120, 0, 1, 0, 0},
        {0x19, " 0.000", " 0.000", 0, 0, 0, 1, 1, 1},
    };
    openScale();
    sim.start(kPeriod);
    for (const Case& c : cases) {
        sim.setStatus(c.status);
        sim.setWeightText(c.weight);
        sim.setTareText(c.tare);
        Sleep(3 * kPeriod);   // lines of the earlier case have gone by
        tagScaleData d = scale.getScaleData();
        EXPECT_EQ(0, d.readError) << c.weight;
        EXPECT_EQ(c.w, d.weight) << c.weight;
        EXPECT_EQ(c.t, d.tare) << c.weight;
        EXPECT_EQ(c.statusA, d.statusA) << c.weight;
        EXPECT_EQ(c.statusB, d.statusB) << c.weight;
        EXPECT_EQ(c.overflow, d.overflow) << c.weight;
        EXPECT_EQ(c.underflow, d.underflow) << c.weight;
        EXPECT_EQ(0, d.unitPrice);
        EXPECT_EQ(0, d.totalPrice);
    }
}

TEST_F(StreamPair, WeightLogLinesNeedBothSettings)
{
    openScale();
    sim.setStatus(0x19);
    sim.setWeight(1.234);
    sim.start(kPeriod);
    {
        LogTail log;
        g_bDebugWeightMsg = true;
        ASSERT_EQ(1234, scale.getScaleData().weight);
        for (const char* line : {"head check ok", "0", "1234", "WeightConditionFlag:19"})
            EXPECT_TRUE(log.hasLine(line)) << line << "\n" << log.text();
        EXPECT_LT(log.text().find(" - 0"), log.text().find(" - 1234"));   // tare first
    }
    {
        LogTail log;
        g_bDebugWeightMsg = false;
        ASSERT_EQ(1234, scale.getScaleData().weight);
        EXPECT_FALSE(log.hasLine("head check ok"));
    }
}

TEST_F(StreamPair, WrongFixedCharactersFail)
{
    openScale();
    std::string good = StreamLine(0x02, " 1.234", " 0.000");
    sim.start(kPeriod);
    for (int pos : {3, 11}) {
        std::string bad = good;
        bad[pos] = 'x';
        sim.setRepeating({bad});
        Sleep(3 * kPeriod);
        tagScaleData d = scale.getScaleData();
        EXPECT_EQ(1, d.readError) << pos;
        EXPECT_EQ(1, d.overflow) << pos;
        EXPECT_EQ(1, d.underflow) << pos;
        EXPECT_EQ(0, d.weight) << pos;
    }
}

TEST_F(StreamPair, ShortLineThenGoodLine)
{
    openScale();
    std::string good = StreamLine(0x02, " 2.500", " 0.100");
    std::string shortLine = ShortLine(good);
    // Land both lines while the reader already waits after its purge.
    sim.sendAfter(40, shortLine + good);
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(2500, d.weight);
    EXPECT_EQ(100, d.tare);
}

// Lines of the wrong length twice in a row, and lines whose fixed bytes are
// right but whose fields are no numbers: no reading, never a stable 0.000
// nor a number cut short.
TEST_F(StreamPair, WrongLengthOrUnreadableFieldsFail)
{
    std::string good = StreamLine(0x1B, " 2.500", " 0.100");
    std::string nulInWeight = StreamLine(0x02, " 2.468", " 0.000");
    nulInWeight[9] = '\0';                 // " 2.46" and a NUL
    std::string flipped = StreamLine(0x02, " 1.234", " 0.000");
    flipped[7] ^= 0x08;                     // '2' becomes ':'
    const std::vector<std::string> bad = {
        LongLine(good), ShortLine(good), nulInWeight, flipped,
        StreamLine(0x02, "  abc ", " 0.000"), StreamLine(0x02, " 1.000", "      "),
        StreamLine(0x02, "1.2.34", " 0.000"), StreamLine(0x02, "- 1.20", " 0.000"),
    };
    openScale();
    sim.start(kPeriod);
    for (const std::string& line : bad) {
        sim.setRepeating({line});
        Sleep(3 * kPeriod);
        tagScaleData d = scale.getScaleData();
        EXPECT_EQ(1, d.readError) << Printable(line);
        EXPECT_EQ(0, d.weight) << Printable(line);
        EXPECT_EQ(0, d.tare) << Printable(line);
    }
    sim.setRepeating({good});
    Sleep(3 * kPeriod);
    EXPECT_EQ(2500, scale.getScaleData().weight);
}

TEST_F(StreamPair, OverlongGarbageFails)
{
    openScale();
    sim.sendAfter(40, std::string(300, 'z'));
    DWORD t0 = Now();
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(1, d.readError);
    EXPECT_LT(Now() - t0, 2000u);
}

TEST_F(StreamPair, SilentScaleReturnsWithinBound)
{
    struct Case { bool ufIsUnstableZero; DWORD atLeast, atMost; } cases[] = {
        {true, 100, 1000},
        {false, Dialog06Scale::kLineReadLimitMs - 50, Dialog06Scale::kLineReadLimitMs + 1500},
    };
    openScale();
    for (const Case& c : cases) {
        g_bUfIsUnstableZero = c.ufIsUnstableZero;
        DWORD t0 = Now();
        tagScaleData d = scale.getScaleData();
        DWORD took = Now() - t0;
        EXPECT_EQ(1, d.readError) << c.ufIsUnstableZero;
        EXPECT_EQ(1, d.overflow) << c.ufIsUnstableZero;
        EXPECT_GE(took, c.atLeast) << c.ufIsUnstableZero;
        EXPECT_LE(took, c.atMost) << c.ufIsUnstableZero;
    }
}

TEST_F(StreamPair, PauseInsideLineAddsNothing)
{
    g_bUfIsUnstableZero = false;
    openScale();
    std::string good = StreamLine(0x02, " 3.125", " 0.000");
    sim.sendAfter(40, good.substr(0, 9));
    sim.sendAfter(400, good.substr(9));    // a gap of several byte waits
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(3125, d.weight);
}

TEST_F(StreamPair, WithoutFetchModeNoThread)
{
    openScale();
    EXPECT_EQ(nullptr, scale.m_hMonitorThread);
    EXPECT_TRUE(scale.m_monitorRunning);
    sim.setWeight(0.5);
    sim.start(kPeriod);
    EXPECT_EQ(500, scale.getScaleData().weight);
    sim.setWeight(0.75);
    Sleep(3 * kPeriod);
    EXPECT_EQ(750, scale.getScaleData().weight);   // every call reads the port
    EXPECT_EQ(750, scale.getCachedData().weight);
}

TEST_F(StreamPair, FetchModeFirstReadingFailuresAndRecovery)
{
    g_bHV735ScaleFetchMode = true;
    LogTail log;
    openScale();
    ASSERT_NE(nullptr, scale.m_hMonitorThread);

    // The scale sends nothing yet: after waiting for a first reading, a
    // failed reading (never the all-zero cache as a good one). The wait
    // ends at its bound, or earlier when the monitor's fourth failed read
    // (each missing byte ends a read after 110 ms here) stores a failed reading.
    DWORD t0 = Now();
    tagScaleData d = scale.getScaleData();
    DWORD took = Now() - t0;
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(0, d.weight);
    EXPECT_GE(took, 4 * 110u - 20);
    EXPECT_LT(took, 10 * scale.firstReadingWaitMs());

    std::string good = StreamLine(0x02, " 1.500", " 0.000");
    std::string bad = GarbledLine(good);
    sim.setRepeating({good});
    sim.start(kPeriod);
    ASSERT_TRUE(waitReading([](const tagScaleData& r) { return r.weight == 1500; }, 3000));

    // Three failed readings in a row keep the last good one.
    sim.queueLines({bad, bad, bad});
    t0 = Now();
    while (Now() - t0 < 10 * kPeriod) {
        d = scale.getScaleData();
        ASSERT_EQ(0, d.readError);
        ASSERT_EQ(1500, d.weight);
        Sleep(5);
    }

    // A run of failures: the fourth stores a failed reading.
    sim.setRepeating({bad});
    t0 = Now();
    ASSERT_TRUE(waitReading([](const tagScaleData& r) { return r.readError == 1; }, 3000, &d));
    EXPECT_GE(Now() - t0, 2 * kPeriod);   // not before several failed cycles
    EXPECT_EQ(0, d.weight);
    EXPECT_EQ(0, d.overflow);             // the stored reading is a plain cleared one
    EXPECT_EQ(0, d.underflow);

    // One good line restores a good reading.
    sim.setRepeating({StreamLine(0x02, " 1.750", " 0.000")});
    ASSERT_TRUE(waitReading([](const tagScaleData& r) { return r.readError == 0 && r.weight == 1750; }, 3000));

    scale.close();
    EXPECT_EQ(nullptr, scale.m_hMonitorThread);
    EXPECT_FALSE(scale.isOpen());
    EXPECT_TRUE(log.hasLine("Start Monitor Thread for Fetching Weight values"));
    EXPECT_TRUE(log.hasLine("End Monitor Thread for Fetching Weight values"));
    EXPECT_EQ(1, scale.getScaleData().readError);   // closed: no monitor, no good reading
    // The reading stored before close is never handed out after a new open.
    sim.stop();
    openScale();
    EXPECT_EQ(1, scale.getScaleData().readError);
    EXPECT_EQ(0, scale.getScaleData().weight);
    // The first line after the open is.
    sim.start(kPeriod);
    ASSERT_TRUE(waitReading([](const tagScaleData& r) { return r.readError == 0 && r.weight == 1750; }, 3000));
}

// Fetch mode right after open: the first line the monitor takes is handed
// out, within the wait for a first reading (a line every 20 ms here).
TEST_F(StreamPair, FetchModeWaitsForTheFirstReading)
{
    g_bHV735ScaleFetchMode = true;
    sim.setWeight(2.25);
    sim.start(20);
    Sleep(100);
    for (int i = 0; i < 3; ++i) {
        openScale();
        tagScaleData d = scale.getScaleData();
        EXPECT_EQ(0, d.readError) << i;
        EXPECT_EQ(2250, d.weight) << i;
        scale.close();
    }
}

TEST_F(StreamPair, FetchModeReadingIsNeverMixed)
{
    g_bHV735ScaleFetchMode = true;
    openScale();
    // Weight and tare always move together: a mixed reading would show it.
    sim.start(20);
    DWORD t0 = Now();
    int i = 0, seen = 0;
    while (Now() - t0 < 1500) {
        double v = (i++ % 9) + 1;
        // One whole line at a time: set one after the other, weight and tare
        // could leave the simulator mixed in a line of its own.
        sim.setRepeating({StreamLine(0x02, StreamField(v), StreamField(v))});
        for (int k = 0; k < 50; ++k) {
            tagScaleData d = scale.getScaleData();
            ASSERT_EQ(d.weight, d.tare);
            if (d.weight) ++seen;
        }
        Sleep(10);
    }
    EXPECT_GT(seen, 0);
}

TEST_F(StreamPair, CloseStopsMonitorPromptlyInLongLineRead)
{
    g_bHV735ScaleFetchMode = true;
    g_bUfIsUnstableZero = false;   // a silent scale keeps the line read waiting
    openScale();
    Sleep(300);
    DWORD t0 = Now();
    scale.close();
    DWORD took = Now() - t0;
    EXPECT_LT(took, Dialog06Scale::kMonitorStopWaitMs);
    EXPECT_EQ(nullptr, scale.m_hMonitorThread);
    EXPECT_FALSE(scale.isOpen());
    // And it opens again with a new thread.
    openScale();
    EXPECT_NE(nullptr, scale.m_hMonitorThread);
}

// Fetch mode: the monitor's reading is handed out only while it is younger
// than four monitor cycles (624 ms at 9600 baud); a scale that stops sending
// fails then, not after the four failed reads of 2 s each. A new line makes
// the reading good again.
TEST_F(StreamPair, FetchModeReadingAgesOut)
{
    g_bHV735ScaleFetchMode = true;
    Dialog06Scale::setTickSource(&FakeTick);
    sim.setWeight(1.25);
    sim.start(20);
    openScale();
    EXPECT_EQ(624u, scale.firstReadingWaitMs());
    EXPECT_EQ(624u, scale.fetchedReadingMaxAgeMs());
    ASSERT_TRUE(waitReading([](const tagScaleData& r) { return r.readError == 0 && r.weight == 1250; }, 3000));

    sim.stop();
    Sleep(300);   // the last lines are read; the monitor now waits in a line read
    const DWORD bound = scale.fetchedReadingMaxAgeMs();
    g_fakeTick += bound - 1;
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(1250, d.weight);
    g_fakeTick += 1;
    d = scale.getScaleData();
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(0, d.weight);
    g_fakeTick += 10 * bound;   // and stays failed
    EXPECT_EQ(1, scale.getScaleData().readError);

    sim.setWeight(1.5);
    sim.start(20);
    ASSERT_TRUE(waitReading([](const tagScaleData& r) { return r.readError == 0 && r.weight == 1500; }, 4000));
    g_fakeTick += bound - 1;
    EXPECT_EQ(0, scale.getScaleData().readError);
}

TEST_F(StreamPair, FetchModeWithoutMonitorGivesNoGoodReading)
{
    g_bHV735ScaleFetchMode = true;
    g_strCommParamScale = "nonsense";   // the port opens, its settings fail
    EXPECT_EQ(-1, scale.open());
    EXPECT_TRUE(scale.isOpen());
    EXPECT_EQ(nullptr, scale.m_hMonitorThread);
    EXPECT_EQ(1, scale.getScaleData().readError);
}

TEST_F(StreamPair, SendNothing)
{
    openScale();
    EXPECT_EQ(0, scale.SendUP(1234));
    EXPECT_EQ(0, scale.SendUPAndText(1, "a"));
    EXPECT_EQ(0, scale.SendUPAndTareAndText(1, 2, "a"));
    EXPECT_EQ("", scale.getLastErrorMessage());
}

}  // namespace
