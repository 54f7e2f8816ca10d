// The polling scale (COMMMODE 0) through the real library, with the Dialog06
// scale simulator on the device end of pair 0: prices in the 50-byte record,
// and the text of the scale's last error, sized as the caller asks.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

TEST(DllPollingScale, ErrorTextSizingAndPrices)
{
    Dialog06SimScale sim;
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    // The first poll (made when the scale is opened) is refused; the status
    // record says "wrong unit price" (code 5).
    sim.queuePollAnswer(std::string(1, scalesim::NAK));
    sim.queueStatusAnswer(scalesim::Framed(scalesim::StatusRecord('1', '1')));
    sim.setDefaultPollAnswer(scalesim::Framed(scalesim::WeightRecord(" 1234", "123456", "654321")));
    Library& lib = SharedLibrary::get("poll", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                                  Key("COMMMODE", 0) + Key("READ_PRICE", 1) +
                                                  Key("PARALLELPORT_PRINTER", "NUL9")));
    ASSERT_TRUE(lib.module());
    EXPECT_EQ(3, lib.fn<FnVoid>("GetDecimalPointPositionOfScale")());   // opens the scale
    auto msg = lib.ordinal<FnErrMsg>(29);
    const std::string text = "\xB4\xED\xCE\xF3\xB5\xC4\xB5\xA5\xBC\xDB";   // 错误的单价 in GBK
    struct Case { bool nullBuffer; unsigned size; unsigned result; std::string copied; };
    const Case cases[] = {
        {true, 0, 10, ""}, {true, 3, 10, ""}, {false, 5, 4, text.substr(0, 4)}, {false, 100, 10, text},
        {false, 11, 10, text}, {false, 10, 9, text.substr(0, 9)}, {false, 1, 0, ""}, {false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        char buf[128];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(c.result, msg(c.nullBuffer ? nullptr : buf, c.size)) << c.size;
        if (!c.nullBuffer && c.size > 0) {
            EXPECT_EQ(c.copied, std::string(buf)) << c.size;
        } else if (!c.nullBuffer) {
            EXPECT_EQ('x', buf[0]);
        }
    }
    char rec[64];
    memset(rec, 'x', sizeof rec);
    EXPECT_EQ(240, lib.fn<FnBuf>("read_standard")(rec));
    EXPECT_EQ('P', rec[8]);
    EXPECT_EQ(std::string("D" "123456" "Z" "654321\0", 15), std::string(rec + 17, 15));
    EXPECT_EQ(std::string(18, '\0'), std::string(rec + 32, 18));
    EXPECT_EQ('x', rec[50]);
    // A good poll clears the error.
    EXPECT_EQ(0u, msg(nullptr, 0));
    EXPECT_EQ(240, lib.fn<FnIntStr>("SendUnitPriceAndText")(100, "apple"));
    EXPECT_EQ(240, lib.fn<FnInt>("SendUnitPrice")(100));
    Sleep(200);
    sim.close();
}

}  // namespace
