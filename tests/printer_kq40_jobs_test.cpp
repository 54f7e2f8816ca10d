// The KQ40 print jobs, seen through the transfer slot: which bytes each job
// hands to writeData, in which pieces, and how a failed write ends it. The
// transport is a recorder, so no device is needed.
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "printer/KQ40Printer.h"
#include "sim/RasterDecoder.h"

using namespace testsupport;

namespace {

// Two uppercase digits a byte, separated by blanks: "\x1B\x40" gives "1B 40". The loop variable is
// unsigned because a plain char of 0x80 or more could be negative and print as FFFFFFD6. An empty
// string gives an empty result.
std::string Hex(const std::string& s)
{
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Reads string resource 14 of g_hInstance and keeps at most 29 bytes. LoadStringA returns 0 when
// it finds nothing, and the result is then empty.
std::string DefaultFace()
{
    char buf[200] = {0};
    int n = LoadStringA(g_hInstance, 14, buf, sizeof buf);
    return std::string(buf, n > 0 ? n : 0).substr(0, 29);
}

// A KQ40 printer whose transfer slot records every write; it can be made
// closed, and the write with a given index can be made to fail.
class RecordingKQ40 : public KQ40Printer {
public:
    std::vector<std::string> writes;  // successful writes, in order
    // Counts failed writes too, so it can exceed writes.size(). It also serves as the index that
    // failAt is compared with, starting at 0; the default of -1 therefore never matches.
    int attempts = 0;
    int failAt = -1;                  // index of the attempt that fails
    int open = 1;

    int IsOpen() override { return open; }
    // A failing attempt returns 0 and records none of its bytes. The open flag is not looked at
    // here, so a test that finds attempts at 0 on a closed printer knows the job itself stopped
    // before writing.
    int writeData(const void* data, int length) override
    {
        int index = attempts++;
        if (index == failAt) return 0;
        writes.emplace_back(static_cast<const char*>(data), (size_t)length);
        return 1;
    }
    // Joins the pieces and so hides where one write ended; tests that care about the division
    // compare writes or sizes() instead.
    std::string all() const
    {
        std::string s;
        for (const std::string& w : writes) s += w;
        return s;
    }
    std::vector<size_t> sizes() const
    {
        std::vector<size_t> v;
        for (const std::string& w : writes) v.push_back(w.size());
        return v;
    }
};

// The messages of the log lines ("<date> <time> - <message>").
std::vector<std::string> LogMessages(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // getline leaves the CR of a CRLF line in place, so it is removed before the message is taken.
    // The cut is at the first " - ", which keeps a later " - " inside the message; lines without
    // one are dropped.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find(" - ");
        if (at != std::string::npos) out.push_back(line.substr(at + 3));
    }
    return out;
}

// The jobs read their margins, split and cut options from globals. Resetting these before and
// after a test keeps a value set in one test from reaching the next.
class KQ40Jobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_strDefaultFontFace = DefaultFace();
    }
    void TearDown() override { ResetSettingsToDefaults(); }
    std::string File(const char* name) { return CurrentDir() + "\\" + name; }
};

// ------------------------------------------------------------------ text

TEST_F(KQ40Jobs, TextGoesAsPlainLinesWithLeadingBlanks)
{
    // The margin is a count of blanks. Unsplit text gets it once, before the first line, while
    // split text gets it on each line. A wholly empty text adds one blank of its own, so margin 2
    // gives three blanks; an empty line inside split text gets just the margin.
    struct Case {
        const char* what;
        bool split;
        int margin;
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"one line", false, 3, "ABC", {"   ABC\n"}},
        {"no margin", false, 0, "x", {"x\n"}},
        {"empty text is one blank", false, 2, "", {"   \n"}},
        {"breaks kept in one piece", false, 1, "a\nb", {" a\nb\n"}},
        {"split at every LF", true, 2, "a\nbc\n\nd", {"  a\n", "  bc\n", "  \n", "  d\n"}},
        {"split, empty text", true, 1, "", {"  \n"}},
        {"bytes unchanged", false, 0, "\xD6\xD0\xCE\xC4\t\x1B", {"\xD6\xD0\xCE\xC4\t\x1B\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_bSplitPrint = c.split;
        iPaperLeftMargin = c.margin;
        RecordingKQ40 p;
        EXPECT_EQ(1, p.PrintText(c.text, 12));
        EXPECT_EQ(c.pieces, p.writes);
    }
}

TEST_F(KQ40Jobs, TextFailures)
{
    {
        SCOPED_TRACE("negative margin: nothing sent");
        iPaperLeftMargin = -1;
        RecordingKQ40 p;
        EXPECT_EQ(0, p.PrintText("abc", 12));
        EXPECT_EQ(0, p.attempts);
    }
    {
        SCOPED_TRACE("failed line ends the job");
        g_bSplitPrint = true;
        iPaperLeftMargin = 0;
        RecordingKQ40 p;
        // Attempt 0 sends "a\n" and attempt 1, for "b\n", fails. Two attempts in total show that
        // "c" was not tried after the failure.
        p.failAt = 1;
        EXPECT_EQ(0, p.PrintText("a\nb\nc", 12));
        EXPECT_EQ(2, p.attempts);
        EXPECT_EQ(std::vector<std::string>{"a\n"}, p.writes);
    }
    {
        SCOPED_TRACE("closed printer");
        // The margin is still 0 from the block before, so the refusal comes from the closed
        // printer and not from a bad margin.
        RecordingKQ40 p;
        p.open = 0;
        EXPECT_EQ(0, p.PrintText("abc", 12));
        EXPECT_EQ(0, p.PrintText(nullptr, 12));
        EXPECT_EQ(0, p.attempts);
    }
    {
        SCOPED_TRACE("null text is empty");
        iPaperLeftMargin = 0;
        RecordingKQ40 p;
        EXPECT_EQ(1, p.PrintText(nullptr, 12));
        // With margin 0 the single blank is the one that stands for empty text.
        EXPECT_EQ(std::vector<std::string>{" \n"}, p.writes);
    }
}

TEST_F(KQ40Jobs, TextTracesAndCutLogLines)
{
    g_bDebugMessage = true;
    // Removed before InitLog so that no line from an earlier run can enter the exact comparison of
    // messages below.
    RemoveFileIfAny(CurrentDir() + "\\ZANLogs\\kq40text.log");
    InitLog("kq40text");
    iPaperLeftMargin = 2;
    std::string longLine(120, 'L');
    RecordingKQ40 p;
    DebugCapture capture;
    EXPECT_EQ(1, p.PrintText(longLine.c_str(), 12));
    EXPECT_EQ(std::vector<std::string>{"  " + longLine + "\n"}, p.writes);
    EXPECT_TRUE(capture.contains("[KQ40Printer::PrintText]: Ready to print Data: " + longLine + "\n"));
    EXPECT_TRUE(capture.contains("[KQ40Printer::PrintText]: Print Data: " + longLine + "\n"));

    std::vector<std::string> messages = LogMessages(ReadTextFile(CurrentDir() + "\\ZANLogs\\kq40text.log"));
    // The log keeps 99 characters of the message: the 13 of "Print String:" and 86 of the 120
    // letters. The debug traces checked above carry the whole text, as do the bytes sent.
    std::vector<std::string> expect{"iPaperLeftMargin:2", ("Print String:" + longLine).substr(0, 99)};
    EXPECT_EQ(expect, messages);
}

// ------------------------------------------------------------------ bitmaps

TEST_F(KQ40Jobs, BitmapGoesInBandsOf24RowsWrittenIn16RowPieces)
{
    // 72 mm paper: 576 dots, 72 bytes a row.
    iPaperLeftMargin = 0;
    // Rows are taken 24 at a time and the last band holds the rest, so 49 rows give 24, 24 and 1.
    // delayOnlyOnce is set where the picture fits in one band.
    struct Case {
        int rows;
        std::vector<int> bandRows;
        bool delayOnlyOnce;
    } cases[] = {
        {30, {24, 6}, false},
        {24, {24}, true},
        {5, {5}, true},
        {49, {24, 24, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        std::string path = File("bands.bmp");
        // A diagonal-ish pattern so that every row differs.
        ASSERT_TRUE(WriteBmp(path, 64, c.rows, [](int x, int y) { return x == y % 64 || x < 2; }));
        RecordingKQ40 p;
        DebugCapture capture;
        ASSERT_EQ(1, p.PrintBitmap(path.c_str()));

        // Expected pieces: init, then per band header, 16-row pieces, ESC J 24.
        std::vector<size_t> expect{2};
        // For 30 rows the sizes are 2, then 8, 1152, 576, 3 for the full band (16 and 8 rows of 72
        // bytes), then 8, 432, 3 for the last 6 rows.
        for (int n : c.bandRows) {
            expect.push_back(8);
            for (int left = n; left > 0; left -= 16) expect.push_back((size_t)(left < 16 ? left : 16) * 72);
            expect.push_back(3);
        }
        EXPECT_EQ(expect, p.sizes());
        EXPECT_EQ(B({0x1B, 0x40}), p.writes[0]);

        // Starts at 1 to step over the initialise command; at the top of each pass w must stand on
        // a band header.
        size_t w = 1;
        for (size_t band = 0; band < c.bandRows.size(); ++band) {
            int n = c.bandRows[band];
            // Both sizes go low byte first: 0x48 is the 72 bytes of a row, and n is the row count
            // of this band, not of the picture.
            EXPECT_EQ(B({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, n, 0x00}), p.writes[w]) << Hex(p.writes[w]);
            // Skips the header and the row pieces, rounded up: a band of 24 rows has two, so w
            // moves from 1 to 4, where the feed is. The increment below then reaches the next
            // header.
            w += 1 + (n + 15) / 16;
            // The feed is 24 (0x18) even after a short band of 1 or 6 rows.
            EXPECT_EQ(B({0x1B, 0x4A, 0x18}), p.writes[w]);
            ++w;
        }

        // The rows decode back to the picture.
        rasterdec::Decoded d = rasterdec::Decode(p.all());
        EXPECT_FALSE(d.truncated);
        EXPECT_EQ(0u, d.unknownBytes);
        ASSERT_EQ(c.rows, d.image.rows());
        // The image is as wide as the paper, not the 64-dot bitmap. The loop below also looks at
        // the 16 columns right of the bitmap, which must be blank.
        ASSERT_EQ(576, d.image.width());
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < 80; ++x)
                ASSERT_EQ(x < 64 && (x == y % 64 || x < 2), d.image.dot(x, y)) << x << "," << y;

        // Pauses: before every band but the first; one after a single band.
        std::string all = capture.all();
        EXPECT_EQ(c.delayOnlyOnce, all.find("KQ40Printer::PrintBitmap - Delay Only once\n") != std::string::npos);
        EXPECT_EQ(std::string::npos, all.find("Delay Printing - 0\n"));
        // The number in the pause trace is the zero-based index of the band about to be sent,
        // whereas the page trace counts from 1: 49 rows give pauses 1 and 2 and end with "Page 3
        // Printed".
        for (size_t i = 1; i < c.bandRows.size(); ++i)
            EXPECT_NE(std::string::npos, all.find(" - Delay Printing - " + std::to_string(i) + "\n"));
        EXPECT_NE(std::string::npos, all.find(": 1D 76 30 00 48 00 " + Hex(std::string(1, (char)c.bandRows.back())) +
                                              " 00\n"))
            << all;
        EXPECT_NE(std::string::npos,
                  all.find(" - Page " + std::to_string(c.bandRows.size()) + " Printed\n"));
    }
}

TEST_F(KQ40Jobs, BitmapUsesTheLeftMarginsAndTheTraceNamesItsBandWriter)
{
    // The two margins add up: 2 mm at 8 dots each is 16, plus 8 dots is 24. The bitmap has ink in
    // column 0 alone, so the left and right edges of the ink both land on 24.
    iPaperLeftMargin = 2;       // mm: 16 dots
    g_iPaperLeftMarginDot = 8;  // dots
    std::string path = File("margin.bmp");
    ASSERT_TRUE(WriteBmp(path, 8, 3, [](int x, int) { return x == 0; }));
    RecordingKQ40 p;
    DebugCapture capture;
    ASSERT_EQ(1, p.PrintBitmap(path.c_str()));
    rasterdec::Decoded d = rasterdec::Decode(p.all());
    ASSERT_EQ(3, d.image.rows());
    int left, top, right, bottom;
    ASSERT_TRUE(d.image.inkBox(&left, &top, &right, &bottom));
    EXPECT_EQ(24, left);
    EXPECT_EQ(24, right);
    for (const std::string& m : capture.messages()) {
        if (m.find("Printing - start") != std::string::npos || m.find("Printed") != std::string::npos) {
            EXPECT_EQ(0u, m.find("KQ40Printer::PrintBitmap")) << m;
        }
    }
}

TEST_F(KQ40Jobs, BitmapThatDoesNotLoadFailsAndSendsNothing)
{
    RecordingKQ40 p;
    EXPECT_EQ(0, p.PrintBitmap(File("no-such-file.bmp").c_str()));
    EXPECT_TRUE(p.writes.empty()) << "not even the initialise command";
}

TEST_F(KQ40Jobs, BitmapFailedWriteEndsTheJob)
{
    std::string path = File("fail.bmp");
    ASSERT_TRUE(WriteBmp(path, 16, 40, [](int, int) { return true; }));
    // Attempts: 0 init, 1 header, 2 rows 0-15, 3 rows 16-23, 4 feed, 5 header 2, ...
    for (int failAt : {0, 1, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE(failAt);
        RecordingKQ40 p;
        p.failAt = failAt;
        EXPECT_EQ(0, p.PrintBitmap(path.c_str()));
        // The 40 rows make bands of 24 and 16, so index 6 is the second band's rows. A total of
        // failAt + 1 means the failing write was the last one tried.
        EXPECT_EQ(failAt + 1, p.attempts);
    }
    RecordingKQ40 closed;
    closed.open = 0;
    EXPECT_EQ(0, closed.PrintBitmap(path.c_str()));
    EXPECT_EQ(0, closed.attempts);
}

// ------------------------------------------------------------------ layouts

TEST_F(KQ40Jobs, LayoutGoesAsOneImage)
{
    iPaperLeftMargin = 0;
    const char* layout =
        "{\"name\":\"t\",\"size\":\"40, 10\",\"items\":["
        "{\"type\":\"rect\",\"startpos\":\"2, 2\",\"endpos\":\"20, 8\"}]}";
    RecordingKQ40 p;
    ASSERT_EQ(1, p.PrintJsonFmt(layout));
    // A layout takes one header and one block of rows, with no initialise command before it and no
    // feed after it, unlike the bitmap job.
    ASSERT_EQ(2u, p.writes.size());
    // 40 mm x 10 mm at 203 dpi: 320 x 80 dots.
    const std::string& h = p.writes[0];
    ASSERT_EQ(8u, h.size());
    EXPECT_EQ(B({0x1D, 0x76, 0x30, 0x30}), h.substr(0, 4));
    // Bytes per row and row count, low byte first. The casts to uint8_t stop a byte of 0x80 or
    // more from being sign-extended and spoiling the sum.
    int x = (uint8_t)h[4] | ((uint8_t)h[5] << 8), y = (uint8_t)h[6] | ((uint8_t)h[7] << 8);
    // 320 dots need 40 bytes; a wider row is accepted, and the size check below uses the width the
    // header really states.
    EXPECT_GE(x, 40);
    EXPECT_EQ(80, y);
    EXPECT_EQ((size_t)x * y, p.writes[1].size());

    rasterdec::Decoded d = rasterdec::Decode(p.all());
    ASSERT_EQ(80, d.image.rows());
    int left, top, right, bottom;
    ASSERT_TRUE(d.image.inkBox(&left, &top, &right, &bottom));
    // Layout positions are in mm, about 8 dots each: the corners 2, 2 and 20, 8 fall near 16, 16
    // and 160, 64. The tolerances leave room for rounding and line thickness.
    EXPECT_NEAR(16, left, 1);
    EXPECT_NEAR(16, top, 1);
    EXPECT_NEAR(160, right, 2);
    EXPECT_NEAR(64, bottom, 2);
}

TEST_F(KQ40Jobs, LayoutFailures)
{
    // Besides text that is not JSON, these cover a size given as a number instead of a string, an
    // array at the top level, negative width or height, and a width of 7000. All must be refused
    // before the first write.
    for (const char* bad : {"", "not json", "{\"name\":\"a\",\"size\":60}", "[1,2]",
                            "{\"name\":\"a\",\"size\":\"-40, 10\"}", "{\"name\":\"a\",\"size\":\"40, -1\"}",
                            "{\"name\":\"a\",\"size\":\"7000, 10\"}"}) {
        SCOPED_TRACE(bad);
        RecordingKQ40 p;
        EXPECT_EQ(0, p.PrintJsonFmt(bad));
        EXPECT_EQ(0, p.attempts);
    }
    // A layout without items is still valid and reaches both writes, so indexes 0 and 1 cover the
    // header and the rows.
    const char* good = "{\"name\":\"t\",\"size\":\"10, 5\"}";
    for (int failAt : {0, 1}) {
        RecordingKQ40 p;
        p.failAt = failAt;
        EXPECT_EQ(0, p.PrintJsonFmt(good));
        EXPECT_EQ(failAt + 1, p.attempts);
    }
    RecordingKQ40 closed;
    closed.open = 0;
    EXPECT_EQ(0, closed.PrintJsonFmt(good));
    EXPECT_EQ(0, closed.PrintJsonFmt(nullptr));
}

// ------------------------------------------------------------------ cut, drawer, unsupported

TEST_F(KQ40Jobs, CutOrFeed)
{
    // Cutting ignores the feed count: 4 and 0 send the same two bytes. In feed-only mode the count
    // becomes that many LFs and no cut is sent; 0 succeeds without sending anything, and a
    // negative count fails.
    struct Case {
        bool feedOnly;
        int feed;
        int result;
        std::string bytes;
    } cases[] = {
        {false, 4, 1, B({0x1B, 0x69})},
        {false, 0, 1, B({0x1B, 0x69})},
        {true, 4, 1, "\n\n\n\n"},
        {true, 1, 1, "\n"},
        {true, 0, 1, ""},
        {true, -3, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.feedOnly) + " " + std::to_string(c.feed));
        g_bFeedOnlyNoCut = c.feedOnly;
        g_iFeedBeforeCut = c.feed;
        RecordingKQ40 p;
        DebugCapture capture;
        EXPECT_EQ(c.result, p.CutPaper());
        EXPECT_EQ(c.bytes, p.all());
        // The feed count is traced in feed-only mode alone, and there even for the refused value
        // -3.
        EXPECT_EQ(c.feedOnly,
                  capture.contains("[KQ40Printer::CutPaper]: g_iFeedBeforeCut: " + std::to_string(c.feed) + "\n"));
    }
    RecordingKQ40 failing;
    failing.failAt = 0;
    EXPECT_EQ(0, failing.CutPaper());
}

TEST_F(KQ40Jobs, DrawerAndUnsupportedOperations)
{
    RecordingKQ40 p;
    EXPECT_EQ(1, p.OpenCashDrawer());
    EXPECT_EQ(B({0x1B, 0x70, 0x00, 0x14, 0x14}), p.all());
    // Drops the drawer bytes so that the check below speaks for the two unsupported calls. Those
    // return 0 although the printer is open.
    p.writes.clear();
    EXPECT_EQ(0, p.PrintCommand("\x1B\x40", 2));
    EXPECT_EQ(0, p.JumpToNextPage());
    EXPECT_TRUE(p.writes.empty());

    RecordingKQ40 failing;
    failing.failAt = 0;
    EXPECT_EQ(0, failing.OpenCashDrawer());

    RecordingKQ40 closed;
    closed.open = 0;
    EXPECT_EQ(0, closed.OpenCashDrawer());
    EXPECT_EQ(0, closed.CutPaper());
    EXPECT_EQ(0, closed.IsReady());
    EXPECT_EQ(0, closed.attempts);
    // Being refused on a closed printer leaves the error code at 0, so callers must rely on the
    // return values.
    EXPECT_EQ(0, closed.GetLastErrorCode());
}

// Runs five entries on one printer, so the final comparison checks their order as well as their
// bytes. The cut entry relies on the default settings choosing a cut over a feed.
TEST_F(KQ40Jobs, JobRunnerReachesTheJobs)
{
    iPaperLeftMargin = 0;
    RecordingKQ40 p;
    tagPrintEntry text;
    text.type = PRINT_ENTRY_TEXT;
    text.data = "hi";
    text.param = 12;
    EXPECT_TRUE(p.RunPrintEntry(text));
    tagPrintEntry cut;
    cut.type = PRINT_ENTRY_CUT;
    EXPECT_TRUE(p.RunPrintEntry(cut));
    tagPrintEntry drawer;
    drawer.type = PRINT_ENTRY_CASHDRAWER;
    EXPECT_TRUE(p.RunPrintEntry(drawer));
    tagPrintEntry command;
    command.type = PRINT_ENTRY_COMMAND;
    command.data = "\x1B\x40";
    command.param = 2;
    EXPECT_FALSE(p.RunPrintEntry(command));
    tagPrintEntry next;
    next.type = PRINT_ENTRY_NEXTPAGE;
    EXPECT_FALSE(p.RunPrintEntry(next));
    // Text, cut and drawer bytes follow each other directly; the command and next-page entries
    // returned false and added nothing.
    EXPECT_EQ("hi\n" + B({0x1B, 0x69, 0x1B, 0x70, 0x00, 0x14, 0x14}), p.all());
}

}  // namespace
