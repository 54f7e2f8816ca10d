// The Gongda printer on the library end of a null-modem pair with the
// printer simulator on the device end: opening by port name, the line
// settings, text and bitmap images decoded back to pictures, cut, drawer and
// next label, the operations that send nothing, a closed printer, and the
// text lock with two threads.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "config/Config.h"
#include "config/Settings.h"
#include "printer/GongdaPrinter.h"
#include "printer/render/CMemBmp.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace testsupport;

namespace {

// The cast keeps a byte such as 0xC0 from being sign-extended and printed as FFFFFFC0. Past max
// bytes the rest is replaced by "...", so two long strings that differ only after byte 48 compare
// equal; compare sizes as well for long data.
std::string Hex(const std::string& s, size_t max = 48)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        snprintf(buf, sizeof buf, "%02X ", (unsigned char)s[i]);
        out += buf;
    }
    if (s.size() > max) out += "...";
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Draws nothing: a scratch bitmap of the paper width, in tenths of a millimetre (721 = 72.1 mm),
// gives the text extent. Expected image sizes built on it follow the font of the machine instead
// of a fixed number.
int MeasuredLineHeight(const char* text, int fontSize, int paperWidth)
{
    CMemBmp scratch;
    scratch.CreateMM((uint16_t)paperWidth, 1000);
    scratch.SetFontSize(0, fontSize);
    SIZE extent = {0, 0};
    scratch.GetTextFit(text, &extent);
    return extent.cy;
}

std::string Name(const char* prefix, int number) { return prefix + std::to_string(number); }

}  // namespace

// ------------------------------------------------------------ open and close

TEST(GongdaOpen, ByPortName)
{
    ResetSettingsToDefaults();
    const int lib = ComPort(0, 0);
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {Name("COM", lib), 1},
        {Name("LPT", lib), 1},  // the first three characters are skipped
        {Name("usb", lib), 1},
        {"COM", 0},
        {"COMX", 0},
        {"COM0", 0},
        {"COM1025", 0},
        {"COM-3", 0},
        {"", 0},
        {"COM1000", 0},  // in range, but no such port
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GongdaPrinter p;
        // The time limit below holds for the failing names too: a bad or missing port has to be
        // reported within 5 seconds, not waited for.
        DWORD t0 = Now();
        EXPECT_EQ(c.result, p.Open(c.name.c_str()));
        EXPECT_LT(Now() - t0, 5000u);
        // The name is stored as given even when the open fails.
        EXPECT_EQ(c.name, p.portName);
        EXPECT_EQ(c.result, p.IsOpen());
        EXPECT_EQ(c.result, p.IsReady());
        // The error code stays 0 after a failed open, so the return value is what tells a caller
        // about the failure.
        EXPECT_EQ(0, p.GetLastErrorCode());
        // The names that fail end here, because the checks below look into an open port.
        if (!c.result) continue;
        EXPECT_EQ(lib, p.comm->GetPort());
        EXPECT_FALSE(p.comm->IsMonitorRunning()) << "no monitor thread";
        DCB dcb;
        ZeroMemory(&dcb, sizeof dcb);
        // GetCommState needs the structure size filled in beforehand.
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(p.comm->handle, &dcb));
        EXPECT_EQ(9600u, dcb.BaudRate);
        EXPECT_EQ(8, dcb.ByteSize);
        EXPECT_EQ(NOPARITY, dcb.Parity);
        EXPECT_EQ(ONESTOPBIT, dcb.StopBits);
        p.Close();
        EXPECT_EQ(0, p.IsOpen());
        EXPECT_EQ(0, p.IsReady());
        p.Close();  // closing a closed printer is harmless
    }
    GongdaPrinter p;
    // A null name fails like a bad one and leaves an empty stored name.
    EXPECT_EQ(0, p.Open(nullptr));
    EXPECT_EQ("", p.portName);
    EXPECT_EQ(0, p.IsOpen());
}

TEST(GongdaOpen, DestroyingAnOpenPrinterFreesThePort)
{
    const std::string name = Name("COM", ComPort(0, 0));
    {
        // No Close here: the end of the scope runs the destructor. Windows opens a serial port for
        // one handle at a time, so the open that follows succeeds only if the destructor gave the
        // handle back.
        GongdaPrinter p;
        ASSERT_EQ(1, p.Open(name.c_str()));
    }
    GongdaPrinter again;
    EXPECT_EQ(1, again.Open(name.c_str()));
    // For the same reason this second open can work only if the printer lets go of its old handle
    // before it opens the port again.
    EXPECT_EQ(1, again.Open(name.c_str())) << "opening an open printer opens its port afresh";
    again.Close();
    EXPECT_EQ(0, again.IsOpen());
}

// ------------------------------------------------------------ jobs on the line

class GongdaSerial : public ::testing::Test {
protected:
    // Settings are globals shared by the whole test program, so they are put back before and after
    // each test. The simulator takes the device end first and is listening by the time the printer
    // opens the library end.
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_strDefaultFontFace = GetDefaultFontFace();
        iPaperLeftMargin = 0;
        ASSERT_TRUE(sim.startSerial(ComPort(0, 1)));
        ASSERT_EQ(1, printer.Open(Name("COM", ComPort(0, 0)).c_str()));
    }
    void TearDown() override
    {
        printer.Close();
        sim.stop();
        ResetSettingsToDefaults();
        iPaperLeftMargin = 0;
    }
    // Everything the simulator got once at least n bytes came and the line
    // went quiet.
    std::string Received(size_t atLeast)
    {
        // EXPECT rather than ASSERT, since a function that returns a value can't use the ASSERT
        // macros. At 9600 baud with 10 bits a byte the line carries 960 bytes a second, so a 2888
        // byte picture may need about 3 of the 15 seconds.
        EXPECT_TRUE(sim.waitForSize(atLeast, 15000)) << sim.size() << " of " << atLeast;
        // Waiting for silence after the expected count lets surplus bytes show up in the result.
        EXPECT_TRUE(sim.waitQuiet(150, 15000));
        return sim.received();
    }
    std::string File(const char* name) { return CurrentDir() + "\\" + name; }

    PrinterSim sim;
    GongdaPrinter printer;
};

TEST_F(GongdaSerial, FixedCommands)
{
    struct Case {
        const char* what;
        std::function<int(GongdaPrinter&)> run;
        std::string bytes;
    } cases[] = {
        {"cut", [](GongdaPrinter& p) { return p.CutPaper(); }, B({0x0A, 0x1D, 0x56, 0x31})},
        {"drawer", [](GongdaPrinter& p) { return p.OpenCashDrawer(); },
         B({0x1B, 0x70, 0x00, 0x14, 0x14, 0x1B, 0x70, 0x01, 0x14, 0x14})},
        {"next label", [](GongdaPrinter& p) { return p.JumpToNextPage(); }, B({0x1D, 0x0C})},
    };
    for (const Case& c : cases) {
        // Starts the count afresh, so that the bytes of the previous command are not taken for
        // this one.
        sim.clear();
        EXPECT_EQ(1, c.run(printer)) << c.what;
        EXPECT_EQ(Hex(c.bytes), Hex(Received(c.bytes.size()))) << c.what;
    }
    // Decodes the expected bytes, not the received ones, which the loop has already compared. It
    // ties the byte tables to the command names the decoder knows.
    rasterdec::Decoded d = rasterdec::Decode(cases[0].bytes + cases[1].bytes + cases[2].bytes);
    EXPECT_EQ("LF, GS V, ESC p, ESC p, GS FF", d.names());
    EXPECT_EQ(1u, d.cutRows.size());
}

TEST_F(GongdaSerial, LayoutsAndRawCommandsSendNothing)
{
    EXPECT_EQ(1, printer.PrintJsonFmt("{\"size\":\"50*30\"}"));
    EXPECT_EQ(1, printer.PrintJsonFmt("not a layout"));
    EXPECT_EQ(1, printer.PrintJsonFmt(nullptr));
    EXPECT_EQ(0, printer.PrintCommand("\x1B\x40", 2));
    EXPECT_EQ(0, printer.PrintCommand(nullptr, 0));
    // Silence has no event to wait for, so the test gives stray bytes time to arrive.
    Sleep(300);
    EXPECT_EQ(0u, sim.size());
}

TEST_F(GongdaSerial, TextLinesDecodeToImages)
{
    // With splitting on, each line of the text becomes an image of its own.
    g_bSplitPrint = true;
    iPaperLeftMargin = 2;
    ASSERT_EQ(1, printer.PrintText("Total 12.50\n\xC0\xE6 1.00", 12));
    // Measured on a blank, because in split mode the line height doesn't depend on the characters
    // in the line.
    const int h = MeasuredLineHeight(" ", 12, 721);
    // Per line an 8 byte header and 72 bytes (576 dots) a row: with a line height of 30 that would
    // be 2 * (8 + 2160) = 4336 bytes.
    std::string got = Received(2 * (8 + 72 * (size_t)h));
    ASSERT_EQ(2 * (8 + 72 * (size_t)h), got.size());
    EXPECT_EQ(Hex(GongdaPrinter::RasterHeader(72, h)), Hex(got.substr(0, 8))) << "x = 72 (48 00) on 72 mm paper";
    rasterdec::Decoded d = sim.decode();
    EXPECT_EQ("GS v 0, GS v 0", d.names());
    EXPECT_FALSE(d.truncated);
    ASSERT_EQ(2 * h, d.image.rows());
    int l, t, r, b;
    ASSERT_TRUE(d.image.inkBox(&l, &t, &r, &b));
    // 2 mm at 8 dots a millimetre is 16 dots; the range up to 23 leaves room for the blank space a
    // glyph has on its left.
    EXPECT_GE(l, 16);  // 2 mm
    EXPECT_LT(l, 24);
    rasterdec::SavePng(d.image, File("gongda_serial_text.png"));

    // The whole text as one image one line high, and an empty text.
    sim.clear();
    g_bSplitPrint = false;
    ASSERT_EQ(1, printer.PrintText("upper\nlower", 12));
    ASSERT_EQ(1, printer.PrintText("", 12));
    // The empty text counts as a full image too, hence two images here.
    Received(2 * (8 + 72 * (size_t)h));
    d = sim.decode();
    ASSERT_EQ(2u, d.blocks.size());
    EXPECT_EQ(h, d.blocks[0].rows);
    EXPECT_EQ(h, d.blocks[1].rows);
}

TEST_F(GongdaSerial, BitmapDecodesToThePicture)
{
    // The two margins add up: 1 mm is 8 dots, plus 4 dots, so the picture starts at dot 12.
    g_iPaperLeftMarginDot = 4;
    iPaperLeftMargin = 1;
    // Squares of 5 dots, with a solid top row and a solid last column, so that a shift, a mirrored
    // row or a lost edge changes many dots.
    auto ink = [](int x, int y) { return (x / 5 + y / 5) % 2 == 0 || y == 0 || x == 119; };
    const std::string path = File("gongda_serial.bmp");
    ASSERT_TRUE(WriteBmp(path, 120, 40, ink));
    ASSERT_EQ(1, printer.PrintBitmap(path.c_str()));
    std::string got = Received(8 + 72 * 40);
    ASSERT_EQ(8u + 72 * 40, got.size());
    // The header holds the row size 0x48 = 72 bytes and 0x28 = 40 rows, low byte first.
    EXPECT_EQ(Hex(B({0x1D, 0x76, 0x30, 0x30, 0x48, 0x00, 0x28, 0x00})), Hex(got.substr(0, 8)));
    rasterdec::Decoded d = sim.decode();
    ASSERT_EQ(40, d.image.rows());
    // Counts the wrong dots and reports once, instead of up to 23040 separate failures.
    int wrong = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 576; ++x) {
            // The 120 dots of the file cover 12 to 131; the rest of the row has to be white.
            bool want = x >= 12 && x < 132 && ink(x - 12, y);
            if (d.image.dot(x, y) != want) ++wrong;
        }
    EXPECT_EQ(0, wrong);
    rasterdec::SavePng(d.image, File("gongda_serial_bitmap.png"));
}

TEST_F(GongdaSerial, AClosedPrinterSendsNothing)
{
    printer.Close();
    const std::string path = File("gongda_closed.bmp");
    // The file is a good one, so the 0 from PrintBitmap comes from the closed port and not from a
    // failed load.
    ASSERT_TRUE(WriteBmp(path, 8, 8, [](int, int) { return true; }));
    EXPECT_EQ(0, printer.PrintText("x", 12));
    EXPECT_EQ(0, printer.PrintBitmap(path.c_str()));
    EXPECT_EQ(0, printer.CutPaper());
    EXPECT_EQ(0, printer.OpenCashDrawer());
    EXPECT_EQ(0, printer.JumpToNextPage());
    EXPECT_EQ(0, printer.PrintCommand("x", 1));
    EXPECT_EQ(1, printer.PrintJsonFmt("{}")) << "layouts are taken, open or not";
    EXPECT_EQ(0, printer.GetLastErrorCode());
    Sleep(300);
    EXPECT_EQ(0u, sim.size());
}

TEST_F(GongdaSerial, JobRunnerReachesTheOperations)
{
    struct Case {
        int type;
        std::string data;
        std::string bytes;
        bool result;
    } cases[] = {
        {PRINT_ENTRY_CUT, "", GongdaPrinter::CutCommand(), true},
        {PRINT_ENTRY_NEXTPAGE, "", GongdaPrinter::NextLabelCommand(), true},
        {PRINT_ENTRY_CASHDRAWER, "", GongdaPrinter::DrawerCommand(0) + GongdaPrinter::DrawerCommand(1), true},
        {PRINT_ENTRY_JSON, "{}", "", true},
        {PRINT_ENTRY_COMMAND, "ab", "", false},
    };
    for (const Case& c : cases) {
        sim.clear();
        tagPrintEntry e;
        e.type = c.type;
        e.data = c.data;
        // For a raw command this is the number of bytes to send.
        e.param = (int)c.data.size();
        EXPECT_EQ(c.result, printer.RunPrintEntry(e)) << c.type;
        if (c.bytes.empty()) {
            Sleep(200);
            EXPECT_EQ(0u, sim.size()) << c.type;
        } else {
            EXPECT_EQ(Hex(c.bytes), Hex(Received(c.bytes.size()))) << c.type;
        }
    }
}

// ------------------------------------------------------------ the text lock

TEST_F(GongdaSerial, TextWaitsForTheLock)
{
    // The test holds the printer's own lock, so the thread below gets stuck inside PrintText. The
    // start value -1 is neither of the two results, which shows that the call hasn't returned.
    EnterCriticalSection(&printer.printLock);
    std::atomic<int> result{-1};
    std::thread t([&] { result = printer.PrintText("held", 12); });
    Sleep(400);
    EXPECT_EQ(-1, result.load()) << "the job waits while another holds the lock";
    EXPECT_EQ(0u, sim.size());
    // The other operations take no lock.
    EXPECT_EQ(1, printer.JumpToNextPage());
    EXPECT_EQ(Hex(GongdaPrinter::NextLabelCommand()), Hex(Received(2)));
    // Has to come before the join, or both threads would wait for each other.
    LeaveCriticalSection(&printer.printLock);
    t.join();
    EXPECT_EQ(1, result.load());
    const int h = MeasuredLineHeight("held", 12, 721);
    // The 2 bytes of the next label command are still in the simulator, as nothing cleared it.
    EXPECT_EQ(2u + 8 + 72 * h, Received(2 + 8 + 72 * h).size());

    // The lock is free again after the job (also after a failed one).
    EXPECT_TRUE(TryEnterCriticalSection(&printer.printLock));
    LeaveCriticalSection(&printer.printLock);
}

TEST_F(GongdaSerial, TwoThreadsPrintWholeImages)
{
    g_bSplitPrint = true;
    const int h = MeasuredLineHeight(" ", 10, 721);
    const int jobs = 4;
    std::atomic<int> ok{0};
    std::atomic<int> ready{0};
    auto worker = [&](const char* text) {
        ++ready;
        while (ready.load() < 2) Sleep(0);  // both start together
        // Both threads use the one printer, so it is the text lock that has to keep the two images
        // of a job together.
        for (int i = 0; i < jobs; ++i)
            if (printer.PrintText(text, 10) == 1) ++ok;
    };
    // The two texts differ clearly in width, so an image of one job between the two images of the
    // other shows as an unequal pair.
    std::thread a(worker, "AAAA\nAAAA");
    std::thread b(worker, "BBBBBBBBBBBB\nBBBBBBBBBBBB");
    a.join();
    b.join();
    EXPECT_EQ(2 * jobs, ok.load());
    const size_t image = 8 + 72 * (size_t)h;
    // 2 threads, 2 lines a text and 4 jobs each make 16 images.
    std::string got = Received(4 * jobs * image);
    ASSERT_EQ(4 * jobs * image, got.size());
    rasterdec::Decoded d = sim.decode();
    EXPECT_FALSE(d.truncated);
    EXPECT_EQ(0u, d.unknownBytes);
    ASSERT_EQ((size_t)4 * jobs, d.blocks.size());
    // The two lines of one job follow each other: the ink widths come in pairs.
    std::vector<int> widths;
    for (const rasterdec::RasterBlock& blk : d.blocks) {
        EXPECT_EQ(h, blk.rows);
        // The rightmost inked column so far; each row is scanned from the right edge and no
        // further than this column.
        int right = 0;
        for (int y = blk.firstRow; y < blk.firstRow + blk.rows; ++y)
            for (int x = 575; x > right; --x)
                if (d.image.dot(x, y)) {
                    right = x;
                    break;
                }
        widths.push_back(right);
    }
    for (size_t i = 0; i + 1 < widths.size(); i += 2) EXPECT_EQ(widths[i], widths[i + 1]) << i;
    rasterdec::SavePng(d.image, File("gongda_two_threads.png"));
}
