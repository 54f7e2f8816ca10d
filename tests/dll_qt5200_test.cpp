// The QT5200 driver scale (COMMMODE 3) through the real library against the
// QT scale simulator as a QT5200 board: a scale that goes silent, sends
// malformed frames or is unplugged gives 242 in bounded time and 240 again
// once it is back, without ResetScale; over or under range a dashed weight
// item is refused, since this scale type's record (without READ_PRICE) would
// show it as the weight 0.000. (A program of its own: the hidden window's
// class is one per process.)
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/Qt310Sim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

struct Reading {
    int result = 0;
    std::string weight;
};

Reading ReadUntil(Library& lib, DWORD timeoutMs, int result, const char* weight = nullptr)
{
    DWORD start = GetTickCount();
    Reading r;
    do {
        char rec[64];
        memset(rec, 0, sizeof rec);
        r.result = lib.fn<FnBuf>("read_standard")(rec);
        r.weight = std::string(rec + 1, strnlen(rec + 1, 7));
        if (r.result == result && (!weight || r.weight == weight)) break;
        Sleep(20);
    } while (GetTickCount() - start < timeoutMs);
    return r;
}

Library& TheLibrary()
{
    return SharedLibrary::get("qt5200", Ini(Key("PRINTQUEUE", 0) + Key("PARALLELPORT_PRINTER", "NUL9") +
                                            Key("COMMMODE", 3) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                            Key("COMM310PARAM_SCALE", "38400, N, 8, 1") +
                                            Key("QT310ZeroResetOnStart", 0)));
}

TEST(DllQt5200Scale, SilentMalformedAndUnpluggedScale)
{
    Qt310Sim sim;
    sim.setBoard(Qt310Sim::BOARD_QT5200);
    sim.setABlock(true, 1, 2);
    sim.setGross(4321);
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    Library& lib = TheLibrary();
    ASSERT_TRUE(lib.module());
    EXPECT_EQ("4.321", ReadUntil(lib, 10000, 240, "4.321").weight);

    // Silent: no reading once the last frame is a second old (after a wait of
    // 400 ms for a fresh one).
    sim.setFramePeriod(0);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(242, ReadUntil(lib, 20000, 242).result);
    DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, 1100u);
    EXPECT_LE(took, 8000u);
    sim.setFramePeriod(50);
    EXPECT_EQ(240, ReadUntil(lib, 10000, 240, "4.321").result);

    // Malformed weight items.
    for (const char* weight : {"123456789.5", "4.3x1", ""}) {
        SCOPED_TRACE(weight);
        sim.setWeightTexts(weight, "0000.000");
        EXPECT_EQ(242, ReadUntil(lib, 5000, 242).result);
        sim.setWeightTexts("", "");
        EXPECT_EQ(240, ReadUntil(lib, 10000, 240, "4.321").result);
    }

    // Unplugged and back.
    sim.close();
    EXPECT_EQ(242, ReadUntil(lib, 10000, 242).result);
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    sim.setGross(1000);
    EXPECT_EQ(240, ReadUntil(lib, 10000, 240, "1.000").result);
    sim.close();
}

// Over or under range the board may fill the weight item with dashes or
// letters. COMMMODE 3 shows the weight text, never "OF" or "UF", and without
// READ_PRICE the record has no range bits: such a reading would show 0.000,
// a placeholder the till would take for a weight, so it is refused for as
// long as the board sends it (a good reading came just before, and is not
// handed out again). A number sent with the flag reads as always; the same
// dashed item in range is refused too.
TEST(DllQt5200Scale, DashedWeightOverOrUnderRangeIsRefusedWithoutReadPrice)
{
    Qt310Sim sim;
    sim.setBoard(Qt310Sim::BOARD_QT5200);
    sim.setABlock(true, 1, 2);
    sim.setGross(1500);
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    Library& lib = TheLibrary();
    ASSERT_TRUE(lib.module());
    struct Row {
        bool over, under;
        const char* weight;
        int result;
        const char* shown;
    } rows[] = {
        {true, false, "------", 242, nullptr},   {false, true, "------", 242, nullptr},
        {true, true, "--------", 242, nullptr},  {true, false, "  OL  ", 242, nullptr},
        {false, true, "UL", 242, nullptr},       {false, false, "------", 242, nullptr},
        {true, false, "0009.999", 240, "9.999"}, {false, true, "-000.250", 240, "-0.250"},
        {true, true, "0000.000", 240, "0.000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "over " << row.over << " under " << row.under << " '" << row.weight
                                          << "'");
        sim.setFlags(false, false, true, false);
        sim.setWeightTexts("", "");
        ASSERT_EQ(240, ReadUntil(lib, 10000, 240, "1.500").result);
        sim.setFlags(row.over, row.under, true, false);
        sim.setWeightTexts(row.weight, "0000.000");
        Reading r = ReadUntil(lib, 10000, row.result, row.shown);
        EXPECT_EQ(row.result, r.result);
        if (row.shown) {
            EXPECT_EQ(row.shown, r.weight);
        }
        // And so on while the board sends it.
        for (int i = 0; i < 6; ++i) {
            Sleep(50);
            r = ReadUntil(lib, 0, row.result, row.shown);
            EXPECT_EQ(row.result, r.result) << "read " << (i + 2);
            if (row.shown) {
                EXPECT_EQ(row.shown, r.weight) << "read " << (i + 2);
            }
        }
    }
    sim.setFlags(false, false, true, false);
    sim.setWeightTexts("", "");
    EXPECT_EQ(240, ReadUntil(lib, 10000, 240, "1.500").result);
    sim.close();
}

}  // namespace
