// The KQ40 printer on a serial port, over a null-modem pair with the printer
// simulator on the device end: opening by port name, text lines, bitmap bands
// and layout images decoded back to pictures, cut or feed, drawer and the
// status query.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/Settings.h"
#include "printer/KQ40UsbComPrinter.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace testsupport;

namespace {

// LoadStringA returns the number of characters copied, or 0 when string 14 is missing, so a failed
// load gives an empty face name. A longer name is cut to its first 29 characters.
std::string DefaultFace()
{
    char buf[200] = {0};
    int n = LoadStringA(g_hInstance, 14, buf, sizeof buf);
    return std::string(buf, n > 0 ? n : 0).substr(0, 29);
}

std::string PortName(const char* prefix, int number) { return prefix + std::to_string(number); }

// Each case gets a fresh printer, so no state carries over from the case before. IsOpen and
// IsReady have to agree with the result of Open, while portName keeps the given name even when the
// open is refused.
TEST(KQ40Serial, OpenByPortName)
{
    ResetSettingsToDefaults();
    const int lib = ComPort(0, 0);
    // Names with no number, or with a number outside the accepted range such as 0 or 1025, fail.
    // The prefix is not checked: LPT or lower-case com followed by the library end's number opens
    // that same COM port.
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {"COM0", 0},
        {"COM1025", 0},
        {"XYZ", 0},
        {"", 0},
        {"COM", 0},
        {PortName("COM", lib), 1},
        {PortName("LPT", lib), 1},   // only the number counts
        {PortName("com", lib), 1},
        {"COM1000", 0},              // in range, but no such port
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KQ40UsbComPrinter p;
        DebugCapture capture;
        // A refused name and a missing port must both fail quickly, so one bound covers the
        // failing and the working cases.
        DWORD t0 = Now();
        EXPECT_EQ(c.result, p.Open(c.name.c_str()));
        EXPECT_LT(Now() - t0, 5000u);
        EXPECT_EQ(c.name, p.portName);
        EXPECT_EQ(c.result, p.IsOpen());
        EXPECT_EQ(c.result, p.IsReady());
        EXPECT_EQ(nullptr, p.handle);  // the USB device handle is not used
        EXPECT_TRUE(capture.contains("[KQ40UsbComPrinter::Open]: Open " + c.name + "\n"));
        // This class writes no "Open Failed" trace, even for names it refuses.
        EXPECT_FALSE(capture.contains("Open Failed"));
        if (c.result) {
            EXPECT_EQ(lib, p.comm.GetPort());
            EXPECT_TRUE(p.comm.IsMonitorRunning());
            // The settings are read back from the system through the open handle, so this checks
            // what the port really uses: 9600 baud, 8 data bits, no parity, one stop bit.
            DCB dcb;
            ZeroMemory(&dcb, sizeof dcb);
            dcb.DCBlength = sizeof dcb;
            ASSERT_TRUE(GetCommState(p.comm.handle, &dcb));
            EXPECT_EQ(9600u, dcb.BaudRate);
            EXPECT_EQ(8, dcb.ByteSize);
            EXPECT_EQ(NOPARITY, dcb.Parity);
            EXPECT_EQ(ONESTOPBIT, dcb.StopBits);
            // Closing here, before the destructor runs, lets the test see that the monitor has
            // stopped and that IsOpen has gone back to 0.
            p.Close();
            EXPECT_EQ(0, p.IsOpen());
            EXPECT_FALSE(p.comm.IsMonitorRunning());
        }
    }
    KQ40UsbComPrinter p;
    EXPECT_EQ(0, p.Open(nullptr));
}

// Windows lets a COM port be opened by one handle at a time. The second printer can therefore open
// it only if the destructor of the first, which never called Close, has released the handle.
TEST(KQ40Serial, DestroyingAnOpenPrinterFreesThePort)
{
    const std::string name = PortName("COM", ComPort(0, 0));
    {
        KQ40UsbComPrinter p;
        ASSERT_EQ(1, p.Open(name.c_str()));
    }
    KQ40UsbComPrinter again;
    EXPECT_EQ(1, again.Open(name.c_str()));
    // Opening an open printer again re-opens its port.
    EXPECT_EQ(1, again.Open(name.c_str()));
    // The second Close finds nothing open and must leave the printer closed without failing.
    again.Close();
    again.Close();
    EXPECT_EQ(0, again.IsOpen());
}

// A serial KQ40 printer open on the library end, the simulator on the other.
class KQ40SerialJobs : public ::testing::Test {
protected:
    // The simulator takes its end of the pair before the printer opens the other end, so it is
    // there for the first byte sent. A failed ASSERT here keeps the test body from running. The
    // font face is set after the reset so that the reset cannot undo it.
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_strDefaultFontFace = DefaultFace();
        ASSERT_TRUE(sim.startSerial(ComPort(0, 1)));
        ASSERT_EQ(1, printer.Open(PortName("COM", ComPort(0, 0)).c_str()));
    }
    // The printer lets go of its port before the simulator stops. GoogleTest also runs this after
    // a failed SetUp, so both calls may meet something that was never started.
    void TearDown() override
    {
        printer.Close();
        sim.stop();
        ResetSettingsToDefaults();
    }
    // Everything the simulator got once the line has gone quiet.
    std::string Received(size_t atLeast)
    {
        // EXPECT is used because ASSERT cannot return from a function with a result. After a
        // time-out the caller still gets the bytes that came, and its own comparison shows the
        // difference.
        EXPECT_TRUE(sim.waitForSize(atLeast, 10000)) << sim.size() << " of " << atLeast;
        // Waiting for silence after the minimum size catches surplus bytes too, so comparing with
        // the expected string also fails when too much was sent.
        EXPECT_TRUE(sim.waitQuiet(150, 10000));
        return sim.received();
    }
    std::string File(const char* name) { return CurrentDir() + "\\" + name; }

    PrinterSim sim;
    KQ40UsbComPrinter printer;
};

// Text goes out as plain bytes, not as a picture, so the decoder must find no raster blocks in it.
TEST_F(KQ40SerialJobs, TextLines)
{
    g_bSplitPrint = true;
    iPaperLeftMargin = 3;
    EXPECT_EQ(1, printer.PrintText("Apple 2.50\nPear\n\xC0\xE6 1.00", 12));
    // With splitting on, the margin of 3 puts three spaces before every line, and the last line
    // gets a line feed although the text had none. The bytes C0 E6 pass through unchanged.
    std::string want = "   Apple 2.50\n   Pear\n   \xC0\xE6 1.00\n";
    EXPECT_EQ(want, Received(want.size()));
    rasterdec::Decoded d = sim.decode();
    EXPECT_TRUE(d.image.rows() == 0);
    EXPECT_EQ(0u, d.blocks.size());

    sim.clear();
    g_bSplitPrint = false;
    iPaperLeftMargin = 2;
    EXPECT_EQ(1, printer.PrintText("", 12));
    // With splitting off, an empty text at margin 2 arrives as four bytes: three spaces, one more
    // than the margin, and a line feed.
    EXPECT_EQ("   \n", Received(4));
}

// Checks the stream twice, first as raw header bytes and then as the decoded picture compared dot
// by dot with the function that drew it.
TEST_F(KQ40SerialJobs, BitmapBandsDecodeToThePicture)
{
    iPaperLeftMargin = 1;  // 8 dots
    // A chequer pattern of 4-dot squares with a solid top row. A shifted, mirrored or upside-down
    // picture would not match it.
    auto ink = [](int x, int y) { return (x / 4 + y / 4) % 2 == 0 || y == 0; };
    std::string path = File("picture.bmp");
    ASSERT_TRUE(WriteBmp(path, 100, 30, ink));
    ASSERT_EQ(1, printer.PrintBitmap(path.c_str()));
    // 2 bytes to initialise, then a band of 8 header bytes and 24 rows of 72 bytes, a 3-byte feed,
    // a band of 8 header bytes and 6 rows, and a last feed: 2184 bytes.
    std::string got = Received(2 + 8 + 24 * 72 + 3 + 8 + 6 * 72 + 3);
    EXPECT_EQ(B({0x1B, 0x40}), got.substr(0, 2));
    // The sizes are 16-bit fields, low byte first: 0x48 0x00 is 72 bytes per row and 0x18 0x00 is
    // 24 rows.
    EXPECT_EQ(B({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x18, 0x00}), got.substr(2, 8));

    rasterdec::Decoded d = sim.decode();
    EXPECT_FALSE(d.truncated);
    EXPECT_EQ(0u, d.unknownBytes);
    EXPECT_EQ("ESC @, GS v 0, ESC J, GS v 0, ESC J", d.names());
    ASSERT_EQ(2u, d.blocks.size());
    EXPECT_EQ(24, d.blocks[0].rows);
    // The picture's 30 rows make one full band of 24 and a rest of 6. The last band is sent at its
    // real height, not padded to 24.
    EXPECT_EQ(6, d.blocks[1].rows);
    EXPECT_EQ(0, d.blocks[1].mode);
    ASSERT_EQ(30, d.image.rows());
    ASSERT_EQ(576, d.image.width());
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 576; ++x) {
            // The 100-dot picture starts after the 8-dot margin and so covers dots 8 to 107.
            // Everything else in the 576-dot row must stay white.
            bool want = x >= 8 && x < 108 && ink(x - 8, y);
            ASSERT_EQ(want, d.image.dot(x, y)) << x << "," << y;
        }
}

// A layout goes out as one GS v 0 image, with no initialise command and no bands. Millimetres turn
// into dots at 8 per mm.
TEST_F(KQ40SerialJobs, LayoutDecodesToOneImage)
{
    iPaperLeftMargin = 0;
    const char* layout =
        "{\"name\":\"t\",\"size\":\"50, 20\",\"items\":["
        "{\"type\":\"line\",\"startpos\":\"0, 10\",\"endpos\":\"50, 10\"},"
        "{\"type\":\"rect\",\"startpos\":\"5, 2\",\"endpos\":\"15, 8\"}]}";
    ASSERT_EQ(1, printer.PrintJsonFmt(layout));
    // 50 mm x 20 mm: 400 x 160 dots.
    Received(8 + 50 * 160);
    rasterdec::Decoded d = sim.decode();
    EXPECT_FALSE(d.truncated);
    EXPECT_EQ("GS v 0", d.names());
    ASSERT_EQ(1u, d.blocks.size());
    EXPECT_EQ(0x30, d.blocks[0].mode);
    EXPECT_EQ(160, d.blocks[0].rows);
    // The row may be wider than the 50 bytes that 400 dots need, so only the lower bound is
    // checked.
    EXPECT_GE(d.blocks[0].bytesPerRow, 50);
    ASSERT_EQ(160, d.image.rows());
    EXPECT_GE(d.image.inkInRow(80), 390);  // the line across at 10 mm
    int left, top, right, bottom;
    // The rectangle starts higher than the line, so the top of the ink box belongs to the
    // rectangle: 2 mm times 8 is row 16, with one dot of rounding allowed.
    ASSERT_TRUE(d.image.inkBox(&left, &top, &right, &bottom));
    EXPECT_NEAR(16, top, 1);  // the rectangle's top edge at 2 mm
    // Dot 40,40 is at 5 mm, 5 mm, on the rectangle's left edge. Dot 80,40 is at 10 mm, 5 mm,
    // between the edges, which shows that the rectangle is not filled.
    EXPECT_TRUE(d.image.dot(40, 40));
    EXPECT_FALSE(d.image.dot(80, 40));  // inside the rectangle: white

    sim.clear();
    // A layout with neither name nor items is refused before anything is sent.
    EXPECT_EQ(0, printer.PrintJsonFmt("{\"size\":\"50, 20\"}"));
    // There is no event to wait for when nothing should come, so a short pause gives stray bytes
    // time to arrive.
    Sleep(200);
    EXPECT_EQ(0u, sim.size());
}

TEST_F(KQ40SerialJobs, CutFeedAndDrawer)
{
    // With feedOnly off, the cut command goes out alone and the feed of 4 adds nothing. With it
    // on, the feed count becomes that many line feeds: 0 succeeds without sending, and -1 is
    // refused.
    struct Case {
        bool feedOnly;
        int feed;
        int result;
        std::string bytes;
    } cases[] = {
        {false, 4, 1, B({0x1B, 0x69})},
        {true, 4, 1, "\n\n\n\n"},
        {true, 0, 1, ""},
        {true, -1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feed);
        // Clearing per case keeps the bytes of the case before out of the comparison.
        sim.clear();
        g_bFeedOnlyNoCut = c.feedOnly;
        g_iFeedBeforeCut = c.feed;
        EXPECT_EQ(c.result, printer.CutPaper());
        if (c.bytes.empty()) {
            Sleep(200);
            EXPECT_EQ("", sim.received());
        } else {
            EXPECT_EQ(c.bytes, Received(c.bytes.size()));
        }
    }
    sim.clear();
    EXPECT_EQ(1, printer.OpenCashDrawer());
    EXPECT_EQ(B({0x1B, 0x70, 0x00, 0x14, 0x14}), Received(5));
    EXPECT_EQ(1, sim.decode().count("ESC p"));

    sim.clear();
    // This printer refuses raw commands and page jumps: both calls return 0 and send nothing.
    EXPECT_EQ(0, printer.PrintCommand("\x1B\x40", 2));
    EXPECT_EQ(0, printer.JumpToNextPage());
    Sleep(200);
    EXPECT_EQ(0u, sim.size());
}

// The result of checkSensorStatus says whether the printer answered, not whether it can print: the
// paper-out query also returns 1, and the state is in the error code.
TEST_F(KQ40SerialJobs, StatusQuery)
{
    sim.setStatus(PrinterSim::Status::Ready);
    DebugCapture capture;
    EXPECT_EQ(1, printer.checkSensorStatus());
    // The four answer bytes are packed with the first one highest: 0x16 answers request 1, and the
    // 0x12 in the lowest byte answers request 4.
    EXPECT_EQ(0x16121212, printer.GetLastErrorCode());
    EXPECT_TRUE(capture.contains("[KQ40UsbComPrinter::clearReadBuffer] - called\n"));
    // No wait is needed here: the query has its answers, so the simulator must already have the
    // four requests, sent in the order 1 to 4.
    EXPECT_EQ(B({0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04}), sim.received());

    sim.setStatus(PrinterSim::Status::PaperOut);
    EXPECT_EQ(1, printer.checkSensorStatus());
    EXPECT_EQ(0x1E321272, printer.GetLastErrorCode());

    // No answer: the read gives up within its wait (the port's own read
    // time-out may end it sooner than the 5000 ms).
    sim.setStatus(PrinterSim::Status::Silent);
    char b = 0;
    DWORD t0 = Now();
    EXPECT_EQ(0, printer.readData(&b, 1));
    EXPECT_LT(Now() - t0, 12000u);
    t0 = Now();
    EXPECT_EQ(0, printer.checkSensorStatus());
    EXPECT_LT(Now() - t0, 12000u);
    EXPECT_EQ(0x1E321272, printer.GetLastErrorCode());  // kept from the last good query
}

// Only the printer end is closed. The simulator keeps listening, so a byte sent by any of these
// calls would show up in its record.
TEST_F(KQ40SerialJobs, ClosedPrinterSendsNothing)
{
    printer.Close();
    EXPECT_EQ(0, printer.IsOpen());
    EXPECT_EQ(0, printer.IsReady());
    EXPECT_EQ(0, printer.PrintText("x", 12));
    EXPECT_EQ(0, printer.CutPaper());
    EXPECT_EQ(0, printer.OpenCashDrawer());
    EXPECT_EQ(0, printer.PrintBitmap("x.bmp"));
    EXPECT_EQ(0, printer.PrintJsonFmt("{\"name\":\"t\",\"size\":\"10, 5\"}"));
    EXPECT_EQ(0, printer.writeData("ab", 2));
    char b;
    EXPECT_EQ(0, printer.readData(&b, 1));
    printer.clearReadBuffer();
    Sleep(200);
    EXPECT_EQ(0u, sim.size());

    // And it opens again.
    ASSERT_EQ(1, printer.Open(PortName("COM", ComPort(0, 0)).c_str()));
    EXPECT_EQ(1, printer.CutPaper());
    // The printer comes back on the same port while the simulator runs on without a restart.
    EXPECT_EQ(B({0x1B, 0x69}), Received(2));
}

}  // namespace
