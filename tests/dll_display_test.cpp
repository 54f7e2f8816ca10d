// The customer display exports through the real library, with the display
// simulator on the device end of pair 1: the limits each export checks
// before it touches the display, and the screens it leaves.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/DisplaySim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

// "10 13 c6": the bytes as two-digit hex numbers, for readable failures.
std::string Hex(const std::string& bytes)
{
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, s.empty() ? "%02x" : " %02x", c);
        s += b;
    }
    return s;
}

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

TEST_F(DllDisplay, MoneyTiesRoundAwayFromZero)
{
    // A subtotal exactly half way between two hundredths shows the higher one,
    // also where the double holding it lies just below (0.045).
    struct Case { unsigned unitPrice; int priceType, count, roundType; const char* line1; const char* line2; };
    const Case cases[] = {
        {1250, 0, 50, 0, " 0.050 kg UP:  12.50", " SUBTOTAL:      0.63"},   // 0.625
        {1250, 0, 30, 0, " 0.030 kg UP:  12.50", " SUBTOTAL:      0.38"},   // 0.375
        {90, 0, 50, 0, " 0.050 kg UP:   0.90", " SUBTOTAL:      0.05"},     // 0.045
        {70, 0, 50, 0, " 0.050 kg UP:   0.70", " SUBTOTAL:      0.04"},     // 0.035
        {535, 0, 500, 0, " 0.500 kg UP:   5.35", " SUBTOTAL:      2.68"},   // 2.675
        {1250, 0, 49, 0, " 0.049 kg UP:  12.50", " SUBTOTAL:      0.61"},   // 0.6125: no tie
        {1250, 0, 52, 3, " 0.052 kg UP:  12.50", " SUBTOTAL:      0.70"},   // 0.65 half up to 0.7
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unitPrice << " x " << c.count);
        EXPECT_EQ(240, product("apple", c.unitPrice, c.priceType, c.count, "kg", c.roundType));
        EXPECT_TRUE(sim->waitForLine(0, c.line1, 3000)) << sim->line(0);
        EXPECT_TRUE(sim->waitForLine(1, c.line2, 3000)) << sim->line(1);
    }
}

TEST_F(DllDisplay, ChineseTextIsNeverSplitAtTheLineEnd)
{
    // Code page 936 text: "\xD6\xD0\xCE\xC4" is two characters of two bytes.
    struct Case { int column, row; const char* text; int result; std::string sent; };
    const Case cases[] = {
        {20, 1, "\xC6\xB7", 241, std::string("\x10\x13", 2)},   // no room for the pair: its lead byte stays back
        {19, 1, "\xD6\xD0\xCE\xC4", 240, std::string("\x10\x12\xD6\xD0", 4)},
        {18, 2, "AB\xC6\xB7", 240, std::string("\x10\x25" "AB", 4)},
        {17, 2, "AB\xC6\xB7", 240, std::string("\x10\x24" "AB\xC6\xB7", 6)},
        {16, 1, "\xD6\xD0\xCE\xC4\xD6\xD0", 240, std::string("\x10\x0F\xD6\xD0\xCE\xC4", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column << "," << c.row);
        sim->clearBytes();
        EXPECT_EQ(c.result, text(c.column, c.row, 0, c.text));
        sim->waitForBytes(c.sent.size(), 3000);
        sim->waitStable(150, 3000);
        EXPECT_EQ(Hex(c.sent), Hex(sim->bytes()));
    }
    // The line's last cell is still free for the next text: a letter shows.
    EXPECT_EQ(240, text(20, 1, 0, "Z"));
    EXPECT_TRUE(sim->waitForLine(0, "               \xD6\xD0\xCE\xC4Z", 3000)) << sim->line(0);
}

// Two host threads showing screens at the same time: every export's bytes
// reach the display as one piece (its clear and each of its texts, in order),
// never mixed with the other thread's.
TEST_F(DllDisplay, TwoThreadsNeverInterleaveTheDisplaysBytes)
{
    const std::string balanceBytes = std::string("\r\x10\x07", 3) + "TOTAL:  12.34" + std::string("\x10\x14", 2) +
                                     "RV:  20.00" + std::string("\x10\x1F", 2) + "C:   7.66";
    const std::string productBytes = std::string("\r\x10\x00", 3) + "    3 pcs" + std::string("\x10\x0A", 2) +
                                     "UP:   2.50" + std::string("\x10\x15", 2) + "SUBTOTAL:      7.50";
    const std::string textBytes = std::string("\x10\x1E", 2) + "0123456789";
    const int kRounds = 25;
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    auto run = [&](int which) {
        while (!go) Sleep(0);
        for (int i = 0; i < kRounds; ++i) {
            int r = which == 0 ? balance(1234, 2000, 766)
                    : which == 1 ? product("apple", 250, 1, 3, "pcs", 0)
                                 : text(11, 2, 0, "0123456789");
            if (r != 240) ++wrong;
        }
    };
    std::thread a(run, 0), b(run, 1), c(run, 2);
    go = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(0, wrong.load());
    size_t total = kRounds * (balanceBytes.size() + productBytes.size() + textBytes.size());
    EXPECT_TRUE(sim->waitForBytes(total, 10000));
    sim->waitStable(200, 5000);
    std::string got = sim->bytes();
    int seen[3] = {0, 0, 0};
    size_t at = 0;
    while (at < got.size()) {
        const std::string* pieces[3] = {&balanceBytes, &productBytes, &textBytes};
        int match = -1;
        for (int k = 0; k < 3; ++k)
            if (got.compare(at, pieces[k]->size(), *pieces[k]) == 0) match = k;
        if (match < 0) {
            ADD_FAILURE() << "mixed bytes at " << at << ": " << Hex(got.substr(at, 48));
            break;
        }
        ++seen[match];
        at += pieces[match]->size();
    }
    EXPECT_EQ(kRounds, seen[0]);
    EXPECT_EQ(kRounds, seen[1]);
    EXPECT_EQ(kRounds, seen[2]);
    EXPECT_EQ(total, got.size());
}

}  // namespace
