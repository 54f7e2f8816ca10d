// The WeiHuang printer on its device file: the printer simulator serves a
// message pipe that the printer opens as its port, so every write arrives as
// one chunk and its size can be checked. Text, bitmap and layout images
// decoded back to pictures, cut, drawer and next label, the pause after
// every tenth text job, failures, and a COM port opened by path.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/Config.h"
#include "config/Settings.h"
#include "printer/GongdaPrinter.h"
#include "printer/WeiHuangPrinter.h"
#include "printer/render/CMemBmp.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace testsupport;

namespace {

// Renders bytes as spaced hex so that a failed comparison shows readable commands. Two strings
// that agree in their first max bytes and both run on compare equal in this form, so use it for
// short pieces such as the 8-byte headers and the 14-byte tail here, not for image rows.
std::string Hex(const std::string& s, size_t max = 48)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        // The cast keeps a byte of 0x80 or more from being sign-extended, which would print as
        // FFFFFF.. and be cut off by the 4-byte buffer (two digits, a space, the terminator).
        snprintf(buf, sizeof buf, "%02X ", (unsigned char)s[i]);
        out += buf;
    }
    if (s.size() > max) out += "...";
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Measures with the same CMemBmp class that renders, so the expected heights follow whatever font
// the machine has instead of a fixed number. paperWidth is in tenths of a millimetre: 721 is a
// 72-byte row, 576 dots at 203 dpi.
int MeasuredLineHeight(const char* text, int fontSize, int paperWidth)
{
    CMemBmp scratch;
    scratch.CreateMM((uint16_t)paperWidth, 1000);
    scratch.SetFontSize(0, fontSize);
    SIZE extent = {0, 0};
    scratch.GetTextFit(text, &extent);
    return extent.cy;
}

// The pause, replaced: records the pauses and after which text job each came.
std::vector<DWORD> g_pauses;
// Runs parallel to g_pauses: the same index describes the same pause.
std::vector<int> g_pausedAfterJob;
// Set by the test, not by the printer; RecordPause only copies it.
int g_jobsRun = 0;
// Must keep the signature and calling convention of Sleep, because the two take turns in
// WeiHuangPrinter::pause.
void WINAPI RecordPause(DWORD ms)
{
    g_pauses.push_back(ms);
    g_pausedAfterJob.push_back(g_jobsRun);
}

// Gives each test a fresh pipe, an open printer and a recorded pause. The simulator has to be
// serving before the printer opens its path, and an ASSERT that fails in SetUp keeps the test body
// from running against a dead port.
class WeiHuangPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_strDefaultFontFace = GetDefaultFontFace();
        iPaperLeftMargin = 0;
        g_pauses.clear();
        g_pausedAfterJob.clear();
        g_jobsRun = 0;
        // The hook is static and so shared by every WeiHuangPrinter in the process; TearDown has
        // to put Sleep back or later tests would record pauses instead of waiting.
        WeiHuangPrinter::pause = &RecordPause;
        ASSERT_TRUE(sim.startPipe());
        ASSERT_EQ(1, printer.Open(sim.path().c_str()));
    }
    void TearDown() override
    {
        printer.Close();
        sim.stop();
        WeiHuangPrinter::pause = &Sleep;
        ResetSettingsToDefaults();
        iPaperLeftMargin = 0;
    }
    // The writes the simulator got, once at least n bytes came.
    std::vector<std::string> Writes(size_t atLeast)
    {
        // Waiting for the size alone would miss surplus writes. The quiet period after it lets
        // them arrive, so the callers' checks on the number of writes can catch them.
        EXPECT_TRUE(sim.waitForSize(atLeast, 10000)) << sim.size() << " of " << atLeast;
        EXPECT_TRUE(sim.waitQuiet(100, 10000));
        std::string all = sim.received();
        std::vector<std::string> out;
        // A chunk holds only an offset and a size into the received bytes; the text of each write
        // is cut out of the whole here.
        for (const PrinterSim::Chunk& c : sim.chunks()) out.push_back(all.substr(c.offset, c.size));
        return out;
    }
    std::string File(const char* name) { return CurrentDir() + "\\" + name; }

    // Declared before the printer, so it is destroyed after it and the pipe's server outlives the
    // port that uses it.
    PrinterSim sim;
    WeiHuangPrinter printer;
};

}  // namespace

// ------------------------------------------------------------ open and close

TEST_F(WeiHuangPipe, OpenOnTheDeviceFileName)
{
    EXPECT_EQ(sim.path(), printer.portName);
    EXPECT_EQ(1, printer.IsOpen());
    EXPECT_EQ(1, printer.IsReady());
    EXPECT_EQ(0, printer.GetLastErrorCode());
    EXPECT_EQ(0, printer.textJobCount);
    EXPECT_EQ(1, printer.Open("\\\\.\\pipe\\no-such-printer")) << "an open port keeps its device";
    printer.Close();
    EXPECT_EQ(0, printer.IsOpen());
    // A second Close in a row, on a port that is already closed.
    printer.Close();

    // A failed Open still leaves the requested name in portName, the empty name included, while
    // IsOpen and IsReady stay 0.
    for (const char* missing : {"\\\\.\\pipe\\no-such-printer", "Q:\\no\\such\\device", "", "LPT9"}) {
        WeiHuangPrinter p;
        EXPECT_EQ(0, p.Open(missing)) << missing;
        EXPECT_EQ(missing, p.portName);
        EXPECT_EQ(0, p.IsOpen()) << missing;
        EXPECT_EQ(0, p.IsReady()) << missing;
    }
    // Null is kept out of the loop because comparing a null pointer with portName, as the loop
    // does, would be undefined.
    WeiHuangPrinter p;
    EXPECT_EQ(0, p.Open(nullptr));
    EXPECT_EQ(0, p.IsOpen());

    EXPECT_EQ(1, printer.Open(sim.path().c_str())) << "opens again after Close";
}

// ------------------------------------------------------------ fixed commands

TEST_F(WeiHuangPipe, FixedCommandsOneWriteEach)
{
    // The writes are compared as a list, so a command that is split over two writes or merged into
    // one fails even if its bytes are right. The drawer is the one case with two writes: the same
    // pulse command for connector 0 and for connector 1.
    struct Case {
        const char* what;
        std::function<int(WeiHuangPrinter&)> run;
        std::vector<std::string> writes;
    } cases[] = {
        {"cut", [](WeiHuangPrinter& p) { return p.CutPaper(); }, {B({0x0A, 0x1D, 0x56, 0x31})}},
        {"drawer", [](WeiHuangPrinter& p) { return p.OpenCashDrawer(); },
         {B({0x1B, 0x70, 0x00, 0x14, 0x14}), B({0x1B, 0x70, 0x01, 0x14, 0x14})}},
        {"next label", [](WeiHuangPrinter& p) { return p.JumpToNextPage(); }, {B({0x1D, 0x0C})}},
    };
    for (const Case& c : cases) {
        // Empties the record so that the sizes and chunks below belong to this command alone.
        sim.clear();
        EXPECT_EQ(1, c.run(printer)) << c.what;
        size_t n = 0;
        for (const std::string& w : c.writes) n += w.size();
        EXPECT_EQ(c.writes, Writes(n)) << c.what;
    }
    sim.clear();
    EXPECT_EQ(0, printer.PrintCommand("\x1B\x40", 2));
    EXPECT_EQ(0, printer.PrintCommand(nullptr, 0));
    // There is no byte to wait for when none is expected, so a fixed delay gives a stray write
    // time to show up.
    Sleep(200);
    EXPECT_EQ(0u, sim.size()) << "raw commands are refused";
}

// ------------------------------------------------------------ text

TEST_F(WeiHuangPipe, TextLinesTwoWritesEach)
{
    // With splitting on, each text line becomes its own raster image, and each image is a header
    // write followed by a row write: three lines make six writes.
    g_bSplitPrint = true;
    iPaperLeftMargin = 1;
    g_iPaperLeftMarginDot = 3;
    ASSERT_EQ(1, printer.PrintText("Milk 1.20\nBread 2.10\n\xC3\xE6\xB0\xFC 3.00", 12));
    // One height serves for the three lines, although it is measured on a single space: the line
    // height comes from the font, not from the characters.
    const int h = MeasuredLineHeight(" ", 12, 721);
    const size_t rows = 72 * (size_t)h;
    std::vector<std::string> w = Writes(3 * (8 + rows));
    ASSERT_EQ(6u, w.size());
    // Even entries are headers, odd entries are the rows that belong to them.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Hex(GongdaPrinter::RasterHeader(72, h)), Hex(w[2 * i])) << i;
        EXPECT_EQ(rows, w[2 * i + 1].size()) << i;
    }
    rasterdec::Decoded d = sim.decode();
    EXPECT_EQ("GS v 0, GS v 0, GS v 0", d.names());
    EXPECT_FALSE(d.truncated);
    int l, t, r, b;
    ASSERT_TRUE(d.image.inkBox(&l, &t, &r, &b));
    // 1 mm is 8 dots, so ink may start at dot 11. The upper bound allows for the blank space a
    // glyph has on its left, but not for a second millimetre of margin.
    EXPECT_GE(l, 11);  // 1 mm and 3 dots
    EXPECT_LT(l, 19);
    rasterdec::SavePng(d.image, File("weihuang_text.png"));

    // The whole text as one image, one line high; an empty text one blank.
    sim.clear();
    g_bSplitPrint = false;
    // Without splitting, the line break starts no new image: the job is as high as a single line,
    // just like the empty text after it.
    ASSERT_EQ(1, printer.PrintText("upper\nlower", 12));
    ASSERT_EQ(1, printer.PrintText("", 12));
    w = Writes(2 * (8 + rows));
    EXPECT_EQ((std::vector<size_t>{8, rows, 8, rows}), sim.chunkSizes());
    d = sim.decode();
    ASSERT_EQ(2u, d.blocks.size());
    long ink = 0;
    // The decoder stacks both images in one picture, so only the rows from the second block's
    // firstRow on belong to the empty text.
    for (int y = d.blocks[1].firstRow; y < d.blocks[1].firstRow + h; ++y) ink += d.image.inkInRow(y);
    EXPECT_EQ(0, ink) << "the blank line is white";
}

// The printer width is a count of bytes per row. An odd width is padded to an even one, so 57
// sends rows of 58 bytes, and the header has to carry the padded number.
TEST_F(WeiHuangPipe, PaperWidthSetsTheRows)
{
    struct Case {
        int printerWidth;
        int rowBytes;
    } cases[] = {{72, 72}, {80, 80}, {57, 58}};
    for (const Case& c : cases) {
        sim.clear();
        g_iPrinterWidth = c.printerWidth;
        ASSERT_EQ(1, printer.PrintText("W", 10));
        // Turns bytes of 8 dots into tenths of a millimetre, rounded: 72 gives 721 and 57 gives
        // 571.
        const int h = MeasuredLineHeight("W", 10, (c.printerWidth * 2032 + 101) / 203);
        std::vector<std::string> w = Writes(8 + (size_t)c.rowBytes * h);
        ASSERT_EQ(2u, w.size());
        EXPECT_EQ(Hex(GongdaPrinter::RasterHeader(c.rowBytes, h)), Hex(w[0])) << c.printerWidth;
        EXPECT_EQ((size_t)c.rowBytes * h, w[1].size()) << c.printerWidth;
    }
}

// ------------------------------------------------------------ the pause rule

TEST_F(WeiHuangPipe, EveryTenthTextJobPauses)
{
    // The loop counts in the global itself, so RecordPause sees the number of the job that is
    // running when the pause comes.
    for (g_jobsRun = 1; g_jobsRun <= 30; ++g_jobsRun) {
        ASSERT_EQ(1, printer.PrintText("x", 8)) << g_jobsRun;
        // The counter runs from 1 to 9 and is back at 0 once the tenth job returns.
        EXPECT_EQ(g_jobsRun % 10, printer.textJobCount) << g_jobsRun;
    }
    EXPECT_EQ((std::vector<DWORD>{300, 300, 300}), g_pauses);
    EXPECT_EQ((std::vector<int>{10, 20, 30}), g_pausedAfterJob);

    // Other jobs do not count.
    printer.textJobCount = 9;
    // The count stands at 9, so a single job that wrongly counted would show at once, as a reset
    // to 0 and a fourth pause.
    EXPECT_EQ(1, printer.CutPaper());
    EXPECT_EQ(1, printer.PrintJsonFmt("{\"name\":\"t\",\"size\":\"10, 5\"}"));
    EXPECT_EQ(9, printer.textJobCount);
    EXPECT_EQ(3u, g_pauses.size());

    // Jobs on a closed printer neither count nor pause.
    printer.Close();
    // Still at 9, so even the first of these would pause if a job on a closed port counted.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(0, printer.PrintText("x", 8));
    EXPECT_EQ(9, printer.textJobCount);
    EXPECT_EQ(3u, g_pauses.size());
}

// A text job counts as soon as it runs on an open port, whatever its writes return. A failed write
// does not close the port either, so later commands fail one by one while IsOpen still says 1.
TEST_F(WeiHuangPipe, AFailedTextJobStillCounts)
{
    ASSERT_EQ(1, printer.PrintText("x", 8));
    // Makes sure the first job has reached the simulator before the device disappears.
    ASSERT_TRUE(sim.waitForSize(8, 5000));
    sim.stop();  // the device goes away; the port stays open
    // Makes the failing job the tenth, which must pause once and reset the count.
    printer.textJobCount = 9;
    DWORD t0 = Now();
    EXPECT_EQ(0, printer.PrintText("x", 8));
    // A lost device has to give an error soon instead of blocking the caller.
    EXPECT_LT(Now() - t0, 5000u);
    EXPECT_EQ(1, printer.IsOpen());
    EXPECT_EQ(0, printer.textJobCount);
    EXPECT_EQ(std::vector<DWORD>{300}, g_pauses);
    EXPECT_EQ(0, printer.CutPaper());
    EXPECT_EQ(0, printer.OpenCashDrawer());
    EXPECT_EQ(0, printer.JumpToNextPage());
}

TEST_F(WeiHuangPipe, ThePauseIsReal)
{
    WeiHuangPrinter::pause = &Sleep;
    // Starts at 8 so that two jobs are enough: the ninth gives the time without a pause, the tenth
    // the time with it.
    printer.textJobCount = 8;
    DWORD t0 = Now();
    ASSERT_EQ(1, printer.PrintText("x", 8));  // the 9th: no pause
    DWORD ninth = Now() - t0;
    t0 = Now();
    ASSERT_EQ(1, printer.PrintText("x", 8));  // the 10th
    DWORD tenth = Now() - t0;
    EXPECT_GE(tenth, 250u);  // the tick clock is coarse
    EXPECT_LT(tenth, 10000u);
    EXPECT_LT(ninth, tenth);
    EXPECT_EQ(0, printer.textJobCount);
}

// ------------------------------------------------------------ bitmaps and layouts

TEST_F(WeiHuangPipe, BitmapIsOneImageInTwoWrites)
{
    iPaperLeftMargin = 2;
    // The diagonals reveal a shift by a single dot, and the solid bottom row reveals a picture
    // that is upside down or a row short.
    auto ink = [](int x, int y) { return (x + y) % 7 == 0 || y == 49; };
    const std::string path = File("weihuang_picture.bmp");
    ASSERT_TRUE(WriteBmp(path, 90, 50, ink));
    ASSERT_EQ(1, printer.PrintBitmap(path.c_str()));
    std::vector<std::string> w = Writes(8 + 72 * 50);
    ASSERT_EQ(2u, w.size());
    // Sizes in the header are little-endian: 0x0048 is 72 bytes per row, 0x0032 is 50 rows.
    EXPECT_EQ(Hex(B({0x1D, 0x76, 0x30, 0x30, 0x48, 0x00, 0x32, 0x00})), Hex(w[0]));
    rasterdec::Decoded d = sim.decode();
    ASSERT_EQ(50, d.image.rows());
    int wrong = 0;
    // Walks the full 576-dot row, so ink outside the picture counts as wrong too. The 2 mm margin
    // is 16 dots, which puts the 90 columns at 16 to 105.
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 576; ++x)
            if (d.image.dot(x, y) != (x >= 16 && x < 106 && ink(x - 16, y))) ++wrong;
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(0, printer.textJobCount) << "bitmaps do not count towards the pause";
}

TEST_F(WeiHuangPipe, LayoutOf50By30Millimetres)
{
    iPaperLeftMargin = 0;
    const char* layout =
        "{\"name\":\"t\",\"size\":\"50, 30\",\"items\":["
        "{\"type\":\"rect\",\"startpos\":\"5, 5\",\"endpos\":\"25, 20\"}]}";
    ASSERT_EQ(1, printer.PrintJsonFmt(layout));
    // A layout is sent at its own width, not the paper's: 50 mm is 400 dots or 50 bytes, and 30 mm
    // is 240 rows.
    std::vector<std::string> w = Writes(8 + 50 * 240);
    ASSERT_EQ(2u, w.size());
    EXPECT_EQ(Hex(B({0x1D, 0x76, 0x30, 0x30, 0x32, 0x00, 0xF0, 0x00})), Hex(w[0]));
    EXPECT_EQ(50u * 240, w[1].size());
    rasterdec::Decoded d = sim.decode();
    ASSERT_EQ(240, d.image.rows());
    EXPECT_EQ(400, d.image.width());
    int l, t, r, b;
    ASSERT_TRUE(d.image.inkBox(&l, &t, &r, &b));
    // At 8 dots to the millimetre the corners 5, 5 and 25, 20 fall on 40, 40 and 200, 160.
    EXPECT_NEAR(40, l, 1);
    EXPECT_NEAR(40, t, 1);
    EXPECT_NEAR(200, r, 2);
    EXPECT_NEAR(160, b, 2);
    rasterdec::SavePng(d.image, File("weihuang_layout.png"));

    // PAPERLEFTMARGINDOT moves the layout's texts (not its lines and boxes).
    const char* text =
        "{\"name\":\"t\",\"size\":\"50, 30\",\"items\":["
        "{\"type\":\"text\",\"value\":\"Apples\",\"startpos\":\"2, 1\",\"size\":\"12\"}]}";
    int left[2];
    // The first pass stores the left edge without extra dots in left[0], the second the edge with
    // 6 dots in left[1].
    for (int dots : {0, 6}) {
        sim.clear();
        g_iPaperLeftMarginDot = dots;
        ASSERT_EQ(1, printer.PrintJsonFmt(text));
        Writes(8 + 50 * 240);
        ASSERT_TRUE(sim.decode().image.inkBox(&left[dots ? 1 : 0], &t, &r, &b));
    }
    EXPECT_EQ(left[0] + 6, left[1]);
}

TEST_F(WeiHuangPipe, LayoutFailures)
{
    // An empty text, no JSON, a size that is a number, and a root that is an array: each must fail
    // before the header goes out, since a printer that got a header would wait for its rows.
    for (const char* bad : {"", "not json", "{\"name\":\"a\",\"size\":60}", "[1,2]"}) {
        EXPECT_EQ(0, printer.PrintJsonFmt(bad)) << bad;
    }
    EXPECT_EQ(0, printer.PrintJsonFmt(nullptr));
    Sleep(200);
    EXPECT_EQ(0u, sim.size()) << "no header for a layout that does not parse";

    // From here the inputs are good and only the port is closed, so the failures come from the
    // port.
    printer.Close();
    EXPECT_EQ(0, printer.PrintJsonFmt("{\"name\":\"t\",\"size\":\"10, 5\"}"));
    const std::string path = File("weihuang_closed.bmp");
    ASSERT_TRUE(WriteBmp(path, 8, 8, [](int, int) { return true; }));
    EXPECT_EQ(0, printer.PrintBitmap(path.c_str()));
    EXPECT_EQ(0, printer.CutPaper());
    EXPECT_EQ(0, printer.OpenCashDrawer());
    EXPECT_EQ(0, printer.JumpToNextPage());
    EXPECT_EQ(0u, sim.size());
}

// Runs the layout job without a port. The writer stands in for it and answers like writePort, with
// the number of bytes moved, so a test can fail one chosen write. A failed header must stop the
// job before the rows are sent.
TEST(WeiHuangLayout, SendLayoutJobThroughARecorder)
{
    ResetSettingsToDefaults();
    iPaperLeftMargin = 0;
    struct Case {
        const char* what;
        // Index of the write that fails; -1 lets them through.
        int failAt;
        int result;
        size_t writes;
    } cases[] = {{"all", -1, 1, 2}, {"header", 0, 0, 1}, {"rows", 1, 0, 2}};
    for (const Case& c : cases) {
        std::vector<size_t> sizes;
        GongdaPrinter::ByteWriter w = [&](const void*, int n) {
            int index = (int)sizes.size();
            sizes.push_back((size_t)n);
            return index == c.failAt ? 0 : n;
        };
        EXPECT_EQ(c.result, WeiHuangPrinter::SendLayoutJob(w, "{\"name\":\"t\",\"size\":\"10, 5\"}")) << c.what;
        EXPECT_EQ(c.writes, sizes.size()) << c.what;
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(8u, sizes[0]);
        if (sizes.size() > 1) {
            // 10 mm is 80 dots or 10 bytes, 5 mm is 40 rows.
            EXPECT_EQ(10u * 40, sizes[1]) << "80 dots (rows of 10 bytes) by 40";
        }
    }
}

// ------------------------------------------------------------ a COM port by path

TEST(WeiHuangSerialPath, PrintsThroughACommPortOpenedAsADeviceFile)
{
    ResetSettingsToDefaults();
    g_strDefaultFontFace = GetDefaultFontFace();
    iPaperLeftMargin = 0;
    PrinterSim sim;
    // The simulator and the printer open two different ports, ComPort(1, 1) and ComPort(1, 0);
    // what is written to one is read at the other.
    ASSERT_TRUE(sim.startSerial(ComPort(1, 1)));
    WeiHuangPrinter printer;
    const std::string path = ComPath(ComPort(1, 0));
    ASSERT_EQ(1, printer.Open(path.c_str())) << path;
    EXPECT_EQ(path, printer.portName);

    ASSERT_EQ(1, printer.PrintText("Serial 9.99", 12));
    ASSERT_EQ(1, printer.CutPaper());
    ASSERT_EQ(1, printer.OpenCashDrawer());
    const int h = MeasuredLineHeight("Serial 9.99", 12, 721);
    // The image, then 4 bytes of cut and two drawer commands of 5 bytes each.
    const size_t total = 8 + 72 * (size_t)h + 4 + 10;
    ASSERT_TRUE(sim.waitForSize(total, 15000)) << sim.size() << " of " << total;
    ASSERT_TRUE(sim.waitQuiet(150, 15000));
    std::string got = sim.received();
    // A serial line keeps no write boundaries, so the job is checked as one stream: exact length,
    // header in front, commands at the end.
    ASSERT_EQ(total, got.size());
    EXPECT_EQ(Hex(GongdaPrinter::RasterHeader(72, h)), Hex(got.substr(0, 8)));
    EXPECT_EQ(Hex(B({0x0A, 0x1D, 0x56, 0x31, 0x1B, 0x70, 0x00, 0x14, 0x14, 0x1B, 0x70, 0x01, 0x14, 0x14})),
              Hex(got.substr(got.size() - 14)));
    rasterdec::Decoded d = sim.decode();
    EXPECT_EQ("GS v 0, LF, GS V, ESC p, ESC p", d.names());
    EXPECT_GT(d.image.inkCount(), 0);
    printer.Close();
    sim.stop();
}
