// The Gongda printer's command bytes, port-name rule and shared jobs (text
// lines, bitmap files, images, fixed commands) driven through a recording
// byte writer: every write and its size, how many bytes a write must move,
// and how a failed write ends a job. No device is needed.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/Config.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "printer/GongdaPrinter.h"
#include "printer/render/CMemBmp.h"
#include "sim/RasterDecoder.h"

using namespace testsupport;

namespace {

// Used to make byte comparisons readable when they fail. Only the first max bytes are rendered, so
// two strings that differ later than that compare equal as long as both run past the limit. A
// comparison that must cover more than 48 bytes has to pass a larger max.
std::string Hex(const std::string& s, size_t max = 48)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        // Each byte takes two digits, a blank and the terminator, which fills buf exactly. The
        // cast to unsigned char matters: a negative char would be widened with its sign and print
        // as FFFFFF.. instead of two digits.
        snprintf(buf, sizeof buf, "%02X ", (unsigned char)s[i]);
        out += buf;
    }
    if (s.size() > max) out += "...";
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Records every write; by default a write moves all its bytes. moved(index,
// length) can say otherwise for the write with that index.
struct Recorder {
    std::vector<std::string> writes;  // what each write was asked to send
    std::function<int(int index, int length)> moved;

    // The returned function holds a pointer to this recorder, so the recorder must outlive it and
    // must not be relocated while a job still uses it.
    GongdaPrinter::ByteWriter writer()
    {
        return [this](const void* data, int length) -> int {
            // The index is taken before the append, so the first write is number 0 and moved can
            // single out one write of a job: in an image job even numbers are headers and odd
            // numbers are row data.
            int index = (int)writes.size();
            writes.emplace_back(static_cast<const char*>(data), (size_t)length);
            return moved ? moved(index, length) : length;
        };
    }
    std::string all() const
    {
        std::string s;
        for (const std::string& w : writes) s += w;
        return s;
    }
    // Gives the lengths in order, which lets a test check how a job is split into writes without
    // comparing the content.
    std::vector<size_t> sizes() const
    {
        std::vector<size_t> v;
        for (const std::string& w : writes) v.push_back(w.size());
        return v;
    }
};

// The line height the text job measures for a text, in dots.
int MeasuredLineHeight(const char* text, int fontSize, int paperWidth)
{
    CMemBmp scratch;
    scratch.CreateMM((uint16_t)paperWidth, 1000);
    scratch.SetFontSize(0, fontSize);
    SIZE extent = {0, 0};
    scratch.GetTextFit(text, &extent);
    return extent.cy;
}

// Keeps just the message part of each log line: everything after the first " - ", so a message
// that itself contains " - " stays whole. Lines without that separator are dropped, and a carriage
// return left by a Windows line end is removed first.
std::vector<std::string> LogMessages(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find(" - ");
        if (at != std::string::npos) out.push_back(line.substr(at + 3));
    }
    return out;
}

// The jobs read global settings, so each test starts from the defaults and puts them back
// afterwards; a test may then change margins, paper width or split mode freely without affecting
// the next one.
class GongdaJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        // The measuring helper and the jobs both draw text, so the default face is set before
        // either runs.
        g_strDefaultFontFace = GetDefaultFontFace();
        iPaperLeftMargin = 0;
    }
    void TearDown() override
    {
        ResetSettingsToDefaults();
        iPaperLeftMargin = 0;
    }
    std::string File(const char* name) { return CurrentDir() + "\\" + name; }

    GongdaPrinter printer;  // closed: the shared jobs do not ask
    Recorder rec;
};

// The left edge of the ink of a decoded stream; -1 when white.
int InkLeft(const std::string& stream)
{
    rasterdec::Decoded d = rasterdec::Decode(stream);
    int l, t, r, b;
    return d.image.inkBox(&l, &t, &r, &b) ? l : -1;
}

}  // namespace

// ------------------------------------------------------------ command bytes

TEST(GongdaCommands, Bytes)
{
    // The raster header carries its two sizes low byte first: 300 is 0x012C and goes out as 2C 01,
    // 1000 is 0x03E8 and goes out as E8 03. The first size is the bytes per row and the second is
    // the number of rows. 65535 is the largest value either field can hold.
    struct Case {
        const char* what;
        std::string got, want;
    } cases[] = {
        {"cut", GongdaPrinter::CutCommand(), B({0x0A, 0x1D, 0x56, 0x31})},
        {"drawer 0", GongdaPrinter::DrawerCommand(0), B({0x1B, 0x70, 0x00, 0x14, 0x14})},
        {"drawer 1", GongdaPrinter::DrawerCommand(1), B({0x1B, 0x70, 0x01, 0x14, 0x14})},
        {"next label", GongdaPrinter::NextLabelCommand(), B({0x1D, 0x0C})},
        {"header 72x34", GongdaPrinter::RasterHeader(72, 34), B({0x1D, 0x76, 0x30, 0x30, 0x48, 0x00, 0x22, 0x00})},
        {"header 50x240", GongdaPrinter::RasterHeader(50, 240), B({0x1D, 0x76, 0x30, 0x30, 0x32, 0x00, 0xF0, 0x00})},
        {"header 0x0", GongdaPrinter::RasterHeader(0, 0), B({0x1D, 0x76, 0x30, 0x30, 0, 0, 0, 0})},
        {"header 300x1000", GongdaPrinter::RasterHeader(300, 1000), B({0x1D, 0x76, 0x30, 0x30, 0x2C, 0x01, 0xE8, 0x03})},
        {"header 65535", GongdaPrinter::RasterHeader(0xFFFF, 0xFFFF), B({0x1D, 0x76, 0x30, 0x30, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) EXPECT_EQ(Hex(c.want), Hex(c.got)) << c.what;
    // The cash drawer job sends this list in order, so drawer 0 is kicked before drawer 1.
    std::vector<std::string> drawer = GongdaPrinter::DrawerCommands();
    ASSERT_EQ(2u, drawer.size());
    EXPECT_EQ(GongdaPrinter::DrawerCommand(0), drawer[0]);
    EXPECT_EQ(GongdaPrinter::DrawerCommand(1), drawer[1]);
}

TEST(GongdaCommands, PortNumberOfSkipsThreeCharacters)
{
    struct Case {
        const char* name;
        bool found;
        int number;
    } cases[] = {
        {"COM3", true, 3},
        {"LPT1", true, 1},      // the first three characters are not looked at
        {"XYZ17", true, 17},
        {"com1024", true, 1024},
        {"COM1025", true, 1025},  // found; out of range for Open
        {"COM0", true, 0},
        {"COM 5", true, 5},     // blanks before the number, as a scan takes them
        {"COM+7", true, 7},
        {"COM-2", true, -2},
        {"COM12ab", true, 12},  // the number ends at the first other character
        {"COM", false, 0},
        {"COMX", false, 0},
        {"COM ", false, 0},
        {"CO", false, 0},
        {"", false, 0},
        {"COM99999999999999", true, INT_MAX},  // saturates instead of wrapping
        {"COM-99999999999999", true, INT_MIN},
        {"\\\\.\\COM3", false, 0},  // "\\." then "\COM3": no number there
    };
    for (const Case& c : cases) {
        // A marker value shows that the output is left untouched when no number is found; a
        // caller's earlier value survives a false result.
        int n = 12345;
        EXPECT_EQ(c.found, GongdaPrinter::PortNumberOf(c.name, &n)) << c.name;
        EXPECT_EQ(c.found ? c.number : 12345, n) << c.name;
    }
    int n = 0;
    EXPECT_FALSE(GongdaPrinter::PortNumberOf(nullptr, &n));
}

// ------------------------------------------------------------ images and commands

TEST(GongdaSendImage, HeaderThenRowsInTwoWritesAndPartialWritesCount)
{
    // 216 bytes holding 0 to 215, each different from the others, so a row that is shifted,
    // swapped or repeated would not compare equal.
    std::string rows(72 * 3, '\0');
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = (char)i;
    const BYTE* p = reinterpret_cast<const BYTE*>(rows.data());
    // An image write counts as done as soon as it moves at least one byte; zero or a negative
    // result ends the image with 0. One byte moved of the 8-byte header is therefore enough for
    // the rows to follow, while a header that moved nothing leaves a single write.
    struct Case {
        const char* what;
        std::function<int(int, int)> moved;
        int result;
        size_t writes;
    } cases[] = {
        {"all moved", nullptr, 1, 2},
        {"one byte of each moved", [](int, int) { return 1; }, 1, 2},
        {"header moved nothing", [](int i, int n) { return i == 0 ? 0 : n; }, 0, 1},
        {"rows moved nothing", [](int i, int n) { return i == 1 ? 0 : n; }, 0, 2},
        {"failure as -1", [](int, int) { return -1; }, 0, 1},
    };
    for (const Case& c : cases) {
        Recorder rec;
        rec.moved = c.moved;
        EXPECT_EQ(c.result, GongdaPrinter::SendImage(rec.writer(), p, 72, 3)) << c.what;
        ASSERT_EQ(c.writes, rec.writes.size()) << c.what;
        EXPECT_EQ(Hex(B({0x1D, 0x76, 0x30, 0x30, 0x48, 0x00, 0x03, 0x00})), Hex(rec.writes[0])) << c.what;
        if (c.writes > 1) {
            EXPECT_EQ(rows, rec.writes[1]) << c.what;
        }
    }
}

TEST(GongdaSendImage, EmptyAndOversizedImages)
{
    Recorder rec;
    // With zero rows the null pointer is acceptable because there is no data to read. The header
    // alone is written and the image counts as done, which is what a text line of zero height
    // relies on.
    EXPECT_EQ(1, GongdaPrinter::SendImage(rec.writer(), nullptr, 72, 0));
    EXPECT_EQ(std::vector<std::string>{GongdaPrinter::RasterHeader(72, 0)}, rec.writes) << "only the header";

    // Sizes that do not fit the 16-bit header fields, and rows that are not
    // there, send nothing.
    static BYTE one[1];
    struct Case {
        const BYTE* rows;
        int rowBytes, count;
    } cases[] = {{one, 0x10000, 1}, {one, 1, 0x10000}, {one, -1, 1}, {one, 1, -1}, {nullptr, 72, 1}};
    for (const Case& c : cases) {
        Recorder r;
        EXPECT_EQ(0, GongdaPrinter::SendImage(r.writer(), c.rows, c.rowBytes, c.count)) << c.rowBytes << "x" << c.count;
        EXPECT_TRUE(r.writes.empty());
    }
}

// Fixed commands are judged more strictly than images: a write succeeds only if it reports exactly
// the length asked for. The drawer commands are 5 bytes each, so 4 moved is a failure, and so is a
// report of one byte too many. The first failure stops the list.
TEST(GongdaSendCommands, EveryCommandMustGoInFull)
{
    const std::vector<std::string> drawer = GongdaPrinter::DrawerCommands();
    struct Case {
        const char* what;
        std::function<int(int, int)> moved;
        int result;
        size_t writes;
    } cases[] = {
        {"all written", nullptr, 1, 2},
        {"first short", [](int i, int n) { return i == 0 ? n - 1 : n; }, 0, 1},  // the second is not sent
        {"first failed", [](int i, int n) { return i == 0 ? 0 : n; }, 0, 1},
        {"second short", [](int i, int n) { return i == 1 ? 4 : n; }, 0, 2},
        {"more than asked", [](int, int n) { return n + 1; }, 0, 1},
    };
    for (const Case& c : cases) {
        Recorder rec;
        rec.moved = c.moved;
        EXPECT_EQ(c.result, GongdaPrinter::SendCommands(rec.writer(), drawer)) << c.what;
        ASSERT_EQ(c.writes, rec.writes.size()) << c.what;
        for (size_t i = 0; i < rec.writes.size(); ++i) EXPECT_EQ(drawer[i], rec.writes[i]) << c.what;
    }
}

// ------------------------------------------------------------ the printer's own writes

namespace {

// A Gongda printer that counts as open and whose single port writes are
// recorded; moved(index, length) says how many bytes the write with that
// index moved (all of them by default).
class PortRecorder : public GongdaPrinter {
public:
    int IsOpen() override { return 1; }
    int writePort(const void* data, int length) override
    {
        int index = (int)writes.size();
        writes.emplace_back(static_cast<const char*>(data), (size_t)length);
        return moved ? moved(index, length) : length;
    }
    std::vector<std::string> writes;
    std::function<int(int index, int length)> moved;
};

}  // namespace

TEST(GongdaPortWrites, AFixedCommandIsOneWriteThatMustMoveEveryByte)
{
    const std::string cut = GongdaPrinter::CutCommand(), next = GongdaPrinter::NextLabelCommand();
    const std::string kick0 = GongdaPrinter::DrawerCommand(0), kick1 = GongdaPrinter::DrawerCommand(1);
    // A short write is not followed by one for the remainder, in contrast to image data. The
    // expected lists therefore hold whole commands only, and the result is 0 even if just the last
    // byte was left behind.
    struct Case {
        const char* what;
        std::function<int(GongdaPrinter&)> run;
        std::function<int(int, int)> moved;
        int result;
        std::vector<std::string> writes;  // no write completes a short one
    } cases[] = {
        {"cut", [](GongdaPrinter& p) { return p.CutPaper(); }, nullptr, 1, {cut}},
        {"cut short", [](GongdaPrinter& p) { return p.CutPaper(); }, [](int, int n) { return n - 1; }, 0, {cut}},
        {"cut moved none", [](GongdaPrinter& p) { return p.CutPaper(); }, [](int, int) { return 0; }, 0, {cut}},
        {"drawer", [](GongdaPrinter& p) { return p.OpenCashDrawer(); }, nullptr, 1, {kick0, kick1}},
        {"drawer, first kick short: no second kick", [](GongdaPrinter& p) { return p.OpenCashDrawer(); },
         [](int i, int n) { return i == 0 ? 2 : n; }, 0, {kick0}},
        {"drawer, second kick short", [](GongdaPrinter& p) { return p.OpenCashDrawer(); },
         [](int i, int n) { return i == 1 ? n - 1 : n; }, 0, {kick0, kick1}},
        {"next label", [](GongdaPrinter& p) { return p.JumpToNextPage(); }, nullptr, 1, {next}},
        {"next label short", [](GongdaPrinter& p) { return p.JumpToNextPage(); }, [](int, int) { return 1; }, 0,
         {next}},
    };
    for (const Case& c : cases) {
        PortRecorder p;
        p.moved = c.moved;
        EXPECT_EQ(c.result, c.run(p)) << c.what;
        EXPECT_EQ(c.writes, p.writes) << c.what;
    }
}

TEST_F(GongdaJobs, ImageDataLeftOverByAShortWriteGoesInFurtherWrites)
{
    const std::string path = File("gongda_rest.bmp");
    ASSERT_TRUE(WriteBmp(path, 16, 10, [](int x, int y) { return (x + y) % 3 == 0; }));
    // The reference run takes every byte at once and supplies the exact header and rows. Paper of
    // the default width has 72 bytes per row, so 10 rows make 720 bytes.
    Recorder whole;
    ASSERT_EQ(1, GongdaPrinter::SendBitmapJob(printer, whole.writer(), path.c_str()));
    ASSERT_EQ(2u, whole.writes.size());
    const std::string header = whole.writes[0], rows = whole.writes[1];
    ASSERT_EQ(720u, rows.size());

    // In the second case the 8-byte header moves 5, leaving a write of 3. The rows then move 300
    // of 720 and 300 of 420, so the last write asks for 120. In the third case 100 bytes move and
    // the write for the other 620 moves none; the result is still 1 because the total is not zero.
    struct Case {
        const char* what;
        std::function<int(int, int)> moved;
        int result;
        std::vector<size_t> sizes;
        bool whole;  // every byte of the image moved
    } cases[] = {
        {"all at once", nullptr, 1, {8, 720}, true},
        {"header in two, rows in three", [](int i, int n) { return i == 0 ? 5 : (i == 2 || i == 3) ? 300 : n; }, 1,
         {8, 3, 720, 420, 120}, true},
        // A write that moves nothing ends the image; one that moved some of
        // it still counts as done, as for any image write.
        {"rows: some, then none", [](int i, int n) { return i == 1 ? 100 : i == 2 ? 0 : n; }, 1, {8, 720, 620}, false},
        {"rows: none", [](int i, int n) { return i == 1 ? 0 : n; }, 0, {8, 720}, false},
    };
    for (const Case& c : cases) {
        PortRecorder p;
        p.moved = c.moved;
        EXPECT_EQ(c.result, p.PrintBitmap(path.c_str())) << c.what;
        std::vector<size_t> sizes;
        std::string moved;
        for (size_t i = 0; i < p.writes.size(); ++i) {
            sizes.push_back(p.writes[i].size());
            // Asks the same function again with the same index and length to learn how much that
            // write moved, so the functions in the table must depend on their arguments alone.
            // Joining just the moved parts rebuilds what the device would have received.
            const int n = c.moved ? c.moved((int)i, (int)p.writes[i].size()) : (int)p.writes[i].size();
            moved += p.writes[i].substr(0, (size_t)std::max(n, 0));
        }
        EXPECT_EQ(c.sizes, sizes) << c.what;
        if (c.whole) {
            EXPECT_EQ(Hex(header + rows, 2000), Hex(moved, 2000)) << c.what << ": every byte once, in order";
        }
    }
    // A text line goes the same way.
    PortRecorder p;
    // Only the first write of the row data is cut in half. The remainder is computed as the size
    // minus half of it, not as half again, so an odd size also comes out right.
    p.moved = [](int i, int n) { return i == 1 ? n / 2 : n; };
    ASSERT_EQ(1, p.PrintText("rest", 12));
    ASSERT_EQ(3u, p.writes.size());
    EXPECT_EQ(p.writes[1].size() - p.writes[1].size() / 2, p.writes[2].size());
    RemoveFileIfAny(path);
}

// ------------------------------------------------------------ text job

TEST_F(GongdaJobs, OneImagePerLineTwoWritesEach)
{
    // In split mode each line becomes an image of its own. The text has two line breaks in a row,
    // so it has three lines and the middle one is empty; it still takes a full line height,
    // measured on a blank.
    g_bSplitPrint = true;
    ASSERT_EQ(1, GongdaPrinter::SendTextJob(printer, rec.writer(), "Apple 2.50\n\nPear 1.20", 12));
    const int h = MeasuredLineHeight(" ", 12, 721);
    // Guards the checks below: a measured height of zero would make them pass without any text
    // being printed.
    ASSERT_GT(h, 10);
    std::vector<size_t> want;
    for (int i = 0; i < 3; ++i) {
        want.push_back(8);
        want.push_back((size_t)72 * h);
    }
    EXPECT_EQ(want, rec.sizes());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Hex(GongdaPrinter::RasterHeader(72, h)), Hex(rec.writes[2 * i]));

    rasterdec::Decoded d = rasterdec::Decode(rec.all());
    EXPECT_EQ("GS v 0, GS v 0, GS v 0", d.names());
    EXPECT_FALSE(d.truncated);
    EXPECT_EQ(0u, d.unknownBytes);
    ASSERT_EQ(3, (int)d.blocks.size());
    for (const rasterdec::RasterBlock& b : d.blocks) EXPECT_EQ(0x30, b.mode);
    // The decoder places the blocks in one picture, so the ink of a single line is found by adding
    // up the rows from the block's first row onward.
    auto blockInk = [&](int i) {
        long n = 0;
        for (int y = d.blocks[i].firstRow; y < d.blocks[i].firstRow + d.blocks[i].rows; ++y) n += d.image.inkInRow(y);
        return n;
    };
    EXPECT_GT(blockInk(0), 0);
    EXPECT_EQ(0, blockInk(1)) << "the empty line is white";
    EXPECT_GT(blockInk(2), 0);
    rasterdec::SavePng(d.image, File("gongda_receipt.png"));
}

TEST_F(GongdaJobs, RowsFollowThePaperWidth)
{
    // A millimetre is 8 dots, so the width in millimetres equals the bytes per row before padding.
    // 57 is odd and goes up to 58; the even widths stay as they are.
    struct Case {
        int printerWidth;
        int rowBytes;  // 1-bit rows padded to 2 bytes
    } cases[] = {{72, 72}, {80, 80}, {58, 58}, {57, 58}, {48, 48}};
    for (const Case& c : cases) {
        g_iPrinterWidth = c.printerWidth;
        Recorder r;
        ASSERT_EQ(1, GongdaPrinter::SendTextJob(printer, r.writer(), "Width", 10));
        ASSERT_EQ(2u, r.writes.size());
        ASSERT_EQ(8u, r.writes[0].size());
        // Bytes 4 and 5 of the header are put back together low byte first, and bytes 6 and 7
        // likewise for the rows. The data write must then be exactly their product long, or the
        // printer would take following bytes as image data.
        EXPECT_EQ(c.rowBytes, (uint8_t)r.writes[0][4] | ((uint8_t)r.writes[0][5] << 8)) << c.printerWidth;
        int rows = (uint8_t)r.writes[0][6] | ((uint8_t)r.writes[0][7] << 8);
        EXPECT_EQ((size_t)c.rowBytes * rows, r.writes[1].size()) << c.printerWidth;
    }
}

TEST_F(GongdaJobs, WholeTextIsOneImageOneLineHigh)
{
    // Without split mode the text is drawn as a single image and a line break adds no height, so
    // "upper\nlower" gives as many rows as a single blank.
    g_bSplitPrint = false;
    struct Case {
        const char* text;
        const char* measured;  // what the line height is measured on
        bool ink;
    } cases[] = {
        {"upper\nlower", "upper\nlower", true},
        {"", " ", false},  // an empty text prints one blank
        {nullptr, " ", false},
        {"\xC0\xE6 1.00", "\xC0\xE6 1.00", true},
    };
    for (const Case& c : cases) {
        Recorder r;
        ASSERT_EQ(1, GongdaPrinter::SendTextJob(printer, r.writer(), c.text, 12)) << (c.text ? c.text : "null");
        rasterdec::Decoded d = rasterdec::Decode(r.all());
        ASSERT_EQ(1u, d.blocks.size());
        EXPECT_EQ(MeasuredLineHeight(c.measured, 12, 721), d.blocks[0].rows);
        EXPECT_EQ(MeasuredLineHeight(" ", 12, 721), d.blocks[0].rows) << "one text line high";
        EXPECT_EQ(c.ink, d.image.inkCount() > 0);
    }
}

TEST_F(GongdaJobs, TextExtraHeightChangesEveryLine)
{
    g_bSplitPrint = true;
    const int h = MeasuredLineHeight(" ", 10, 721);
    // The extra height is added to the measured one and the sum is held at zero, so -1000 gives
    // the same result as -h. A line with no rows still sends its header, and the job still
    // succeeds.
    struct Case {
        int extra;
        int rows;
    } cases[] = {{0, h}, {8, h + 8}, {-4, h - 4}, {-h, 0}, {-1000, 0}};
    for (const Case& c : cases) {
        g_iTextExtraHeight = c.extra;
        Recorder r;
        EXPECT_EQ(1, GongdaPrinter::SendTextJob(printer, r.writer(), "one\ntwo", 10)) << c.extra;
        rasterdec::Decoded d = rasterdec::Decode(r.all());
        ASSERT_EQ(2u, d.blocks.size()) << c.extra;
        for (const rasterdec::RasterBlock& b : d.blocks) EXPECT_EQ(c.rows, b.rows) << c.extra;
        if (c.rows == 0) {
            EXPECT_EQ((std::vector<size_t>{8, 8}), r.sizes()) << "headers only";
        }
    }
}

TEST_F(GongdaJobs, MarginsShiftTheInk)
{
    // iPaperLeftMargin in millimetres (8 dots each), PAPERLEFTMARGINDOT in dots.
    struct Case {
        int mm, dots, shift;
    } cases[] = {{0, 0, 0}, {3, 0, 24}, {10, 0, 80}, {0, 5, 5}, {0, 40, 40}, {2, 7, 23}};
    // The first glyph need not start at dot 0, so shifts are measured against the ink of the first
    // case. That case must stay the one with no margins.
    int base = -1;
    for (const Case& c : cases) {
        iPaperLeftMargin = c.mm;
        g_iPaperLeftMarginDot = c.dots;
        Recorder r;
        ASSERT_EQ(1, GongdaPrinter::SendTextJob(printer, r.writer(), "MMMM", 12));
        int left = InkLeft(r.all());
        ASSERT_GE(left, 0);
        if (base < 0) base = left;
        EXPECT_EQ(base + c.shift, left) << c.mm << " mm, " << c.dots << " dots";
    }
}

TEST_F(GongdaJobs, MarginIsReadForEveryLine)
{
    g_bSplitPrint = true;
    int calls = 0;
    Recorder r;
    GongdaPrinter::ByteWriter w = r.writer();
    // The margin changes between the lines of one job.
    GongdaPrinter::ByteWriter changing = [&](const void* data, int length) {
        int n = w(data, length);
        // The second write is the row data of the first line, so the new margin arrives after that
        // line is complete and before the next one is drawn. 5 mm is 40 dots, the distance checked
        // below.
        if (++calls == 2) iPaperLeftMargin = 5;
        return n;
    };
    ASSERT_EQ(1, GongdaPrinter::SendTextJob(printer, changing, "MM\nMM", 12));
    ASSERT_EQ(4u, r.writes.size());
    int first = InkLeft(r.writes[0] + r.writes[1]);
    int second = InkLeft(r.writes[2] + r.writes[3]);
    EXPECT_EQ(first + 40, second);
}

TEST_F(GongdaJobs, AFailedWriteEndsTheJob)
{
    g_bSplitPrint = true;
    // Three lines make six writes, header and rows in turn. A write that moves nothing is the last
    // one, so a failure at index 2 leaves three writes: the whole first line and the second
    // header.
    struct Case {
        const char* what;
        std::function<int(int, int)> moved;
        // The result does not tell how far the job came: it is 0 whether the first header or the
        // last rows failed, and lines already sent stay sent.
        int result;
        size_t writes;
    } cases[] = {
        {"all go", nullptr, 1, 6},
        {"partial writes count as done", [](int, int n) { return n > 8 ? n / 2 : 1; }, 1, 6},
        {"first header", [](int i, int n) { return i == 0 ? 0 : n; }, 0, 1},
        {"first rows", [](int i, int n) { return i == 1 ? 0 : n; }, 0, 2},
        {"second header", [](int i, int n) { return i == 2 ? 0 : n; }, 0, 3},
        {"last rows", [](int i, int n) { return i == 5 ? 0 : n; }, 0, 6},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.moved = c.moved;
        EXPECT_EQ(c.result, GongdaPrinter::SendTextJob(printer, r.writer(), "a\nb\nc", 12)) << c.what;
        EXPECT_EQ(c.writes, r.writes.size()) << c.what;
    }
}

TEST_F(GongdaJobs, OddFontSizesGiveBoundedImages)
{
    for (bool split : {false, true}) {
        g_bSplitPrint = split;
        // Zero, negative and extreme sizes may or may not print, so the result is not checked.
        // What must hold is that any image sent has the normal row width and a data length that
        // agrees with its header. INT_MIN is included because negating it overflows an int.
        for (int size : {0, -12, 1, 400, 100000, INT_MIN, INT_MAX}) {
            Recorder r;
            GongdaPrinter::SendTextJob(printer, r.writer(), "Odd 1.00", size);
            // Steps over header and data pairs; the condition on i + 1 skips a header that has no
            // data after it.
            for (size_t i = 0; i + 1 < r.writes.size(); i += 2) {
                ASSERT_EQ(8u, r.writes[i].size()) << size;
                const int x = (uint8_t)r.writes[i][4] | ((uint8_t)r.writes[i][5] << 8);
                const int y = (uint8_t)r.writes[i][6] | ((uint8_t)r.writes[i][7] << 8);
                EXPECT_EQ(72, x) << size;
                EXPECT_EQ((size_t)x * y, r.writes[i + 1].size()) << size;
            }
        }
    }
}

TEST_F(GongdaJobs, LogLinesAreCutTo99Characters)
{
    g_bDebugMessage = true;
    g_bSplitPrint = false;
    iPaperLeftMargin = 2;
    // An earlier run may have left this file behind, and its lines would be counted with the ones
    // expected here.
    RemoveFileIfAny(File("ZANLogs\\gongdatext.log"));
    InitLog("gongdatext");
    std::string longLine(120, 'L');
    ASSERT_EQ(1, GongdaPrinter::SendTextJob(printer, rec.writer(), longLine.c_str(), 12));
    EXPECT_EQ(2u, rec.writes.size()) << "the job goes on";
    const int h = MeasuredLineHeight(longLine.c_str(), 12, 721);
    // "Print String:" has 13 characters, so a limit of 99 for the whole message leaves 86 of the
    // 120 letters. The limit applies to the log entry, while the job still sends its image.
    std::vector<std::string> want{"l_ilineheight:" + std::to_string(h), "iPaperLeftMargin:2",
                                  ("Print String:" + longLine).substr(0, 99)};
    EXPECT_EQ(want, LogMessages(ReadTextFile(File("ZANLogs\\gongdatext.log"))));

    // Without MESSAGE nothing is logged.
    g_bDebugMessage = false;
    ASSERT_EQ(1, GongdaPrinter::SendTextJob(printer, rec.writer(), "quiet", 12));
    // The list is unchanged from before, so the second job added no line at all.
    EXPECT_EQ(want, LogMessages(ReadTextFile(File("ZANLogs\\gongdatext.log"))));
}

// ------------------------------------------------------------ bitmap job

TEST_F(GongdaJobs, BitmapIsOneImageOfThePaperWidth)
{
    // The solid top row and left column mark the corner of the picture, and the blocks of 4 by 3
    // dots make a mirrored, flipped or scaled copy differ from the original.
    auto ink = [](int x, int y) { return (x / 4 + y / 3) % 2 == 0 || y == 0 || x == 0; };
    const std::string path = File("gongda_picture.bmp");
    ASSERT_TRUE(WriteBmp(path, 100, 57, ink));
    struct Case {
        int mm, dots;
    } cases[] = {{0, 0}, {1, 0}, {0, 3}, {2, 5}};
    for (const Case& c : cases) {
        iPaperLeftMargin = c.mm;
        g_iPaperLeftMarginDot = c.dots;
        Recorder r;
        ASSERT_EQ(1, GongdaPrinter::SendBitmapJob(printer, r.writer(), path.c_str()));
        // The picture is 100 dots wide, but the image spans the full paper: 72 bytes or 576 dots
        // per row. The height is the picture's own, 57 rows or 0x39.
        EXPECT_EQ((std::vector<size_t>{8, 72 * 57}), r.sizes());
        EXPECT_EQ(Hex(B({0x1D, 0x76, 0x30, 0x30, 0x48, 0x00, 0x39, 0x00})), Hex(r.writes[0]));
        rasterdec::Decoded d = rasterdec::Decode(r.all());
        ASSERT_EQ(57, d.image.rows());
        ASSERT_EQ(576, d.image.width());
        const int shift = c.mm * 8 + c.dots;
        int wrong = 0;
        for (int y = 0; y < 57; ++y)
            for (int x = 0; x < 576; ++x) {
                // One picture dot becomes one printer dot, moved right by the margin, and
                // everything outside the picture must be white. With 2 mm and 5 dots the picture
                // covers dots 21 to 120.
                bool want = x >= shift && x < shift + 100 && ink(x - shift, y);
                if (d.image.dot(x, y) != want) ++wrong;
            }
        EXPECT_EQ(0, wrong) << c.mm << " mm, " << c.dots << " dots";
        if (c.mm == 0 && c.dots == 0) rasterdec::SavePng(d.image, File("gongda_picture.png"));
    }
}

TEST_F(GongdaJobs, BitmapWritesAndFailures)
{
    const std::string path = File("gongda_small.bmp");
    ASSERT_TRUE(WriteBmp(path, 16, 4, [](int x, int) { return x < 8; }));
    // Paper of 80 mm gives 80 bytes per row, so 4 rows make 320. The left 8 dots are black, which
    // makes the first byte FF; the other 8 dots and the 78 bytes of paper beside the picture stay
    // zero.
    g_iPrinterWidth = 80;
    struct Case {
        const char* what;
        std::function<int(int, int)> moved;
        int result;
        size_t writes;
    } cases[] = {
        {"all", nullptr, 1, 2},
        {"partial", [](int, int) { return 1; }, 1, 2},
        {"header fails", [](int i, int n) { return i == 0 ? 0 : n; }, 0, 1},
        {"rows fail", [](int i, int n) { return i == 1 ? 0 : n; }, 0, 2},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.moved = c.moved;
        EXPECT_EQ(c.result, GongdaPrinter::SendBitmapJob(printer, r.writer(), path.c_str())) << c.what;
        ASSERT_EQ(c.writes, r.writes.size()) << c.what;
        EXPECT_EQ(Hex(B({0x1D, 0x76, 0x30, 0x30, 80, 0x00, 4, 0x00})), Hex(r.writes[0]));
        if (c.writes > 1) {
            ASSERT_EQ(320u, r.writes[1].size());
            EXPECT_EQ(B({0xFF, 0x00}) + std::string(78, '\0'), r.writes[1].substr(0, 80));
        }
    }
}

TEST_F(GongdaJobs, BitmapWhoseSurfaceCannotBeMadeFails)
{
    // A picture 60000 rows high on paper 3000 mm wide (24000 dots): a colour
    // surface of several gigabytes cannot be made. The job must fail rather
    // than send an empty image and report it printed.
    const std::string path = File("gongda_tall.bmp");
    // Both sizes would fit in the header, 3000 bytes per row and 60000 rows, so the 16-bit limit
    // does not stop this job. It has to notice by itself that the surface was not made.
    ASSERT_TRUE(WriteBmp(path, 1, 60000, [](int, int) { return true; }));
    g_iPrinterWidth = 3000;
    Recorder r;
    EXPECT_EQ(0, GongdaPrinter::SendBitmapJob(printer, r.writer(), path.c_str()));
    EXPECT_TRUE(r.writes.empty()) << "no header for an image that was never made";
    RemoveFileIfAny(path);
}

TEST_F(GongdaJobs, NoExceptionLeavesAJob)
{
    // A writer that throws: the printer's operations catch it (here through
    // the shared job directly, which lets it through to its caller).
    GongdaPrinter::ByteWriter thrower = [](const void*, int) -> int { throw 7; };
    // The shared jobs do not turn an exception into a result, so code that calls one directly with
    // its own writer has to handle what that writer throws.
    EXPECT_THROW(GongdaPrinter::SendTextJob(printer, thrower, "x", 12), int);
    // The printer's own operations on a closed port fail quietly.
    EXPECT_EQ(0, printer.PrintText("x", 12));
    EXPECT_EQ(0, printer.PrintBitmap(nullptr));
    EXPECT_EQ(0, printer.CutPaper());
}
