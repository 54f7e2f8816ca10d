// The QT5200 driver scale (COMMMODE 3) through the real library against the
// QT scale simulator as a QT5200 board: a scale that goes silent, sends
// malformed frames or is unplugged gives 242 in bounded time and 240 again
// once it is back, without ResetScale; over or under range a dashed weight
// item reads good and shows the weight text. (A program of its own: the
// hidden window's class is one per process.)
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
// letters: the reading is good, and COMMMODE 3 shows the weight text (0.000),
// not "OF" or "UF". The same item in range is refused.
TEST(DllQt5200Scale, DashedWeightOverOrUnderRangeShowsTheWeightText)
{
    Qt310Sim sim;
    sim.setBoard(Qt310Sim::BOARD_QT5200);
    sim.setABlock(true, 1, 2);
    sim.setGross(1500);
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    Library& lib = TheLibrary();
    ASSERT_TRUE(lib.module());
    EXPECT_EQ(240, ReadUntil(lib, 10000, 240, "1.500").result);
    struct Row { bool over, under; const char* weight; } rows[] = {
        {true, false, "------"}, {false, true, "------"}, {true, true, "--------"}, {true, false, "  OL  "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.weight);
        sim.setFlags(row.over, row.under, true, false);
        sim.setWeightTexts(row.weight, "0000.000");
        EXPECT_EQ(240, ReadUntil(lib, 10000, 240, "0.000").result);
        sim.setFlags(false, false, true, false);
        EXPECT_EQ(242, ReadUntil(lib, 10000, 242).result);   // in range: refused
        sim.setWeightTexts("", "");
        EXPECT_EQ(240, ReadUntil(lib, 10000, 240, "1.500").result);
    }
    sim.close();
}

}  // namespace
