// Weight fields with a fourth decimal through the real library on the default
// stream scale (COMMMODE 1), with the stream scale simulator on pair 0: a
// value exactly half way between two thousandths reaches the weight record
// rounded away from zero, as on the shops' machines.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

TEST(DllWeightTies, StreamFieldsHalfWayRoundAwayFromZero)
{
    StreamSimScale sim;
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    sim.setStatus(0x02);
    sim.start(40);
    Library& lib = SharedLibrary::get("ties", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                                  Key("PARALLELPORT_PRINTER", "NUL9")));
    ASSERT_TRUE(lib.module());
    FnBuf read = lib.fn<FnBuf>("read_standard");

    struct Case { const char* weight; const char* tare; std::string weightText, tareText; };
    const Case cases[] = {
        {"1.2345", "0.0005", std::string("1.235\0\0", 7), std::string("0.001\0\0\0", 8)},
        {"-.2345", "-.0005", std::string("-0.235\0", 7), std::string("-0.001\0\0", 8)},
        {"9.9995", "2.0005", std::string("10.000\0", 7), std::string("2.001\0\0\0", 8)},
        {"1.2344", "0.0004", std::string("1.234\0\0", 7), std::string("0.000\0\0\0", 8)},   // no ties
        {"1.2346", "0.0006", std::string("1.235\0\0", 7), std::string("0.001\0\0\0", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.weight << " / " << c.tare);
        sim.setWeightText(c.weight);
        sim.setTareText(c.tare);
        std::string got;
        int result = 0;
        for (int i = 0; i < 20; ++i) {   // lines already on their way may carry the last values
            char rec[64];
            memset(rec, 'x', sizeof rec);
            result = read(rec);
            got.assign(rec, 18);
            if (result == 240 && got.substr(1, 7) == c.weightText && got.substr(9, 8) == c.tareText) break;
        }
        EXPECT_EQ(240, result);
        EXPECT_EQ(c.weightText, got.substr(1, 7));
        EXPECT_EQ('P', got[8]);
        EXPECT_EQ(c.tareText, got.substr(9, 8));
    }
    sim.stop();
    sim.close();
}
