// LineDisplay on a null-modem pair, with the display simulator on the device
// end: commands byte for byte, the screen a customer sees, opening, closing
// and reopening, missing or misconfigured ports.
#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include "TestSupport.h"
#include "config/Settings.h"
#include "display/LineDisplay.h"
#include "sim/DisplaySim.h"

using namespace testsupport;

namespace {

// A crash of this program must fail the run: end it with a failure code
// instead of leaving the exit status to the crash handler.
LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* info)
{
    fprintf(stderr, "display_port_test: unhandled exception 0x%08lX\n",
            (unsigned long)info->ExceptionRecord->ExceptionCode);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}
const LPTOP_LEVEL_EXCEPTION_FILTER kPreviousFilter = SetUnhandledExceptionFilter(EndOnCrash);

const std::string FS("\x1C", 1);
const std::string CR("\x0D", 1);
std::string Cursor(int position) { return std::string("\x10", 1) + std::string(1, (char)position); }

std::string Pad(const std::string& s) { return s + std::string(s.size() < 20 ? 20 - s.size() : 0, ' '); }

tagProductInfo Product(int unitPrice, int priceType, int count, int roundType)
{
    tagProductInfo p;
    memset(&p, 0, sizeof p);
    strcpy(p.name, "APPLE");
    strcpy(p.unit, "kg");
    p.unitPrice = unitPrice;
    p.priceType = priceType;
    p.count = count;
    p.roundType = roundType;
    return p;
}

class DisplayPort : public testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_iCommPortLineDisplay = ComPort(0, 0);
        ASSERT_TRUE(sim.start(ComPort(0, 1)));
    }
    void TearDown() override
    {
        display.Close();
        sim.stop();
        ResetSettingsToDefaults();
    }
    // What the device received, once the line has gone quiet.
    std::string Received(size_t atLeast)
    {
        sim.waitForBytes(atLeast, 3000);
        sim.waitStable(150, 3000);
        return sim.bytes();
    }
    // Opens the display and forgets what that sent.
    void OpenAndForget()
    {
        ASSERT_EQ(0, display.OpenDisplay());
        ASSERT_EQ(FS + CR, Received(2));
        sim.clearBytes();
    }
    DisplaySim sim;
    LineDisplay display;
};

}  // namespace

TEST_F(DisplayPort, OpenDisplaySendsInitThenClear)
{
    EXPECT_EQ(INVALID_HANDLE_VALUE, display.handle);
    EXPECT_EQ(0, display.OpenDisplay());
    EXPECT_NE(INVALID_HANDLE_VALUE, display.handle);
    EXPECT_TRUE(display.IsMonitorRunning());
    EXPECT_EQ(FS + CR, Received(2));
    EXPECT_EQ(1, sim.initCount());
    EXPECT_EQ(1, sim.clearCount());
}

TEST_F(DisplayPort, FirstUseOfClosedPortOpensIt)
{
    // ShowText: FS, CR, cursor, text.
    EXPECT_EQ(0, display.ShowText(3, 2, "HELLO"));
    EXPECT_EQ(FS + CR + Cursor(22) + "HELLO", Received(9));
    EXPECT_EQ(Pad(""), sim.line(0));
    EXPECT_EQ(Pad("  HELLO"), sim.line(1));

    // ClearDisplay on a closed port: FS, CR from opening, then its own CR.
    display.Close();
    sim.clearBytes();
    EXPECT_EQ(0, display.ClearDisplay());
    EXPECT_EQ(FS + CR + CR, Received(3));
    EXPECT_EQ(Pad(""), sim.line(1));
}

TEST_F(DisplayPort, ShowTextCursorByteAndCutToTheLine)
{
    OpenAndForget();
    struct Case { int column, line; std::string text; int result; std::string sent; const char* line0; const char* line1; } cases[] = {
        {1, 1, "HELLO", 0, Cursor(0) + "HELLO", "HELLO", ""},
        {15, 1, "ABCDEFGHIJ", 0, Cursor(14) + "ABCDEF", "              ABCDEF", ""},
        {1, 2, "WORLD", 0, Cursor(20) + "WORLD", "", "WORLD"},
        {20, 2, "XYZ", 0, Cursor(39) + "X", "", "                   X"},
        {20, 1, "Q", 0, Cursor(19) + "Q", "                   Q", ""},
        {1, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, Cursor(0) + "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST", ""},
        {11, 2, "0123456789", 0, Cursor(30) + "0123456789", "", "          0123456789"},
        {5, 1, "", -1, Cursor(4), "", ""},
        {2, 1, "\xC6\xBB\xB9\xFB", 0, Cursor(1) + "\xC6\xBB\xB9\xFB", " \xC6\xBB\xB9\xFB", ""},  // GBK text unchanged
        // Cut at the end of the line between whole characters only.
        {20, 1, "\xC6\xB7", -1, Cursor(19), "", ""},
        {19, 1, "\xC6\xB7", 0, Cursor(18) + "\xC6\xB7", "                  \xC6\xB7", ""},
        {19, 1, "\xD6\xD0\xCE\xC4", 0, Cursor(18) + "\xD6\xD0", "                  \xD6\xD0", ""},
        {18, 2, "AB\xC6\xB7", 0, Cursor(37) + "AB", "", "                 AB"},
        {18, 2, "A\xC6\xB7Z", 0, Cursor(37) + "A\xC6\xB7", "", "                 A\xC6\xB7"},
        {1, 1, "\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7X\xC9\xCC", 0,
         Cursor(0) + "\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7",
         "\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7", ""},
        {1, 2, "X\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7", 0,
         Cursor(20) + "X\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC", "",
         "X\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC\xC6\xB7\xC9\xCC "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column << "," << c.line << " " << c.text);
        sim.reset();
        EXPECT_EQ(c.result, display.ShowText(c.column, c.line, c.text.c_str()));
        EXPECT_EQ(c.sent, Received(c.sent.size()));
        EXPECT_EQ(Pad(c.line0), sim.line(0));
        EXPECT_EQ(Pad(c.line1), sim.line(1));
    }
    // A null text is an empty one.
    sim.reset();
    EXPECT_EQ(-1, display.ShowText(7, 2, nullptr));
    EXPECT_EQ(Cursor(26), Received(2));
}

TEST_F(DisplayPort, TextIsNotReadPastTheRestOfTheLine)
{
    // The text ends right before an inaccessible page, without a terminator:
    // only the part that fits the line may be read.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const DWORD page = si.dwPageSize;
    char* block = (char*)VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(nullptr, block);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(block + page, page, PAGE_NOACCESS, &old));
    OpenAndForget();
    struct Case { int column, line; int length; } cases[] = {{15, 1, 6}, {1, 2, 20}, {20, 2, 1}, {11, 1, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column << "," << c.line);
        char* text = block + page - c.length;
        memset(text, 'M', c.length);
        sim.reset();
        EXPECT_EQ(0, display.ShowText(c.column, c.line, text));
        std::string want = Cursor(20 * (c.line - 1) + c.column - 1) + std::string(c.length, 'M');
        EXPECT_EQ(want, Received(want.size()));
    }
    VirtualFree(block, 0, MEM_RELEASE);
}

TEST_F(DisplayPort, BadColumnOrLineTouchesNothing)
{
    struct Case { int column, line; } cases[] = {{0, 1}, {21, 1}, {1, 0}, {1, 3}, {-1, 2}, {10, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(-1, display.ShowText(c.column, c.line, "TEXT")) << c.column << "," << c.line;
        EXPECT_EQ(INVALID_HANDLE_VALUE, display.handle);
    }
    // Also on an open port: nothing goes out.
    OpenAndForget();
    for (const Case& c : cases) EXPECT_EQ(-1, display.ShowText(c.column, c.line, "TEXT"));
    Sleep(200);
    EXPECT_EQ("", sim.bytes());
}

TEST_F(DisplayPort, ClearDisplayClearsTheScreen)
{
    OpenAndForget();
    ASSERT_EQ(0, display.ShowText(1, 1, "SOMETHING"));
    ASSERT_EQ(0, display.ShowText(1, 2, "ELSE"));
    ASSERT_TRUE(sim.waitForLine(1, "ELSE", 3000));
    sim.clearBytes();
    EXPECT_EQ(0, display.ClearDisplay());
    EXPECT_EQ(CR, Received(1));
    EXPECT_EQ(Pad(""), sim.line(0));
    EXPECT_EQ(Pad(""), sim.line(1));
    EXPECT_EQ(0, sim.cursor());
}

TEST_F(DisplayPort, NoDisplayConfigured)
{
    for (int port : {0, -1, 1025}) {
        SCOPED_TRACE(port);
        g_iCommPortLineDisplay = port;
        EXPECT_EQ(-1, display.OpenDisplay());
        EXPECT_EQ(0, display.ClearDisplay());      // nothing to clear is no failure
        EXPECT_EQ(-1, display.ShowText(1, 1, "A"));
        display.total = 100;
        EXPECT_EQ(-1, display.ShowBalanceView());
        display.SetProductInfo(Product(250, 1, 3, 0));
        EXPECT_EQ(-1, display.ShowProductView());
        EXPECT_EQ(INVALID_HANDLE_VALUE, display.handle);
    }
    Sleep(200);
    EXPECT_EQ("", sim.bytes());
}

TEST_F(DisplayPort, PortThatCannotBeOpened)
{
    g_iCommPortLineDisplay = 1024;  // no such device
    EXPECT_EQ(-1, display.OpenDisplay());
    EXPECT_EQ(INVALID_HANDLE_VALUE, display.handle);
    EXPECT_FALSE(display.IsMonitorRunning());
    EXPECT_EQ(0, display.ClearDisplay());
    EXPECT_EQ(-1, display.ShowText(1, 1, "A"));
    // Once configured properly the next call opens it by itself.
    g_iCommPortLineDisplay = ComPort(0, 0);
    EXPECT_EQ(0, display.ShowText(1, 1, "A"));
    EXPECT_EQ(FS + CR + Cursor(0) + "A", Received(5));
}

TEST_F(DisplayPort, BadLineSettingsLeaveThePortOpen)
{
    g_strCommParamLineDisplay = "not a setting";
    EXPECT_EQ(-1, display.OpenDisplay());
    EXPECT_NE(INVALID_HANDLE_VALUE, display.handle);
    // Later operations write to the open port without opening again.
    EXPECT_EQ(0, display.ShowText(4, 1, "ABC"));
    EXPECT_EQ(0, display.ClearDisplay());
    EXPECT_EQ(Cursor(3) + "ABC" + CR, Received(6));
    EXPECT_EQ(0, sim.initCount());
}

TEST_F(DisplayPort, BalanceViewScreens)
{
    OpenAndForget();
    struct Case { int total, received, change; const char* line0; const char* line1; } cases[] = {
        {1250, 2000, 750, "       TOTAL:  12.50", "RV:  20.00 C:   7.50"},
        {0, 0, 0, "       TOTAL:   0.00", "RV:   0.00 C:   0.00"},
        {999999, 999999, 999999, "       TOTAL:9999.99", "RV:9999.99 C:9999.99"},
        {5, 10, 5, "       TOTAL:   0.05", "RV:   0.10 C:   0.05"},
        // wider than their places: cut at the end of the line, and the
        // received text runs into the change text's place before it is written
        {12345678, 12345678, 12345678, "       TOTAL:123456.", "RV:123456.7C:123456."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        sim.reset();
        display.SetBalance(c.total, c.received, c.change);
        display.ClearDisplay();
        EXPECT_EQ(0, display.ShowBalanceView());
        Received(1);
        EXPECT_EQ(c.line0, sim.line(0));
        EXPECT_EQ(c.line1, sim.line(1));
    }
}

TEST_F(DisplayPort, ProductViewScreens)
{
    OpenAndForget();
    struct Case { int unitPrice, priceType, count, roundType; const char* line0; const char* line1; int result; } cases[] = {
        {250, 1, 3, 0, "    3 pcs UP:   2.50", " SUBTOTAL:      7.50", 0},
        {1999, 0, 1234, 0, " 1.234 kg UP:  19.99", " SUBTOTAL:     24.67", 0},
        {1999, 0, 1234, 1, " 1.234 kg UP:  19.99", " SUBTOTAL:     24.60", 0},
        {1999, 0, 1234, 2, " 1.234 kg UP:  19.99", " SUBTOTAL:     24.00", 0},
        {1999, 0, 1234, 3, " 1.234 kg UP:  19.99", " SUBTOTAL:     24.70", 0},
        {35, 1, 1, 3, "    1 pcs UP:   0.35", " SUBTOTAL:      0.40", 0},
        {999999, 1, 1000, 0, " 1000 pcs UP:9999.99", " SUBTOTAL:9999990.00", 0},
        {999999, 0, 30000, 0, "30.000 kg UP:9999.99", " SUBTOTAL: 299999.70", 0},   // beyond 32 bits
        {999999, 0, 3000, 3, " 3.000 kg UP:9999.99", " SUBTOTAL:  30000.00", 0},
        {999999, 1, 5000, 0, " 5000 pcs UP:9999.99", " SUBTOTAL:49999950.0", 0},    // cut at the line's end
        {100, 7, 3, 0, "          UP:   1.00", " SUBTOTAL:      0.00", 0},     // no quantity for an unknown type
        // 100 kg and more: the quantity runs to column 10; from 1000 kg on
        // the unit price, written after it, covers its last characters
        {100, 0, 100000, 0, "100.000 kgUP:   1.00", " SUBTOTAL:    100.00", 0},
        {100, 0, 1000000, 0, "1000.000 kUP:   1.00", " SUBTOTAL:   1000.00", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unitPrice << "/" << c.priceType << "/" << c.count << "/" << c.roundType);
        sim.reset();
        display.SetProductInfo(Product(c.unitPrice, c.priceType, c.count, c.roundType));
        display.ClearDisplay();
        EXPECT_EQ(c.result, display.ShowProductView());
        Received(1);
        EXPECT_EQ(c.line0, sim.line(0));
        EXPECT_EQ(c.line1, sim.line(1));
    }
}

TEST_F(DisplayPort, ViewCommandSequences)
{
    OpenAndForget();
    display.SetBalance(1250, 2000, 750);
    EXPECT_EQ(0, display.ShowBalanceView());
    EXPECT_EQ(Cursor(7) + "TOTAL:  12.50" + Cursor(20) + "RV:  20.00" + Cursor(31) + "C:   7.50", Received(38));

    sim.clearBytes();
    display.SetProductInfo(Product(250, 1, 3, 0));
    EXPECT_EQ(0, display.ShowProductView());
    EXPECT_EQ(Cursor(0) + "    3 pcs" + Cursor(10) + "UP:   2.50" + Cursor(21) + "SUBTOTAL:      7.50", Received(44));

    // An unknown price type: the empty quantity fails, the view goes on.
    sim.clearBytes();
    display.SetProductInfo(Product(100, 2, 3, 0));
    EXPECT_EQ(0, display.ShowProductView());
    EXPECT_EQ(Cursor(0) + Cursor(10) + "UP:   1.00" + Cursor(21) + "SUBTOTAL:      0.00", Received(35));
}

TEST_F(DisplayPort, ProductRecordIsCopied)
{
    tagProductInfo p = Product(250, 1, 3, 0);
    display.SetProductInfo(p);
    p.count = 99;
    EXPECT_EQ(3, display.product.count);
    EXPECT_STREQ("APPLE", display.product.name);
    EXPECT_STREQ("kg", display.product.unit);
}

TEST_F(DisplayPort, Refresh)
{
    OpenAndForget();
    display.SetBalance(1250, 2000, 750);
    display.SetProductInfo(Product(250, 1, 3, 0));

    // Balance view with a clear first; the flag is used up.
    display.SetViewMode(1);
    display.SetClearBeforeView(true);
    EXPECT_EQ(0, display.Refresh());
    EXPECT_EQ(0, display.clearBeforeView);
    std::string balance = Cursor(7) + "TOTAL:  12.50" + Cursor(20) + "RV:  20.00" + Cursor(31) + "C:   7.50";
    EXPECT_EQ(CR + balance, Received(39));

    // Again without the clear.
    sim.clearBytes();
    EXPECT_EQ(0, display.Refresh());
    EXPECT_EQ(balance, Received(38));

    // Product view.
    sim.reset();
    display.viewMode = 0;
    display.clearBeforeView = 1;
    EXPECT_EQ(0, display.Refresh());
    Received(45);
    EXPECT_EQ("    3 pcs UP:   2.50", sim.line(0));
    EXPECT_EQ(" SUBTOTAL:      7.50", sim.line(1));
    EXPECT_EQ(1, sim.clearCount());

    // Any other view number comes back unchanged; only the clear goes out.
    sim.reset();
    display.viewMode = 7;
    display.clearBeforeView = 1;
    EXPECT_EQ(7, display.Refresh());
    EXPECT_EQ(CR, Received(1));
}

TEST_F(DisplayPort, CloseThenReopen)
{
    OpenAndForget();
    ASSERT_TRUE(display.IsMonitorRunning());
    DWORD t0 = Now();
    display.Close();
    EXPECT_LT(Now() - t0, 2000u);
    EXPECT_EQ(INVALID_HANDLE_VALUE, display.handle);
    EXPECT_FALSE(display.IsMonitorRunning());
    display.Close();  // closed: nothing happens
    EXPECT_EQ(INVALID_HANDLE_VALUE, display.handle);

    // The next text opens it again: FS, CR, then the text.
    EXPECT_EQ(0, display.ShowText(1, 1, "AGAIN"));
    EXPECT_EQ(FS + CR + Cursor(0) + "AGAIN", Received(9));
    EXPECT_TRUE(display.IsMonitorRunning());

    // Opening an open port opens it afresh.
    sim.clearBytes();
    EXPECT_EQ(0, display.OpenDisplay());
    EXPECT_EQ(FS + CR, Received(2));
    EXPECT_EQ(0, display.ShowText(1, 2, "ONCE MORE"));
    EXPECT_TRUE(sim.waitForLine(1, "ONCE MORE", 3000));
}

TEST_F(DisplayPort, DestructorClosesAnOpenPort)
{
    {
        LineDisplay other;
        ASSERT_EQ(0, other.ShowText(1, 1, "X"));
        Received(5);
    }
    // The port is free again.
    sim.clearBytes();
    EXPECT_EQ(0, display.ShowText(1, 1, "Y"));
    EXPECT_EQ(FS + CR + Cursor(0) + "Y", Received(5));
}

TEST_F(DisplayPort, TwoThreadsNeverMixCursorAndText)
{
    OpenAndForget();
    // Each thread writes its own text at its own place; every cursor command
    // on the line must be followed by the text that belongs to its place.
    const int kRounds = 40;
    std::atomic<int> failures{0};
    auto worker = [&](int column, int line, const char* text) {
        for (int i = 0; i < kRounds; ++i)
            if (display.ShowText(column, line, text) != 0) ++failures;
    };
    std::thread a(worker, 1, 1, "AAAA");
    std::thread b(worker, 5, 2, "BBBB");
    a.join();
    b.join();
    EXPECT_EQ(0, failures.load());
    std::string got = Received(2 * kRounds * 6);
    ASSERT_EQ((size_t)2 * kRounds * 6, got.size());
    int seenA = 0, seenB = 0;
    for (size_t i = 0; i + 6 <= got.size(); i += 6) {
        std::string cmd = got.substr(i, 2), text = got.substr(i + 2, 4);
        if (cmd == Cursor(0) && text == "AAAA") ++seenA;
        else if (cmd == Cursor(24) && text == "BBBB") ++seenB;
        else ADD_FAILURE() << "mixed at byte " << i;
    }
    EXPECT_EQ(kRounds, seenA);
    EXPECT_EQ(kRounds, seenB);
    EXPECT_EQ(Pad("AAAA"), sim.line(0));
    EXPECT_EQ(Pad("    BBBB"), sim.line(1));
}

TEST_F(DisplayPort, DisplayThatTakesNoByte)
{
    // With software flow control the device can stop the line: XOFF.
    g_strCommParamLineDisplay = "9600,n,8,1,x";
    OpenAndForget();
    char xoff = 0x13, xon = 0x11;
    ASSERT_TRUE(sim.sendRaw(&xoff, 1));
    Sleep(300);
    DWORD t0 = Now();
    EXPECT_EQ(-1, display.ClearDisplay());
    EXPECT_EQ(-1, display.ShowText(1, 1, "STOPPED"));
    display.SetBalance(1, 2, 3);
    EXPECT_EQ(-1, display.ShowBalanceView());
    EXPECT_LT(Now() - t0, 3000u);  // every write gives up after its own short wait
    EXPECT_NE(INVALID_HANDLE_VALUE, display.handle);
    // Let it go again; later texts get through.
    ASSERT_TRUE(sim.sendRaw(&xon, 1));
    Sleep(300);
    EXPECT_EQ(0, display.ShowText(1, 2, "GOING"));
    EXPECT_TRUE(sim.waitForLine(1, "GOING", 3000));
}
