// The weight record under the settings that change its form, through the real
// library: an unlisted COMMMODE (read through the stream scale, but under-
// and overflow never shown as text), IS_WEIGHT_G and READ_PRICE together.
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

TEST(DllScaleModes, UnlistedModeGramsAndPrices)
{
    StreamSimScale sim;
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    sim.start(40);
    Library& lib = SharedLibrary::get("modes", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                                   Key("COMMMODE", 7) + Key("IS_WEIGHT_G", 1) +
                                                   Key("READ_PRICE", 1) + Key("PARALLELPORT_PRINTER", "NUL9")));
    ASSERT_TRUE(lib.module());
    auto read = lib.fn<FnBuf>("read_standard");
    struct Case { unsigned char status; double weight, tare; std::string record; };
    const Case cases[] = {
        // weight 2468 g, tare 20 g
        {0x00, 2.468, 0.020, std::string("\x04" "2468\0\0\0" "P" "20\0\0\0\0\0\0" "D" "0\0\0\0\0\0" "Z" "0\0\0\0\0\0\0", 32)},
        // underflow: flag bit, but the weight text (COMMMODE 7 is not a mode that shows "UF")
        {0x10, 1.0, 0.0, std::string("\x08" "1000\0\0\0" "P" "0\0\0\0\0\0\0\0" "D" "0\0\0\0\0\0" "Z" "0\0\0\0\0\0\0", 32)},
        {0x08, 1.0, 0.0, std::string("\x10" "1000\0\0\0" "P" "0\0\0\0\0\0\0\0" "D" "0\0\0\0\0\0" "Z" "0\0\0\0\0\0\0", 32)},
        {0x1B, -0.5, 0.0, std::string("\x1B" "-500\0\0\0" "P" "0\0\0\0\0\0\0\0" "D" "0\0\0\0\0\0" "Z" "0\0\0\0\0\0\0", 32)},
    };
    for (const Case& c : cases) {
        sim.setStatus(c.status);
        sim.setWeight(c.weight);
        sim.setTare(c.tare);
        std::string rec;
        int r = 0;
        for (int i = 0; i < 20; ++i) {
            char buf[64];
            memset(buf, 'x', sizeof buf);
            r = read(buf);
            rec = std::string(buf, 51);
            if (r == 240 && rec.substr(0, 32) == c.record) break;
        }
        EXPECT_EQ(240, r);
        EXPECT_EQ(c.record, rec.substr(0, 32)) << "status " << (int)c.status;
        EXPECT_EQ(std::string(18, '\0'), rec.substr(32, 18));
        EXPECT_EQ('x', rec[50]);   // exactly 50 bytes written
    }
    Sleep(200);
    sim.stop();
    sim.close();
}

}  // namespace
