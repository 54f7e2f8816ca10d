// The printer interface: job runner, paper width, text splitting, chunking
// and the printer without a device.
#include <gtest/gtest.h>
#include <windows.h>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "config/Settings.h"
#include "printer/BasePrint.h"
#include "printer/NonePrinter.h"
#include "printer/render/CMemBmp.h"

using namespace testsupport;

namespace {

// Checks the printer interface without hardware. RunPrintEntry is driven through a
// RecordingPrinter, which notes the operation called and can answer or throw as told; paper
// widths, chunking and text splitting are compared with tables and with widths measured on a
// CMemBmp. Splitting and paper width depend on global settings, so those tests use
// SettingsFixture, which restores the defaults around each test. The last part shows that
// NonePrinter refuses its operations, yet still releases a waiting job and reports a paper width.
// The helper below reads the default font face from string resource 14 and cuts it to 29
// characters.
std::string DefaultFace()
{
    char buf[200] = {0};
    int n = LoadStringA(g_hInstance, 14, buf, sizeof buf);
    return std::string(buf, n > 0 ? n : 0).substr(0, 29);
}

class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        // Set after the reset, so that the reset cannot overwrite it.
        g_strDefaultFontFace = DefaultFace();
    }
    // Keeps a changed printer width or split flag from reaching the tests that follow.
    void TearDown() override { ResetSettingsToDefaults(); }
};

// Records which operation the runner called and with what.
class RecordingPrinter : public BasePrint {
public:
    enum Throw { NONE, STD, INT, BADALLOC };
    std::vector<std::string> calls;
    std::string lastData;
    // A value none of the tests passes, so a parameter that was never handed over is noticed.
    int lastParam = -12345;
    int answer = 1;
    Throw toThrow = NONE;

    int note(const std::string& name)
    {
        // Recorded before throwing, so the call is on the list even when the operation fails that
        // way.
        calls.push_back(name);
        switch (toThrow) {
        case STD: throw std::runtime_error("boom");
        // An int is not a std::exception, so only a catch-all handler stops it.
        case INT: throw 1002;
        case BADALLOC: throw std::bad_alloc();
        default: break;
        }
        return answer;
    }
    int PrintText(const char* t, int size) override { lastData = t; lastParam = size; return note("PrintText"); }
    int PrintBitmap(const char* p) override { lastData = p; return note("PrintBitmap"); }
    int PrintJsonFmt(const char* j) override { lastData = j; return note("PrintJsonFmt"); }
    int PrintCommand(const char* b, int n) override
    {
        // Copying by count keeps zero bytes. A negative count becomes 0, because as a size it
        // would turn into a huge one.
        lastData.assign(b, n > 0 ? n : 0);
        lastParam = n;
        return note("PrintCommand");
    }
    int OpenCashDrawer() override { return note("OpenCashDrawer"); }
    int CutPaper() override { return note("CutPaper"); }
    int JumpToNextPage() override { return note("JumpToNextPage"); }
    int Open(const char* port) override { portName = port; return 1; }
    void Close() override {}
    int IsOpen() override { return 1; }
    int IsReady() override { return 1; }
    int GetLastErrorCode() override { return 0; }
};

// Without a semaphore argument the entry describes a job nobody waits for.
tagPrintEntry Entry(int type, const std::string& data = "", int param = 0, HANDLE sem = nullptr)
{
    tagPrintEntry e;
    e.type = type;
    e.data = data;
    e.param = param;
    e.hSemaphore = sem;
    return e;
}

}  // namespace

// ---- RunPrintEntry --------------------------------------------------------

TEST(RunPrintEntry, EachKindCallsItsOperation)
{
    struct Case {
        int type;
        const char* op;
        const char* data;
        int param;
    } cases[] = {
        {PRINT_ENTRY_TEXT, "PrintText", "hello", 12},
        {PRINT_ENTRY_BITMAP, "PrintBitmap", "C:\\a.bmp", 0},
        {PRINT_ENTRY_JSON, "PrintJsonFmt", "{}", 0},
        {PRINT_ENTRY_CUT, "CutPaper", "", 0},              // kind 3 -> slot 7
        {PRINT_ENTRY_CASHDRAWER, "OpenCashDrawer", "", 0}, // kind 4 -> slot 6
        {PRINT_ENTRY_NEXTPAGE, "JumpToNextPage", "", 0},
        {PRINT_ENTRY_COMMAND, "PrintCommand", "\x1b@", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // The runner turns the operation's int into a bool: 7 counts as success just as 1 does,
        // and only 0 is failure.
        for (int answer : {1, 7, 0}) {
            // A fresh printer per answer, so one recorded call means the runner made exactly one.
            RecordingPrinter p;
            p.answer = answer;
            EXPECT_EQ(answer != 0, p.RunPrintEntry(Entry(c.type, c.data, c.param)));
            ASSERT_EQ(1u, p.calls.size());
            EXPECT_EQ(c.op, p.calls[0]);
            if (c.type == PRINT_ENTRY_TEXT || c.type == PRINT_ENTRY_COMMAND) {
                EXPECT_EQ(c.data, p.lastData);
                EXPECT_EQ(c.param, p.lastParam);
            } else if (c.type <= PRINT_ENTRY_JSON) {
                EXPECT_EQ(c.data, p.lastData);
            }
        }
    }
}

TEST(RunPrintEntry, CommandBytesMayHoldZeroBytes)
{
    RecordingPrinter p;
    // The length is given because the literal holds a zero byte; without it the string would end
    // after two bytes.
    std::string bytes("\x1b\x70\x00\x19\xfa", 5);
    EXPECT_TRUE(p.RunPrintEntry(Entry(PRINT_ENTRY_COMMAND, bytes, 5)));
    EXPECT_EQ(bytes, p.lastData);
    EXPECT_EQ(5, p.lastParam);
}

TEST(RunPrintEntry, CommandCountLargerThanDataIsCutToTheData)
{
    RecordingPrinter p;
    EXPECT_TRUE(p.RunPrintEntry(Entry(PRINT_ENTRY_COMMAND, "abc", 1000)));
    // The entry claims 1000 bytes but carries 3. Passing the claim on would make the printer read
    // 997 bytes past the data.
    EXPECT_EQ(3, p.lastParam);
    EXPECT_EQ("abc", p.lastData);
}

TEST(RunPrintEntry, UnknownKindsCallNothingAndStillReleaseTheSemaphore)
{
    // The known kinds are 0 to 6, so 7 is the first one beyond them. The negative values would go
    // wrong if the kind were used as an index without a lower check.
    for (int type : {7, 8, 100, -1, INT_MIN}) {
        SCOPED_TRACE(type);
        // Starts at 0 with room for 10, so a second release would succeed and be caught by the
        // second wait. With a maximum of 1 it would fail unnoticed.
        HANDLE sem = CreateSemaphoreA(nullptr, 0, 10, nullptr);
        ASSERT_NE(nullptr, sem);
        RecordingPrinter p;
        EXPECT_FALSE(p.RunPrintEntry(Entry(type, "x", 1, sem)));
        EXPECT_TRUE(p.calls.empty());
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sem, 0));
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(sem, 0));  // released exactly once
        CloseHandle(sem);
    }
}

TEST(RunPrintEntry, UnknownKindReturnsTheResultItCameWith)
{
    RecordingPrinter p;
    tagPrintEntry e = Entry(9);
    // An unknown kind leaves the result alone, and the return value follows from it: 5 is
    // non-zero, hence true.
    e.result = 5;
    EXPECT_TRUE(p.RunPrintEntry(e));
    EXPECT_TRUE(p.calls.empty());
}

TEST(RunPrintEntry, SemaphoreReleasedByOneWhateverTheResult)
{
    for (int answer : {0, 1}) {
        HANDLE sem = CreateSemaphoreA(nullptr, 0, 10, nullptr);
        RecordingPrinter p;
        p.answer = answer;
        EXPECT_EQ(answer != 0, p.RunPrintEntry(Entry(PRINT_ENTRY_CUT, "", 0, sem)));
        // The semaphore says only that the job is over. Whether it worked has to be taken from the
        // result.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sem, 0));
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(sem, 0));
        CloseHandle(sem);
    }
}

TEST(RunPrintEntry, NullSemaphoreIsHarmless)
{
    RecordingPrinter p;
    EXPECT_TRUE(p.RunPrintEntry(Entry(PRINT_ENTRY_CUT)));
}

TEST(RunPrintEntry, EveryExceptionIsCaughtAndTheJobFails)
{
    for (auto kind : {RecordingPrinter::STD, RecordingPrinter::INT, RecordingPrinter::BADALLOC}) {
        SCOPED_TRACE((int)kind);
        HANDLE sem = CreateSemaphoreA(nullptr, 0, 10, nullptr);
        RecordingPrinter p;
        p.toThrow = kind;
        // Starts as true, so a false afterwards can only come from the runner's return value.
        bool ok = true;
        EXPECT_NO_THROW(ok = p.RunPrintEntry(Entry(PRINT_ENTRY_JSON, "{}", 0, sem)));
        EXPECT_FALSE(ok);
        // A waiter is not left hanging on a job that threw.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sem, 0));
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(sem, 0));
        CloseHandle(sem);
    }
}

// ---- GetPrinterDevMode ----------------------------------------------------

TEST_F(SettingsFixture, BasePaperWidthFollowsPrinterWidth)
{
    struct Case {
        int printerWidth;
        short paperWidth;
        int dots;
    } cases[] = {{72, 721, 576}, {58, 581, 464}, {80, 801, 640}, {48, 480, 384}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printerWidth);
        g_iPrinterWidth = c.printerWidth;
        NonePrinter p;
        // The port name has no influence on the base version, not even when it is null.
        for (const char* port : {"LPT1", "COM4", "", (const char*)nullptr}) {
            DEVMODEA* dm = p.GetPrinterDevMode(port);
            ASSERT_NE(nullptr, dm);
            EXPECT_EQ(c.paperWidth, dm->dmPaperWidth);
            EXPECT_EQ(203, dm->dmPrintQuality);
            // The renderers' conversion of the width back to dots.
            EXPECT_EQ(c.dots, (dm->dmPaperWidth * 203 + 127) / 254);
            // Nothing else is set.
            DEVMODEA expect;
            memset(&expect, 0, sizeof expect);
            expect.dmPaperWidth = dm->dmPaperWidth;
            expect.dmPrintQuality = dm->dmPrintQuality;
            // A comparison of the raw bytes, so a further field that was set, or memory that was
            // not cleared, shows up.
            EXPECT_EQ(0, memcmp(&expect, dm, sizeof expect));
            // Each call hands out a structure of its own, which the caller has to delete.
            delete dm;
        }
    }
}

TEST(NewDevMode, FixedWidthsOfTheModels)
{
    // The widths the model classes report, and their dots at 203 dpi.
    struct Case {
        short paperWidth;
        int dots;
    } cases[] = {{480, 384}, {601, 480}, {1081, 864}, {541, 432}};
    for (const Case& c : cases) {
        DEVMODEA* dm = BasePrint::NewDevMode(c.paperWidth);
        ASSERT_NE(nullptr, dm);
        EXPECT_EQ(c.paperWidth, dm->dmPaperWidth);
        EXPECT_EQ(203, dm->dmPrintQuality);
        EXPECT_EQ(c.dots, (dm->dmPaperWidth * 203 + 127) / 254);
        // The two sides agree only if the dots are a multiple of 8: 432 gives 54 both ways, while
        // 433 would give 54 and 55.
        EXPECT_EQ(c.dots / 8, (c.dots + 7) / 8);  // whole bytes per raster row
        delete dm;
    }
}

// ---- ForEachChunk ---------------------------------------------------------

TEST(ForEachChunk, ChunksAndCount)
{
    struct Call {
        int i, offset, size;
        bool operator==(const Call& o) const { return i == o.i && offset == o.offset && size == o.size; }
    };
    struct Case {
        int total, chunk, stopAfter;  // f returns false on call number stopAfter (0: never)
        // The result is the number of chunks the total divides into, not the number of calls made.
        // 35 bytes in chunks of 16 give 3, even when the function stops after the first.
        int result;
        std::vector<Call> calls;
    } cases[] = {
        {0, 16, 0, 0, {}},
        {35, 16, 0, 3, {{0, 0, 16}, {1, 16, 16}, {2, 32, 3}}},
        {32, 16, 0, 2, {{0, 0, 16}, {1, 16, 16}}},
        {5, 16, 0, 1, {{0, 0, 5}}},
        {1, 1, 0, 1, {{0, 0, 1}}},
        {35, 16, 1, 3, {{0, 0, 16}}},
        {35, 16, 2, 3, {{0, 0, 16}, {1, 16, 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << "/" << c.chunk << " stop " << c.stopAfter);
        std::vector<Call> got;
        int n = ForEachChunk(c.total, c.chunk, [&](int i, int off, int size) {
            got.push_back({i, off, size});
            // Refuses on call number stopAfter. With 2, the first call sees 1 < 2 and goes on, the
            // second sees 2 < 2 and stops.
            return c.stopAfter == 0 || (int)got.size() < c.stopAfter;
        });
        EXPECT_EQ(c.result, n);
        // Ends the test on a mismatch, because the loop below indexes both lists by the size of
        // one.
        ASSERT_EQ(c.calls.size(), got.size());
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(c.calls[k] == got[k]) << k << ": " << got[k].i << "," << got[k].offset << "," << got[k].size;
    }
}

TEST(ForEachChunk, EmptyFunctionThrowsAndExceptionsPassThrough)
{
    std::function<bool(int, int, int)> empty;
    // An empty std::function throws when it is called, and ten bytes make at least one call
    // necessary.
    EXPECT_THROW(ForEachChunk(10, 4, empty), std::bad_function_call);
    // Unlike RunPrintEntry, the helper catches nothing, so the caller sees the exception itself.
    EXPECT_THROW(ForEachChunk(10, 4, [](int, int, int) -> bool { throw 7; }), int);
}

// ---- GetSplitStringList ---------------------------------------------------

TEST_F(SettingsFixture, SplitAtLineFeeds)
{
    // A line feed ends a line and does not begin another, so "abc\n" is one line and "\n\n" two
    // empty ones. Null and empty text give one line with a space, and carriage returns stay in the
    // text.
    struct Case {
        const char* text;
        bool splitTooLong;
        std::vector<std::string> lines;
    } cases[] = {
        {nullptr, false, {" "}},
        {"", false, {" "}},
        {"", true, {" "}},
        {"abc", false, {"abc"}},
        {"abc\n", false, {"abc"}},
        {"abc\n", true, {"abc"}},
        {"a\n\nb", false, {"a", "", "b"}},
        {"a\n\nb", true, {"a", "", "b"}},
        {"\n", false, {""}},
        {"\n", true, {""}},
        {"\n\n", false, {"", ""}},
        {"a\r\nb\r\n", false, {"a\r", "b\r"}},
        {"one\ntwo\nthree", false, {"one", "two", "three"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        g_bSplitTooLong = c.splitTooLong;
        // A height the function did not write stays at -1 and fails the check below.
        int height = -1;
        std::vector<std::string> got = BasePrint::GetSplitStringList(c.text, 24, 721, 203, &height);
        EXPECT_EQ(c.lines, got);
        EXPECT_GT(height, 20);  // one 24-point line is about 68 dots
        EXPECT_LT(height, 200);
    }
}

TEST_F(SettingsFixture, LineHeightFollowsTheFontSize)
{
    int small = 0, big = 0;
    BasePrint::GetSplitStringList("x", 9, 721, 203, &small);
    BasePrint::GetSplitStringList("x", 36, 721, 203, &big);
    EXPECT_GT(small, 0);
    // The font is four times as large; asking for more than three times leaves room for rounding
    // of the small height.
    EXPECT_GT(big, 3 * small);
    // The dots-per-inch argument does not change the measuring.
    int other = 0;
    BasePrint::GetSplitStringList("x", 36, 721, 600, &other);
    EXPECT_EQ(big, other);
}

// Measures text in dots on a bitmap of the default paper width, independently of the splitter
// whose pieces it checks.
static int TextWidth(const std::string& s, int fontSize)
{
    CMemBmp bmp;
    bmp.CreateMM(721, 1000);
    bmp.SetFontSize(0, fontSize);
    SIZE sz = {0, 0};
    bmp.GetTextExtent(s.c_str(), &sz);
    return sz.cx;
}

TEST_F(SettingsFixture, LongLineStaysWholeWithoutSplitTooLong)
{
    std::string line(200, 'M');
    // Makes sure the line really is wider than the paper's 576 dots. Otherwise its staying whole
    // would prove nothing.
    ASSERT_GT(TextWidth(line, 24), 576);
    g_bSplitTooLong = false;
    int h = 0;
    std::vector<std::string> got = BasePrint::GetSplitStringList(line.c_str(), 24, 721, 203, &h);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(line, got[0]);
}

TEST_F(SettingsFixture, LongLineIsCutToThePrintableWidth)
{
    std::string line;
    for (int i = 0; i < 20; ++i)
        line += "abcdefghij";
    g_bSplitTooLong = true;
    int h = 0;
    std::vector<std::string> got = BasePrint::GetSplitStringList((line + "\nshort").c_str(), 24, 721, 203, &h);
    // At least two pieces of the long line, and the short one after it.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ("short", got.back());
    std::string joined;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        SCOPED_TRACE(got[i]);
        EXPECT_FALSE(got[i].empty());
        // The margins of 9 and 11 mm make 20 mm, about 160 dots at 203 dpi, which leaves 576 - 160
        // = 416.
        EXPECT_LE(TextWidth(got[i], 24), 416);  // 576 dots less 9 mm and 11 mm
        if (i + 2 < got.size()) {  // each cut falls where the width runs out
            // With the first character of the next piece added, the text no longer fits, so no
            // piece was cut sooner than necessary.
            EXPECT_GT(TextWidth(got[i] + got[i + 1][0], 24), 416);
        }
        joined += got[i];
    }
    // Joined again, the pieces give the original line: the cuts neither lose nor repeat a
    // character.
    EXPECT_EQ(line, joined);
}

TEST_F(SettingsFixture, ChineseTextIsCutBetweenCharacters)
{
    // 40 GBK characters (two bytes each): pieces never split a character.
    std::string line;
    for (int i = 0; i < 40; ++i)
        line += "\xD6\xD0";  // 中
    g_bSplitTooLong = true;
    int h = 0;
    std::vector<std::string> got = BasePrint::GetSplitStringList(line.c_str(), 24, 721, 203, &h);
    // Proves that a cut took place, without which the even sizes below would say nothing.
    ASSERT_GE(got.size(), 2u);
    std::string joined;
    for (const std::string& s : got) {
        EXPECT_EQ(0u, s.size() % 2) << s.size();
        EXPECT_LE(TextWidth(s, 24), 416);
        joined += s;
    }
    EXPECT_EQ(line, joined);
}

TEST_F(SettingsFixture, LineOfWhichNothingFitsIsDropped)
{
    // At 300 points not one character fits 416 dots.
    ASSERT_GT(TextWidth("W", 300), 416);
    g_bSplitTooLong = true;
    int h = 0;
    std::vector<std::string> got = BasePrint::GetSplitStringList("WW\n\nWW", 300, 721, 203, &h);
    // Both "WW" lines disappear, while the empty line between them stays and is the single result.
    EXPECT_EQ(std::vector<std::string>{""}, got);
    // The height belongs to the font, about 300 x 203 / 72 = 845 dots, and is reported although no
    // text was kept.
    EXPECT_GT(h, 500);
}

TEST_F(SettingsFixture, EveryResultLineGoesToTheDebugTrace)
{
    DebugCapture cap;
    // The height pointer may be null when the caller does not need it.
    BasePrint::GetSplitStringList("first\n\nthird", 12, 721, 203, nullptr);
    std::vector<std::string> m = cap.messages();
    std::vector<std::string> expect = {"BasePrint::GetSplitStringList ls2 - first\n",
                                       "BasePrint::GetSplitStringList ls2 - \n",
                                       "BasePrint::GetSplitStringList ls2 - third\n"};
    // Comparing the whole list fixes the order and rules out further messages; the empty line gets
    // its message too.
    EXPECT_EQ(expect, m);
}

// ---- NonePrinter ----------------------------------------------------------

TEST_F(SettingsFixture, NonePrinterFailsEverythingAndSendsNothing)
{
    NonePrinter p;
    EXPECT_EQ(0, p.Open("LPT1"));
    EXPECT_EQ("", p.portName);  // not stored
    EXPECT_EQ(0, p.IsOpen());
    EXPECT_EQ(0, p.IsReady());
    // The refused open leaves no error code behind, so a caller has to go by the return values.
    EXPECT_EQ(0, p.GetLastErrorCode());
    EXPECT_EQ(0, p.PrintText("abc", 12));
    EXPECT_EQ(0, p.PrintBitmap("C:\\x.bmp"));
    EXPECT_EQ(0, p.PrintJsonFmt("{}"));
    EXPECT_EQ(0, p.PrintCommand("\x1b@", 2));
    EXPECT_EQ(0, p.OpenCashDrawer());
    EXPECT_EQ(0, p.CutPaper());
    EXPECT_EQ(0, p.JumpToNextPage());
    p.Close();
    EXPECT_EQ(0, p.IsOpen());
    DEVMODEA* dm = p.GetPrinterDevMode("LPT1");
    ASSERT_NE(nullptr, dm);
    // The width comes from the settings, not from a device: the default printer width of 72 gives
    // 721.
    EXPECT_EQ(721, dm->dmPaperWidth);
    delete dm;
}

TEST_F(SettingsFixture, NonePrinterJobsFailThroughTheRunner)
{
    NonePrinter p;
    BasePrint* base = &p;
    // Goes through all known kinds, 0 to 6, by way of the base pointer, as a caller that knows
    // only the interface would.
    for (int type = 0; type <= 6; ++type) {
        HANDLE sem = CreateSemaphoreA(nullptr, 0, 10, nullptr);
        EXPECT_FALSE(base->RunPrintEntry(Entry(type, "abc", 3, sem))) << type;
        // The job failed, but a waiter is still let go.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sem, 0));
        CloseHandle(sem);
    }
}

TEST(NonePrinter, DestroyedThroughTheInterface)
{
    BasePrint* p = new NonePrinter();
    // Closing must also work on a printer that was never opened.
    p->Close();
    delete p;  // virtual destructor
    SUCCEED();
}
