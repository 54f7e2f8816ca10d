// The Topway command bytes, start-up sequences and status-byte rule, driven
// with bytes only (no port).
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "printer/TopwayPrinter.h"

namespace {

// Appends one char at a time so that zero bytes stay in the string. Building it from a character
// literal would stop at the first 0x00, and many of these commands contain one.
std::string B(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s += (char)b;
    return s;
}

// Makes failed comparisons readable. The loop reads unsigned char, so 0xFF prints as "FF" and not
// as a sign-extended value; the buffer holds two digits, a space and the terminator.
std::string Hex(const std::string& s)
{
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

}  // namespace

// The last two bytes are the distance in dots, low byte first. 200 mm gives 200 * 8 = 1600 =
// 0x0640, sent as 40 06; 8191 mm gives 65528 = 0xFFF8, the last multiple of 8 that fits 16 bits.
TEST(TopwayCodec, BlackMarkFeedCarriesEightDotsPerMillimetre)
{
    struct Case {
        unsigned mm;
        std::string bytes;
    } cases[] = {
        {200, B({0x12, 0x6D, 0x00, 0x40, 0x06})},   // the default: 1600 dots
        {0, B({0x12, 0x6D, 0x00, 0x00, 0x00})},
        {1, B({0x12, 0x6D, 0x00, 0x08, 0x00})},
        {32, B({0x12, 0x6D, 0x00, 0x00, 0x01})},
        {8191, B({0x12, 0x6D, 0x00, 0xF8, 0xFF})},  // the longest search that fits
        // Longer searches stay at the longest one instead of wrapping round
        // to a short distance (8192 mm would otherwise become 0 dots).
        {8192, B({0x12, 0x6D, 0x00, 0xFF, 0xFF})},
        {8200, B({0x12, 0x6D, 0x00, 0xFF, 0xFF})},
        {65535, B({0x12, 0x6D, 0x00, 0xFF, 0xFF})},
        {0xFFFFFFFFu, B({0x12, 0x6D, 0x00, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), Hex(TopwayPrinter::BlackMarkFeed(c.mm))) << c.mm;
}

TEST(TopwayCodec, FixedCommands)
{
    EXPECT_EQ(B({0x12, 0x3E}), TopwayPrinter::NextLabelCommand());
    EXPECT_EQ(B({0x12, 0x65, 0x01, 0x12, 0x65, 0x00}), TopwayPrinter::StatusRequest());
    EXPECT_EQ(B({0xAA, 0x55}), TopwayPrinter::HandshakeCommand());
    EXPECT_EQ(B({0x12, 0x2F, 0x02}), TopwayPrinter::ModelCommand(2));
    EXPECT_EQ(B({0x12, 0x70, 0x03}), TopwayPrinter::SensorCommand(3));
    // The result is the operand for SensorCommand in the label start-up: 3 with the setting off
    // and 1 with it on.
    EXPECT_EQ(1, TopwayPrinter::LabelSensorValue(true));
    EXPECT_EQ(3, TopwayPrinter::LabelSensorValue(false));
}

// Compares vectors and not joined strings, so the division into separate writes is part of what is
// checked, along with the order of the commands.
TEST(TopwayCodec, StartupSequences)
{
    const std::string reset = B({0x1B, 0x40});
    struct Case {
        const char* what;
        std::vector<std::string> got;
        std::vector<std::string> want;
    } cases[] = {
        {"1601A sensor on", TopwayPrinter::Startup1601A(110, false),
         {reset, reset, reset, reset, reset, B({0x12, 0x7E, 0x6E}), B({0x12, 0x70, 0x00})}},
        {"1601A lineless", TopwayPrinter::Startup1601A(110, true),
         {reset, reset, reset, reset, reset, B({0x12, 0x7E, 0x6E}), B({0x12, 0x70, 0x01})}},
        {"1601A density low byte", TopwayPrinter::Startup1601A(0x12C, false),
         {reset, reset, reset, reset, reset, B({0x12, 0x7E, 0x2C}), B({0x12, 0x70, 0x00})}},
        {"1602A receipt", TopwayPrinter::Startup1602A(1, 110, 0),
         {reset, reset, reset, reset, reset, B({0xAA, 0x55}), B({0x12, 0x2F, 0x01}), B({0x12, 0x3C, 0x01}),
          B({0x12, 0x7E, 0x6E}), B({0x12, 0x70, 0x00})}},
        {"1602A label", TopwayPrinter::Startup1602A(2, 80, 3),
         {reset, reset, reset, reset, reset, B({0xAA, 0x55}), B({0x12, 0x2F, 0x02}), B({0x12, 0x3C, 0x01}),
          B({0x12, 0x7E, 0x50}), B({0x12, 0x70, 0x03})}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

// If one of the tested bits is set (mask 0x3B in the first byte, 0x11 in the second), both whole
// bytes go into the code: s0 * 65536 + s1 * 256 + 244. That is why 0x04 with 0x01 gives 0x0401F4,
// although bit 2 alone is no error.
TEST(TopwayCodec, StatusBytes)
{
    struct Case {
        int s0, s1;
        int code;  // 0: may print
    } cases[] = {
        {0x00, 0x00, 0},
        {0x04, 0x00, 0},  // bits 2, 6 and 7 of the first byte are not looked at
        {0x40, 0x00, 0},
        {0x80, 0x00, 0},
        {0xC4, 0x00, 0},
        {0x00, 0xEE, 0},  // nor any bit of the second byte but 0 and 4
        {0x01, 0x00, 1 * 65536 + 244},
        {0x02, 0x00, 2 * 65536 + 244},
        {0x08, 0x00, 8 * 65536 + 244},
        {0x10, 0x00, 16 * 65536 + 244},
        {0x20, 0x00, 32 * 65536 + 244},
        {0x00, 0x01, 500},
        {0x00, 0x10, 16 * 256 + 244},
        {0x04, 0x01, 0x0401F4},
        {0xFF, 0xFF, 0xFFFFF4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, TopwayPrinter::StatusErrorCode((uint8_t)c.s0, (uint8_t)c.s1))
            << std::hex << c.s0 << " " << c.s1;
}

// The prefix matches in either case, and the number must run from 1 to 1024 without leading zero,
// space, sign or trailing text. A result of 0 means "not a serial port name", which also covers
// null, empty and overflowing input.
TEST(TopwayCodec, OnlyComWithANumberNamesTheSerialPort)
{
    struct Case {
        const char* name;
        int number;
    } cases[] = {
        {"COM1", 1}, {"com12", 12}, {"Com301", 301}, {"COM1024", 1024},
        // Everything else is opened as a device file, as before.
        {"COM1025", 0}, {"COM0", 0}, {"COM03", 0}, {"COM", 0}, {"COM3x", 0}, {"COM 3", 0},
        {"COM-3", 0}, {"\\\\.\\COM3", 0}, {"LPT1", 0}, {"USB001", 0}, {"", 0}, {nullptr, 0},
        {"COM99999999999", 0},
    };
    // A null name is replaced before streaming, because writing a null char pointer to a stream is
    // undefined.
    for (const Case& c : cases)
        EXPECT_EQ(c.number, TopwayPrinter::SerialPortNumber(c.name)) << (c.name ? c.name : "(null)");
}

TEST(TopwayCodec, PaperWidths)
{
    ResetSettingsToDefaults();
    struct Case {
        const char* name;
        std::unique_ptr<BasePrint> printer;
        int width;
    };
    // Filled with push_back because the unique_ptr member makes Case move-only, and an initializer
    // list would have to copy it.
    std::vector<Case> cases;
    cases.push_back({"TopwayPrinter", std::unique_ptr<BasePrint>(new TopwayPrinter), 721});
    cases.push_back({"TopwayPrinterUSB", std::unique_ptr<BasePrint>(new TopwayPrinterUSB), 480});
    cases.push_back({"TopwayPrinter1601A", std::unique_ptr<BasePrint>(new TopwayPrinter1601A), 601});
    cases.push_back({"TopwayPrinter1602AReceipt", std::unique_ptr<BasePrint>(new TopwayPrinter1602AReceipt), 1081});
    cases.push_back({"TopwayPrinter1602ALabel", std::unique_ptr<BasePrint>(new TopwayPrinter1602ALabel), 1081});
    for (Case& c : cases) {
        // The caller owns the returned structure, so it is held in a unique_ptr. Widths are in
        // tenths of a millimetre.
        std::unique_ptr<DEVMODEA> dm(c.printer->GetPrinterDevMode("LPT1"));
        ASSERT_TRUE(dm) << c.name;
        EXPECT_EQ(c.width, dm->dmPaperWidth) << c.name;
        EXPECT_EQ(203, dm->dmPrintQuality) << c.name;
    }
    // Only the plain model follows PRINTERWIDTH.
    g_iPrinterWidth = 80;
    for (Case& c : cases) {
        std::unique_ptr<DEVMODEA> dm(c.printer->GetPrinterDevMode("LPT1"));
        // The default width 721 serves to pick out the plain model. With the setting at 80 it
        // reports 80 * 10 + 1 = 801, while the others keep their own width.
        EXPECT_EQ(c.width == 721 ? 801 : c.width, dm->dmPaperWidth) << c.name;
    }
    ResetSettingsToDefaults();
}

// These are the values before Open. The label model starts with the same modes as the others; its
// sensor check, banding and page mode change only when Open runs.
TEST(TopwayCodec, ConstructionState)
{
    TopwayPrinter1602ALabel p;
    EXPECT_EQ(1, p.pageMode);
    EXPECT_EQ(0, p.resetBeforeJob);
    EXPECT_EQ(1, p.bandingSupported);
    EXPECT_EQ(0, p.checkSensor);
    EXPECT_EQ(0, p.useSerial);
    EXPECT_EQ(0, p.lastErrorCode);
    EXPECT_EQ(INVALID_HANDLE_VALUE, p.comm.handle);
    EXPECT_EQ(0, p.IsOpen());
}

TEST(TopwayCodec, FixedWidthModelsLogTheirPaperWidthQuery)
{
    ResetSettingsToDefaults();
    const std::string path = testsupport::CurrentDir() + "\\ZANLogs\\topway.log";
    // An old log would upset the exact line count at the end.
    testsupport::RemoveFileIfAny(path);
    InitLog("topway");
    TopwayPrinter plain;
    TopwayPrinterUSB usb;
    TopwayPrinter1601A m1601a;
    TopwayPrinter1602AReceipt receipt;
    TopwayPrinter1602ALabel label;
    // The order matters: the search below expects the messages in this sequence.
    BasePrint* all[] = {&plain, &usb, &m1601a, &receipt, &label};
    for (BasePrint* p : all) delete p->GetPrinterDevMode("");  // logging off: nothing
    g_bDebugMessage = true;
    for (BasePrint* p : all) delete p->GetPrinterDevMode("");
    ResetSettingsToDefaults();
    const std::string log = testsupport::ReadTextFile(path);
    const char* texts[] = {"TopwayPrinterUSB::GetPrinterDevMode Called", "TopwayPrinter1601A::GetPrinterDevMode Called",
                           "TopwayPrinter1602AReceipt::GetPrinterDevMode Called",
                           "TopwayPrinter1602ALabel::GetPrinterDevMode Called"};
    size_t at = 0;
    for (const char* t : texts) {
        // Searching from the previous hit proves the order, and the second search from found + 1
        // proves that the message is not repeated.
        size_t found = log.find(t, at);
        ASSERT_NE(std::string::npos, found) << t << "\n" << log;
        EXPECT_EQ(std::string::npos, log.find(t, found + 1)) << t << " logged twice";
        at = found;
    }
    // The plain model uses the common width and logs nothing.
    EXPECT_EQ(std::string::npos, log.find("TopwayPrinter::")) << log;
    int lines = 0;
    for (char c : log) lines += c == '\n';
    // One line for each of the four fixed-width models, so the first round with logging off has
    // added nothing.
    EXPECT_EQ(4, lines) << log;
}
