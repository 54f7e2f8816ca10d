// The Topway printers against the printer simulator: start-up sequences per
// model, sensor checks (paper present, paper out, printer silent, port gone),
// text, layout and bitmap jobs decoded back to images, black-mark and label
// feeds, cut and drawer. Over a pipe every write arrives on its own, so the
// write sizes are checked too; one group runs over a null-modem pair.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/Settings.h"
#include "printer/TopwayPrinter.h"
#include "printer/render/CMemBmp.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace testsupport;

namespace {

// Gives at most max bytes as two hex digits and a space, then "..." if more follow. Two strings
// that differ only past byte 64 therefore give the same text, so comparing through Hex proves only
// the part it shows.
std::string Hex(const std::string& s, size_t max = 64)
{
    std::string out;
    // Room for two digits, the space and the terminating zero. The cast below is needed because a
    // plain char may be signed: byte 0xEE would otherwise widen to a negative int and print as
    // FFFFFFEE.
    char buf[4];
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        snprintf(buf, sizeof buf, "%02X ", (unsigned char)s[i]);
        out += buf;
    }
    if (s.size() > max) out += "...";
    return out;
}

// Puts each write in its own brackets, so a comparison also catches different write boundaries:
// one write of 12 65 gives "[12 65 ] ", two single-byte writes give "[12 ] [65 ] ". Each write is
// cut after 16 bytes, so longer writes need a check of their size or full content as well.
std::string Hex(const std::vector<std::string>& writes)
{
    std::string out;
    for (const std::string& w : writes) out += "[" + Hex(w, 16) + "] ";
    return out;
}

const std::string kReset = B({0x1B, 0x40});
const std::string kDensity = B({0x12, 0x7E, 0x6E});
const std::string kDle = B({0x10});
const std::string kMsb = B({0x1B, 0x3D, 0x01});
// Two three-byte requests that go out as a single write of 6 bytes. The simulator's replies are
// registered for the whole sequence, and the full answer to it is two bytes.
const std::string kStatus = B({0x12, 0x65, 0x01, 0x12, 0x65, 0x00});

// The order must match the names array in Name, which is indexed by the enumerator.
enum Model { Plain, Usb, M1601A, Receipt, Label };

const char* Name(Model m)
{
    static const char* const names[] = {"TopwayPrinter", "TopwayPrinterUSB", "TopwayPrinter1601A",
                                        "TopwayPrinter1602AReceipt", "TopwayPrinter1602ALabel"};
    return names[m];
}

// The caller owns the printer. It comes back closed: the port is opened, and the start-up sent, by
// Open.
std::unique_ptr<TopwayPrinter> Make(Model m)
{
    switch (m) {
    case Plain: return std::unique_ptr<TopwayPrinter>(new TopwayPrinter);
    case Usb: return std::unique_ptr<TopwayPrinter>(new TopwayPrinterUSB);
    case M1601A: return std::unique_ptr<TopwayPrinter>(new TopwayPrinter1601A);
    case Receipt: return std::unique_ptr<TopwayPrinter>(new TopwayPrinter1602AReceipt);
    case Label: return std::unique_ptr<TopwayPrinter>(new TopwayPrinter1602ALabel);
    }
    return nullptr;
}

// Bytes per raster row of text and layout images (GetBits: dots / 8, even).
int RowStride(Model m)
{
    // Eight dots to a byte: 72 bytes are 576 dots, 48 are 384, 60 are 480 and the 108 of both
    // 1602A models are 864.
    switch (m) {
    case Plain: return 72;
    case Usb: return 48;
    case M1601A: return 60;
    default: return 108;
    }
}

size_t Total(const std::vector<std::string>& writes)
{
    size_t n = 0;
    for (const std::string& w : writes) n += w.size();
    return n;
}

// What the simulator received, one entry per write of the printer code.
std::vector<std::string> Writes(const PrinterSim& sim)
{
    // Cuts the received byte stream at the offsets and sizes the simulator noted for its chunks.
    // The bytes and the chunk list are fetched by two separate calls, so wait until the simulator
    // is quiet first; otherwise a chunk may lie beyond the bytes already copied.
    std::vector<std::string> out;
    const std::string all = sim.received();
    for (const PrinterSim::Chunk& c : sim.chunks()) out.push_back(all.substr(c.offset, c.size));
    return out;
}

// The writes a model sends on Open with default settings, in order. Tests patch this list by
// position: back() is the sensor command of the 1601A and label models, and index 8 is the receipt
// model's density, after five resets (0 to 4) and three commands (5 to 7). Inserting or moving a
// write here means adjusting those places.
std::vector<std::string> Startup(Model m)
{
    std::vector<std::string> s(5, kReset);
    switch (m) {
    case Plain:
    case Usb:
        s.push_back(kDensity);
        s.push_back(B({0x12, 0x3C, 0x01}));
        s.push_back(B({0x1B, 0x4A, 0x00}));
        break;
    case M1601A:
        s.push_back(kDensity);
        s.push_back(B({0x12, 0x70, 0x00}));
        break;
    case Receipt:
    case Label:
        s.push_back(B({0xAA, 0x55}));
        s.push_back(B({0x12, 0x2F, m == Receipt ? 0x01 : 0x02}));
        s.push_back(B({0x12, 0x3C, 0x01}));
        s.push_back(kDensity);
        s.push_back(B({0x12, 0x70, m == Receipt ? 0x00 : 0x03}));
        break;
    }
    return s;
}

// Low byte first, as bitmap headers need it: 0x1234 is appended as 34 12. Put32 builds on this by
// sending the low half before the high half.
void Put16(std::string& s, uint16_t v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8);
}
void Put32(std::string& s, uint32_t v)
{
    Put16(s, (uint16_t)(v & 0xFFFF));
    Put16(s, (uint16_t)(v >> 16));
}

// A 1-bit bottom-up bitmap file, white with black rows [y1, y2) across the
// columns [x1, x2).
bool WriteStripeBmp(const std::string& path, int w, int h, int x1, int x2, int y1, int y2)
{
    // Bitmap rows are padded to a multiple of 4 bytes: 64 dots give 8 bytes, 384 give 48 and 864
    // give 108.
    const int stride = ((w + 31) / 32) * 4;
    std::string f = "BM";
    // 62 is the 14-byte file header, the 40-byte info header and two palette entries of 4 bytes.
    // The same number is written below as the offset of the pixel data, so a change to the palette
    // changes both.
    Put32(f, 62 + (uint32_t)stride * h);
    Put32(f, 0);
    Put32(f, 62);
    Put32(f, 40);
    Put32(f, (uint32_t)w);
    // A positive height marks the rows as stored bottom-up, which the row loop at the end relies
    // on.
    Put32(f, (uint32_t)h);
    Put16(f, 1);
    Put16(f, 1);
    // Compression, image size, both resolutions and the two colour counts. Zero is valid for all
    // of them in an uncompressed file, and zero colours used means the full two of a 1-bit image.
    for (int i = 0; i < 6; ++i) Put32(f, 0);
    Put32(f, 0x00000000);  // index 0 black
    Put32(f, 0x00FFFFFF);  // index 1 white
    std::string white((size_t)stride, (char)0xFF);
    std::string stripe = white;
    // Clears the bit of each black column, the leftmost dot being the highest bit: x = 8 clears
    // 0x80 in byte 1. Columns x2 and up stay white, and so do the padding bits.
    for (int x = x1; x < x2; ++x) stripe[(size_t)x / 8] &= (char)~(0x80 >> (x % 8));
    f.reserve(f.size() + (size_t)stride * h);
    // The last picture row is written first. With y1 = 4 and y2 = 8, rows 4 to 7 counted from the
    // top are black.
    for (int y = h - 1; y >= 0; --y) f += (y >= y1 && y < y2) ? stripe : white;
    HANDLE hf = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (hf == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(hf, f.data(), (DWORD)f.size(), &n, nullptr);
    CloseHandle(hf);
    // A short write counts as a failure too, so no test goes on with a truncated picture.
    return ok && n == f.size();
}

// Gives each test a simulator of its own on a pipe and the default settings. The settings are
// globals that outlive the test, so they are reset before and after it.
class TopwayJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        // Without a left margin the decoded images start at column 0, which the exact ink
        // positions in the tests depend on. TearDown puts the 9 back for whatever runs next in the
        // process.
        iPaperLeftMargin = 0;
        ASSERT_TRUE(sim.startPipe());
    }
    void TearDown() override
    {
        sim.stop();
        ResetSettingsToDefaults();
        iPaperLeftMargin = 9;
    }
    // Opens the printer on the simulator, checks its start-up went out and
    // forgets it.
    void OpenAndForget(TopwayPrinter& p, const std::vector<std::string>& startup)
    {
        ASSERT_EQ(1, p.Open(sim.path().c_str()));
        // Waiting for the size proves that all expected bytes came; the quiet time after it lets
        // surplus bytes show up in the comparison. Either wait alone would miss one of the two.
        ASSERT_TRUE(sim.waitForSize(Total(startup), 3000));
        ASSERT_TRUE(sim.waitQuiet(50, 3000));
        ASSERT_EQ(Hex(startup), Hex(Writes(sim)));
        // From here on the simulator's record holds just what the test itself causes, so tests can
        // treat the first write as the start of their job.
        sim.clear();
    }
    // Waits until the simulator has been quiet for a while.
    void Settle() { ASSERT_TRUE(sim.waitQuiet(100, 10000)); }

    PrinterSim sim;
};

}  // namespace

// ---- start-up ----------------------------------------------------------------

TEST_F(TopwayJobs, OpenSendsEachModelsStartupAndSetsItsModes)
{
    // One row per model and setting. The fields up to density are put into the global settings
    // before the printer is made; the rest is what must hold after Open.
    struct Case {
        Model model;
        // With sii false nothing is sent at start-up, yet the modes must come out the same as with
        // it true.
        bool sii, lineless, labelSensor;
        int density;
        std::vector<std::string> writes;
        int pageMode, resetBeforeJob, banding, checkSensor;
        const char* trace;  // expected in the debug output ("" none)
    };
    // With the lineless flag set, the last start-up command carries 1 instead of 0, and
    // checkSensor stays 0, so this printer's jobs run without a status request.
    std::vector<std::string> p1601lineless = Startup(M1601A);
    p1601lineless.back() = B({0x12, 0x70, 0x01});
    // The label flag likewise turns the last byte from 3 to 1 and switches the check off.
    std::vector<std::string> labelSensorOff = Startup(Label);
    labelSensorOff.back() = B({0x12, 0x70, 0x01});
    std::vector<std::string> dense = Startup(Receipt);
    // Only the low byte of the density is sent: 300 is 0x12C, so 2C goes out. The default of 110
    // is the 6E in kDensity.
    dense[8] = B({0x12, 0x7E, 0x2C});
    const Case cases[] = {
        {Plain, true, false, false, 110, Startup(Plain), 1, 0, 1, 0, ""},
        {Usb, true, false, false, 110, Startup(Usb), 1, 0, 1, 0, ""},
        {M1601A, true, false, false, 110, Startup(M1601A), 0, 0, 1, 1, "Lineless Printer Sensor On\n"},
        {M1601A, true, true, false, 110, p1601lineless, 0, 0, 1, 0, "1601A initialization\n"},
        {M1601A, false, false, false, 110, {}, 0, 0, 1, 1, "Lineless Printer Sensor On\n"},
        {Receipt, true, false, false, 110, Startup(Receipt), 0, 1, 1, 0, ""},
        {Receipt, true, false, false, 300, dense, 0, 1, 1, 0, ""},
        {Receipt, false, false, false, 110, {}, 0, 1, 1, 0, ""},
        {Label, true, false, false, 110, Startup(Label), 0, 1, 0, 1, "Label Printer Sensor On\n"},
        {Label, true, false, true, 110, labelSensorOff, 0, 1, 0, 0, ""},
        {Label, false, false, false, 110, {}, 0, 1, 0, 1, "Label Printer Sensor On\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.model)) + (c.sii ? "" : " SIIWriteMSB 0"));
        // All four settings are assigned in each round, so no row inherits a value from the one
        // before, and they are in place before Make, so the constructor and Open see the same
        // values.
        g_bSIIWriteMSB = c.sii;
        g_bLinelessPrinterSensor = c.lineless;
        g_bLabelPrinterSensor = c.labelSensor;
        g_iPrintDensity = c.density;
        std::unique_ptr<TopwayPrinter> p = Make(c.model);
        DebugCapture cap;
        EXPECT_EQ(1, p->Open(sim.path().c_str()));
        EXPECT_EQ(1, p->IsOpen());
        EXPECT_EQ(sim.path(), p->portName);
        // Rows that expect no bytes have no size to wait for; for them the quiet time and the
        // comparison with an empty list do the checking.
        if (!c.writes.empty()) { EXPECT_TRUE(sim.waitForSize(Total(c.writes), 3000)); }
        EXPECT_TRUE(sim.waitQuiet(100, 3000));
        EXPECT_EQ(Hex(c.writes), Hex(Writes(sim)));
        EXPECT_EQ(c.pageMode, p->pageMode);
        EXPECT_EQ(c.resetBeforeJob, p->resetBeforeJob);
        EXPECT_EQ(c.banding, p->bandingSupported);
        EXPECT_EQ(c.checkSensor, p->checkSensor);
        if (*c.trace) { EXPECT_TRUE(cap.contains(c.trace)) << cap.all(); }
        p->Close();
        EXPECT_EQ(0, p->IsOpen());
        sim.clear();
    }
}

// The capture starts after the printer is constructed, so both lines come from Open. The check by
// index fixes their order, where contains() would accept either.
TEST_F(TopwayJobs, SensorTraceComesBeforeTheModelTrace)
{
    TopwayPrinter1601A p;
    DebugCapture cap;
    ASSERT_EQ(1, p.Open(sim.path().c_str()));
    std::vector<std::string> m = cap.messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ("Lineless Printer Sensor On\n", m[0]);
    EXPECT_EQ("1601A initialization\n", m[1]);
}

// After a failed open pageMode and resetBeforeJob still have the values 1 and 0 for every model,
// although a successful open turns them to 0 and 1 on the 1602A models. checkSensor and banding
// already carry the model's own values.
TEST_F(TopwayJobs, FailedOpenKeepsModesButLeavesTheSensorAndBandingSettings)
{
    const std::string nowhere = "\\\\.\\pipe\\nuvex_topway_nobody_here";
    struct Case {
        Model model;
        int checkSensor, banding;
    } cases[] = {{Plain, 0, 1}, {Usb, 0, 1}, {M1601A, 1, 1}, {Receipt, 0, 1}, {Label, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.model));
        std::unique_ptr<TopwayPrinter> p = Make(c.model);
        EXPECT_EQ(0, p->Open(nowhere.c_str()));
        EXPECT_EQ(0, p->IsOpen());
        EXPECT_EQ(nowhere, p->portName);
        EXPECT_EQ(1, p->pageMode);
        EXPECT_EQ(0, p->resetBeforeJob);
        EXPECT_EQ(c.banding, p->bandingSupported);
        EXPECT_EQ(c.checkSensor, p->checkSensor);
        EXPECT_EQ(0, p->Open(nullptr));  // no name: fails, does not crash
        // The failed call still replaces the stored name, here with an empty one.
        EXPECT_EQ("", p->portName);
    }
}

TEST_F(TopwayJobs, StartupWriteThatFailsFailsOpenAndLeavesThePortOpen)
{
    // The simulator goes away between opening and the start-up: the first
    // write fails, Open gives 0, the port stays open.
    for (Model m : {Plain, M1601A, Receipt, Label}) {
        SCOPED_TRACE(Name(m));
        PrinterSim gone;
        ASSERT_TRUE(gone.startPipe());
        std::unique_ptr<TopwayPrinter> p = Make(m);
        // Open the port first through openPort, stop the printer, then Open.
        ASSERT_EQ(0, p->openPort(gone.path().c_str()));
        // Stopping the simulator after the port is open makes Open get past the port and fail at
        // its first write. Note the opposite return values: openPort gives 0 for success, Open
        // gives 1.
        gone.stop();
        EXPECT_EQ(0, p->Open(gone.path().c_str()));
        EXPECT_EQ(1, p->IsOpen());
        EXPECT_EQ(1, p->pageMode);  // a failed Open changes no mode
        EXPECT_EQ(0, p->resetBeforeJob);
        p->Close();
    }
}

// ---- sensor check -------------------------------------------------------------

TEST_F(TopwayJobs, SensorCheckDecidesWhetherAJobIsPrinted)
{
    // An answer with an error bit ends up in the error code as first byte << 16, second byte << 8,
    // plus 0xF4 (244). 01 00 gives 0x0100F4 = 65536 + 244, 00 01 gives 0x0001F4 = 500 and 08 10
    // gives 0x0810F4. A missing answer gives plain 246. C4 EE must count as paper present, so the
    // bits set there are no errors.
    struct Case {
        Model model;
        const char* what;
        std::string answer;  // "" silent
        int result, errorCode;
    } cases[] = {
        {M1601A, "paper", B({0x00, 0x00}), 1, 0},
        {M1601A, "ignored bits", B({0xC4, 0xEE}), 1, 0},
        {M1601A, "paper out", B({0x01, 0x00}), 0, 65536 + 244},
        {M1601A, "second byte", B({0x00, 0x01}), 0, 500},
        {M1601A, "silent", "", 0, 246},
        {Label, "paper", B({0x00, 0x00}), 1, 0},
        {Label, "label out", B({0x08, 0x10}), 0, 0x0810F4},
        {Label, "silent", "", 0, 246},
    };
    const std::string bmp = CurrentDir() + "\\sensor.bmp";
    // The picture has to be one that loads, since a file that does not would end the label model's
    // job before the check.
    ASSERT_TRUE(WriteStripeBmp(bmp, 64, 16, 0, 64, 4, 8));
    g_iSplitBitmapDelay = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.model)) + " " + c.what);
        std::unique_ptr<TopwayPrinter> p = Make(c.model);
        OpenAndForget(*p, Startup(c.model));
        // Takes away the simulator's standing replies, so the request gets the answer of this row
        // or, for an empty one, none. Setting the Ready status at the end of the round undoes
        // this.
        sim.clearReplies();
        if (!c.answer.empty()) sim.addReply(kStatus, c.answer);
        DebugCapture cap;
        const DWORD t0 = Now();
        // The label model prints no text; it checks before a bitmap job.
        const int r = c.model == Label ? p->PrintBitmap(bmp.c_str()) : p->PrintText("Sensor", 20);
        const DWORD took = Now() - t0;
        EXPECT_EQ(c.result, r);
        EXPECT_EQ(c.errorCode, p->GetLastErrorCode());
        EXPECT_LT(took, 5000u);  // a silent printer costs one read time-out (about 1 s)
        Settle();
        std::vector<std::string> w = Writes(sim);
        ASSERT_FALSE(w.empty());
        // The request must be the very first write: anything sent earlier would reach a printer
        // that may have no paper.
        EXPECT_EQ(Hex(kStatus), Hex(w[0]));  // one write of 6 bytes, first of all
        if (c.result) {
            EXPECT_GT(w.size(), 3u);
            EXPECT_GT(sim.decode().count("ESC V"), 0);
        } else {
            EXPECT_EQ(1u, w.size()) << Hex(w);  // nothing printed
        }
        if (c.answer.empty()) {
            EXPECT_TRUE(cap.contains("check sensor error on reading\n")) << cap.all();
        } else if (c.answer.size() == 2) {
            // The trace uses %x without padding, so the expected line is built the same way: 00 00
            // reads "0 0" and C4 EE reads "c4 ee".
            char line[64];
            snprintf(line, sizeof line, "printer status:%x %x\n", (unsigned char)c.answer[0],
                     (unsigned char)c.answer[1]);
            EXPECT_TRUE(cap.contains(line)) << cap.all();
        }
        p->Close();
        sim.clear();
        sim.setStatus(PrinterSim::Status::Ready);
    }
    RemoveFileIfAny(bmp);
}

// Shows that the code belongs to the last check and not to the last operation: a successful cut
// keeps 65780 (0x0100F4, paper out), and only a job whose check finds paper sets it back to 0.
TEST_F(TopwayJobs, ErrorCodeStaysUntilTheNextCheck)
{
    TopwayPrinter1601A p;
    OpenAndForget(p, Startup(M1601A));
    sim.setStatus(PrinterSim::Status::PaperOut);
    EXPECT_EQ(0, p.PrintText("a", 20));
    EXPECT_EQ(65780, p.GetLastErrorCode());
    // The record is emptied only after the refused job's bytes have arrived; clearing sooner could
    // let them slip into the next step.
    Settle();
    sim.clear();
    // Operations without a check leave it alone.
    EXPECT_EQ(1, p.CutPaper());
    EXPECT_EQ(65780, p.GetLastErrorCode());
    sim.setStatus(PrinterSim::Status::Ready);
    Settle();
    sim.clear();
    EXPECT_EQ(1, p.PrintText("a", 20));
    EXPECT_EQ(0, p.GetLastErrorCode());
}

TEST_F(TopwayJobs, StatusRequestThatCannotBeWrittenGives245)
{
    TopwayPrinter1602ALabel p;
    OpenAndForget(p, Startup(Label));
    sim.stop();  // the device is gone: writes fail at once
    DebugCapture cap;
    const DWORD t0 = Now();
    // The layout has no items but a printable size. With a bad size the job would be refused
    // before the check and 245 would not be set.
    EXPECT_EQ(0, p.PrintJsonFmt("{\"name\":\"t\",\"size\":\"60, 20\",\"items\":[]}"));
    EXPECT_LT(Now() - t0, 3000u);
    EXPECT_EQ(245, p.GetLastErrorCode());
    EXPECT_TRUE(cap.contains("check sensor error on writing\n")) << cap.all();
    // A failed write does not close the port; that is left to the caller.
    EXPECT_EQ(1, p.IsOpen());
    p.Close();
}

// A status answer in pieces, or only part of it: both bytes within the read's
// time (2 x 10 + 1000 ms on the device file) are one answer; anything less is
// a failed check (246), never "no error" from a byte that did not come.
TEST_F(TopwayJobs, SplitAndShortStatusAnswers)
{
    using Piece = PrinterSim::Piece;
    struct Case {
        const char* what;
        std::vector<Piece> answer;
        int result, errorCode;
        // These bounds tell how the check ended. The 900 ms limit on the split errors lies below
        // the read's 1020 ms, so the check must return once the second byte is in. At least 900 ms
        // for a single byte shows that it waited for the other. The 1450 of the last row is less
        // than the 1500 ms at which its second byte comes, so the check gave up without it.
        DWORD minMs, maxMs;  // of the check and job
    } cases[] = {
        {"split, paper", {{0, B({0x00})}, {150, B({0x00})}}, 1, 0, 100, 5000},
        {"split, error bit in the first byte", {{0, B({0x01})}, {150, B({0x00})}}, 0, 65536 + 244, 100, 900},
        {"split, error bit in the second byte", {{0, B({0x00})}, {150, B({0x01})}}, 0, 500, 100, 900},
        {"split, both pieces late", {{300, B({0x08})}, {600, B({0x10})}}, 0, 0x0810F4, 550, 1000},
        {"one byte only", {{0, B({0x00})}}, 0, 246, 900, 3000},
        {"one byte only, error bit", {{0, B({0x01})}}, 0, 246, 900, 3000},
        {"second byte after the read's time", {{0, B({0x00})}, {1500, B({0x00})}}, 0, 246, 900, 1450},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TopwayPrinter1601A p;
        OpenAndForget(p, Startup(M1601A));
        sim.clearReplies();
        sim.addTimedReply(kStatus, c.answer);
        DebugCapture cap;
        const DWORD t0 = Now();
        const int r = p.PrintText("Split", 20);
        const DWORD took = Now() - t0;
        EXPECT_EQ(c.result, r);
        EXPECT_EQ(c.errorCode, p.GetLastErrorCode());
        // The 20 ms allow for a clock that advances in coarse steps and may measure slightly
        // short.
        EXPECT_GE(took + 20, c.minMs);
        EXPECT_LE(took, c.maxMs);
        // Half an answer must not be reported as a status, so the status trace has to be absent,
        // not just the error trace present.
        if (c.errorCode == 246) {
            EXPECT_TRUE(cap.contains("check sensor error on reading\n")) << cap.all();
            EXPECT_FALSE(cap.contains("printer status:")) << cap.all();
        }
        Settle();
        std::vector<std::string> w = Writes(sim);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(Hex(kStatus), Hex(w[0]));
        if (c.result)
            EXPECT_GT(sim.decode().count("ESC V"), 0);
        else
            EXPECT_EQ(1u, w.size()) << Hex(w);  // nothing printed
        p.Close();
        sim.clear();
    }
}

// An answer that comes after the check has given up waits in the pipe (where
// PurgeComm does nothing); the next check drops it before asking, so the
// next answer is the one read.
TEST_F(TopwayJobs, LateStatusAnswerIsNotTakenForTheNextOne)
{
    using Piece = PrinterSim::Piece;
    // The late and the next answer contradict each other on purpose. If the old one were read, the
    // first row would print and the second would fail with 65780, so a stale read shows in either
    // direction.
    struct Case {
        const char* what;
        std::string late, next;  // the late answer to the first request, the answer to the second
        int result, errorCode;
    } cases[] = {
        {"late ready, then paper out", B({0x00, 0x00}), B({0x01, 0x00}), 0, 65536 + 244},
        {"late paper out, then ready", B({0x01, 0x00}), B({0x00, 0x00}), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TopwayPrinter1601A p;
        OpenAndForget(p, Startup(M1601A));
        sim.clearReplies();
        // 1500 ms is past the 1020 ms the read waits, so the first job fails with 246 while its
        // answer is still on the way.
        sim.addTimedReply(kStatus, {Piece{1500, c.late}});
        EXPECT_EQ(0, p.PrintText("late", 20));
        EXPECT_EQ(246, p.GetLastErrorCode());
        ASSERT_TRUE(sim.waitQuiet(100, 3000));
        // The failed job took about 1000 ms and the quiet wait at least 100; with these 800 ms the
        // 1500 ms are over and the old answer is waiting unread in the pipe.
        Sleep(800);  // the late answer has been sent by now
        sim.clear();
        // Removes the timed reply as well, so the second request is answered by c.next alone.
        sim.clearReplies();
        sim.addReply(kStatus, c.next);
        EXPECT_EQ(c.result, p.PrintText("next", 20));
        EXPECT_EQ(c.errorCode, p.GetLastErrorCode());
        Settle();
        EXPECT_EQ(Hex(kStatus), Hex(Writes(sim).front()));
        p.Close();
        sim.clear();
    }
}

// A job that would print nothing fails before the sensor check: a layout
// size that cannot be printed and a bitmap file that does not load send no
// byte at all, not even the status request. Each job that prints is still
// preceded by it.
TEST_F(TopwayJobs, RefusedJobsOfSensorModelsSendNothing)
{
    g_iSplitBitmapDelay = 0;
    const std::string good = CurrentDir() + "\\sensorjob.bmp";
    ASSERT_TRUE(WriteStripeBmp(good, 64, 16, 0, 64, 4, 8));
    const std::string junk = CurrentDir() + "\\sensorjunk.bmp";
    ASSERT_TRUE(WriteTextFile(junk, "no bitmap"));
    const std::string badStream = CurrentDir() + "\\sensorrle.bmp";
    ASSERT_TRUE(WriteTextFile(badStream, MalformedRunLengthFiles().front().bytes));
    // Builds a layout that is valid but for the size under test, so a refusal can only come from
    // the size.
    auto layout = [](const char* size) {
        return std::string("{\"name\":\"s\",\"size\":\"") + size +
               "\",\"items\":[{\"type\":\"line\",\"startpos\":\"0, 1\",\"endpos\":\"9, 1\"}]}";
    };
    // Sizes are in mm and the bitmap code counts tenths of a mm in 16 bits: 6554 mm would be
    // 65540, just above the 65535 that fit.
    struct Job {
        const char* what;
        std::function<int(TopwayPrinter&)> run;
        // Refused jobs must stand before a printing one in the list. Their bytes are looked for
        // only when the next printing job is checked, so a refused job at the end would go
        // unchecked.
        bool prints;
    } jobs[] = {
        {"layout of a negative height", [&](TopwayPrinter& p) { return p.PrintJsonFmt(layout("40, -1").c_str()); }, false},
        {"layout of one number", [&](TopwayPrinter& p) { return p.PrintJsonFmt(layout("60").c_str()); }, false},
        {"layout too tall", [&](TopwayPrinter& p) { return p.PrintJsonFmt(layout("40, 6554").c_str()); }, false},
        {"missing file", [&](TopwayPrinter& p) { return p.PrintBitmap("Z:\\nowhere\\missing.bmp"); }, false},
        {"not a bitmap", [&](TopwayPrinter& p) { return p.PrintBitmap(junk.c_str()); }, false},
        {"run-length stream past its picture", [&](TopwayPrinter& p) { return p.PrintBitmap(badStream.c_str()); }, false},
        {"layout", [&](TopwayPrinter& p) { return p.PrintJsonFmt(layout("40, 5").c_str()); }, true},
        {"bitmap", [&](TopwayPrinter& p) { return p.PrintBitmap(good.c_str()); }, true},
    };
    for (Model m : {M1601A, Label}) {
        std::unique_ptr<TopwayPrinter> p = Make(m);
        OpenAndForget(*p, Startup(m));
        for (const Job& j : jobs) {
            SCOPED_TRACE(std::string(Name(m)) + ", " + j.what);
            EXPECT_EQ(j.prints ? 1 : 0, j.run(*p));
            if (!j.prints) {
                // Being refused is not a sensor failure, so the error code stays 0 and a caller
                // can tell the two apart.
                EXPECT_EQ(0, p->GetLastErrorCode());
                continue;  // what it sent shows before the next printing job
            }
            Settle();
            std::vector<std::string> w = Writes(sim);
            ASSERT_GT(w.size(), 2u);
            EXPECT_EQ(Hex(kStatus), Hex(w[0])) << Hex(w);  // nothing before the check
            const std::string all = sim.received();
            // The search starts at offset 1 to step over the request at offset 0 that was just
            // checked.
            EXPECT_EQ(std::string::npos, all.find(kStatus, 1)) << "a second status request";
            EXPECT_GT(sim.decode().count("ESC V"), 0);
            sim.clear();
        }
        p->Close();
    }
    for (const std::string& f : {good, junk, badStream}) RemoveFileIfAny(f);
}

TEST_F(TopwayJobs, ModelsWithoutASensorNeverAskForStatus)
{
    g_iSplitBitmapDelay = 0;
    for (Model m : {Plain, Usb, Receipt}) {
        SCOPED_TRACE(Name(m));
        std::unique_ptr<TopwayPrinter> p = Make(m);
        OpenAndForget(*p, Startup(m));
        // A silent printer turns an unwanted check into a failure: if a request were sent, no
        // answer would come and the job would return 0.
        sim.setStatus(PrinterSim::Status::Silent);
        EXPECT_EQ(1, p->PrintText("x", 20));
        // Called directly, the check of these models reports success and, as the search below
        // confirms, writes nothing.
        EXPECT_EQ(1, p->checkSensorStatus());
        Settle();
        EXPECT_EQ(std::string::npos, sim.received().find(kStatus));
        EXPECT_EQ(0, p->GetLastErrorCode());
        p->Close();
        sim.clear();
        sim.setStatus(PrinterSim::Status::Ready);
    }
    // Nor does the 1601A when the lineless sensor is configured.
    g_bLinelessPrinterSensor = true;
    TopwayPrinter1601A p;
    std::vector<std::string> s = Startup(M1601A);
    s.back() = B({0x12, 0x70, 0x01});
    OpenAndForget(p, s);
    sim.setStatus(PrinterSim::Status::Silent);
    EXPECT_EQ(1, p.PrintText("x", 20));
    Settle();
    EXPECT_EQ(std::string::npos, sim.received().find(kStatus));
}

// ---- jobs decoded ---------------------------------------------------------------

TEST_F(TopwayJobs, TextJobsComeBackAsTheRenderedLine)
{
    for (Model m : {Plain, Usb, M1601A, Receipt}) {
        SCOPED_TRACE(Name(m));
        std::unique_ptr<TopwayPrinter> p = Make(m);
        OpenAndForget(*p, Startup(m));
        ASSERT_EQ(1, p->PrintText("Topway 123", 24));
        Settle();
        std::vector<std::string> w = Writes(sim);

        // The line as this printer renders it.
        std::unique_ptr<DEVMODEA> dm(p->GetPrinterDevMode(""));
        // A first bitmap, 1000 tenths of a mm high, serves only to measure the text. The measured
        // height then sets the height of the second bitmap, the one compared. The font has to be
        // set on both, as each bitmap has its own.
        CMemBmp scratch;
        scratch.dpi = 203;
        scratch.CreateMM((uint16_t)dm->dmPaperWidth, 1000);
        scratch.SetFontSize(0, 24);
        SIZE ext = {0, 0};
        scratch.GetTextFit("Topway 123", &ext);
        CMemBmp line;
        line.dpi = 203;
        line.CreateMM((uint16_t)dm->dmPaperWidth, (uint16_t)InstructPrint::LineHeightTenthMM(ext.cy, 203));
        line.SetFontSize(0, 24);
        // 10 is the length of "Topway 123"; it has to follow any change to the text.
        line.DrawTextMM(0, 0, "Topway 123", 10, 0, 0, 0, 0);
        const int rows = line.height;
        ASSERT_EQ(RowStride(m), line.rowStride);
        // The pointer refers to memory of line, which therefore has to stay alive until the row
        // writes are built below.
        const BYTE* bits = line.GetBits();

        // Prologue, frame and row writes.
        std::vector<std::string> want;
        // The prologue per model: a status request only where the sensor is checked, then the
        // readiness byte, a reset only on the receipt model (resetBeforeJob 1), then ESC = 1.
        if (m == M1601A) want.push_back(kStatus);
        want.push_back(kDle);
        if (m == Receipt) want.push_back(kReset);
        want.push_back(kMsb);
        // These are the two models with pageMode 1; the others send the raster without page start
        // and end.
        const bool framed = m == Plain || m == Usb;
        if (framed) want.push_back(InstructPrint::PageStart(dm->dmPaperWidth, rows));
        want.push_back(InstructPrint::RasterHeader(rows));
        const int stride = RowStride(m);
        // Rows go out 16 to a write, the last write taking what is left: 40 rows would make writes
        // of 16, 16 and 8 rows.
        for (int r = 0; r < rows; r += 16)
            want.push_back(std::string((const char*)bits + (size_t)r * stride, (size_t)stride * std::min(16, rows - r)));
        if (framed) want.push_back(InstructPrint::PageEnd());
        EXPECT_EQ(Hex(want), Hex(w));
        // The Hex comparison gives a readable message but sees only 16 bytes of each write; this
        // one compares the image data in full.
        EXPECT_EQ(want, w);

        rasterdec::Options opt;
        // The raster header is built from the row count alone, so the decoder has to be told how
        // many bytes make a row. A wrong value would shear the image and change its number of
        // rows.
        opt.escVRowBytes = stride;
        rasterdec::Decoded d = sim.decode(opt);
        EXPECT_EQ(0u, d.unknownBytes);
        ASSERT_EQ(rows, d.image.rows());
        EXPECT_EQ(stride * 8, d.image.width());
        EXPECT_GT(d.image.inkCount(), 100);
        EXPECT_EQ(framed ? 1u : 0u, d.pages.size());
        if (framed) { EXPECT_EQ(InstructPrint::PageWidthByte(dm->dmPaperWidth), d.pages[0].widthBytes); }
        p->Close();
        sim.clear();
    }
}

// PrintText gives 0 on this model whether it is closed, open or handed a null text. It returns
// before the sensor check: no status request goes out and the error code stays 0.
TEST_F(TopwayJobs, LabelModelPrintsNoText)
{
    TopwayPrinter1602ALabel p;
    EXPECT_EQ(0, p.PrintText("x", 20));  // closed
    OpenAndForget(p, Startup(Label));
    EXPECT_EQ(0, p.PrintText("x", 20));
    EXPECT_EQ(0, p.PrintText(nullptr, 20));
    Settle();
    EXPECT_EQ(0u, sim.size());
    EXPECT_EQ(0, p.GetLastErrorCode());
}

TEST_F(TopwayJobs, LayoutOnTheLabelModelIsOneImageWithoutFrame)
{
    TopwayPrinter1602ALabel p;
    OpenAndForget(p, Startup(Label));
    const char* json =
        "{\"name\":\"t\",\"size\":\"60, 20\",\"items\":[{\"type\":\"rect\",\"startpos\":\"1, 1\",\"endpos\":\"5, 4\"}]}";
    ASSERT_EQ(1, p.PrintJsonFmt(json));
    Settle();
    std::vector<std::string> w = Writes(sim);
    // Unlike text and bitmap jobs, which split the image into writes of 16 rows, a layout sends it
    // whole: 108 bytes x 160 rows = 17280 bytes in the fifth write.
    ASSERT_EQ(5u, w.size()) << Hex(w);
    EXPECT_EQ(kStatus, w[0]);  // the label sensor, no readiness byte
    EXPECT_EQ(kReset, w[1]);
    EXPECT_EQ(kMsb, w[2]);
    // At 203 dpi a mm is about 8 dots, so the layout's 20 mm make 160 rows.
    EXPECT_EQ(Hex(InstructPrint::RasterHeader(160)), Hex(w[3]));
    EXPECT_EQ(108u * 160, w[4].size());
    rasterdec::Options opt;
    opt.escVRowBytes = 108;
    rasterdec::Decoded d = sim.decode(opt);
    ASSERT_EQ(160, d.image.rows());
    // The rectangle from 1, 1 to 5, 4 mm lands at about 8, 8 to 40, 32 dots. One dot either way is
    // allowed for rounding.
    int l, t, r, b;
    ASSERT_TRUE(d.image.inkBox(&l, &t, &r, &b));
    EXPECT_NEAR(8, l, 1);
    EXPECT_NEAR(8, t, 1);
    EXPECT_NEAR(40, r, 1);
    EXPECT_NEAR(32, b, 1);
    EXPECT_TRUE(d.pages.empty());
}

TEST_F(TopwayJobs, LabelModelSendsABitmapAsOneBandOfUpTo10000Rows)
{
    // One row more than a band holds. The 11 black rows lie across the seam, ten in the first band
    // and one in the second, so a row lost, doubled or shifted there changes the ink count from
    // 864 x 11.
    const std::string bmp = CurrentDir() + "\\tall.bmp";
    // 864 dots wide, 10001 rows; black rows 9990 to 10000 (the last band).
    ASSERT_TRUE(WriteStripeBmp(bmp, 864, 10001, 0, 864, 9990, 10001));
    g_iSplitBitmapDelay = 50;
    TopwayPrinter1602ALabel p;
    OpenAndForget(p, Startup(Label));
    DebugCapture cap;
    ASSERT_EQ(1, p.PrintBitmap(bmp.c_str()));
    Settle();
    rasterdec::Options opt;
    opt.escVRowBytes = 108;
    rasterdec::Decoded d = sim.decode(opt);
    EXPECT_EQ(0u, d.unknownBytes);
    EXPECT_FALSE(d.truncated);
    ASSERT_EQ(2u, d.blocks.size());
    EXPECT_EQ(10000, d.blocks[0].rows);
    EXPECT_EQ(1, d.blocks[1].rows);
    EXPECT_TRUE(d.pages.empty());
    ASSERT_EQ(10001, d.image.rows());
    // Row 9989 is the last white one; together with the full row 9990 it pins the stripe to its
    // exact place.
    EXPECT_FALSE(d.image.rowHasInk(9989));
    EXPECT_EQ(864, d.image.inkInRow(9990));
    EXPECT_EQ(864, d.image.inkInRow(10000));
    EXPECT_EQ(864L * 11, d.image.inkCount());
    EXPECT_TRUE(cap.contains("No Paging Mode for this printer")) << cap.all();
    // Status request, reset, ESC = 1 come first; rows go in writes of 16.
    std::vector<std::string> w = Writes(sim);
    ASSERT_GT(w.size(), 4u);
    EXPECT_EQ(kStatus, w[0]);
    EXPECT_EQ(kReset, w[1]);
    EXPECT_EQ(kMsb, w[2]);
    EXPECT_EQ(Hex(InstructPrint::RasterHeader(10000)), Hex(w[3]));
    // A band is one raster block, not one write: its data still goes out 16 rows at a time, here
    // 1728 bytes.
    EXPECT_EQ(108u * 16, w[4].size());
    RemoveFileIfAny(bmp);
}

TEST_F(TopwayJobs, BitmapOnTheUsbModelIsFramedOn48ByteRows)
{
    const std::string bmp = CurrentDir() + "\\usb.bmp";
    ASSERT_TRUE(WriteStripeBmp(bmp, 384, 40, 8, 16, 10, 20));
    g_iSplitBitmapDelay = 0;
    TopwayPrinterUSB p;
    OpenAndForget(p, Startup(Usb));
    ASSERT_EQ(1, p.PrintBitmap(bmp.c_str()));
    Settle();
    rasterdec::Options opt;
    opt.escVRowBytes = 48;
    rasterdec::Decoded d = sim.decode(opt);
    ASSERT_EQ(1u, d.pages.size());
    EXPECT_EQ(48, d.pages[0].widthBytes);
    // The page height is counted in units of 8 rows, so 40 rows make 5.
    EXPECT_EQ(5, d.pages[0].heightUnits);
    EXPECT_TRUE(d.pages[0].closed);
    ASSERT_EQ(40, d.image.rows());
    EXPECT_EQ(384, d.image.width());
    int l, t, r, b;
    ASSERT_TRUE(d.image.inkBox(&l, &t, &r, &b));
    // The stripe was given as half-open ranges, columns 8 to 16 and rows 10 to 20, while inkBox
    // gives the last inked column and row: 15 and 19.
    EXPECT_EQ(8, l);
    EXPECT_EQ(10, t);
    EXPECT_EQ(15, r);
    EXPECT_EQ(19, b);
    RemoveFileIfAny(bmp);
}

// ---- feeds, cut, drawer ----------------------------------------------------------

TEST_F(TopwayJobs, JumpToNextPagePerModel)
{
    // The 1601A and receipt models send nothing for this call, so it succeeds even on a closed
    // printer. The others have bytes to send and give 0 when closed.
    struct Case {
        Model model;
        int closedResult;
        std::vector<std::string> writes;  // when open
    } cases[] = {
        {Plain, 0, {kDle, B({0x12, 0x6D, 0x00, 0x40, 0x06})}},
        {Usb, 0, {kDle, B({0x12, 0x6D, 0x00, 0x40, 0x06})}},
        {M1601A, 1, {}},
        {Receipt, 1, {}},
        {Label, 0, {B({0x12, 0x3E})}},  // no sensor check, no readiness byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.model));
        std::unique_ptr<TopwayPrinter> p = Make(c.model);
        EXPECT_EQ(c.closedResult, p->JumpToNextPage());
        OpenAndForget(*p, Startup(c.model));
        EXPECT_EQ(1, p->JumpToNextPage());
        if (!c.writes.empty()) { EXPECT_TRUE(sim.waitForSize(Total(c.writes), 3000)); }
        Settle();
        EXPECT_EQ(Hex(c.writes), Hex(Writes(sim)));
        p->Close();
        // Asked again after Close, to show that a printer that was open once behaves like one that
        // never was.
        EXPECT_EQ(c.closedResult, p->JumpToNextPage());
        sim.clear();
    }
}

TEST_F(TopwayJobs, BlackMarkFeedFollowsTheSetting)
{
    // The distance is sent in dots, 8 to the mm, low byte first. 200 mm are 1600 = 0x0640, sent as
    // 40 06; 60 mm are 480 = 0x01E0, sent as E0 01. 9000 mm would be 72000, more than 16 bits
    // hold, and is held at FF FF instead of wrapping round to a short feed.
    struct Case {
        WORD mm;
        std::string feed;
    } cases[] = {
        {200, B({0x12, 0x6D, 0x00, 0x40, 0x06})},
        {60, B({0x12, 0x6D, 0x00, 0xE0, 0x01})},
        {9000, B({0x12, 0x6D, 0x00, 0xFF, 0xFF})},
    };
    TopwayPrinter p;
    OpenAndForget(p, Startup(Plain));
    for (const Case& c : cases) {
        // The setting changes while the printer is open, so the feed has to read it on each call
        // rather than once at Open.
        g_wMaxSearchForBlackLabel = c.mm;
        EXPECT_EQ(1, p.JumpToNextPage());
        EXPECT_TRUE(sim.waitForSize(1 + c.feed.size(), 3000));
        Settle();
        EXPECT_EQ(Hex(std::vector<std::string>{kDle, c.feed}), Hex(Writes(sim))) << c.mm;
        sim.clear();
    }
    // SIIWriteMSB 0: no readiness byte.
    g_bSIIWriteMSB = false;
    g_wMaxSearchForBlackLabel = 200;
    EXPECT_EQ(1, p.JumpToNextPage());
    // Five bytes instead of six: the feed command without the readiness byte before it.
    EXPECT_TRUE(sim.waitForSize(5, 3000));
    Settle();
    EXPECT_EQ(Hex(std::vector<std::string>{cases[0].feed}), Hex(Writes(sim)));
}

TEST_F(TopwayJobs, BlackMarkFeedWithTheSensorFlagChecksFirst)
{
    // checkSensor is only set by the sensor models, whose own feeds do not
    // check; on the plain model with the flag the (empty) check still runs
    // first and the feed follows.
    TopwayPrinter p;
    OpenAndForget(p, Startup(Plain));
    p.checkSensor = 1;
    EXPECT_EQ(1, p.JumpToNextPage());
    // Six bytes are the readiness byte and the five of the feed; the comparison below shows that
    // no status request comes with them.
    EXPECT_TRUE(sim.waitForSize(6, 3000));
    Settle();
    EXPECT_EQ(Hex(std::vector<std::string>{kDle, B({0x12, 0x6D, 0x00, 0x40, 0x06})}), Hex(Writes(sim)));
}

TEST_F(TopwayJobs, CutAndDrawerPerModel)
{
    const std::string cut = B({0x1B, 0x69});
    const std::string drawer = B({0x1B, 0x70, 0x00, 0x14, 0x14});
    for (Model m : {Plain, Usb, M1601A, Receipt, Label}) {
        SCOPED_TRACE(Name(m));
        std::unique_ptr<TopwayPrinter> p = Make(m);
        {
            // This capture has a block of its own so that it covers just the calls on the closed
            // printer: a cut that is not sent must not be traced as one.
            DebugCapture cap;
            EXPECT_EQ(0, p->CutPaper());
            EXPECT_EQ(0, p->OpenCashDrawer());
            EXPECT_FALSE(cap.contains("Cutting Paper"));
        }
        OpenAndForget(*p, Startup(m));
        DebugCapture cap;
        EXPECT_EQ(1, p->CutPaper());
        EXPECT_TRUE(cap.contains("Cutting Paper\n"));
        EXPECT_EQ(1, p->OpenCashDrawer());
        std::vector<std::string> want;
        // Each operation is preceded by its own readiness byte, so it appears twice; the label
        // model sends none.
        if (m != Label) want.push_back(kDle);
        want.push_back(cut);
        if (m != Label) want.push_back(kDle);
        want.push_back(drawer);
        EXPECT_TRUE(sim.waitForSize(Total(want), 3000));
        Settle();
        EXPECT_EQ(Hex(want), Hex(Writes(sim)));
        p->Close();
        sim.clear();
    }
}

TEST_F(TopwayJobs, ClosedPrinterSendsNothing)
{
    const std::string bmp = CurrentDir() + "\\closed.bmp";
    ASSERT_TRUE(WriteStripeBmp(bmp, 64, 8, 0, 8, 0, 8));
    for (Model m : {Plain, Usb, M1601A, Receipt, Label}) {
        SCOPED_TRACE(Name(m));
        std::unique_ptr<TopwayPrinter> p = Make(m);
        OpenAndForget(*p, Startup(m));
        p->Close();
        EXPECT_EQ(0, p->IsOpen());
        EXPECT_EQ(0, p->PrintText("x", 20));
        EXPECT_EQ(0, p->PrintBitmap(bmp.c_str()));
        EXPECT_EQ(0, p->PrintJsonFmt("{\"name\":\"t\",\"size\":\"60, 20\",\"items\":[]}"));
        EXPECT_EQ(0, p->PrintCommand("\x1b\x40", 2));
        EXPECT_EQ(0, p->CutPaper());
        EXPECT_EQ(0, p->OpenCashDrawer());
        // The label model has no readiness byte to send, so IsReady gives 1 even with the port
        // closed. It must not be taken as a sign that the port is open.
        EXPECT_EQ(m == Label ? 1 : 0, p->IsReady());
        EXPECT_EQ(0, p->clearReadBuffer());
        // With no bytes expected there is no size to wait for; the pause gives a stray write time
        // to arrive before the count is checked.
        Sleep(100);
        EXPECT_EQ(0u, sim.size());
        EXPECT_EQ(0, p->GetLastErrorCode());
    }
    RemoveFileIfAny(bmp);
}

TEST_F(TopwayJobs, RawCommandGoesOutUnchanged)
{
    TopwayPrinter1602ALabel p;
    OpenAndForget(p, Startup(Label));
    // Holds a zero byte, 0xFF and the beginning of a status request, so code that stopped at a
    // zero, changed high bytes or looked for commands would be caught. The length is passed
    // separately for the same reason.
    const std::string raw = B({0x12, 0x65, 0x01, 0x00, 0xFF, 0x1B});
    EXPECT_EQ(1, p.PrintCommand(raw.data(), (int)raw.size()));
    EXPECT_TRUE(sim.waitForSize(raw.size(), 3000));
    Settle();
    EXPECT_EQ(Hex(std::vector<std::string>{raw}), Hex(Writes(sim)));  // no status check, no prologue
}

// ---- over a null-modem pair ---------------------------------------------------------

TEST(TopwaySerial, SensorModelOverACommPath)
{
    // These tests run without the fixture, since they need the simulator on a COM port, so they
    // set up and restore the settings themselves.
    ResetSettingsToDefaults();
    iPaperLeftMargin = 0;
    PrinterSim sim;
    // The simulator takes one end of the pair and the printer object the other.
    ASSERT_TRUE(sim.startSerial(ComPort(0, 1)));
    TopwayPrinter1601A p;
    ASSERT_EQ(1, p.Open(ComPath(ComPort(0, 0)).c_str()));
    // The port opens without a monitor thread: the start-up, the jobs and
    // the status reads below need none.
    EXPECT_FALSE(p.comm.IsMonitorRunning());
    // Bytes on a serial line do not keep the boundaries of the writes, so the start-up is joined
    // and compared as one string instead of write by write.
    std::string startup;
    for (const std::string& s : Startup(M1601A)) startup += s;
    ASSERT_TRUE(sim.waitForSize(startup.size(), 3000));
    ASSERT_TRUE(sim.waitQuiet(100, 3000));
    EXPECT_EQ(Hex(startup), Hex(sim.received()));
    sim.clear();

    // Paper present: the job follows the status request.
    EXPECT_EQ(1, p.PrintText("serial", 20));
    EXPECT_EQ(0, p.GetLastErrorCode());
    ASSERT_TRUE(sim.waitQuiet(200, 10000));
    std::string got = sim.received();
    ASSERT_GT(got.size(), 10u);
    // Ten bytes: the 6 of the status request, the readiness byte and the 3 of ESC = 1.
    EXPECT_EQ(Hex(kStatus + kDle + kMsb), Hex(got.substr(0, 10)));
    rasterdec::Options opt;
    opt.escVRowBytes = 60;
    rasterdec::Decoded d = sim.decode(opt);
    EXPECT_GT(d.image.inkCount(), 50);
    // The 1601A's 60 bytes per row make 480 dots.
    EXPECT_EQ(480, d.image.width());
    sim.clear();

    // Paper out.
    sim.setStatus(PrinterSim::Status::PaperOut);
    EXPECT_EQ(0, p.PrintText("serial", 20));
    EXPECT_EQ(65780, p.GetLastErrorCode());
    ASSERT_TRUE(sim.waitQuiet(200, 5000));
    EXPECT_EQ(Hex(kStatus), Hex(sim.received()));
    sim.clear();

    // Silent printer: the check ends after its read time-out.
    sim.setStatus(PrinterSim::Status::Silent);
    const DWORD t0 = Now();
    EXPECT_EQ(0, p.PrintText("serial", 20));
    EXPECT_LT(Now() - t0, 5000u);
    EXPECT_EQ(246, p.GetLastErrorCode());
    ASSERT_TRUE(sim.waitQuiet(200, 5000));
    EXPECT_EQ(Hex(kStatus), Hex(sim.received()));

    p.Close();
    sim.stop();
    ResetSettingsToDefaults();
    iPaperLeftMargin = 9;
}

TEST_F(TopwayJobs, SerialSelectorUsesTheClosedSerialPortUntilTheNextOpen)
{
    TopwayPrinter p;
    OpenAndForget(p, Startup(Plain));
    p.useSerial = 1;  // the serial member is never opened
    char buf[2] = {0, 0};
    // With the selector set, every call goes by the state of the serial member. That one is
    // closed, so they all fail although the device file is open.
    EXPECT_EQ(0, p.IsOpen());
    EXPECT_EQ(0, p.writeData("\x1b\x40", 2));
    EXPECT_EQ(0, p.readData(buf, 2));
    EXPECT_EQ(0, p.clearReadBuffer());
    EXPECT_EQ(0, p.CutPaper());
    EXPECT_EQ(0, p.PrintText("x", 20));
    p.Close();  // closes the serial member (already closed): the device file stays open
    EXPECT_EQ(1, p.port.IsOpen());
    Sleep(100);
    EXPECT_EQ(0u, sim.size());
    // Opening again goes back to the device file.
    EXPECT_EQ(1, p.Open(sim.path().c_str()));
    // Open chooses the port anew from the name, so a selector set earlier does not last. The
    // start-up arriving at the simulator below shows that the device file is really in use again.
    EXPECT_EQ(0, p.useSerial);
    EXPECT_EQ(1, p.IsOpen());
    EXPECT_TRUE(sim.waitForSize(Total(Startup(Plain)), 3000));
    p.Close();
    EXPECT_EQ(0, p.IsOpen());
}

// A printer named by a COM port number goes through the serial port, whose
// status read waits 5000 ms in all (the port's own read time-out of about 1 s
// ends single reads earlier, which must not end the check).
TEST(TopwaySerial, SerialPortStatusWaitsItsFiveSeconds)
{
    using Piece = PrinterSim::Piece;
    ResetSettingsToDefaults();
    iPaperLeftMargin = 0;
    PrinterSim sim;
    ASSERT_TRUE(sim.startSerial(ComPort(1, 1)));
    TopwayPrinter1601A p;
    // The bare name selects the serial member, where the path built by ComPath in the test above
    // goes through the device file.
    const std::string name = "COM" + std::to_string(ComPort(1, 0));
    ASSERT_EQ(1, p.Open(name.c_str()));
    EXPECT_EQ(1, p.useSerial);
    EXPECT_NE(INVALID_HANDLE_VALUE, p.comm.handle);
    EXPECT_FALSE(p.port.IsOpen());
    std::string startup;
    for (const std::string& s : Startup(M1601A)) startup += s;
    ASSERT_TRUE(sim.waitForSize(startup.size(), 3000));
    ASSERT_TRUE(sim.waitQuiet(100, 3000));
    EXPECT_EQ(Hex(startup), Hex(sim.received()));
    sim.clear();

    // The limits separate an early return from a time-out. An answer after 2000 ms must be taken
    // at once, so even with the job it stays below 4900. Silence and a single byte must last the
    // full 5000. The split answer ends at 1500 ms, beyond one read of about 1 s, so it passes only
    // if the check goes on reading.
    struct Case {
        const char* what;
        std::vector<Piece> answer;  // empty: silent
        int result, errorCode;
        DWORD minMs, maxMs;
    } cases[] = {
        {"ready after 2 s", {{2000, B({0x00, 0x00})}}, 1, 0, 1900, 4900},
        {"paper out after 2 s", {{2000, B({0x01, 0x00})}}, 0, 65536 + 244, 1900, 4900},
        {"split over the port's time-out", {{0, B({0x00})}, {1500, B({0x01})}}, 0, 500, 1400, 4900},
        {"silent", {}, 0, 246, 5000, 9000},
        {"one byte only", {{0, B({0x00})}}, 0, 246, 5000, 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.clearReplies();
        if (!c.answer.empty()) sim.addTimedReply(kStatus, c.answer);
        const DWORD t0 = Now();
        const int r = p.PrintText("serial", 20);
        const DWORD took = Now() - t0;
        EXPECT_EQ(c.result, r);
        EXPECT_EQ(c.errorCode, p.GetLastErrorCode());
        EXPECT_GE(took + 20, c.minMs);
        EXPECT_LE(took, c.maxMs);
        ASSERT_TRUE(sim.waitQuiet(200, 10000));
        const std::string got = sim.received();
        // Guards the substr below and makes a job that sent nothing fail with a clear message.
        ASSERT_GE(got.size(), kStatus.size());
        EXPECT_EQ(Hex(kStatus), Hex(got.substr(0, kStatus.size())));
        if (c.result) {
            rasterdec::Options opt;
            opt.escVRowBytes = 60;
            EXPECT_GT(sim.decode(opt).image.inkCount(), 50);
        } else {
            EXPECT_EQ(Hex(kStatus), Hex(got));  // nothing printed
        }
        sim.clear();
    }

    // An answer later than the 5000 ms is dropped before the next request.
    sim.clearReplies();
    // 5800 ms is past the 5000 the check waits. After the failed job the pause of 1500 ms reaches
    // 6500, so the old answer is in by the time the next request is made.
    sim.addTimedReply(kStatus, {Piece{5800, B({0x00, 0x00})}});
    EXPECT_EQ(0, p.PrintText("late", 20));
    EXPECT_EQ(246, p.GetLastErrorCode());
    Sleep(1500);
    sim.clearReplies();
    sim.addReply(kStatus, B({0x01, 0x00}));
    // The waiting answer says ready and the new one paper out. Reading the old one would print the
    // text and give 1, so the 0 and its code show that it was dropped.
    EXPECT_EQ(0, p.PrintText("late", 20));
    EXPECT_EQ(65536 + 244, p.GetLastErrorCode());
    ASSERT_TRUE(sim.waitQuiet(200, 5000));
    sim.clear();

    // Operations without a check go over the serial port too.
    EXPECT_EQ(1, p.CutPaper());
    ASSERT_TRUE(sim.waitQuiet(200, 5000));
    EXPECT_EQ(1, sim.decode().count("ESC i")) << Hex(sim.received());

    p.Close();
    // Close must give the COM port back, as an open handle would keep later tests from using it.
    EXPECT_EQ(INVALID_HANDLE_VALUE, p.comm.handle);
    EXPECT_EQ(0, p.IsOpen());
    sim.stop();
    ResetSettingsToDefaults();
    iPaperLeftMargin = 9;
}
