// The USB KQ40 printer: command bytes, the search of the USB printer
// interfaces (driven with made-up interface lists), the open that finds no
// device here, and the worker-thread transfers on a device file (a pipe
// served by the printer simulator stands in for the USB device).
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "printer/KQ40Printer.h"
#include "sim/PrinterSim.h"

using namespace testsupport;

namespace {

// The settings are globals shared by the whole test program. Resetting before and after a test
// shields it from earlier tests and keeps its own changes from later ones.
class KQ40Usb : public ::testing::Test {
protected:
    void SetUp() override { ResetSettingsToDefaults(); }
    void TearDown() override { ResetSettingsToDefaults(); }
};

// ------------------------------------------------------------------ command bytes

TEST(KQ40Commands, Bytes)
{
    // Sizes go out low byte first: 300 is 0x012C and is sent as 2C 01, and 1000 is 0x03E8 and is
    // sent as E8 03. The band and image headers differ in their fourth byte, 0x00 against 0x30.
    struct Case {
        const char* what;
        std::string got, want;
    } cases[] = {
        {"initialise", KQ40Printer::InitCommand(), B({0x1B, 0x40})},
        {"band, 576 dots, 24 rows", KQ40Printer::BandHeader(72, 24), B({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x18, 0x00})},
        {"band, last 6 rows", KQ40Printer::BandHeader(72, 6), B({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x06, 0x00})},
        {"band, 16-bit fields", KQ40Printer::BandHeader(0x1234, 0x0201), B({0x1D, 0x76, 0x30, 0x00, 0x34, 0x12, 0x01, 0x02})},
        {"image", KQ40Printer::ImageHeader(40, 80), B({0x1D, 0x76, 0x30, 0x30, 0x28, 0x00, 0x50, 0x00})},
        {"image, 16-bit fields", KQ40Printer::ImageHeader(300, 1000), B({0x1D, 0x76, 0x30, 0x30, 0x2C, 0x01, 0xE8, 0x03})},
        {"band feed", KQ40Printer::BandFeed(), B({0x1B, 0x4A, 0x18})},
        {"cut", KQ40Printer::CutCommand(), B({0x1B, 0x69})},
        {"drawer", KQ40Printer::DrawerCommand(), B({0x1B, 0x70, 0x00, 0x14, 0x14})},
        {"status 1", KQ40Printer::StatusRequest(1), B({0x10, 0x04, 0x01})},
        {"status 4", KQ40Printer::StatusRequest(4), B({0x10, 0x04, 0x04})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

// A piece is the margin as spaces, then the line, then one line feed. A null byte inside the line
// survives, so the length must come from the string object and not from a terminator.
TEST(KQ40Commands, TextPiece)
{
    struct Case {
        int margin;
        std::string line;
        bool ok;
        std::string piece;
    } cases[] = {
        {0, "abc", true, "abc\n"},
        {3, "abc", true, "   abc\n"},
        {2, "", true, "  \n"},
        {0, std::string("a\0b", 3), true, std::string("a\0b\n", 4)},
        {-1, "abc", false, "unchanged"},
    };
    for (const Case& c : cases) {
        // The preset text shows that a refused margin leaves the caller's string alone.
        std::string piece = "unchanged";
        EXPECT_EQ(c.ok, KQ40Printer::BuildTextPiece(c.margin, c.line, &piece)) << c.margin;
        EXPECT_EQ(c.piece, piece) << c.margin;
    }
}

// ------------------------------------------------------------------ USB search

TEST(KQ40Search, VendorIdsInAnyLetterCase)
{
    struct Case {
        const char* path;
        int p, p2;
    } cases[] = {
        {"\\\\?\\usb#vid_1fc9&pid_2016#5&1a2b#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", 8, -1},
        {"\\\\?\\USB#VID_22A0&PID_0001#x", -1, 8},
        {"\\\\?\\usb#Vid_22a0&vid_1FC9", 17, 8},
        {"\\\\?\\usb#vid_04b8&pid_0202", -1, -1},
        {"vid_1fc", -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        // The preset 99 shows that both outputs are written even when neither id is found.
        int p = 99, p2 = 99;
        KQ40Printer::FindVendorIds(c.path, &p, &p2);
        EXPECT_EQ(c.p, p) << c.path;
        EXPECT_EQ(c.p2, p2) << c.path;
    }
}

// A made-up interface list: each entry a path, or "!" for an interface
// whose detail cannot be read, or "?" for a missing index; paths in `busy`
// fail to open.
struct FakeInterfaces {
    std::vector<std::string> list;
    std::vector<std::string> busy;
    // The indexes asked for, in order, including those that got no path. Their number shows where
    // the search stopped.
    std::vector<int> asked;
    // The paths passed to the opener, including those that then failed to open.
    std::vector<std::string> opened;

    // The returned function keeps a pointer to this object, so the object must outlive each search
    // that uses it. The same holds for opener().
    KQ40Printer::UsbInterfaceSource source()
    {
        return [this](int i, std::string* path) {
            asked.push_back(i);
            // The range check comes before any indexing. An index past the end gives the same
            // answer as a "?" entry, so the search cannot tell a gap from the end of the list.
            if (i < 0 || (size_t)i >= list.size()) return KQ40Printer::USB_IF_NONE;
            if (list[(size_t)i] == "!") return KQ40Printer::USB_IF_NO_DETAIL;
            if (list[(size_t)i] == "?") return KQ40Printer::USB_IF_NONE;
            *path = list[(size_t)i];
            return KQ40Printer::USB_IF_PATH;
        };
    }
    KQ40Printer::UsbDeviceOpener opener()
    {
        return [this](const std::string& path) -> HANDLE {
            opened.push_back(path);
            for (const std::string& b : busy)
                if (b == path) return INVALID_HANDLE_VALUE;
            // A made-up handle that depends on the number of open attempts, failed ones included:
            // 0x1004 for the first and 0x1008 for the second. The tests compare it but never use
            // or close it.
            return (HANDLE)(ULONG_PTR)(0x1000 + 4 * opened.size());
        };
    }
};

// The result tells two failures apart: null when no interface carries a known vendor id, and
// INVALID_HANDLE_VALUE when at least one did but none of those could be opened.
TEST(KQ40Search, PicksTheFirstMatchingInterfaceThatOpens)
{
    const std::string a = "\\\\?\\usb#vid_04b8&pid_0202#1";
    const std::string m1 = "\\\\?\\USB#VID_1FC9&PID_2016#2";
    const std::string m2 = "\\\\?\\usb#vid_22a0&pid_0001#3";
    struct Case {
        const char* what;
        std::vector<std::string> list, busy;
        HANDLE result;
        std::vector<std::string> opened;
        // The number of indexes asked for. Two entries without a match give 3, as the third
        // question finds the end. A match at index 1 that opens gives 2, because the search stops
        // there.
        size_t asked;
    } cases[] = {
        {"no interfaces", {}, {}, nullptr, {}, 1},
        {"no vendor id", {a, a}, {}, nullptr, {}, 3},
        {"first match opens", {a, m1, m2}, {}, (HANDLE)0x1004, {m1}, 2},
        {"busy match passed over", {m1, a, m2}, {m1}, (HANDLE)0x1008, {m1, m2}, 3},
        {"only busy matches", {m1, m2}, {m1, m2}, INVALID_HANDLE_VALUE, {m1, m2}, 3},
        {"busy, then no match", {m1, a}, {m1}, INVALID_HANDLE_VALUE, {m1}, 3},
        {"unreadable detail skipped", {"!", m2}, {}, (HANDLE)0x1004, {m2}, 2},
        {"search ends at the first missing index", {a, "?", m1}, {}, nullptr, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeInterfaces f;
        f.list = c.list;
        f.busy = c.busy;
        EXPECT_EQ(c.result, KQ40Printer::SearchUsbInterfaces(f.source(), f.opener()));
        EXPECT_EQ(c.opened, f.opened);
        EXPECT_EQ(c.asked, f.asked.size());
    }
}

// The one matching path is at index 20, just past the limit. A search that went one step further
// would open it and return a handle instead of null.
TEST(KQ40Search, LooksAtNoMoreThanTwentyInterfaces)
{
    FakeInterfaces f;
    for (int i = 0; i < 20; ++i) f.list.push_back("\\\\?\\usb#vid_0000#" + std::to_string(i));
    f.list.push_back("\\\\?\\usb#vid_1fc9#20");
    EXPECT_EQ(nullptr, KQ40Printer::SearchUsbInterfaces(f.source(), f.opener()));
    ASSERT_EQ(20u, f.asked.size());
    EXPECT_EQ(19, f.asked.back());
    EXPECT_TRUE(f.opened.empty());
}

TEST(KQ40Search, TracesEveryPathAndItsVendorPositions)
{
    FakeInterfaces f;
    // The path matches the second vendor id only, so the trace must show p as -1 and p2 as 8.
    f.list = {"\\\\?\\USB#VID_22A0#1", "!"};
    DebugCapture capture;
    KQ40Printer::SearchUsbInterfaces(f.source(), f.opener());
    EXPECT_TRUE(capture.contains("[KQ40Printer::findAndOpenUsbPort]: path: \\\\?\\USB#VID_22A0#1\n"));
    EXPECT_TRUE(capture.contains("[KQ40Printer::findAndOpenUsbPort]: CP2: p[-1], p2[8]\n"));
    // A null source is accepted and gives the same result as an empty list.
    EXPECT_EQ(nullptr, KQ40Printer::SearchUsbInterfaces(nullptr, f.opener()));
}

// An ordinary file takes the place of the device here, since Windows applies the same sharing rule
// when it is opened twice.
TEST(KQ40Search, DeviceIsOpenedWithoutSharing)
{
    std::string path = CurrentDir() + "\\exclusive.bin";
    ASSERT_TRUE(WriteTextFile(path, "x"));
    HANDLE h = KQ40Printer::OpenUsbDevicePath(path);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    HANDLE second = KQ40Printer::OpenUsbDevicePath(path);
    // The error is read right after the failing open, before another call can overwrite it.
    DWORD error = GetLastError();
    EXPECT_EQ(INVALID_HANDLE_VALUE, second);
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, error);
    // Runs only if the second open wrongly succeeded, so that a failing test leaks no handle.
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(h);
    // A path that does not exist gives INVALID_HANDLE_VALUE, not null.
    EXPECT_EQ(INVALID_HANDLE_VALUE, KQ40Printer::OpenUsbDevicePath(CurrentDir() + "\\missing\\none.bin"));
}

// ------------------------------------------------------------------ no USB printer here

std::vector<std::string> LogMessages(const std::string& text)
{
    // Keeps what follows the first " - " of a log line, so the varying text in front of it does
    // not get into the comparison. Lines without that separator are dropped.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline splits at the line feed only, so the carriage return of a Windows line end would
        // stay on the message.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find(" - ");
        if (at != std::string::npos) out.push_back(line.substr(at + 3));
    }
    return out;
}

// These checks hold on a machine without a matching USB printer. The port name does not change the
// outcome, but it is stored all the same.
TEST_F(KQ40Usb, OpenWithoutDeviceFailsCleanly)
{
    g_bDebugMessage = true;
    // A log left from an earlier run would mix its messages with those checked below.
    RemoveFileIfAny(CurrentDir() + "\\ZANLogs\\kq40open.log");
    InitLog("kq40open");

    KQ40Printer p;
    EXPECT_EQ(0, p.IsOpen());
    for (const char* port : {"LPT1", "USB001", "", "COM3"}) {
        SCOPED_TRACE(port);
        DebugCapture capture;
        DWORD t0 = Now();
        EXPECT_EQ(0, p.Open(port));
        EXPECT_LT(Now() - t0, 10000u);
        EXPECT_EQ(port, p.portName);
        // After a failed open the handle is null, whichever failure value the search gave.
        EXPECT_EQ(nullptr, p.handle);
        EXPECT_EQ(0, p.IsOpen());
        EXPECT_EQ(0, p.IsReady());
        EXPECT_EQ(0, p.GetLastErrorCode());
        EXPECT_TRUE(capture.contains("[KQ40Printer::Open]: Open Failed\n"));
    }
    EXPECT_EQ(0, p.Open(nullptr));

    std::vector<std::string> log = LogMessages(ReadTextFile(CurrentDir() + "\\ZANLogs\\kq40open.log"));
    ASSERT_FALSE(log.empty());
    // Two outcomes are accepted, depending on the machine. Either all messages say there is no
    // hardware device, or each search leaves a pair, its start and its failure, which makes the
    // number of messages even.
    if (log[0] == "No hardware device") {
        for (const std::string& m : log) EXPECT_EQ("No hardware device", m);
    } else {
        ASSERT_EQ(0u, log.size() % 2);
        for (size_t i = 0; i < log.size(); i += 2) {
            EXPECT_EQ("finding Usb Printer Port...", log[i]);
            EXPECT_EQ("No found Usb Printer Port", log[i + 1]);
        }
    }
}

// Every transfer and print call on a printer that was never opened returns 0, and clearReadBuffer
// and Close simply return.
TEST_F(KQ40Usb, ClosedPrinterDoesNothing)
{
    KQ40Printer p;
    char buf[4] = {0};
    EXPECT_EQ(0, p.writeData("ab", 2));
    EXPECT_EQ(0, p.readData(buf, 1));
    EXPECT_EQ(0, p.WriteBytes("ab", 2));
    EXPECT_EQ(0, p.readBytes(buf, 1));
    p.clearReadBuffer();
    EXPECT_EQ(0, p.PrintText("x", 12));
    EXPECT_EQ(0, p.PrintBitmap("x.bmp"));
    EXPECT_EQ(0, p.PrintJsonFmt("{}"));
    EXPECT_EQ(0, p.CutPaper());
    EXPECT_EQ(0, p.OpenCashDrawer());
    EXPECT_EQ(0, p.checkSensorStatus());
    // The capture starts after the other calls, so the closing trace can only come from Close.
    DebugCapture capture;
    p.Close();
    p.Close();
    EXPECT_TRUE(capture.contains("[KQ40Printer::Close]: Close Printer\n"));
    EXPECT_EQ(nullptr, p.handle);
    // Both null and INVALID_HANDLE_VALUE count as closed, and Close turns the second into the
    // first.
    p.handle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(0, p.IsOpen());
    EXPECT_EQ(0, p.writeData("ab", 2));
    p.Close();
    EXPECT_EQ(nullptr, p.handle);
}

// ------------------------------------------------------------------ transfers on a device file

// A KQ40 printer whose device is the simulator's pipe.
class KQ40Pipe : public KQ40Usb {
protected:
    // Open cannot be used because no USB device is found, so the test puts the handle in place
    // itself. It comes from the same OpenUsbDevicePath function that the sharing test checks.
    void SetUp() override
    {
        KQ40Usb::SetUp();
        ASSERT_TRUE(sim.startPipe());
        printer.handle = KQ40Printer::OpenUsbDevicePath(sim.path());
        ASSERT_NE(INVALID_HANDLE_VALUE, printer.handle) << GetLastError();
        ASSERT_EQ(1, printer.IsOpen());
    }
    // The printer gives up its end of the pipe before the simulator stops, and the settings are
    // reset last, in the reverse order of SetUp.
    void TearDown() override
    {
        printer.Close();
        sim.stop();
        KQ40Usb::TearDown();
    }
    PrinterSim sim;
    KQ40Printer printer;
};

// The pipe keeps the limits of each write, so this checks how the bytes are grouped as well as
// their values.
TEST_F(KQ40Pipe, EveryWriteArrivesAsOneTransfer)
{
    iPaperLeftMargin = 1;
    DebugCapture capture;
    EXPECT_EQ(1, printer.PrintText("abc", 12));
    EXPECT_EQ(1, printer.CutPaper());
    EXPECT_EQ(1, printer.OpenCashDrawer());
    // An empty write succeeds without a transfer: the chunk list below has three entries, not
    // four.
    EXPECT_EQ(1, printer.writeData("", 0));  // nothing to send
    ASSERT_TRUE(sim.waitForSize(5 + 2 + 5, 3000));
    EXPECT_TRUE(sim.waitQuiet(100, 3000));
    // The margin of 1 puts one space before the text, so "abc" becomes 5 bytes with its line feed.
    // The cut adds 2 bytes and the drawer 5.
    EXPECT_EQ(" abc\n" + B({0x1B, 0x69, 0x1B, 0x70, 0x00, 0x14, 0x14}), sim.received());
    EXPECT_EQ((std::vector<size_t>{5, 2, 5}), sim.chunkSizes());
    EXPECT_TRUE(capture.contains("[KQ40Printer::WriteBytes]: byte count: 5\n"));
    EXPECT_TRUE(capture.contains("[KQ40Printer::WriteBytes]: byte count: 2\n"));
}

// The USB path must build the same status codes from the four answers as the serial printer does,
// with the first answer in the highest byte.
TEST_F(KQ40Pipe, StatusBytesAreReadBack)
{
    sim.setStatus(PrinterSim::Status::Ready);
    EXPECT_EQ(1, printer.checkSensorStatus());
    EXPECT_EQ(0x16121212, printer.GetLastErrorCode());
    EXPECT_EQ(B({0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04}), sim.received());

    sim.setStatus(PrinterSim::Status::PaperOut);
    EXPECT_EQ(1, printer.checkSensorStatus());
    EXPECT_EQ(0x1E321272, printer.GetLastErrorCode());
}

TEST_F(KQ40Pipe, ReadThatGetsNoAnswerTimesOut)
{
    sim.setStatus(PrinterSim::Status::Silent);
    DebugCapture capture;
    // The filler bytes make a write into the buffer visible.
    char buf[4] = {0x55, 0x55, 0x55, 0x55};
    DWORD t0 = Now();
    EXPECT_EQ(0, printer.readData(buf, 2));
    DWORD took = Now() - t0;
    // The bounds bracket a wait of about three seconds. The lower one shows that the call really
    // waited, and the upper one that it does not hang.
    EXPECT_GE(took, 2900u);
    EXPECT_LT(took, 8000u);
    EXPECT_TRUE(capture.contains("[KQ40Printer::readData]:timed out when reading\n"));
    EXPECT_EQ(0x55, buf[0]);  // the caller's buffer is untouched
    // The device still takes the next job.
    EXPECT_EQ(1, printer.CutPaper());
    ASSERT_TRUE(sim.waitForSize(2, 3000));
    // The record holds the cut and nothing else, so the failed read sent no bytes of its own.
    EXPECT_EQ(B({0x1B, 0x69}), sim.received());
    // And a silent status check fails within its bound, leaving the code.
    t0 = Now();
    EXPECT_EQ(0, printer.checkSensorStatus());
    EXPECT_LT(Now() - t0, 8000u);
    // No status query has succeeded on this printer, so the code still has its starting value of
    // 0.
    EXPECT_EQ(0, printer.GetLastErrorCode());
}

// A stalled device must fail one job without closing the printer, and what is left of that job
// must not block the next one.
TEST_F(KQ40Pipe, StalledWriteTimesOutAndTheNextJobRuns)
{
    // One byte goes through first, which shows that the pipe works before the stall begins.
    ASSERT_EQ(1, printer.writeData("x", 1));
    ASSERT_TRUE(sim.waitForSize(1, 3000));
    sim.setStalled(true);
    // Gives the simulator's reading side time to notice the stall. Otherwise it might still take
    // some of the data.
    Sleep(100);
    // One mebibyte is more than the pipe can hold. A short write could finish into the pipe's
    // buffer although nobody reads.
    std::string lot(1 << 20, '\x33');
    DebugCapture capture;
    DWORD t0 = Now();
    EXPECT_EQ(0, printer.writeData(lot.data(), (int)lot.size()));
    DWORD took = Now() - t0;
    EXPECT_GE(took, 2900u);
    EXPECT_LT(took, 8000u);
    EXPECT_TRUE(capture.contains("[KQ40Printer::writeData]:timed out when writing\n"));
    EXPECT_EQ(1, printer.IsOpen());

    sim.setStalled(false);
    EXPECT_EQ(1, printer.CutPaper());
    EXPECT_TRUE(sim.waitQuiet(200, 5000));
    std::string got = sim.received();
    // The first byte and the two of the cut are the least that must have come. This also keeps the
    // substr below from starting before the string.
    ASSERT_GE(got.size(), 3u);
    // Only the end is compared, because an unknown part of the large write may have got through
    // before it was given up.
    EXPECT_EQ(B({0x1B, 0x69}), got.substr(got.size() - 2));
}

TEST_F(KQ40Pipe, OpenAgainReleasesTheHeldDevice)
{
    // Here no USB printer is found, so the Open fails; the device held so
    // far is released rather than leaked.
    EXPECT_EQ(0, printer.Open("USB001"));
    EXPECT_EQ(nullptr, printer.handle);
    // The device is opened without sharing: opening it again succeeds only
    // when the old handle was closed. (The old handle's value itself proves
    // nothing: the simulator's threads may get the same value at once.)
    HANDLE again = KQ40Printer::OpenUsbDevicePath(sim.path());
    EXPECT_NE(INVALID_HANDLE_VALUE, again);
    // The printer takes over the new handle, so TearDown closes it with the rest.
    printer.handle = again;
}

// With the simulator stopped, the write fails at once instead of waiting for the time-out, so the
// limit is shorter than in the stalled case.
TEST_F(KQ40Pipe, WriteToAGoneDeviceFailsWithItsExitCode)
{
    sim.stop();
    DebugCapture capture;
    DWORD t0 = Now();
    EXPECT_EQ(0, printer.CutPaper());
    EXPECT_LT(Now() - t0, 4000u);
    EXPECT_TRUE(capture.contains("[KQ40Printer::WriteBytes]: WriteFile FAILED Last Error: "));
    // The trace carries exit code -2 for a write that failed, while a write that ran out of time
    // leaves the "timed out" trace instead.
    EXPECT_TRUE(capture.contains("[KQ40Printer::writeData]: exit code: -2\n"));
    EXPECT_EQ(1, printer.IsOpen());  // the printer stays open after a failure
    DebugCapture closing;
    printer.Close();
    EXPECT_EQ(0, printer.IsOpen());
    EXPECT_TRUE(closing.contains("[KQ40Printer::Close]: Close Printer\n"));
}

}  // namespace
