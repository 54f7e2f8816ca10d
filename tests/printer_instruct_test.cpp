// The instruction printer (InstructPrint, Lyn6300I) against the printer
// simulator: every byte and every write size of the start-up, the readiness
// byte, the job prologue, text, layout and bitmap jobs, cut, drawer kick and
// raw commands. Pictures are checked by structure (rows, row sizes, where
// the ink is), never by glyph shapes.
#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "config/Config.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "printer/InstructPrint.h"
#include "printer/Lyn6300I.h"
#include "printer/render/CMemBmp.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace testsupport;

namespace {

// Turns bytes into text such as "1B 40 " so that a failed comparison can be read. It shows max
// bytes and then "...", so two longer strings that differ beyond that point give the same text.
// Long streams are therefore compared by substr of their head and tail and by their size.
std::string hex(const std::string& s, size_t max = 64)
{
    std::string out;
    // Two hex digits, a space and the terminating zero fill the four characters exactly.
    char buf[4];
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        // Without the cast to uint8_t, a byte of 0x80 or more would be sign-extended where char is
        // signed and would print as eight digits, which do not fit buf.
        snprintf(buf, sizeof buf, "%02X ", (uint8_t)s[i]);
        out += buf;
    }
    if (s.size() > max) out += "...";
    return out;
}

// Counts what the printer handed to its port, so that a test can wait until
// the simulator has all of it.
template <class Base>
class Counted : public Base {
public:
    // Adds to sent after the base class has reported success. A failed write adds nothing, because
    // a test that waited for those bytes would wait until its limit.
    int writeData(const void* data, int length) override
    {
        int r = Base::writeData(data, length);
        if (r && length > 0) sent += length;
        return r;
    }
    // Grows over the life of the printer and is not set back. PrinterOnSim::base marks where the
    // current stretch begins.
    size_t sent = 0;
};

// A Windows bitmap file, 1 bit per dot, bottom-up, 0 = black in the palette.
bool WriteMonoBmp(const std::string& path, int w, int h, const std::function<bool(int x, int y)>& black)
{
    // Rows of a bitmap file are padded to 4 bytes: a width of 300 gives (331 / 32) * 4 = 40 bytes,
    // a width of 576 gives 72.
    const int stride = ((w + 31) / 32) * 4;
    std::string file;
    // Low byte first, as the fields of a bitmap file are stored. put32 is built from two of these,
    // low half first.
    auto put16 = [&](int v) { file += (char)(v & 0xFF); file += (char)((v >> 8) & 0xFF); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    // File header 14, info header 40 and two palette entries of 4 bytes: the dots begin at byte
    // 62.
    const uint32_t offBits = 14 + 40 + 8;
    file += "BM";
    put32(offBits + (uint32_t)stride * h);
    put32(0);
    put32(offBits);
    put32(40);
    put32((uint32_t)w);
    put32((uint32_t)h);
    put16(1);
    put16(1);
    put32(0);
    put32((uint32_t)stride * h);
    put32(2835);
    put32(2835);
    put32(2);
    put32(2);
    put32(0x00000000);  // index 0: black
    put32(0x00FFFFFF);  // index 1: white
    // A positive height means bottom-up, so the last picture row is written first.
    for (int y = h - 1; y >= 0; --y) {
        // A zero bit is palette index 0, black, so the row starts all black and the loop sets a
        // bit for each white dot. The padding beyond w stays zero.
        std::string row(stride, '\0');
        for (int x = 0; x < w; ++x)
            if (!black(x, y)) row[x / 8] |= (char)(0x80 >> (x % 8));
        file += row;
    }
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(f, file.data(), (DWORD)file.size(), &n, nullptr);
    CloseHandle(f);
    // A short write counts as a failure, so that a test does not print from a cut-off file.
    return ok && n == file.size();
}

// The line height the text job measures for a text, in dots.
int MeasuredLineHeight(const char* text, int fontSize, int paperWidth)
{
    // Measures on a scratch canvas with the same class and font call the tests rely on, so that
    // expected heights follow the installed font instead of being fixed numbers. paperWidth is in
    // tenths of a millimetre: 721 stands for 72.1 mm.
    CMemBmp scratch;
    scratch.CreateMM((uint16_t)paperWidth, 1000);
    scratch.SetFontSize(0, fontSize);
    SIZE extent = {0, 0};
    // Only the height of the extent is used; the result of the call itself is not needed.
    scratch.GetTextFit(text, &extent);
    return extent.cy;
}

// A printer of the given class connected to its own simulator over a pipe. The constructor opens
// the printer, waits for the start-up bytes and drops them, so what got(), decode(), chunks() and
// sizes() return begins with the first byte of the test's own job. Each of these waits for the
// sent bytes first.
template <class Printer>
class PrinterOnSim {
public:
    // A constructor cannot use ASSERT, so the outcome is kept in ok and every test checks it
    // before it goes on.
    PrinterOnSim()
    {
        ok = sim.startPipe();
        // Open must return 1 and the start-up bytes must have arrived before ok stays true.
        if (ok) ok = printer.Open(sim.path().c_str()) == 1 && settle();
        clear();
    }
    ~PrinterOnSim() { printer.Close(); }
    // Waits until the simulator holds everything the printer sent.
    bool settle() { return sim.waitForSize(printer.sent - base, 10000); }
    // Starts a new stretch, so that one open printer can serve several jobs. The order matters:
    // bytes still under way must arrive before sim.clear(), or they would be counted as part of
    // the next job.
    void clear()
    {
        settle();
        sim.clear();
        // From here on settle() waits for sent - base bytes. If 19 bytes went out before and 13
        // follow, it waits for 13.
        base = printer.sent;
    }
    std::string got()
    {
        settle();
        return sim.received();
    }
    rasterdec::Decoded decode()
    {
        settle();
        return sim.decode();
    }
    std::vector<PrinterSim::Chunk> chunks()
    {
        settle();
        return sim.chunks();
    }
    std::vector<size_t> sizes()
    {
        settle();
        return sim.chunkSizes();
    }
    // Declared before printer, so it is destroyed after it: the simulator still exists while the
    // printer closes its port.
    PrinterSim sim;
    Counted<Printer> printer;
    // The value of printer.sent at the last clear().
    size_t base = 0;
    // False when the pipe did not start, Open failed or the start-up bytes did not arrive in time.
    bool ok = false;
};

// The settings are globals shared by all tests. They are put back to defaults before and after
// each test, so a test may change them freely and need not restore them.
class InstructPrintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes first, as the lines after it replace some of the defaults.
        ResetSettingsToDefaults();
        g_strDefaultFontFace = GetDefaultFontFace();
        // With no margin, dot 0 of the image is the left edge of the drawing, which the ink
        // positions below count on.
        iPaperLeftMargin = 0;
        g_iSplitBitmapDelay = 0;  // the pauses are looked at in their own tests
    }
    void TearDown() override { ResetSettingsToDefaults(); }
    // Writes the picture into the current directory and returns its full path. A write that fails
    // is recorded as a test failure but the path is still returned, so the job that follows will
    // fail as well.
    std::string Bmp(const std::string& name, int w, int h, const std::function<bool(int, int)>& black)
    {
        std::string path = CurrentDir() + "\\" + name;
        EXPECT_TRUE(WriteMonoBmp(path, w, h, black));
        return path;
    }
};

// The readiness byte, sent ahead of a job when g_bSIIWriteMSB is on.
const std::string kDle = B({0x10});
// The ESC = command that follows the readiness byte in text, layout and bitmap jobs.
const std::string kMsb = B({0x1B, 0x3D, 0x01});
// Closes the page frame. It differs from the page start, 12 7A 00 W H, in its third byte and is
// one byte shorter.
const std::string kPageEnd = B({0x12, 0x7A, 0x01, 0x00});

}  // namespace

// ------------------------------------------------------------ open, ready

TEST_F(InstructPrintTest, OpenSendsTheStartUpSequenceOneWriteEach)
{
    // The density is the byte after 12 7E: 110 goes out as 6E, and 0x1FF, which does not fit a
    // byte, goes out as FF.
    struct Case {
        bool sii;
        int density;
        std::string bytes;
        std::vector<size_t> sizes;
    } cases[] = {
        {true, 110,
         B({0x1B, 0x40, 0x1B, 0x40, 0x1B, 0x40, 0x1B, 0x40, 0x1B, 0x40, 0x12, 0x7E, 0x6E, 0x12, 0x3C, 0x01, 0x1B,
            0x4A, 0x00}),
         {2, 2, 2, 2, 2, 3, 3, 3}},
        {true, 0x1FF, B({0x1B, 0x40, 0x1B, 0x40, 0x1B, 0x40, 0x1B, 0x40, 0x1B, 0x40, 0x12, 0x7E, 0xFF, 0x12, 0x3C,
                         0x01, 0x1B, 0x4A, 0x00}),
         {2, 2, 2, 2, 2, 3, 3, 3}},
        {false, 110, "", {}},
    };
    for (const Case& c : cases) {
        g_bSIIWriteMSB = c.sii;
        g_iPrintDensity = c.density;
        PrinterSim sim;
        ASSERT_TRUE(sim.startPipe());
        Counted<InstructPrint> p;
        EXPECT_EQ(0, p.IsOpen());
        EXPECT_EQ(1, p.Open(sim.path().c_str()));
        EXPECT_EQ(1, p.IsOpen());
        EXPECT_EQ(sim.path(), p.portName);
        ASSERT_TRUE(sim.waitForSize(p.sent, 5000));
        // waitForSize returns as soon as the counted bytes are there, at once when the count is
        // zero. The quiet time shows that no others follow.
        EXPECT_TRUE(sim.waitQuiet(100, 2000));
        EXPECT_EQ(hex(c.bytes), hex(sim.received())) << c.sii << " " << c.density;
        EXPECT_EQ(c.sizes, sim.chunkSizes());
        p.Close();
        EXPECT_EQ(0, p.IsOpen());
    }
}

// The name is stored in portName even though the port did not open, and GetLastErrorCode stays 0,
// so the failure shows in the result of Open and in IsOpen.
TEST_F(InstructPrintTest, OpenOnAPathThatIsNotThereFails)
{
    InstructPrint p;
    EXPECT_EQ(0, p.Open("\\\\.\\pipe\\nuvex_no_such_printer"));
    EXPECT_EQ(0, p.IsOpen());
    EXPECT_EQ("\\\\.\\pipe\\nuvex_no_such_printer", p.portName);
    EXPECT_EQ(0, p.IsReady());
    EXPECT_EQ(0, p.GetLastErrorCode());
}

// The same stream over a serial line: the simulator listens on one end of the pair and the printer
// opens the other. The cut adds its readiness byte and ESC i to the eight start-up commands.
TEST_F(InstructPrintTest, OpenOnTheLibrarySideOfANullModemPair)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startSerial(ComPort(0, 1)));
    Counted<InstructPrint> p;
    ASSERT_EQ(1, p.Open(ComPath(ComPort(0, 0)).c_str()));
    ASSERT_EQ(1, p.CutPaper());
    ASSERT_TRUE(sim.waitForSize(p.sent, 5000));
    rasterdec::Decoded d = sim.decode();
    EXPECT_EQ("ESC @, ESC @, ESC @, ESC @, ESC @, DC2 ~, DC2 <, ESC J, DLE, ESC i", d.names());
    p.Close();
}

// Being ready means that the port is open and, with g_bSIIWriteMSB on, that one byte could be
// written; no answer from the device is read for it. With the setting off it returns 1 without
// writing.
TEST_F(InstructPrintTest, IsReadySendsTheReadinessByte)
{
    for (bool sii : {true, false}) {
        g_bSIIWriteMSB = sii;
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(1, t.printer.IsReady());
        EXPECT_EQ(1, t.printer.IsReady());
        EXPECT_EQ(sii ? B({0x10, 0x10}) : "", t.got());
        // Two calls make two writes of one byte; with the setting off the list stays empty.
        std::vector<size_t> want;
        if (sii) want = {1, 1};
        EXPECT_EQ(want, t.sizes());
    }
    InstructPrint closed;
    EXPECT_EQ(0, closed.IsReady());
}

// IsOpen still gives 1 because it tells about the port, not the device. The jobs fail because
// their writes fail, while JumpToNextPage writes nothing and so still succeeds.
TEST_F(InstructPrintTest, APrinterThatIsGoneFailsEveryJob)
{
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    t.sim.stop();  // the device went away; the port is still open
    EXPECT_EQ(0, t.printer.IsReady());
    EXPECT_EQ(0, t.printer.PrintText("x", 12));
    EXPECT_EQ(0, t.printer.CutPaper());
    EXPECT_EQ(0, t.printer.OpenCashDrawer());
    EXPECT_EQ(0, t.printer.PrintCommand("ab", 2));
    EXPECT_EQ(1, t.printer.IsOpen());
    EXPECT_EQ(1, t.printer.JumpToNextPage());
}

// ------------------------------------------------------------ small commands

TEST_F(InstructPrintTest, CutDrawerCommandAndNextPage)
{
    // The command case holds a zero byte in the middle, so its length has to be passed along:
    // taken as a C string it would end after two bytes. The empty command succeeds and sends no
    // more than the readiness byte.
    struct Case {
        const char* what;
        std::function<int(InstructPrint&)> op;
        std::string bytes;  // after the readiness byte
        std::vector<size_t> sizes;
    } cases[] = {
        {"cut", [](InstructPrint& p) { return p.CutPaper(); }, B({0x1B, 0x69}), {2}},
        {"drawer", [](InstructPrint& p) { return p.OpenCashDrawer(); }, B({0x1B, 0x70, 0x00, 0x14, 0x14}), {5}},
        {"command", [](InstructPrint& p) { return p.PrintCommand("\x1B@\x00zq", 5); },
         std::string("\x1B@\x00zq", 5), {5}},
        {"empty command", [](InstructPrint& p) { return p.PrintCommand("", 0); }, "", {}},
    };
    for (bool sii : {true, false}) {
        g_bSIIWriteMSB = sii;
        for (const Case& c : cases) {
            // A fresh pair for every case, so that no bytes of the case before can be in the
            // stream.
            PrinterOnSim<InstructPrint> t;
            ASSERT_TRUE(t.ok);
            EXPECT_NE(0, c.op(t.printer)) << c.what;
            std::vector<size_t> sizes = c.sizes;
            // The readiness byte goes out as a write of its own, ahead of the command.
            if (sii) sizes.insert(sizes.begin(), 1);
            EXPECT_EQ(hex((sii ? kDle : "") + c.bytes), hex(t.got())) << c.what << " sii " << sii;
            EXPECT_EQ(sizes, t.sizes()) << c.what;

            InstructPrint closed;
            EXPECT_EQ(0, c.op(closed)) << c.what;
        }
    }
    // g_bSIIWriteMSB is still false from the last pass of the loop, so the stream is expected to
    // be wholly empty.
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(1, t.printer.JumpToNextPage());
    EXPECT_TRUE(t.sim.waitQuiet(100, 2000));
    EXPECT_EQ("", t.got());
    EXPECT_EQ(0, t.printer.PrintCommand("abc", -1));  // nothing to send for a negative count
    // A null pointer with a positive count fails, unlike the empty command with count 0 above,
    // which succeeds.
    EXPECT_EQ(0, t.printer.PrintCommand(nullptr, 3));
    InstructPrint closed;
    EXPECT_EQ(0, closed.JumpToNextPage());
}

// ------------------------------------------------------------ text

TEST_F(InstructPrintTest, TextLineOf34RowsByteExact)
{
    const char* text = "Total 12.50";
    const int font = 12;
    // The extra height is added to the measured line height, so this difference brings the line to
    // 34 rows. It is negative when the font is taller.
    g_iTextExtraHeight = 34 - MeasuredLineHeight(text, font, 721);
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(1, t.printer.PrintText(text, font));
    std::string s = t.got();
    // Readiness byte, ESC =, page start, ESC V, three row writes, page end.
    EXPECT_EQ((std::vector<size_t>{1, 3, 5, 4, 1152, 1152, 144, 4}), t.sizes());
    ASSERT_EQ(1u + 3 + 5 + 4 + 2448 + 4, s.size());
    // In the page start 48 is the width of 72 and 05 the height in units of 8 rows, rounded up:
    // (34 + 7) / 8 = 5. After ESC V the row count 34 follows low byte first, as 22 00.
    EXPECT_EQ(hex(kDle + kMsb + B({0x12, 0x7A, 0x00, 0x48, 0x05, 0x1B, 0x56, 0x22, 0x00})), hex(s.substr(0, 13)));
    EXPECT_EQ(hex(kPageEnd), hex(s.substr(s.size() - 4)));

    rasterdec::Decoded d = t.decode();
    ASSERT_EQ(1u, d.blocks.size());
    EXPECT_EQ(72, d.blocks[0].bytesPerRow);
    EXPECT_EQ(34, d.image.rows());
    ASSERT_EQ(1u, d.pages.size());
    EXPECT_TRUE(d.pages[0].closed);
    int l, top, r, b;
    ASSERT_TRUE(d.image.inkBox(&l, &top, &r, &b));
    EXPECT_LT(l, 16);    // the text starts at the left edge
    EXPECT_LT(r, 400);   // and a short text stays in the left part
    rasterdec::SavePng(d.image, CurrentDir() + "\\text_line.png");
}

// A text row is padded to an even number of bytes, while the page frame keeps the unpadded width:
// paper of 57 gives rows of 58 bytes in a frame of 57.
TEST_F(InstructPrintTest, TextRowsFollowThePaperWidth)
{
    struct Case {
        int printerWidth;
        int rowBytes;  // 1-bit rows padded to 2 bytes
        int w;         // page frame W
    } cases[] = {{72, 72, 72}, {57, 58, 57}, {58, 58, 58}, {80, 80, 80}};
    for (const Case& c : cases) {
        g_iPrinterWidth = c.printerWidth;
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(1, t.printer.PrintText("Width", 12));
        std::string s = t.got();
        ASSERT_GE(s.size(), 13u);
        // Index 7 is the frame width: 1 byte DLE, 3 bytes ESC =, then 12 7A 00 in front of it.
        // Index 8 is the frame height.
        EXPECT_EQ(c.w, (uint8_t)s[7]) << c.printerWidth;
        rasterdec::Options o;
        // The ESC V header carries the number of rows but not their size, so the decoder is told
        // the size here. The last check of the loop decodes the same bytes without this help.
        o.escVRowBytes = c.rowBytes;
        rasterdec::Decoded d = rasterdec::Decode(s, o);
        ASSERT_EQ(1u, d.blocks.size());
        EXPECT_FALSE(d.truncated) << c.printerWidth;
        EXPECT_EQ(0u, d.unknownBytes);
        int rows = d.image.rows();
        EXPECT_EQ((rows + 7) / 8, (uint8_t)s[8]);
        // The size adds up from the header writes, the rows and the page end, so a wrong row size
        // or a stray byte shows here.
        EXPECT_EQ(s.size(), 1u + 3 + 5 + 4 + (size_t)c.rowBytes * rows + 4) << c.printerWidth;
        EXPECT_EQ(c.rowBytes, rasterdec::Decode(s).blocks[0].bytesPerRow) << "found from the stream";
    }
}

namespace {

// An instruction printer on paper of a given width in tenths of a millimetre.
class PaperOf : public InstructPrint {
public:
    // Overrides the paper for all kinds of job. A new block is made on every call, with the value
    // tenths has at that moment, so a test can change the width after Open.
    DEVMODEA* GetPrinterDevMode(const char*) override { return NewDevMode((short)tenths); }
    // 721 is 72.1 mm, which gives a frame width of 72.
    int tenths = 721;
};

}  // namespace

// Rounding is checked on both sides of the half: 574 gives 57 and 575 gives 58. Each width then
// runs through a text, a layout and a bitmap job, so that the three agree on the frame.
TEST_F(InstructPrintTest, PageFrameWidthIsThePaperRoundedToWholeMillimetres)
{
    // 575 tenths round up to 58 and 24 rows are 3 units of 8.
    EXPECT_EQ(hex(B({0x12, 0x7A, 0x00, 58, 3})), hex(InstructPrint::PageStart(575, 24)));
    struct Case {
        int tenths;
        int w;  // page frame W: whole millimetres, halves rounded up
    } cases[] = {{571, 57}, {574, 57}, {575, 58}, {576, 58}, {721, 72}, {1081, 108}};
    const std::string bmp = Bmp("half.bmp", 8, 8, [](int, int) { return true; });
    // No items are needed: the frame is sent for an empty layout too.
    const std::string layout = "{\"name\":\"w\",\"size\":\"40, 3\",\"items\":[]}";
    for (const Case& c : cases) {
        EXPECT_EQ(c.w, InstructPrint::PageWidthByte(c.tenths)) << c.tenths;
        // Every kind of job frames its image with that width.
        struct Job {
            const char* what;
            std::function<int(InstructPrint&)> run;
        } jobs[] = {
            {"text", [](InstructPrint& p) { return p.PrintText("57.5", 12); }},
            {"layout", [&](InstructPrint& p) { return p.PrintJsonFmt(layout.c_str()); }},
            {"bitmap", [&](InstructPrint& p) { return p.PrintBitmap(bmp.c_str()); }},
        };
        for (const Job& j : jobs) {
            PrinterOnSim<PaperOf> t;
            ASSERT_TRUE(t.ok);
            t.printer.tenths = c.tenths;
            ASSERT_EQ(1, j.run(t.printer)) << j.what << " " << c.tenths;
            rasterdec::Decoded d = t.decode();
            ASSERT_EQ(1u, d.pages.size()) << j.what << " " << c.tenths;
            EXPECT_EQ(c.w, d.pages[0].widthBytes) << j.what << " " << c.tenths;
        }
    }
}

// With split printing on, each line is its own image, so the rows added to one line can be read
// from its block: 8 extra must give exactly 8 rows more in both lines.
TEST_F(InstructPrintTest, TextExtraHeightMakesEveryLineTaller)
{
    int rows[2];
    for (int extra : {0, 8}) {
        g_iTextExtraHeight = extra;
        g_bSplitPrint = true;
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(1, t.printer.PrintText("one\ntwo", 10));
        rasterdec::Decoded d = t.decode();
        ASSERT_EQ(2u, d.blocks.size());
        EXPECT_EQ(d.blocks[0].rows, d.blocks[1].rows);
        ASSERT_EQ(2u, d.pages.size());
        // The frame height is checked against the row count the decoder found, rounded up to units
        // of 8.
        for (const rasterdec::PageFrame& f : d.pages) EXPECT_EQ((f.rowCount + 7) / 8, f.heightUnits);
        // Slot 0 keeps the height without extra rows, slot 1 the height with 8.
        rows[extra ? 1 : 0] = d.blocks[0].rows;
    }
    EXPECT_EQ(rows[0] + 8, rows[1]);
    // A single blank measures the same as "one" and "two": the height comes from the font, not
    // from the letters.
    EXPECT_EQ(MeasuredLineHeight(" ", 10, 721), rows[0]);

    // A negative extra height larger than the line leaves an empty image.
    g_iTextExtraHeight = -1000;
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    // The result is left unchecked; the checks are that no rows come out and that at most one
    // block was sent.
    t.printer.PrintText("one", 10);
    rasterdec::Decoded d = t.decode();
    EXPECT_EQ(0, d.image.rows());
    EXPECT_LE(d.blocks.size(), 1u);
}

// Three lines come out of "first\n\nthird\n": the empty one in the middle counts, the break at the
// end does not open a fourth. The readiness byte and ESC = go out once for the job, the page frame
// once for each line.
TEST_F(InstructPrintTest, SplitTextGivesOneFramedImagePerLine)
{
    g_bSplitPrint = true;
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(1, t.printer.PrintText("first\n\nthird\n", 12));
    rasterdec::Decoded d = t.decode();
    EXPECT_EQ("DLE, ESC =, DC2 z 0, ESC V, DC2 z 1, DC2 z 0, ESC V, DC2 z 1, DC2 z 0, ESC V, DC2 z 1", d.names());
    ASSERT_EQ(3u, d.blocks.size());
    // The middle row of the first line crosses its letters, so it must have ink whatever the font.
    EXPECT_TRUE(d.image.rowHasInk(d.blocks[0].firstRow + d.blocks[0].rows / 2));
    for (int y = d.blocks[1].firstRow; y < d.blocks[1].firstRow + d.blocks[1].rows; ++y)
        EXPECT_FALSE(d.image.rowHasInk(y)) << "the empty line is white";
    // Every image goes in writes of at most 16 rows.
    for (size_t n : t.sizes()) EXPECT_LE(n, 16u * 72);
    rasterdec::SavePng(d.image, CurrentDir() + "\\receipt.png");
}

// With split printing off, the text makes one block whose height is that of one line, even when
// the text has a line break.
TEST_F(InstructPrintTest, WholeTextIsOneImageOneLineHigh)
{
    g_bSplitPrint = false;
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(1, t.printer.PrintText("upper\nlower", 12));
    rasterdec::Decoded d = t.decode();
    ASSERT_EQ(1u, d.blocks.size());
    EXPECT_EQ(MeasuredLineHeight("upper\nlower", 12, 721), d.blocks[0].rows);

    // Drops the first job's bytes; otherwise decode() would return both jobs.
    t.clear();
    ASSERT_EQ(1, t.printer.PrintText("", 12));  // an empty text prints one blank line
    d = t.decode();
    ASSERT_EQ(1u, d.blocks.size());
    EXPECT_EQ(0, d.image.inkCount());
}

// Compares the left edge of the same text with and without a margin, so the side bearing of the
// first letter cancels out.
TEST_F(InstructPrintTest, TextMarginShiftsTheInk)
{
    int left[2];
    for (int margin : {0, 10}) {
        iPaperLeftMargin = margin;
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(1, t.printer.PrintText("MMMM", 12));
        rasterdec::Decoded d = t.decode();
        int top, r, b;
        // The left edge goes to slot 0 for margin 0 and to slot 1 for margin 10.
        ASSERT_TRUE(d.image.inkBox(&left[margin ? 1 : 0], &top, &r, &b));
    }
    EXPECT_EQ(left[0] + 80, left[1]);  // 10 mm = 80 dots
}

// With g_bSIIWriteMSB off, both the readiness byte and ESC = are left out. With resetBeforeJob,
// ESC @ goes between them, and pageMode 0 removes both ends of the page frame.
TEST_F(InstructPrintTest, JobsWithoutSIIWriteMsbOrWithResetPrologue)
{
    g_bSIIWriteMSB = false;
    {
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(1, t.printer.PrintText("x", 9));
        EXPECT_EQ("DC2 z 0, ESC V, DC2 z 1", t.decode().names());
    }
    g_bSIIWriteMSB = true;
    {
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        t.printer.resetBeforeJob = 1;
        t.printer.pageMode = 0;
        ASSERT_EQ(1, t.printer.PrintText("x", 9));
        EXPECT_EQ("DLE, ESC @, ESC =, ESC V", t.decode().names());
        // The write after the readiness byte is ESC @ on its own, 2 bytes.
        EXPECT_EQ(2u, t.sizes()[1]);
    }
}

// ------------------------------------------------------------ layout

TEST_F(InstructPrintTest, LayoutIsOneImageAsWideAsThePaper)
{
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    const char* json =
        "{\"name\":\"label\",\"size\":\"60, 40\",\"items\":["
        "{\"type\":\"line\",\"startpos\":\"0, 10\",\"endpos\":\"50, 10\"},"
        "{\"type\":\"rect\",\"startpos\":\"5, 20\",\"endpos\":\"30, 35\"},"
        "{\"type\":\"text\",\"value\":\"Apples\",\"startpos\":\"2, 1\",\"size\":\"12\"}]}";
    ASSERT_EQ(1, t.printer.PrintJsonFmt(json));
    std::string s = t.got();
    EXPECT_EQ((std::vector<size_t>{1, 3, 5, 4, 72u * 320, 4}), t.sizes());
    // The height byte 28 is 40 units of 8 rows, and 40 01 is 320 low byte first.
    EXPECT_EQ(hex(kDle + kMsb + B({0x12, 0x7A, 0x00, 0x48, 0x28, 0x1B, 0x56, 0x40, 0x01})), hex(s.substr(0, 13)));
    rasterdec::Decoded d = t.decode();
    ASSERT_EQ(320, d.image.rows());
    EXPECT_EQ(576, d.image.width());
    // The line at y = 10 mm runs from x 0 to 50 mm.
    EXPECT_GE(d.image.inkInRow(80), 390);
    // Dot 200 is at 25 mm, within the line; dot 450 is at 56.25 mm, past its end at 50 mm.
    EXPECT_TRUE(d.image.dot(200, 80));
    EXPECT_FALSE(d.image.dot(450, 80));
    // The rectangle's left side at x = 5 mm between 20 and 35 mm.
    EXPECT_TRUE(d.image.dot(40, 200));
    // Row 300 is at 37.5 mm, below the rectangle, which ends at 35 mm or row 280.
    EXPECT_FALSE(d.image.dot(40, 300));
    rasterdec::SavePng(d.image, CurrentDir() + "\\layout.png");
}

// Layout rows are padded to an even size like those of text: paper of 57 makes rows of 58 bytes.
// The margin is added to the positions in the layout, 9 mm being 72 dots.
TEST_F(InstructPrintTest, LayoutRowsAndMarginFollowTheSettings)
{
    g_iPrinterWidth = 57;
    iPaperLeftMargin = 9;
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(1, t.printer.PrintJsonFmt(
                     "{\"name\":\"n\",\"size\":\"40, 2\",\"items\":[{\"type\":\"line\",\"startpos\":\"0, 1\",\"endpos\":\"10, 1\"}]}"));
    std::string s = t.got();
    EXPECT_EQ(57, (uint8_t)s[7]);  // W
    EXPECT_EQ(2, (uint8_t)s[8]);   // 16 rows
    EXPECT_EQ((std::vector<size_t>{1, 3, 5, 4, 58u * 16, 4}), t.sizes());
    rasterdec::Options o;
    o.escVRowBytes = 58;
    rasterdec::Decoded d = rasterdec::Decode(s, o);
    int l, top, r, b;
    ASSERT_TRUE(d.image.inkBox(&l, &top, &r, &b));
    EXPECT_EQ(72, l);   // 9 mm
    EXPECT_EQ(8, top);  // 1 mm
    // The line ends at 9 + 10 mm, 19 * 8 = 152 dots; one dot either way is allowed for how the end
    // point is drawn.
    EXPECT_NEAR(152, r, 1);
}

// The layout is read after the readiness byte and ESC = have gone out, so a bad one leaves these 4
// bytes on the line, but no page start and no image.
TEST_F(InstructPrintTest, LayoutThatDoesNotParseSendsOnlyThePrologue)
{
    const char* bad[] = {
        "{not json",
        "{\"name\":\"n\",\"size\":60}",                                               // size not a string
        "{\"name\":\"n\",\"size\":\"60, 40\",\"items\":[{\"type\":\"text\",\"value\":12}]}",  // number as text
        "",
    };
    for (const char* json : bad) {
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(0, t.printer.PrintJsonFmt(json)) << json;
        // Gives anything sent after the failure time to arrive, as the exact stream is compared
        // next.
        EXPECT_TRUE(t.sim.waitQuiet(100, 2000));
        EXPECT_EQ(hex(kDle + kMsb), hex(t.got())) << json;
    }
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(0, t.printer.PrintJsonFmt(nullptr));
    InstructPrint closed;
    // This layout is well formed, so the failure comes from the closed port.
    EXPECT_EQ(0, closed.PrintJsonFmt("{\"name\":\"n\",\"size\":\"10, 10\"}"));
}

// ------------------------------------------------------------ bitmaps

namespace {

// Ten inked rows in every hundred, 200 dots wide. Both sides of a band edge can be told from this
// pattern, so a lost or repeated row shows.
bool Stripes(int x, int y) { return (y % 100) < 10 && x < 200; }

}  // namespace

// At 8 rows a millimetre the default band of 90 mm is 720 rows, so 1000 rows make bands of 720 and
// 280. Each band has its own ESC V, but one page frame encloses both and its height counts the
// whole picture: 1000 / 8 = 125, or 7D.
TEST_F(InstructPrintTest, BitmapGoesInBandsOfSixteenRowWrites)
{
    std::string path = Bmp("stripes1000.bmp", 576, 1000, Stripes);
    g_iSplitBitmapDelay = 500;
    DebugCapture cap;
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(1, t.printer.PrintBitmap(path.c_str()));
    std::vector<size_t> sizes = t.sizes();
    // The readiness byte, ESC =, the page start and the first ESC V come before the rows.
    std::vector<size_t> want = {1, 3, 5, 4};
    want.insert(want.end(), 45, 1152);  // 720 rows
    want.push_back(4);
    want.insert(want.end(), 17, 1152);  // 280 rows = 17 x 16 + 8
    want.push_back(576);
    want.push_back(4);
    EXPECT_EQ(want, sizes);
    std::string s = t.got();
    EXPECT_EQ(hex(kDle + kMsb + B({0x12, 0x7A, 0x00, 0x48, 0x7D, 0x1B, 0x56, 0xD0, 0x02})), hex(s.substr(0, 13)));

    rasterdec::Decoded d = t.decode();
    ASSERT_EQ(2u, d.blocks.size());
    EXPECT_EQ(720, d.blocks[0].rows);
    EXPECT_EQ(280, d.blocks[1].rows);
    EXPECT_EQ(72, d.blocks[1].bytesPerRow);
    ASSERT_EQ(1000, d.image.rows());
    // Steps of 7 hit both inked and blank rows in each band: row 700 is inked, row 714 is blank.
    for (int y = 0; y < 1000; y += 7) {
        EXPECT_EQ(Stripes(0, y) ? 200 : 0, d.image.inkInRow(y)) << y;
    }
    EXPECT_TRUE(d.image.dot(199, 905));
    EXPECT_FALSE(d.image.dot(200, 905));

    // One pause, before the second band, none after.
    std::vector<PrinterSim::Chunk> chunks = t.chunks();
    // Four writes of header and 45 of rows come before it, so it has index 49.
    size_t second = 4 + 45;  // index of the second ESC V
    ASSERT_GT(chunks.size(), second);
    EXPECT_EQ(4u, chunks[second].size);
    // The limit is well below the set 500 ms because the ticks are taken on arrival, and the chunk
    // before may arrive late.
    EXPECT_GE(chunks[second].tick - chunks[second - 1].tick, 350u);
    EXPECT_TRUE(cap.contains("InstructPrint::PrintBitmap - SplitBitmapSize:90\n"));
    EXPECT_TRUE(cap.contains("InstructPrint::PrintBitmap - SplitBitmapDelay:500\n"));
    EXPECT_TRUE(cap.contains(" - Delay Printing - 1\n"));
    EXPECT_TRUE(cap.contains(" - 1 Printed\n"));
    EXPECT_TRUE(cap.contains(" - 2 Printed\n"));
    EXPECT_FALSE(cap.contains("Delay Only once"));
    rasterdec::SavePng(d.image, CurrentDir() + "\\bitmap1000.png");
}

// A picture that fits one band is followed by the delay too, placed between its last rows and the
// page end. With several bands the pauses lie between bands instead.
TEST_F(InstructPrintTest, BitmapOfOneBandPausesOnceAfterIt)
{
    std::string path = Bmp("stripes500.bmp", 300, 500, Stripes);
    g_iSplitBitmapDelay = 500;
    DebugCapture cap;
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    // Taken right before the job, so that opening the printer does not count towards the pause.
    DWORD start = Now();
    ASSERT_EQ(1, t.printer.PrintBitmap(path.c_str()));
    EXPECT_GE(Now() - start, 480u);
    rasterdec::Decoded d = t.decode();
    ASSERT_EQ(1u, d.blocks.size());
    EXPECT_EQ(500, d.blocks[0].rows);
    EXPECT_EQ(72, d.blocks[0].bytesPerRow);  // as wide as the paper, not as the file
    EXPECT_EQ(200, d.image.inkInRow(0));
    EXPECT_TRUE(cap.contains("InstructPrint::PrintBitmap - Delay Only once\n"));
    EXPECT_FALSE(cap.contains("Delay Printing"));
    // The pause comes before the page end.
    std::vector<PrinterSim::Chunk> chunks = t.chunks();
    ASSERT_GE(chunks.size(), 2u);
    // The last chunk is the page end and the one before it the last rows, so this gap is the
    // pause.
    EXPECT_GE(chunks.back().tick - chunks[chunks.size() - 2].tick, 350u);
}

// A job whose thread is asked to stop (as the printer threads are when the
// library is unloaded) ends at its next band or frame boundary: a text after
// the frame of the line it is on, a banded bitmap after the band it is on,
// with its page ended; a pause between bands ends at once. What went out is
// whole frames of whole raster blocks. A layout is one frame: it goes out
// whole. Not asked, the same jobs print in full.
TEST_F(InstructPrintTest, AJobAskedToStopEndsAtABandOrFrameBoundary)
{
    const std::string bitmap = Bmp("bands24.bmp", 576, 24, Stripes);
    const char* layout = "{\"name\":\"l\",\"size\":\"60, 10\",\"items\":["
                         "{\"type\":\"line\",\"startpos\":\"0, 5\",\"endpos\":\"50, 5\"}]}";
    g_bSplitPrint = 1;
    // One millimetre is 8 rows, so the 24 rows of the bitmap make three bands of 576 bytes.
    g_iSplitBitmapSizeMM = 1;  // bands of 8 rows: three for the bitmap
    enum Job { Text, Bitmap, Layout };
    enum When { Never, Before, InThePause };
    struct Case {
        const char* name;
        Job job;
        When when;
        // What the job has to return: 1 when it printed in full, 0 when it stopped early.
        int result;
        int pages;
        int blocks;
    };
    const Case cases[] = {
        {"text of three lines, not asked", Text, Never, 1, 3, 3},
        {"text of three lines, asked before", Text, Before, 0, 1, 1},
        {"bitmap of three bands, not asked", Bitmap, Never, 1, 1, 3},
        {"bitmap of three bands, asked before", Bitmap, Before, 0, 1, 1},
        {"bitmap of three bands, asked in its first pause", Bitmap, InThePause, 0, 1, 1},
        {"layout, asked before", Layout, Before, 1, 1, 1},
    };
    // A manual-reset event stays set after a wait has seen it, so every later look in the same job
    // finds it set. It has to be reset by hand for the next case.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(stop != nullptr);
    // The event is tied to the thread that calls this, so the jobs below must run on this same
    // thread; the helper thread does no more than set it.
    SetThreadJobStopEvent(stop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetEvent(stop);
        // 5000 ms is long enough that a pause which is not cut short stands out clearly from one
        // that is.
        g_iSplitBitmapDelay = c.when == InThePause ? 5000 : 0;
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        // Set after the printer was opened, so the request meets the job and not the start-up.
        if (c.when == Before) SetEvent(stop);
        std::thread asker;
        if (c.when == InThePause)
            asker = std::thread([&] {
                if (t.sim.waitForSize(8 * 72, 5000)) SetEvent(stop);   // the first band is out
            });
        const DWORD start = Now();
        int result = 0;
        switch (c.job) {
        case Text: result = t.printer.PrintText("one\ntwo\nthree", 12); break;
        case Bitmap: result = t.printer.PrintBitmap(bitmap.c_str()); break;
        case Layout: result = t.printer.PrintJsonFmt(layout); break;
        }
        const DWORD took = Now() - start;
        // The join comes before the ASSERT lines: these return from the test, and destroying a
        // thread that can still be joined ends the process.
        if (asker.joinable()) asker.join();
        EXPECT_EQ(c.result, result);
        if (c.when == InThePause) {
            EXPECT_LT(took, 2500u) << "the pause of 5000 ms was not cut short";
        }
        const rasterdec::Decoded d = t.decode();
        EXPECT_FALSE(d.truncated);
        ASSERT_EQ(c.pages, (int)d.pages.size());
        for (const rasterdec::PageFrame& p : d.pages) EXPECT_TRUE(p.closed);
        ASSERT_EQ(c.blocks, (int)d.blocks.size());
        // A block that announced more rows than were sent would leave the device waiting for the
        // rest, taking the next command as dots.
        for (const rasterdec::RasterBlock& b : d.blocks) EXPECT_EQ(b.rows, b.rowsPresent);
    }
    // Unregistered before the handle is closed, so that later jobs on this thread do not look at a
    // closed handle.
    SetThreadJobStopEvent(nullptr);
    CloseHandle(stop);
}

// Bitmap rows are not padded to an even size: paper of 57 gives rows of 57 bytes, where text and
// layouts use 58. A margin of 5 mm moves the first ink to dot 40, and one of 60 mm lies beyond 57
// mm of paper and leaves the image blank.
TEST_F(InstructPrintTest, BitmapRowsFollowThePaperAndTheMargin)
{
    struct Case {
        int printerWidth, margin;
        int rowBytes, w;
        int firstInk;
    } cases[] = {{72, 0, 72, 72, 0}, {57, 0, 57, 57, 0}, {72, 5, 72, 72, 40}, {57, 60, 57, 57, -1}};
    std::string path = Bmp("block.bmp", 64, 24, [](int, int) { return true; });
    for (const Case& c : cases) {
        g_iPrinterWidth = c.printerWidth;
        iPaperLeftMargin = c.margin;
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(1, t.printer.PrintBitmap(path.c_str()));
        std::string s = t.got();
        EXPECT_EQ(c.w, (uint8_t)s[7]);
        EXPECT_EQ(3, (uint8_t)s[8]);
        // 24 rows go out as writes of 16 and 8 rows.
        EXPECT_EQ((std::vector<size_t>{1, 3, 5, 4, (size_t)c.rowBytes * 16, (size_t)c.rowBytes * 8, 4}), t.sizes());
        rasterdec::Options o;
        o.escVRowBytes = c.rowBytes;
        rasterdec::Decoded d = rasterdec::Decode(s, o);
        int l, top, r, b;
        bool ink = d.image.inkBox(&l, &top, &r, &b);
        if (c.firstInk < 0) {
            EXPECT_FALSE(ink) << "shifted off the paper";
        } else {
            // The ink box is filled in by inkBox, so its values are read after ink is known to be
            // there. The block is 64 dots wide and 24 rows high, ending at dot first + 63 and row
            // 23.
            ASSERT_TRUE(ink);
            EXPECT_EQ(c.firstInk, l);
            EXPECT_EQ(c.firstInk + 63, r);
            EXPECT_EQ(23, b);
        }
    }
}

// The file is loaded before ESC = and the page start are sent, unlike a layout, whose prologue
// goes out first. One path does not exist, the other is a file whose content is no bitmap.
TEST_F(InstructPrintTest, BitmapThatDoesNotLoadFailsAndSendsNothing)
{
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    std::string junk = CurrentDir() + "\\not_a_bitmap.bmp";
    WriteTextFile(junk, "this is no bitmap");
    for (const char* path : {"Z:\\nowhere\\missing.bmp", junk.c_str()}) {
        t.clear();
        // Not an empty page frame reported as printed: only the readiness
        // byte went out before the file was found unusable.
        EXPECT_EQ(0, t.printer.PrintBitmap(path)) << path;
        EXPECT_EQ(hex(kDle), hex(t.got())) << path;
    }
}

namespace {


// Where rows [0, rows) of the image differ from the picture (drawn from dot
// (0, 0)), "" when they do not; rows past the picture must be white.
std::string PictureDifference(const rasterdec::RasterImage& image, int rows, int w, int h)
{
    // Reports the first dot that differs and stops there, which keeps the message short; EXPECT_EQ
    // with "" then prints it.
    std::ostringstream out;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Dots outside w by h must be white, so ink that runs past the picture counts as a
            // difference as well.
            const bool want = x < w && y < h && KindsPicture(x, y);
            if (image.dot(x, y) != want) {
                out << "dot " << x << "," << y << " is " << (want ? "white" : "black");
                return out.str();
            }
        }
    return out.str();
}

std::string JsonPath(const std::string& path)
{
    std::string s;
    // A backslash starts an escape in JSON, so each one in a Windows path is doubled: C:\a becomes
    // C:\\a in the layout.
    for (char c : path) s += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return s;
}

}  // namespace

// Every kind of bitmap file the system loader reads prints its picture, one
// raster row per image row, as a bitmap job and as a layout's "bmp" item;
// run-length files that would draw past their picture print nothing.
TEST_F(InstructPrintTest, EveryKindOfBitmapFilePrintsItsPicture)
{
    // 50 dots are not a whole number of bytes and 30 rows are not a whole number of 8-row units,
    // so padding in either direction is exercised.
    const int w = 50, h = 30;
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    // Every sample is written over the same file, so the layout that names this path can stay the
    // same.
    const std::string path = CurrentDir() + "\\kind.bmp";
    const std::string layout = "{\"name\":\"k\",\"size\":\"40, 5\",\"items\":[{\"type\":\"bmp\",\"startpos\":\"0, 0\","
                               "\"path\":\"" + JsonPath(path) + "\"}]}";
    for (const BmpSample& s : BitmapFileKinds(w, h, KindsPicture)) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(WriteTextFile(path, s.bytes));
        // wine's loader draws none of the rows of a top-down file: their
        // number is checked, not their dots.
        const bool dots = s.name.find("top-down") == std::string::npos;
        t.clear();
        ASSERT_EQ(1, t.printer.PrintBitmap(path.c_str()));
        rasterdec::Decoded d = t.decode();
        EXPECT_EQ(h, d.image.rows());
        EXPECT_EQ(576, d.image.width());
        if (dots) {
            EXPECT_EQ("", PictureDifference(d.image, d.image.rows(), w, h));
        }

        t.clear();
        ASSERT_EQ(1, t.printer.PrintJsonFmt(layout.c_str()));
        d = t.decode();
        // The layout is 5 mm high, 40 rows, while the picture has 30: the last 10 rows must be
        // white.
        EXPECT_EQ(40, d.image.rows());
        if (dots) {
            EXPECT_EQ("", PictureDifference(d.image, d.image.rows(), w, h)) << "layout";
        }
    }
    for (const BmpSample& s : MalformedRunLengthFiles()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(WriteTextFile(path, s.bytes));
        t.clear();
        // A bitmap job has nothing but its picture, so an unusable file fails it. A layout leaves
        // the item out and still prints its 40 rows, which is why its result is 1.
        EXPECT_EQ(0, t.printer.PrintBitmap(path.c_str()));
        EXPECT_EQ(hex(kDle), hex(t.got()));  // the readiness byte, no image
        t.clear();
        ASSERT_EQ(1, t.printer.PrintJsonFmt(layout.c_str()));
        rasterdec::Decoded d = t.decode();
        EXPECT_EQ(40, d.image.rows());
        EXPECT_EQ(0, d.image.inkCount()) << "the item draws nothing";
    }
}

// A band size of 0 or less gives a single band of all 1000 rows, and no pause follows it even with
// a delay of 500. A negative delay leaves the bands as they are and removes the pauses.
TEST_F(InstructPrintTest, BandSizeBelowOneMillimetreOrNegativeDelayMeansNone)
{
    std::string path = Bmp("stripes1000b.bmp", 576, 1000, Stripes);
    struct Case {
        int splitMM, delay;
        std::vector<int> bands;
        bool pauseAfter;
    } cases[] = {
        {0, 0, {1000}, false},
        {-3, 500, {1000}, false},
        {90, -100, {720, 280}, false},
        {90, INT_MIN, {720, 280}, false},
        {1, 0, {8}, false},  // only the first band count is checked below
    };
    for (const Case& c : cases) {
        g_iSplitBitmapSizeMM = c.splitMM;
        g_iSplitBitmapDelay = c.delay;
        DebugCapture cap;
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        DWORD start = Now();
        ASSERT_EQ(1, t.printer.PrintBitmap(path.c_str())) << c.splitMM << " " << c.delay;
        // A negative delay taken as an unsigned wait would last for weeks: -100 would become
        // 4294967196 ms.
        EXPECT_LT(Now() - start, 20000u);
        rasterdec::Decoded d = t.decode();
        EXPECT_EQ(1000, d.image.rows());
        ASSERT_FALSE(d.blocks.empty());
        // Bands of 1 mm are 8 rows each, so 1000 rows make 125 of them.
        if (c.splitMM == 1) {
            EXPECT_EQ(125u, d.blocks.size());
        } else {
            ASSERT_EQ(c.bands.size(), d.blocks.size());
            for (size_t i = 0; i < c.bands.size(); ++i) EXPECT_EQ(c.bands[i], d.blocks[i].rows);
        }
        EXPECT_FALSE(cap.contains("Delay Only once")) << c.splitMM << " " << c.delay;
    }
}

// Even with banding off, one block holds at most 10000 rows, so 10010 rows are split into 10000
// and 10. The ink lies wholly in the second block, which shows that its rows are taken from the
// right place in the picture.
TEST_F(InstructPrintTest, BitmapWithoutBandingGoesInBandsOf10000Rows)
{
    std::string path = Bmp("tall.bmp", 16, 10010, [](int x, int y) { return y >= 10000 && x < 8; });
    DebugCapture cap;
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    t.printer.bandingSupported = 0;
    // Without page mode no frame is sent, whose height byte could not hold this many rows.
    t.printer.pageMode = 0;
    ASSERT_EQ(1, t.printer.PrintBitmap(path.c_str()));
    rasterdec::Decoded d = t.decode();
    ASSERT_EQ(2u, d.blocks.size());
    EXPECT_EQ(10000, d.blocks[0].rows);
    EXPECT_EQ(10, d.blocks[1].rows);
    EXPECT_EQ(0, d.count("DC2 z 0"));
    EXPECT_EQ(8, d.image.inkInRow(10005));
    EXPECT_EQ(0, d.image.inkInRow(9999));
    EXPECT_TRUE(cap.contains("InstructPrint::PrintBitmap - No Paging Mode for this printer\n"));
}

// The frame height is one byte in units of 8 rows. 2040 rows give 255, the largest that fits; 2041
// rows round up to 256 and wrap to 0, as 2048 rows do.
TEST_F(InstructPrintTest, TallImagePageHeightWraps)
{
    std::string path = Bmp("tall2048.bmp", 8, 2048, [](int, int) { return false; });
    PrinterOnSim<InstructPrint> t;
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(1, t.printer.PrintBitmap(path.c_str()));
    std::string s = t.got();
    EXPECT_EQ(0, (uint8_t)s[8]);  // 256 units: the low byte
    EXPECT_EQ(255, InstructPrint::PageHeightByte(2040));
    EXPECT_EQ(0, InstructPrint::PageHeightByte(2041));
}

TEST_F(InstructPrintTest, JobsOnAClosedPrinterSendNothing)
{
    InstructPrint p;
    EXPECT_EQ(0, p.PrintText("x", 12));
    EXPECT_EQ(0, p.PrintBitmap("x.bmp"));
    EXPECT_EQ(0, p.PrintJsonFmt("{}"));
    p.Close();  // closing a closed printer is harmless
}

// ------------------------------------------------------------ Lyn6300I

TEST_F(InstructPrintTest, Lyn6300IPrintsOn54Millimetres)
{
    Lyn6300I lyn;
    DEVMODEA* dm = lyn.GetPrinterDevMode("LPT1");
    ASSERT_NE(nullptr, dm);
    EXPECT_EQ(541, dm->dmPaperWidth);
    EXPECT_EQ(203, dm->dmPrintQuality);
    // The block belongs to the caller.
    delete dm;

    PrinterOnSim<Lyn6300I> t;
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(1, t.printer.PrintText("Lyn", 12));
    std::string s = t.got();
    EXPECT_EQ(54, (uint8_t)s[7]);
    rasterdec::Decoded d = t.decode();
    ASSERT_EQ(1u, d.blocks.size());
    EXPECT_EQ(54, d.blocks[0].bytesPerRow);
    EXPECT_EQ(432, d.image.width());

    // The picture is 600 dots wide, more than the 432 of the paper, and is cut at the edge rather
    // than scaled.
    std::string path = Bmp("lyn.bmp", 600, 20, [](int x, int) { return x >= 400; });
    t.clear();
    ASSERT_EQ(1, t.printer.PrintBitmap(path.c_str()));
    d = t.decode();
    ASSERT_EQ(1u, d.blocks.size());
    EXPECT_EQ(54, d.blocks[0].bytesPerRow);
    EXPECT_EQ(32, d.image.inkInRow(0));  // dots 400 to 431: the rest is beyond the paper
}

// ------------------------------------------------------------ failures inside a job

namespace {

// Fails the write with the given index (0-based, counted from the start of
// the job) and records how many writes were tried.
class FailingWrite : public Counted<InstructPrint> {
public:
    // A write that is meant to fail returns 0 without reaching the port, so the simulator does not
    // see it and sent does not count it.
    int writeData(const void* data, int length) override
    {
        // Counts attempts, failed ones included, so that a test can tell whether anything was
        // tried after the failure.
        int index = tried++;
        if (index == failAt) return 0;
        return Counted<InstructPrint>::writeData(data, length);
    }
    // -1 matches no index, so every write passes until a test sets it.
    int failAt = -1;
    int tried = 0;
};

// Makes the paper lookup inside a job go wrong in three ways, chosen by mode: a standard
// exception, a thrown int that a handler for std::exception would not catch, and a null result.
class ThrowingDevMode : public InstructPrint {
public:
    DEVMODEA* GetPrinterDevMode(const char*) override
    {
        if (mode == 0) throw std::bad_alloc();
        if (mode == 1) throw 5;
        return nullptr;  // no memory for the block
    }
    int mode = 0;
};

}  // namespace

// Runs through the positions in a job's write order. The 40 rows of the bitmap are sent as 16, 16
// and 8, so its writes are 0 to 3 for the header, 4 to 6 for rows and 7 for the page end.
TEST_F(InstructPrintTest, AFailedWriteEndsTheJobAtOnce)
{
    std::string path = Bmp("fail.bmp", 64, 40, [](int, int) { return true; });
    // Writes of each job: DLE, ESC = 1, page start, ESC V, rows..., page end.
    struct Case {
        const char* what;
        std::function<int(InstructPrint&)> job;
        int failAt;
    } cases[] = {
        {"text: readiness byte", [](InstructPrint& p) { return p.PrintText("x", 12); }, 0},
        {"text: prologue", [](InstructPrint& p) { return p.PrintText("x", 12); }, 1},
        {"text: page start", [](InstructPrint& p) { return p.PrintText("x", 12); }, 2},
        {"text: ESC V", [](InstructPrint& p) { return p.PrintText("x", 12); }, 3},
        {"text: first rows", [](InstructPrint& p) { return p.PrintText("x", 12); }, 4},
        {"bitmap: second rows", [&](InstructPrint& p) { return p.PrintBitmap(path.c_str()); }, 5},
        {"bitmap: page end", [&](InstructPrint& p) { return p.PrintBitmap(path.c_str()); }, 7},
        {"layout: all rows", [](InstructPrint& p) { return p.PrintJsonFmt("{\"name\":\"n\",\"size\":\"10, 10\"}"); }, 4},
        {"cut", [](InstructPrint& p) { return p.CutPaper(); }, 1},
        {"drawer", [](InstructPrint& p) { return p.OpenCashDrawer(); }, 1},
        {"command", [](InstructPrint& p) { return p.PrintCommand("abc", 3); }, 1},
    };
    for (const Case& c : cases) {
        PrinterSim sim;
        ASSERT_TRUE(sim.startPipe());
        FailingWrite p;
        ASSERT_EQ(1, p.Open(sim.path().c_str()));
        // Open has already made its eight writes; counting starts again so that index 0 is the
        // job's readiness byte.
        p.tried = 0;
        p.failAt = c.failAt;
        EXPECT_EQ(0, c.job(p)) << c.what;
        // With failAt 5, six writes were tried: five that passed and the failing one.
        EXPECT_EQ(c.failAt + 1, p.tried) << c.what << ": nothing is sent after the failed write";
        EXPECT_EQ(1, p.IsOpen()) << c.what;
        EXPECT_EQ(0, p.GetLastErrorCode());
    }
    // The start-up sequence stops at its first failed write.
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe());
    FailingWrite p;
    // tried is not set back here, so index 5 is the sixth start-up write, the one after the five
    // ESC @.
    p.failAt = 5;
    EXPECT_EQ(0, p.Open(sim.path().c_str()));
    EXPECT_EQ(6, p.tried);
    EXPECT_EQ(1, p.IsOpen()) << "a port that opened stays open";
}

// A failure inside a job has to come back as 0, or as false from RunPrintEntry, because the job
// may be run by a caller that catches nothing.
TEST_F(InstructPrintTest, NoExceptionLeavesAJob)
{
    for (int mode : {0, 1, 2}) {
        PrinterSim sim;
        ASSERT_TRUE(sim.startPipe());
        ThrowingDevMode p;
        // The printer must be open: on a closed one the jobs return 0 before they ask for the
        // paper.
        ASSERT_EQ(1, p.Open(sim.path().c_str()));
        p.mode = mode;
        EXPECT_EQ(0, p.PrintText("x", 12)) << mode;
        EXPECT_EQ(0, p.PrintBitmap("x.bmp")) << mode;
        EXPECT_EQ(0, p.PrintJsonFmt("{\"name\":\"n\",\"size\":\"10, 10\"}")) << mode;
        // The same job handed over as an entry, where type selects the text job and param carries
        // the font size.
        tagPrintEntry e;
        e.type = PRINT_ENTRY_TEXT;
        e.data = "x";
        e.param = 12;
        EXPECT_FALSE(p.RunPrintEntry(e));
    }
}

// ------------------------------------------------------------ log and trace lines

namespace {

// The messages of a log file, without their date and time.
std::vector<std::string> LogMessages(const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream in(ReadTextFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // The lines are split at the line feed, so a carriage return in front of it would stay at
        // the end of the message.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first separator ends the date and time; a further " - " within the message is kept.
        // Lines without one are skipped.
        size_t at = line.find(" - ");
        if (at != std::string::npos) out.push_back(line.substr(at + 3));
    }
    return out;
}

}  // namespace

// The log is not emptied between the steps, so want grows along with it and each comparison covers
// all lines so far, in order. A line too many is found as surely as a missing one.
TEST_F(InstructPrintTest, LogLinesOfTheJobsAndTheirLimits)
{
    const std::string log = CurrentDir() + "\\ZANLogs\\instructjobs.log";
    // Lines left in the file by an earlier run would come first in the comparison.
    RemoveFileIfAny(log);
    InitLog("instructjobs");
    g_bDebugMessage = true;
    iPaperLeftMargin = 3;
    std::vector<std::string> want;
    {
        // The text line is cut to 199 characters; a % in it is printed as it is.
        std::string text = "50%s off " + std::string(250, 'x');
        PrinterOnSim<Lyn6300I> t;
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(1, t.printer.PrintText(text.c_str(), 12));
        // The limit includes the prefix: the 5 characters of "Text:" and the first 194 of the
        // text.
        want.push_back(("Text:" + text).substr(0, 199));
        want.push_back("Lyn6300I::GetPrinterDevMode Called");
        want.push_back("iPaperLeftMargin:3");
    }
    {
        // One margin line per printed line.
        g_bSplitPrint = true;
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(1, t.printer.PrintText("a", 12));
        want.push_back("Text:a");
        want.push_back("iPaperLeftMargin:3");
        g_bSplitPrint = false;
    }
    // A closed printer still logs the text.
    InstructPrint closed;
    // The text is logged before the port is checked, so the job fails and still leaves its line.
    EXPECT_EQ(0, closed.PrintText("closed", 12));
    want.push_back("Text:closed");
    EXPECT_EQ(want, LogMessages(log));

    // A failed row chunk is logged; a failed command or layout write is not.
    std::string path = Bmp("logfail.bmp", 64, 40, [](int, int) { return true; });
    // The row chunks of text and bitmap jobs log a failed write, while ESC V, the layout's single
    // write and the cut do not. A bitmap job logs neither a text nor a margin line.
    struct Case {
        const char* what;
        std::function<int(InstructPrint&)> job;
        int failAt;
        std::vector<std::string> lines;
    } cases[] = {
        {"text rows", [](InstructPrint& p) { return p.PrintText("t", 12); }, 5,
         {"Text:t", "iPaperLeftMargin:3", "Error on writing to port"}},
        {"text ESC V", [](InstructPrint& p) { return p.PrintText("t", 12); }, 3, {"Text:t", "iPaperLeftMargin:3"}},
        {"bitmap rows", [&](InstructPrint& p) { return p.PrintBitmap(path.c_str()); }, 4,
         {"Error on writing to port"}},
        {"layout rows", [](InstructPrint& p) { return p.PrintJsonFmt("{\"name\":\"n\",\"size\":\"10, 10\"}"); }, 4,
         {}},
        {"cut", [](InstructPrint& p) { return p.CutPaper(); }, 1, {}},
    };
    for (const Case& c : cases) {
        PrinterSim sim;
        ASSERT_TRUE(sim.startPipe());
        FailingWrite p;
        ASSERT_EQ(1, p.Open(sim.path().c_str()));
        p.tried = 0;
        p.failAt = c.failAt;
        EXPECT_EQ(0, c.job(p)) << c.what;
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(want, LogMessages(log)) << c.what;
    }

    // Without MESSAGE nothing is logged.
    g_bDebugMessage = false;
    {
        PrinterOnSim<Lyn6300I> t;
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(1, t.printer.PrintText("quiet", 12));
        FailingWrite p;
        ASSERT_EQ(1, p.Open(t.sim.path().c_str()));
        p.tried = 0;
        // Fails the first row write, the case that leaves an error line when the messages are on.
        p.failAt = 4;
        EXPECT_EQ(0, p.PrintText("quiet", 12));
    }
    EXPECT_EQ(want, LogMessages(log));
}

// The traces of a job are compared as a full list, so order and number count. Pause traces appear
// even with a delay of 0: "Delay Printing" between two bands, "Delay Only once" after a single
// one.
TEST_F(InstructPrintTest, BitmapTracesInOrder)
{
    const std::string main = "InstructPrint::PrintBitmap";
    struct Trace {
        bool band;           // from the band writer, whose name begins with main
        const char* suffix;  // after the name
    };
    struct Case {
        const char* what;
        int rows;
        int banding;
        std::vector<Trace> traces;
    } cases[] = {
        {"two bands", 1000, 1,
         {{false, " - SplitBitmapSize:90\n"},
          {false, " - SplitBitmapDelay:0\n"},
          {true, " - 1 Printed\n"},
          {true, " - Delay Printing - 1\n"},
          {true, " - 2 Printed\n"}}},
        {"one band", 500, 1,
         {{false, " - SplitBitmapSize:90\n"},
          {false, " - SplitBitmapDelay:0\n"},
          {true, " - 1 Printed\n"},
          {false, " - Delay Only once\n"}}},
        {"no banding", 500, 0,
         {{false, " - No Paging Mode for this printer\n"},
          {false, " - SplitBitmapSize:90\n"},
          {false, " - SplitBitmapDelay:0\n"},
          {true, " - 1 Printed\n"},
          {false, " - Delay Only once\n"}}},
        {"no image", 0, 1, {}},  // the job fails before it starts
    };
    for (const Case& c : cases) {
        std::string path = c.rows > 0 ? Bmp("trace.bmp", 16, c.rows, Stripes) : "Z:\\nowhere\\none.bmp";
        PrinterOnSim<InstructPrint> t;
        ASSERT_TRUE(t.ok);
        t.printer.bandingSupported = c.banding;
        // Starts after the printer was opened, so the list holds the traces of the job alone.
        DebugCapture cap;
        ASSERT_EQ(c.rows > 0 ? 1 : 0, t.printer.PrintBitmap(path.c_str())) << c.what;
        std::vector<std::string> got = cap.messages();
        ASSERT_EQ(c.traces.size(), got.size()) << c.what << ": " << cap.all();
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string& m = got[i];
            const std::string suffix = c.traces[i].suffix;
            // Checked before the cuts below: with a message shorter than the suffix, the unsigned
            // difference of the sizes would wrap and substr would throw.
            ASSERT_GE(m.size(), main.size() + suffix.size()) << c.what << " " << m;
            EXPECT_EQ(main, m.substr(0, main.size())) << c.what << " " << m;
            EXPECT_EQ(suffix, m.substr(m.size() - suffix.size())) << c.what << " " << m;
            if (!c.traces[i].band) EXPECT_EQ(main + suffix, m) << c.what;
            else EXPECT_NE(main + suffix, m) << c.what << ": the band writer has its own name";
        }
    }
}

// ------------------------------------------------------------ text drawing rules

namespace {

// The decoded image of one text job with the current settings.
rasterdec::RasterImage TextImage(const char* text, int font)
{
    // The printer lives for this one call, so each image comes from a newly opened printer and the
    // settings as they stand. The failures are EXPECTs because ASSERT cannot be used in a function
    // that returns a value.
    PrinterOnSim<InstructPrint> t;
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(1, t.printer.PrintText(text, font)) << text;
    return t.decode().image;
}

// A picture without ink keeps ink false; tests look at that flag before they use the edges.
struct Box {
    int l = 0, t = 0, r = -1, b = -1;
    bool ink = false;
};

Box InkBox(const rasterdec::RasterImage& img)
{
    Box x;
    x.ink = img.inkBox(&x.l, &x.t, &x.r, &x.b);
    return x;
}

}  // namespace

// Widths are compared with half the width of a printed ampersand, so the limits scale with
// whatever font is installed.
TEST_F(InstructPrintTest, AmpersandUnderlinesTheNextCharacterAndTwoPrintOne)
{
    const int font = 24;
    Box plain = InkBox(TextImage("AB", font));
    Box marked = InkBox(TextImage("A&B", font));
    Box doubled = InkBox(TextImage("A&&B", font));
    Box amp = InkBox(TextImage("&", font));
    ASSERT_TRUE(plain.ink && marked.ink && doubled.ink && amp.ink);
    // "A&B": the ampersand takes no room (the underline runs over B's whole
    // advance, a few dots past its ink), but B is underlined below the letters.
    EXPECT_NEAR(plain.r, marked.r, 8);
    // If the ampersand were printed, the right edge would move by about its full width, which is
    // more than this half.
    EXPECT_LT(marked.r, plain.r + (amp.r - amp.l) / 2);
    // The underline lies below the letters, so the lowest ink moves down.
    EXPECT_GT(marked.b, plain.b);
    // "A&&B" prints "A&B": wider by about one ampersand.
    EXPECT_GT(doubled.r, plain.r + (amp.r - amp.l) / 2);
}

// Both lines are drawn into an image one line high, so it must equal that of the first line alone,
// dot for dot. This differs from split printing, where each line gets its own image.
TEST_F(InstructPrintTest, WholeTextWithALineBreakPrintsOnlyTheFirstLine)
{
    g_bSplitPrint = false;
    rasterdec::RasterImage both = TextImage("upper\nlower", 12);
    rasterdec::RasterImage first = TextImage("upper", 12);
    ASSERT_GT(both.rows(), 0);
    EXPECT_EQ(first.rows(), both.rows());
    EXPECT_TRUE(first.bits() == both.bits()) << "the text after the break falls outside the image";

    // Room made by TextExtraHeight shows the second line.
    g_iTextExtraHeight = MeasuredLineHeight("upper", 12, 721);
    // The extra height equals one line, so the image has twice the rows and the second line falls
    // inside it.
    rasterdec::RasterImage tall = TextImage("upper\nlower", 12);
    EXPECT_EQ(2 * both.rows(), tall.rows());
    bool lowerInk = false;
    for (int y = both.rows(); y < tall.rows(); ++y) lowerInk = lowerInk || tall.rowHasInk(y);
    EXPECT_TRUE(lowerInk);
}

// ------------------------------------------------------------ port operations

TEST_F(InstructPrintTest, PortOperationsOnASerialPath)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startSerial(ComPort(0, 1)));
    InstructPrint p;
    char buf[4] = {0, 0, 0, 0};
    EXPECT_EQ(0, p.writeData("\x10", 1));  // closed
    EXPECT_EQ(0, p.readData(buf, 1));
    EXPECT_EQ(0, p.clearReadBuffer());

    ASSERT_EQ(0, p.openPort(ComPath(ComPort(0, 0)).c_str()));
    // Returns 0 as for success, although the pipe named here was not opened; the serial port stays
    // in use, as the status request below shows.
    EXPECT_EQ(0, p.openPort("\\\\.\\pipe\\nuvex_not_used")) << "already open: the new name is ignored";
    EXPECT_EQ(1, p.IsOpen());

    // A status request and its answer.
    ASSERT_EQ(1, p.writeData("\x10\x04\x01", 3));
    ASSERT_EQ(1, p.readData(buf, 1));
    EXPECT_EQ(0x16, (uint8_t)buf[0]);

    // An answer that is purged is not read.
    ASSERT_EQ(1, p.writeData("\x10\x04\x02", 3));
    DWORD t0 = Now();
    while (sim.repliesSent() < 2 && Now() - t0 < 5000) Sleep(10);
    // repliesSent counts both answers, the one already read and the one that is to be purged.
    ASSERT_EQ(2, sim.repliesSent());
    // The answer has left the simulator but may still be on its way. Purged too early, it would
    // arrive afterwards and be read below.
    Sleep(200);
    EXPECT_NE(0, p.clearReadBuffer());
    t0 = Now();
    EXPECT_EQ(0, p.readData(buf, 1));
    // For one byte the wait is 1010 ms; 800 leaves room for a coarse clock.
    EXPECT_GE(Now() - t0, 800u) << "the read waits 1000 ms + 10 ms a byte";
    EXPECT_LT(Now() - t0, 10000u);

    p.closePort();
    EXPECT_EQ(0, p.IsOpen());
    sim.stop();
}

// A second Open does not connect again. It stores the new name and sends the eight start-up writes
// over the port already open, so the simulator sees 16 writes on one connection.
TEST_F(InstructPrintTest, OpenOnAnOpenPrinterSendsTheStartUpAgain)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe());
    Counted<InstructPrint> p;
    ASSERT_EQ(1, p.Open(sim.path().c_str()));
    ASSERT_EQ(1, p.Open("\\\\.\\pipe\\nuvex_other_printer"));
    EXPECT_EQ("\\\\.\\pipe\\nuvex_other_printer", p.portName) << "the name is stored, the port stays";
    ASSERT_TRUE(sim.waitForSize(p.sent, 5000));
    EXPECT_EQ(16u, sim.chunkSizes().size());
    EXPECT_EQ(1, sim.connections());
    p.Close();
}
