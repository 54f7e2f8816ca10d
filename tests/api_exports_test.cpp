// The exports and the printer threads against stand-in devices: what the
// exports hand to the scale and the printers, and what they make of the answers.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"
#include "api/Exports.h"
#include "api/Globals.h"
#include "api/PrintQueue.h"
#include "config/Settings.h"
#include "display/LineDisplay.h"
#include "class/scale/Dialog06/Dialog06ModeScale.h"
#include "class/scale/Dialog06/StreamModeScale.h"
#include "class/scale/MX7KScale.h"
#include "class/scale/QT310ModeScale.h"
#include "class/scale/QT5200ModeScale.h"
#include "class/scale/ScaleModuleScale.h"
#include "class/scale/ScaleModuleSocketScale.h"
#include "printer/GongdaPrinter.h"
#include "printer/InstructPrint.h"
#include "printer/KQ40Printer.h"
#include "printer/KQ40UsbComPrinter.h"
#include "printer/Lyn6300I.h"
#include "printer/NonePrinter.h"
#include "printer/TopwayPrinter.h"
#include "printer/WeiHuangPrinter.h"

namespace {

// Each operation that would act on the device appends one string to calls, so a test can check
// which operations ran, in what order and with what arguments. isOpen, getLastErrorMessage and
// onSpecReceived leave no entry. Commands answer result whether or not the scale is open, so
// refusing a closed scale is up to the caller.
class FakeScale : public BaseScale {
public:
    tagScaleData reading = {};
    bool opened = false;
    // open() copies this into opened, so a failed open also leaves the scale closed.
    bool canOpen = true;
    int result = 0;            // what the command operations answer
    bool checksumOk = false;
    std::string errorText;
    std::vector<std::string> calls;

    tagScaleData getScaleData() override { calls.push_back("read"); return reading; }
    bool isOpen() override { return opened; }
    int open() override { calls.push_back("open"); opened = canOpen; return canOpen ? 0 : -1; }
    void close() override { calls.push_back("close"); opened = false; }
    int SendUP(int p) override { calls.push_back("up:" + std::to_string(p)); return result; }
    int SendUPAndText(int p, const char* t) override
    {
        calls.push_back("uptext:" + std::to_string(p) + ":" + t);
        return result;
    }
    int SendUPAndTareAndText(int p, int tare, const char* t) override
    {
        calls.push_back("uptaretext:" + std::to_string(p) + ":" + std::to_string(tare) + ":" + t);
        return result;
    }
    int setTare(int t) override { calls.push_back("tare:" + std::to_string(t)); return result; }
    int oneTouchTare() override { calls.push_back("onetouch"); return result; }
    int clearTare() override { calls.push_back("clear"); return result; }
    int zeroReset() override { calls.push_back("zero"); return result; }
    int zeroResetPowerOn() override { calls.push_back("zeroPowerOn"); return result; }
    std::string getLastErrorMessage() override { return errorText; }
    int writeSpec() override { calls.push_back("spec"); return result; }
    int onSpecReceived(const char*) override { return 0; }
    bool writeCheckSum() override { calls.push_back("checksum"); return checksumOk; }
    int showUI(int f) override { calls.push_back("ui:" + std::to_string(f)); return result; }
};

// Jobs may run on a printer thread while the test polls. The flags both sides touch are therefore
// atomic, and the log sits behind a mutex.
class FakePrinter : public BasePrint {
public:
    std::atomic<bool> opened{false};
    bool canOpen = true;
    int jobResult = 1;
    // GetLastErrorCode answers this as it stands. job() never sets it, so a test chooses the
    // failed job and the error code separately.
    int lastError = 0;
    // Stretches each job, so that later jobs are still waiting, or a second thread has time to run
    // into this one.
    DWORD jobDelayMs = 0;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    mutable std::mutex m;
    std::vector<std::string> log;

    void note(const std::string& s) { std::lock_guard<std::mutex> g(m); log.push_back(s); }
    // Returns a copy made under the lock, so a caller can index or loop over it while a printer
    // thread goes on appending.
    std::vector<std::string> calls() const { std::lock_guard<std::mutex> g(m); return log; }
    // Common body of all print operations. The log entry ends with the left margin in force while
    // the job runs, so a cut at margin 7 reads "cut@7".
    int job(const std::string& what)
    {
        // fetch_add returns the count before the increment: anything above 0 means another job is
        // still inside, and that is counted as an overlap.
        if (running.fetch_add(1) > 0) overlaps++;
        note(what + "@" + std::to_string(iPaperLeftMargin));
        if (jobDelayMs) Sleep(jobDelayMs);
        running--;
        // A closed printer fails the job whatever jobResult says, but the attempt has already been
        // logged.
        return opened ? jobResult : 0;
    }
    int PrintText(const char* t, int size) override { return job("text:" + std::string(t) + ":" + std::to_string(size)); }
    int PrintBitmap(const char* p) override { return job("bitmap:" + std::string(p)); }
    int PrintJsonFmt(const char* j) override { return job("json:" + std::string(j)); }
    // Built from pointer and length, so zero bytes inside a command stay in the log entry.
    int PrintCommand(const char* b, int n) override { return job("cmd:" + std::string(b, n)); }
    int OpenCashDrawer() override { return job("drawer"); }
    int CutPaper() override { return job("cut"); }
    int JumpToNextPage() override { return job("next"); }
    int Open(const char* port) override
    {
        note(std::string("open:") + port);
        portName = port;
        opened = canOpen;
        return canOpen;
    }
    void Close() override { note("close"); opened = false; }
    int IsOpen() override { return opened ? 1 : 0; }
    int IsReady() override { return 1; }
    int GetLastErrorCode() override { return lastError; }
};

// Puts the library's selection onto stand-ins and back.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        savedScale_ = g_pScale;
        savedP1_ = g_pPrinter1;
        savedP2_ = g_pPrinter2;
        g_pScale = &scale;
        g_pPrinter1 = &printer1;
        g_pPrinter2 = &printer2;
        g_strParallelPortPrinter = "P1PORT";
        g_strParallelPortPrinter2 = "P2PORT";
        g_iPaperLeftMargin = 5;
        g_iPaperLeftMargin2 = 7;
        SelectPrinter1();
    }
    // The saved pointers return before SelectPrinter1 runs, so that the current printer does not
    // stay on a fixture member that is about to be destroyed.
    void TearDown() override
    {
        g_pScale = savedScale_;
        g_pPrinter1 = savedP1_;
        g_pPrinter2 = savedP2_;
        ResetSettingsToDefaults();
        SelectPrinter1();
    }
    FakeScale scale;
    FakePrinter printer1, printer2;
    BaseScale* savedScale_ = nullptr;
    BasePrint* savedP1_ = nullptr;
    BasePrint* savedP2_ = nullptr;
};

// The text is multiplied by 1000 and cut off, not rounded: "0.0015" gives 1.5 and so tare 1.
// 2147483.6475 gives 2147483647.5, which still fits an int after the cut. 2147483.6485 does not,
// and is refused with 241 before the scale is asked. Hexadecimal forms count only up to the "x",
// hence 0. A null text means one-touch tare.
TEST_F(ExportsTest, SendTareTextsAndResults)
{
    // A null call means that the scale must not be touched at all.
    struct Case { const char* text; int scaleResult; const char* call; int result; };
    const Case cases[] = {
        {"1.5", 0, "tare:1500", 240},      {"0.0015", 0, "tare:1", 240},
        {"-0.25", 0, "tare:-250", 240},    {"abc", 0, "tare:0", 240},
        {"", 0, "onetouch", 240},          {nullptr, 0, "onetouch", 240},
        {"1.5", -1, "tare:1500", -15},     {nullptr, -1, "onetouch", -15},
        {"2", 6, "tare:2000", 0x6F1},      {"2147483.6475", 0, "tare:2147483647", 240},
        {"2147483.6485", 0, nullptr, 241}, {"-1e12", 0, nullptr, 241},
        {"0x10", 0, "tare:0", 240},        {" 0x1p4", 0, "tare:0", 240},
        {"inf", 0, nullptr, 241},          {"-nan", 0, nullptr, 241},
    };
    for (const Case& c : cases) {
        scale.calls.clear();
        // Already open, so no "open" entry joins the single command expected in calls.
        scale.opened = true;
        scale.result = c.scaleResult;
        EXPECT_EQ(c.result, send_tare(c.text)) << (c.text ? c.text : "(null)");
        if (c.call) {
            ASSERT_EQ(1u, scale.calls.size()) << (c.text ? c.text : "(null)");
            EXPECT_EQ(c.call, scale.calls[0]);
        } else {
            EXPECT_TRUE(scale.calls.empty()) << c.text;
        }
    }
    // A scale answer other than 0 comes back shifted up by one byte with 0xF1 below it: 6 gives
    // 0x6F1, and -1 gives 0xFFFFFFF1, which is -15 as an int.
    EXPECT_EQ(0xFFFFFFF1u, (unsigned)[&] { scale.result = -1; return send_tare("1"); }());
}

// Takes each export through three states in turn: closed and unable to open, closed but able to
// open, and already open with a scale that refuses. Each state starts from what the one before
// left behind.
TEST_F(ExportsTest, ExportsThatOpenOnDemand)
{
    // The lambdas capture nothing, so they convert to plain function pointers, and exports with
    // different parameters fit one table.
    struct Case { const char* name; int (*call)(); int okResult; int failResult; };
    const Case cases[] = {
        {"send_zero", [] { return send_zero(); }, 240, 241},
        {"clear_tare", [] { return clear_tare(); }, 240, 241},
        {"send_tare", [] { return send_tare(nullptr); }, 240, -15},
        {"SendUnitPriceAndText", [] { return SendUnitPriceAndText(100, "t"); }, 240, 242},
        {"SendUnitPriceAndTareAndText", [] { return SendUnitPriceAndTareAndText(100, 5, "t"); }, 240, 242},
        {"SendUnitPrice", [] { return SendUnitPrice(100); }, 240, 242},
    };
    g_iCommMode = 0;   // a scale that takes prices
    for (const Case& c : cases) {
        // closed and cannot be opened
        scale.opened = false; scale.canOpen = false; scale.result = 0;
        // SendUnitPrice is the exception: it answers 240 even when the scale cannot be opened,
        // where the others answer 241.
        EXPECT_EQ(c.name == std::string("SendUnitPrice") ? 240 : 241, c.call()) << c.name;
        // closed, opens, succeeds; stays open
        scale.canOpen = true; scale.calls.clear();
        EXPECT_EQ(c.okResult, c.call()) << c.name;
        EXPECT_EQ("open", scale.calls.at(0)) << c.name;
        EXPECT_TRUE(scale.opened);
        // open, refuses
        scale.result = -1; scale.calls.clear();
        EXPECT_EQ(c.failResult, c.call()) << c.name;
        // The scale was left open by the successful call, so the first entry must be the command
        // itself. at(0) also fails the test if nothing was called.
        EXPECT_NE("open", scale.calls.at(0)) << c.name;
    }
}

// SendUnitPrice reports a price that was not accepted only for the scale
// types that send prices; for every other type its result is 240 whatever
// the scale answers.
TEST_F(ExportsTest, SendUnitPriceRefusalByCommMode)
{
    struct Case { int commMode; int refused; } cases[] = {
        {0, 242}, {5, 242}, {6, 242}, {1, 240}, {2, 240}, {3, 240}, {4, 240}, {7, 240}, {-1, 240},
    };
    // Three rounds per type: open and refusing, open and accepting, closed and unable to open.
    // Only the first can give 242, and only for types 0, 5 and 6.
    for (const Case& c : cases) {
        g_iCommMode = c.commMode;
        scale.opened = true;
        scale.result = -1;
        EXPECT_EQ(c.refused, SendUnitPrice(100)) << c.commMode;
        scale.result = 0;
        EXPECT_EQ(240, SendUnitPrice(100)) << c.commMode;
        scale.opened = false;
        scale.canOpen = false;
        EXPECT_EQ(240, SendUnitPrice(100)) << c.commMode;
        scale.canOpen = true;
    }
}

// With a closed scale these exports go straight to the operation, or do nothing, instead of
// opening it. ZeroResetPowerOn tells the two failures apart: 242 for a closed scale, 241 for an
// open one that refuses.
TEST_F(ExportsTest, ExportsThatDoNotOpen)
{
    scale.opened = false;
    EXPECT_EQ(242, ZeroResetPowerOn());
    EXPECT_EQ(240, SetSpec(7));
    EXPECT_EQ(241, write_checksum());
    scale.checksumOk = true;
    EXPECT_EQ(240, write_checksum());
    EXPECT_EQ(240, showScaleUI(1));
    // Any answer other than 0 would do here; showScaleUI turns this 3 into 241 instead of passing
    // it on.
    scale.result = 3;
    EXPECT_EQ(241, showScaleUI(0));
    ResetScale();
    for (const std::string& c : scale.calls) EXPECT_NE("open", c);
    for (const std::string& c : scale.calls) EXPECT_NE("close", c);   // closed: nothing to close
    scale.opened = true;
    scale.result = 0;
    EXPECT_EQ(240, ZeroResetPowerOn());
    scale.result = -1;
    EXPECT_EQ(241, ZeroResetPowerOn());
    // The scale is open this time, so ResetScale does close it, and the next call has to open it
    // again.
    ResetScale();
    EXPECT_FALSE(scale.opened);
    EXPECT_EQ(3, GetDecimalPointPositionOfScale());   // opens, answers 3
    EXPECT_TRUE(scale.opened);
}

// The scale is open and would accept the commands, so the 241 can come only from the check of the
// argument, made before the scale is called.
TEST_F(ExportsTest, NullTextsAreRefusedNotPassedOn)
{
    scale.opened = true;
    EXPECT_EQ(241, SendUnitPriceAndText(1, nullptr));
    EXPECT_EQ(241, SendUnitPriceAndTareAndText(1, 2, nullptr));
    EXPECT_TRUE(scale.calls.empty());
    EXPECT_EQ(241, read_standard(nullptr));
}

TEST_F(ExportsTest, ReadStandardResults)
{
    // Longer than the record and filled with 'x' before the failing reads, so that bytes written
    // past the expected end would show.
    char rec[60];
    scale.opened = false; scale.canOpen = false;
    memset(rec, 'x', sizeof rec);
    EXPECT_EQ(241, read_standard(rec));
    // With g_bReadPrice at its default, a failed open clears the first 18 bytes and leaves byte 18
    // alone. In the record checked at the end, those 18 bytes run up to and including the "D".
    EXPECT_EQ(std::string(18, '\0'), std::string(rec, 18));
    EXPECT_EQ('x', rec[18]);

    scale.canOpen = true;
    // The weight of 5 must not reach the caller: a reading marked with readError gives 242 and a
    // cleared record, 50 bytes long now that prices are on.
    scale.reading.readError = 1;
    scale.reading.weight = 5;
    g_bReadPrice = true;
    memset(rec, 'x', sizeof rec);
    EXPECT_EQ(242, read_standard(rec));
    EXPECT_EQ(std::string(50, '\0'), std::string(rec, 50));

    scale.reading = {};
    scale.reading.weight = 2468;
    scale.reading.unitPrice = 990;
    EXPECT_EQ(240, read_standard(rec));
    // Fixed-width fields padded with zeros: weight 2468 appears as "2.468" in 7 bytes, the tare in
    // 8, the unit price 990 undivided in 6. The first "\0" is a literal of its own because "\02"
    // would be read as one octal escape. The explicit length 32 is needed since the text contains
    // zero bytes.
    EXPECT_EQ(std::string("\0" "2.468\0\0" "P" "0.000\0\0\0" "D" "990\0\0\0" "Z" "0\0\0\0\0\0\0", 32),
              std::string(rec, 32));
}

// The return value counts characters without the closing zero. A null buffer yields the full
// length of 12, so a caller can size its buffer first. A buffer of 5 gets 4 characters and the
// zero.
TEST_F(ExportsTest, ErrorMessageThroughExport)
{
    scale.errorText = "scale error!";
    char buf[100];
    EXPECT_EQ(12u, read_last_scale_error_message(nullptr, 0));
    EXPECT_EQ(4u, read_last_scale_error_message(buf, 5));
    EXPECT_STREQ("scal", buf);
    EXPECT_EQ(12u, read_last_scale_error_message(buf, 100));
    EXPECT_STREQ("scale error!", buf);
    EXPECT_FALSE(scale.opened);   // never opens the scale
}

// With the queue off, a job runs on the caller's thread and its outcome is the return value: 240
// on success, the printer's own error code if that is not 0, otherwise the export's fallback,
// which is 244 for PrintText and 241 for the rest.
TEST_F(ExportsTest, SynchronousJobsAndTheirCodes)
{
    g_bPrintQueue = false;
    struct Case { const char* name; int (*call)(); int failure; };
    const Case cases[] = {
        {"PrintText", [] { return PrintText("abc", 12); }, 244},
        {"PrintJsonFmt", [] { return PrintJsonFmt("{}"); }, 241},
        {"PrintCommand", [] { return PrintCommand("\x1b@", 2); }, 241},
        {"CutPaper", [] { return CutPaper(); }, 241},
        {"OpenCashDrawerEx", [] { return OpenCashDrawerEx(); }, 241},
        {"JumpToNextPage", [] { return JumpToNextPage(); }, 241},
    };
    for (const Case& c : cases) {
        printer1.opened = false; printer1.canOpen = true; printer1.jobResult = 1; printer1.lastError = 0;
        printer1.log.clear();
        EXPECT_EQ(240, c.call()) << c.name;
        EXPECT_EQ("open:P1PORT", printer1.calls().at(0)) << c.name;
        EXPECT_TRUE(printer1.opened) << c.name;   // stays open after the job
        printer1.jobResult = 0;
        EXPECT_EQ(c.failure, c.call()) << c.name;
        printer1.lastError = 250;
        EXPECT_EQ(250, c.call()) << c.name;
        // The error code returns to 0 here, so a printer that cannot be opened falls back to the
        // same code as a failed job.
        printer1.opened = false; printer1.canOpen = false; printer1.lastError = 0;
        EXPECT_EQ(c.failure, c.call()) << c.name;
    }
}

// A null pointer with a positive length and a negative length are refused before the printer is
// opened. A null pointer with length 0 counts as an empty command and does run.
TEST_F(ExportsTest, PrintCommandArguments)
{
    g_bPrintQueue = false;
    EXPECT_EQ(241, PrintCommand(nullptr, 3));
    EXPECT_EQ(241, PrintCommand("abc", -1));
    EXPECT_TRUE(printer1.calls().empty());
    EXPECT_EQ(240, PrintCommand(nullptr, 0));
    EXPECT_EQ(240, PrintCommand("a\0b\0", 4));
    std::vector<std::string> calls = printer1.calls();
    // One open and two jobs: the printer stays open between the calls.
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("cmd:@5", calls[1]);
    // Ten bytes are "cmd:", the four command bytes with both zeros, and "@5". Without the length
    // the comparison would stop at the first zero.
    EXPECT_EQ(std::string("cmd:a\0b\0@5", 10), calls[2]);
}

// Both limits are inclusive: with 8 to 72 allowed, 7 gives 242 and 73 gives 243. A null text is
// printed as an empty one, hence the two colons in a row in the log.
TEST_F(ExportsTest, PrintTextFontLimits)
{
    g_bPrintQueue = false;
    g_iDefaultSmallestFontSize = 8;
    g_iDefaultBiggestFontSize = 72;
    struct Case { int size; int result; };
    const Case cases[] = {{7, 242}, {8, 240}, {72, 240}, {73, 243}, {-1, 242}, {INT_MIN, 242}, {INT_MAX, 243}};
    for (const Case& c : cases) EXPECT_EQ(c.result, PrintText("x", c.size)) << c.size;
    EXPECT_EQ(240, PrintText(nullptr, 10));
    EXPECT_EQ("text::10@5", printer1.calls().back());
}

// A selection moves the current printer, queue, port and margin together; the logs then show that
// the job used the port and margin of the printer selected last.
TEST_F(ExportsTest, SelectionSwitchesPrinterPortAndMargin)
{
    g_bPrintQueue = false;
    EXPECT_EQ(240, SelectPrinter2());
    EXPECT_EQ(&printer2, g_pCurPrinter);
    EXPECT_EQ(&g_printQueue2, g_pCurQueue);
    EXPECT_EQ("P2PORT", g_strCurPort);
    EXPECT_EQ(7, iPaperLeftMargin);
    EXPECT_EQ(240, CutPaper());
    EXPECT_EQ((std::vector<std::string>{"open:P2PORT", "cut@7"}), printer2.calls());
    EXPECT_EQ(240, SelectPrinter1());
    EXPECT_EQ("P1PORT", g_strCurPort);
    EXPECT_EQ(5, iPaperLeftMargin);
    EXPECT_EQ(240, CutPaper());
    EXPECT_EQ((std::vector<std::string>{"open:P1PORT", "cut@5"}), printer1.calls());
    // ClosePrinterEx closes only the current printer.
    EXPECT_EQ(240, ClosePrinterEx());
    EXPECT_FALSE(printer1.opened);
    EXPECT_TRUE(printer2.opened);
    // In queue mode it does nothing.
    g_bPrintQueue = true;
    // Printer 2 is still open from the cut above, so a close that did happen in queue mode would
    // be visible.
    SelectPrinter2();
    EXPECT_EQ(240, ClosePrinterEx());
    EXPECT_TRUE(printer2.opened);
}

// Each entry carries the margin in force when it was queued, 5 for the first and 7 for the second.
// The test takes the entries out itself, so it needs no printer thread, and it leaves both global
// queues empty.
TEST_F(ExportsTest, QueueModePushesAndReturnsAtOnce)
{
    g_bPrintQueue = true;
    ASSERT_TRUE(g_printQueue1.empty());
    EXPECT_EQ(240, PrintText("a", 10));
    SelectPrinter2();
    EXPECT_EQ(240, CutPaper());
    EXPECT_EQ(1u, g_printQueue1.size());
    EXPECT_EQ(1u, g_printQueue2.size());
    EXPECT_TRUE(printer1.calls().empty());   // nothing ran on the caller's thread
    std::shared_ptr<tagQueuedPrint> a = g_printQueue1.pop();
    std::shared_ptr<tagQueuedPrint> b = g_printQueue2.pop();
    EXPECT_EQ(PRINT_ENTRY_TEXT, a->entry.type);
    EXPECT_EQ("a", a->entry.data);
    EXPECT_EQ(10, a->entry.param);
    EXPECT_EQ(nullptr, a->entry.hSemaphore);
    EXPECT_EQ(5, a->leftMargin);
    EXPECT_EQ(PRINT_ENTRY_CUT, b->entry.type);
    EXPECT_EQ(7, b->leftMargin);
}

// A printer thread of its own over a private queue.
struct ThreadRig {
    // The slot handed to the thread holds the addresses of these members, so the rig must stay
    // where it is for as long as the thread runs.
    PrintQueue queue;
    BasePrint* printer;
    std::string port;
    tagPrinterSlot slot;
    HANDLE thread = nullptr;
    ThreadRig(BasePrint* p, const std::string& portName) : printer(p), port(portName)
    {
        slot = {&queue, &printer, &port};
        // Started last, once the slot is filled in, because the thread may read it at once.
        thread = CreateThread(nullptr, 0, PrinterThreadProc, &slot, 0, nullptr);
    }
    // The thread has to be gone before the members it points to are destroyed. It gets 50 ms after
    // windDown and is then ended by force.
    ~ThreadRig()
    {
        queue.windDown(GetTickCount());
        Sleep(50);
        TerminateThread(thread, 0);
        CloseHandle(thread);
    }
};

// True as soon as at least n calls are logged. A test that expects exactly n therefore sleeps a
// little longer and compares the whole log.
bool WaitForCalls(const FakePrinter& p, size_t n, DWORD ms)
{
    DWORD end = GetTickCount() + ms;
    while (p.calls().size() < n) {
        // The signed difference survives the wrap of the tick count: with end at 0x10 and the
        // clock at 0xFFFFFFF0 it is -32, so the wait goes on.
        if ((LONG)(GetTickCount() - end) > 0) return false;
        Sleep(5);
    }
    return true;
}

TEST_F(ExportsTest, ThreeQueuedJobsOneOpenOneClose)
{
    // At 30 ms a job, the second and third are queued while the first still prints, so the thread
    // finds more work and keeps the printer open.
    printer1.jobDelayMs = 30;
    ThreadRig rig(&printer1, "LPTX");
    tagPrintEntry e;
    // The same entry object is changed and pushed again, so the expected texts also show that a
    // queued job does not follow later changes to it.
    for (const char* t : {"one", "two", "three"}) {
        e.type = PRINT_ENTRY_TEXT;
        e.data = t;
        e.param = 10;
        rig.queue.push(e, 3);
    }
    // Five calls are one open, three jobs and one close. The pause after that would bring a stray
    // sixth to light.
    ASSERT_TRUE(WaitForCalls(printer1, 5, 5000));
    Sleep(100);
    EXPECT_EQ((std::vector<std::string>{"open:LPTX", "text:one:10@3", "text:two:10@3", "text:three:10@3",
                                        "close"}),
              printer1.calls());
    // the next burst opens again
    e.data = "four";
    rig.queue.push(e, 4);
    // Eight calls: the five before, then open, job and close.
    ASSERT_TRUE(WaitForCalls(printer1, 8, 5000));
    EXPECT_EQ("open:LPTX", printer1.calls()[5]);
    EXPECT_EQ("text:four:10@4", printer1.calls()[6]);
}

// Each job brings its own attempt to open, and a failed attempt drops that job: no cut and no
// close appear. The thread carries on, so a later job prints once the printer can be opened.
TEST_F(ExportsTest, PrinterThatCannotOpenDropsJobs)
{
    printer1.canOpen = false;
    ThreadRig rig(&printer1, "NOWHERE");
    tagPrintEntry e;
    e.type = PRINT_ENTRY_CUT;
    rig.queue.push(e, 0);
    rig.queue.push(e, 0);
    ASSERT_TRUE(WaitForCalls(printer1, 2, 5000));
    Sleep(100);
    EXPECT_EQ((std::vector<std::string>{"open:NOWHERE", "open:NOWHERE"}), printer1.calls());
    printer1.canOpen = true;
    rig.queue.push(e, 0);
    // Two failed opens, then open, cut and close; the cut is at index 3.
    ASSERT_TRUE(WaitForCalls(printer1, 5, 5000));
    EXPECT_EQ("cut@0", printer1.calls()[3]);
}

TEST_F(ExportsTest, QueuedJobKeepsItsMarginAcrossSelection)
{
    g_bPrintQueue = true;
    printer1.jobDelayMs = 20;
    ThreadRig rig(&printer1, "LPTX");
    // Jobs are queued for printer 1 (margin 5); printer 2 (margin 7) is
    // selected while they wait.
    g_pCurQueue = &rig.queue;
    // The current queue now is the rig's, so these exports feed its thread. At 20 ms a job, most
    // still wait when printer 2 is selected. A margin read at print time would show as "@7".
    for (int i = 0; i < 5; ++i) PrintText("m", 10);
    SelectPrinter2();
    ASSERT_TRUE(WaitForCalls(printer1, 7, 5000));
    for (size_t i = 1; i < 6; ++i) EXPECT_EQ("text:m:10@5", printer1.calls()[i]);
}

// Two threads with their own queues and ports drive the same printer object, so only a lock
// belonging to the device can keep their jobs apart.
TEST_F(ExportsTest, OneObjectServingBothQueuesRunsOneJobAtATime)
{
    printer1.jobDelayMs = 15;
    ThreadRig rigA(&printer1, "PA");
    ThreadRig rigB(&printer1, "PB");
    tagPrintEntry e;
    e.type = PRINT_ENTRY_CUT;
    for (int i = 0; i < 10; ++i) {
        rigA.queue.push(e, 1);
        rigB.queue.push(e, 2);
    }
    DWORD end = GetTickCount() + 10000;
    auto cuts = [&] {
        int n = 0;
        // rfind with position 0 looks only at the start of the string, so this counts the cuts and
        // skips the open and close entries.
        for (const std::string& c : printer1.calls()) n += c.rfind("cut", 0) == 0;
        return n;
    };
    while (cuts() < 20 && (LONG)(GetTickCount() - end) < 0) Sleep(10);
    EXPECT_EQ(20, cuts());
    EXPECT_EQ(0, printer1.overlaps.load());
    // each job saw the margin it was queued with
    for (const std::string& c : printer1.calls())
        if (c.rfind("cut", 0) == 0) {
            // Thread A's jobs carry margin 1 and B's carry 2. Anything else would mean that a job
            // ran with a margin it was not queued with.
            EXPECT_TRUE(c == "cut@1" || c == "cut@2") << c;
        }
}

TEST_F(ExportsTest, ConcurrentScaleExportsDoNotOverlap)
{
    // A scale that notices two operations at once.
    struct SlowScale : FakeScale {
        // Both overrides count into in and leave calls alone, since that vector has no lock and
        // two threads are at work here.
        std::atomic<int> in{0}, overlaps{0};
        tagScaleData getScaleData() override
        {
            if (in.fetch_add(1) > 0) overlaps++;
            Sleep(2);
            in--;
            return reading;
        }
        int setTare(int) override
        {
            if (in.fetch_add(1) > 0) overlaps++;
            Sleep(2);
            in--;
            return 0;
        }
    } slow;
    // Open from the start, so neither export goes through open(), which would write to calls.
    slow.opened = true;
    g_pScale = &slow;
    // Forty rounds of 2 ms on each thread keep reads and tare commands meeting for most of the
    // run.
    auto worker = [](bool read) {
        char rec[50];
        for (int i = 0; i < 40; ++i) {
            if (read) read_standard(rec);
            else send_tare("1");
        }
    };
    std::thread a(worker, true), b(worker, false);
    a.join();
    b.join();
    EXPECT_EQ(0, slow.overlaps.load());
    // slow ends with this function, so the global must not go on pointing at it.
    g_pScale = &scale;
}

TEST(DeviceLocks, OneLockPerDeviceOfTheRightKind)
{
    // The devices as the exports and the printer threads hand them over: a
    // scale's BaseScale part, a printer's BasePrint part.
    struct Case { const void* device; DeviceLock::Kind kind; };
    std::vector<Case> cases;
    // Only modes 0 to 6: any other falls back to the stream scale, whose lock would then appear
    // twice and fail the check for distinct locks.
    for (int mode = 0; mode <= 6; ++mode) cases.push_back({ScaleForType(mode), DeviceLock::LIGHT});
    cases.push_back({&g_LineDisplay, DeviceLock::LIGHT});
    for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 90})
        cases.push_back({PrinterForType(type, PRINTER_SLOT_1), DeviceLock::ABANDON_SAFE});
    cases.push_back({PrinterForType(-1, PRINTER_SLOT_2), DeviceLock::ABANDON_SAFE});
    std::vector<const DeviceLock*> seen;
    for (const Case& c : cases) {
        DeviceLock& l = DeviceLockFor(c.device);
        EXPECT_EQ(&l, &DeviceLockFor(c.device));
        EXPECT_EQ(c.kind, l.kind());
        // Compared with the locks of all devices before it, so two devices sharing one lock would
        // be noticed.
        for (const DeviceLock* other : seen) EXPECT_NE(other, &l);
        seen.push_back(&l);
    }
    // Other objects (stand-ins) get abandon-safe locks of their own, also when
    // asked for from several threads at once.
    int standIns[4];
    std::vector<std::thread> threads;
    std::vector<DeviceLock*> got(8);
    // Threads i and i + 4 ask for the same address at about the same time and must get the same
    // lock. Each writes its own element of a vector sized beforehand, so the results need no lock.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = &DeviceLockFor(&standIns[i % 4]); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(got[i % 4], got[i]);
        EXPECT_EQ(DeviceLock::ABANDON_SAFE, got[i]->kind());
        for (const DeviceLock* l : seen) EXPECT_NE(l, got[i]);
    }
    for (int i = 1; i < 4; ++i) EXPECT_NE(got[0], got[i]);
}

// Takes the lock and never gives it back; the thread ends only when the test terminates it.
DWORD WINAPI HoldLockAndWait(LPVOID p)
{
    static_cast<DeviceLock*>(p)->lock();
    Sleep(INFINITE);
    return 0;
}

TEST(DeviceLocks, BoundedWaits)
{
    // A light lock held by another thread: a bounded wait gives up after its
    // time (detach waits 500 ms), an unbounded one goes on once it is free.
    DeviceLock light(DeviceLock::LIGHT);
    std::atomic<bool> held{false}, release{false};
    // The holder has to be another thread: the lock can be taken again by its own holder, so a
    // second take on this thread would not wait.
    std::thread holder([&] {
        light.lock();
        held = true;
        while (!release) Sleep(1);
        light.unlock();
    });
    while (!held) Sleep(1);
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(light.lock(500));
    DWORD waited = GetTickCount() - t0;
    // Less than 500 because GetTickCount moves in steps of some 10 to 16 ms.
    EXPECT_GE(waited, 450u);
    EXPECT_LT(waited, 3000u);
    t0 = GetTickCount();
    // A wait of 0 tries once and returns at once.
    EXPECT_FALSE(light.lock(0));
    EXPECT_LT(GetTickCount() - t0, 100u);
    release = true;
    EXPECT_TRUE(light.lock(2000));
    light.unlock();
    holder.join();
    {
        DeviceLockGuard g(light, 500);
        EXPECT_TRUE(g.held());
    }
    EXPECT_TRUE(light.lock(0));   // the guard let it go
    light.unlock();

    // Its holder may take it again, as a mutex's may; it is free once every
    // take is released.
    ASSERT_TRUE(light.lock());
    // Three takes in all. After two releases the lock is still held once, which only a different
    // thread can notice.
    EXPECT_TRUE(light.lock(0));
    EXPECT_TRUE(light.lock());
    light.unlock();
    light.unlock();
    std::atomic<int> otherGot{-1};
    std::thread([&] { otherGot = light.lock(0) ? 1 : 0; }).join();
    EXPECT_EQ(0, otherGot.load());   // still held once
    light.unlock();
    std::thread([&] {
        otherGot = light.lock(0) ? 1 : 0;
        // Released on the thread that took it, before that thread ends.
        if (otherGot) light.unlock();
    }).join();
    EXPECT_EQ(1, otherGot.load());

    // An abandon-safe lock whose holder is ended by force is free at once.
    DeviceLock safe;
    HANDLE t = CreateThread(nullptr, 0, HoldLockAndWait, &safe, 0, nullptr);
    // Gives the new thread time to take the lock; the failed wait that follows confirms that it
    // did.
    Sleep(100);
    EXPECT_FALSE(safe.lock(50));
    TerminateThread(t, 0);
    // TerminateThread only requests the end, so the test waits until the thread is really gone
    // before it times the lock.
    WaitForSingleObject(t, 5000);
    CloseHandle(t);
    t0 = GetTickCount();
    EXPECT_TRUE(safe.lock(500));
    EXPECT_LT(GetTickCount() - t0, 200u);
    safe.unlock();
}

// Both slots share the table for the known types and differ only in the fallback: an unknown type
// gives g_InstructPrint in slot 1 and g_NonePrinter in slot 2. 10, 89 and 91 probe the edges of
// the gap around 90.
TEST(Selection, PrinterTable)
{
    struct Case { int type; BasePrint* printer1; BasePrint* printer2; };
    const Case cases[] = {
        {0, &g_InstructPrint, &g_InstructPrint},
        {1, &g_WeiHuangPrinter, &g_WeiHuangPrinter},
        {2, &g_GongdaPrinter, &g_GongdaPrinter},
        {3, &g_TopwayPrinter, &g_TopwayPrinter},
        {4, &g_TopwayPrinterUSB, &g_TopwayPrinterUSB},
        {5, &g_Lyn6300I, &g_Lyn6300I},
        {6, &g_TopwayPrinter1601A, &g_TopwayPrinter1601A},
        {7, &g_TopwayPrinter1602ALabel, &g_TopwayPrinter1602ALabel},
        {8, &g_TopwayPrinter1602AReceipt, &g_TopwayPrinter1602AReceipt},
        {9, &g_KQ40Printer, &g_KQ40Printer},
        {90, &g_KQ40UsbComPrinter, &g_KQ40UsbComPrinter},
        {10, &g_InstructPrint, &g_NonePrinter},
        {89, &g_InstructPrint, &g_NonePrinter},
        {91, &g_InstructPrint, &g_NonePrinter},
        {-1, &g_InstructPrint, &g_NonePrinter},
        {-5, &g_InstructPrint, &g_NonePrinter},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.printer1, PrinterForType(c.type, PRINTER_SLOT_1)) << c.type;
        EXPECT_EQ(c.printer2, PrinterForType(c.type, PRINTER_SLOT_2)) << c.type;
    }
}

// Modes outside 0 to 6 fall back to the stream scale, which is also the entry for mode 1.
TEST(Selection, ScaleTable)
{
    struct Case { int mode; BaseScale* scale; };
    const Case cases[] = {
        {0, &g_Dialog06ModeScale},     {1, &g_StreamModeScale},        {2, &g_QT310ModeScale},
        {3, &g_QT5200ModeScale},       {4, &g_MX7KScale},              {5, &g_ScaleModuleScale},
        {6, &g_ScaleModuleSocketScale}, {7, &g_StreamModeScale},       {-1, &g_StreamModeScale},
        {100, &g_StreamModeScale},
    };
    for (const Case& c : cases) EXPECT_EQ(c.scale, ScaleForType(c.mode)) << c.mode;
    EXPECT_EQ(3, DecimalPointPositionOf(&g_StreamModeScale));
    // A value other than the stream scale's 3 shows that the position comes from this scale's own
    // spec.
    g_MX7KScale.m_spec.pointPosition = 2;
    EXPECT_EQ(2, DecimalPointPositionOf(&g_MX7KScale));
}

TEST(Selection, AttachWithDefaults)
{
    // No config.ini beside the test program: every setting at its default.
    ProcessAttach(GetModuleHandleA(nullptr));
    // Without settings, printer 1 is a real type and printer 2 is g_NonePrinter, yet both slots
    // use port LPT1.
    EXPECT_EQ(&g_InstructPrint, g_pPrinter1);
    EXPECT_EQ(&g_NonePrinter, g_pPrinter2);
    EXPECT_EQ(&g_InstructPrint, g_pCurPrinter);
    EXPECT_EQ(&g_printQueue1, g_pCurQueue);
    EXPECT_EQ("LPT1", g_strCurPort);
    EXPECT_EQ(9, iPaperLeftMargin);
    EXPECT_EQ(&g_StreamModeScale, g_pScale);
    EXPECT_NE(nullptr, g_hPrinterThread1);
    EXPECT_NE(nullptr, g_hPrinterThread2);
    SelectPrinter2();
    EXPECT_EQ(&g_NonePrinter, g_pCurPrinter);
    EXPECT_EQ("LPT1", g_strCurPort);
    SelectPrinter1();
    DWORD t0 = GetTickCount();
    // Must exist before ProcessDetach runs, as it collects the debug messages looked for below.
    testsupport::DebugCapture cap;
    ProcessDetach();
    EXPECT_TRUE(cap.contains("Force Terminating printer 1 Thread\n"));
    EXPECT_TRUE(cap.contains("Force Terminating printer 2 Thread\n"));
    // Detaching waits for the printer threads before it ends them by force, and that wait has to
    // stay bounded.
    EXPECT_LT(GetTickCount() - t0, 10000u);
    ResetSettingsToDefaults();
}

}  // namespace
