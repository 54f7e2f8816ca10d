// The customer display exports through the real library, with the display
// simulator on the device end of pair 1: the limits each export checks
// before it touches the display, and the screens it leaves.
#include <gtest/gtest.h>
#include <windows.h>
#include <climits>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/DisplaySim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

class DllDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new DisplaySim();
        ASSERT_TRUE(sim->start(ComPort(1, 1)));
        lib = &SharedLibrary::get("display", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) +
                                                 Key("COMMPORT_LINEDISPLAY", ComPort(1, 0)) +
                                                 Key("PARALLELPORT_PRINTER", "NUL9")));
    }
    static void TearDownTestSuite()
    {
        sim->stop();
        delete sim;
        sim = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(lib->module());
        balance = lib->fn<FnBalance>("ShowBalance");
        product = lib->fn<FnProduct>("ShowProduct");
        text = lib->fn<FnShowText>("ShowDisplayText");
        // The display is opened by its first use; make that happen here so
        // that every test starts from an open, quiet line.
        sim->clearBytes();
        EXPECT_EQ(240, lib->fn<FnVoid>("ClearDisplayText")());
        EXPECT_TRUE(sim->waitForBytes(1, 3000));
        sim->waitStable(200, 3000);
        sim->clearBytes();
    }
    // True when nothing reached the display.
    bool quiet()
    {
        sim->waitStable(150, 2000);
        return sim->bytes().empty();
    }
    std::string line(int i)
    {
        sim->waitStable(150, 3000);
        return sim->line(i);
    }
    static DisplaySim* sim;
    static Library* lib;
    FnBalance balance = nullptr;
    FnProduct product = nullptr;
    FnShowText text = nullptr;
};
DisplaySim* DllDisplay::sim = nullptr;
Library* DllDisplay::lib = nullptr;

TEST_F(DllDisplay, BalanceLimits)
{
    struct Case { unsigned total, received, change; int result; };
    const Case cases[] = {
        {1000000, 0, 0, 241}, {0, 1000000, 0, 241}, {0, 0, 1000000, 241},
        {(unsigned)-1, 0, 0, 241}, {0, (unsigned)-1, 0, 241}, {UINT_MAX, UINT_MAX, UINT_MAX, 241},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, balance(c.total, c.received, c.change)) << c.total << " " << c.received << " " << c.change;
        EXPECT_TRUE(quiet());
    }
}

TEST_F(DllDisplay, BalanceScreens)
{
    struct Case { unsigned total, received, change; const char* line1; const char* line2; };
    const Case cases[] = {
        {999999, 999999, 999999, "       TOTAL:9999.99", "RV:9999.99 C:9999.99"},
        {1234, 2000, 766, "       TOTAL:  12.34", "RV:  20.00 C:   7.66"},
        {0, 0, 0, "       TOTAL:   0.00", "RV:   0.00 C:   0.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(240, balance(c.total, c.received, c.change));
        EXPECT_TRUE(sim->waitForLine(0, c.line1, 3000)) << sim->line(0);
        EXPECT_TRUE(sim->waitForLine(1, c.line2, 3000)) << sim->line(1);
    }
}

TEST_F(DllDisplay, ProductLimits)
{
    struct Case { unsigned unitPrice; int priceType, count, roundType; int result; };
    const Case cases[] = {
        {1000000, 0, 100, 0, 241}, {(unsigned)-1, 0, 100, 0, 241}, {100, 2, 1, 0, 241}, {100, -1, 1, 0, 241},
        {100, 0, -1, 0, 241},      {100, 1, 1001, 0, 241},         {100, 1, 1, 4, 241}, {100, 1, 1, -1, 241},
        {999999, 1, 1000, 3, 240}, {100, 0, 30000, 0, 240},        {0, 1, 0, 0, 240},
    };
    for (const Case& c : cases) {
        sim->clearBytes();
        EXPECT_EQ(c.result, product("apple", c.unitPrice, c.priceType, c.count, "kg", c.roundType))
            << c.unitPrice << " " << c.priceType << " " << c.count << " " << c.roundType;
        if (c.result == 241) {
            EXPECT_TRUE(quiet()) << c.unitPrice << " " << c.priceType << " " << c.count << " " << c.roundType;
        } else {
            EXPECT_TRUE(sim->waitForBytes(1, 2000));
        }
    }
    // Texts longer than their fields, and missing texts, are taken as they can be.
    EXPECT_EQ(240, product(std::string(40, 'N').c_str(), 100, 1, 1, std::string(40, 'U').c_str(), 0));
    EXPECT_EQ(240, product(nullptr, 100, 1, 1, nullptr, 0));
}

TEST_F(DllDisplay, ProductScreen)
{
    EXPECT_EQ(240, product("apple", 250, 1, 3, "pcs", 0));
    EXPECT_TRUE(sim->waitForLine(0, "    3 pcs UP:   2.50", 3000)) << sim->line(0);
    EXPECT_TRUE(sim->waitForLine(1, " SUBTOTAL:      7.50", 3000)) << sim->line(1);
    // From the product view to the balance view and back: each view replaces
    // the whole screen.
    EXPECT_EQ(240, balance(1234, 2000, 766));
    EXPECT_TRUE(sim->waitForLine(0, "       TOTAL:  12.34", 3000)) << sim->line(0);
    EXPECT_TRUE(sim->waitForLine(1, "RV:  20.00 C:   7.66", 3000)) << sim->line(1);
    EXPECT_EQ(240, product("pear", 2000, 0, 1500, "kg", 0));   // 1.5 kg at 20.00
    EXPECT_TRUE(sim->waitForLine(1, " SUBTOTAL:     30.00", 3000)) << sim->line(1);
}

TEST_F(DllDisplay, FreeTextAndClear)
{
    struct Case { int column, row; int result; };
    const Case refused[] = {{0, 1, 241}, {21, 1, 241}, {1, 0, 241}, {1, 3, 241}, {-1, 1, 241}};
    for (const Case& c : refused) {
        EXPECT_EQ(c.result, text(c.column, c.row, 0, "X")) << c.column << "," << c.row;
        EXPECT_TRUE(quiet());
    }
    EXPECT_EQ(240, lib->fn<FnVoid>("ClearDisplayText")());
    EXPECT_EQ(240, text(1, 1, 99, "HELLO"));
    EXPECT_EQ(240, text(18, 2, 0, "ABCDEF"));   // cut at the end of the line
    lib->ordinal<FnShowText>(23)(7, 1, 0, nullptr);   // no text: nothing to show, no crash
    EXPECT_TRUE(sim->waitForLine(0, "HELLO", 3000)) << sim->line(0);
    EXPECT_TRUE(sim->waitForLine(1, "                 ABC", 3000)) << sim->line(1);
    EXPECT_EQ(240, lib->ordinal<FnVoid>(3)());
    EXPECT_TRUE(sim->waitForLine(0, "", 3000)) << sim->line(0);
    EXPECT_TRUE(sim->waitForLine(1, "", 3000)) << sim->line(1);
}

}  // namespace
