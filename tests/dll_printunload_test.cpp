// Unloading the library in queue mode while its printer threads have work:
// jobs queued just before FreeLibrary print as far as the threads' wait
// allows, a job on its way stops whole at a band or frame boundary and does
// not keep the unload waiting past its bound, and the host lives on; at process exit (ExitProcess, in a child process
// that loads the library) the threads are already gone and nothing waits.
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "print_frames.h"
#include "sim/PrinterSim.h"

using namespace dllhost;
using namespace testsupport;
using namespace printframes;

namespace {

const int kRowBytes = 72;

std::vector<std::string> ForcedEnds(const DebugCapture& cap)
{
    std::vector<std::string> ends;
    for (const std::string& m : cap.messages())
        if (m.find("Force Terminating") != std::string::npos) ends.push_back(m);
    return ends;
}

const std::vector<std::string> kBothEnds = {"Force Terminating printer 1 Thread\n",
                                            "Force Terminating printer 2 Thread\n"};

// An unload in queue mode waits at most 1000 ms for each printer thread
// (about one second each, as the threads cannot end while the library's
// entry point runs), then closes the devices.
const DWORD kUnloadAtLeastMs = 1500;
const DWORD kUnloadBoundMs = 2500;

// Unloads the library: within the bound, each printer thread given its wait
// and then ended (the trace lines since cap began).
void ExpectUnloadWithinBound(Library& lib, const DebugCapture& cap)
{
    const DWORD ms = lib.unload();
    EXPECT_GE(ms, kUnloadAtLeastMs);
    EXPECT_LT(ms, kUnloadBoundMs);
    EXPECT_EQ(kBothEnds, ForcedEnds(cap));
}

double MicrosecondsSince(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now, freq;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&freq);
    return (now.QuadPart - start.QuadPart) * 1e6 / freq.QuadPart;
}

// A till that loads the library, queues its jobs and unloads it at once (or
// a moment later): the printer threads made at load may not have begun when
// the first job comes. The jobs accepted with 240 reach the printer whole
// (one frame or image a job) within the unload's bound, on every printer
// that prints without a new thread of the library, serial ports closed when
// the unload comes included; the host lives on. Only the first export of a
// queue waits for its thread; the others return at once.
// The thread takes jobs for the first 500 ms of its wait: 40 text jobs take
// about 150 ms here on a quiet machine, more than three times that with the
// whole suite running beside it. So the first kTakenAtLeast jobs must print
// (a receipt's worth and more, with room to spare under load); the rest may
// be dropped, but never arrive in part.
const int kTakenAtLeast = 20;
TEST(DllPrintUnload, JobsQueuedRightBeforeUnloadPrintWhole)
{
    struct Case {
        const char* name;
        int type;         // PRINTER_TYPE
        bool serial;      // on a COM port (else a pipe as its device file)
        int pair;         // the null-modem pair of a serial row
        int rowBytes;     // of a raster row
        bool pageFrames;  // a page frame a line (else raster blocks or images only)
        int jobs;
        DWORD pauseMs;    // from the last export to FreeLibrary
    };
    const Case cases[] = {
        {"instruction printer", 0, false, 0, 72, true, 40, 0},
        {"instruction printer, unloaded 20 ms later", 0, false, 0, 72, true, 40, 20},
        {"Lyn6300I", 5, false, 0, 54, true, 40, 0},
        {"Topway", 3, false, 0, 72, true, 40, 0},
        {"Topway on a serial port", 3, true, 0, 72, true, 40, 0},
        {"Topway USB", 4, false, 0, 48, true, 40, 0},
        {"Topway 1601A, sensor checked before each job", 6, false, 0, 60, false, 40, 0},
        {"Topway 1602A receipt", 8, false, 0, 108, false, 40, 0},
        {"Gongda on a serial port", 2, true, 1, 0, false, 40, 0},
        {"WeiHuang, ten jobs and its pause", 1, false, 0, 0, false, 10, 0},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "burst" + std::to_string(row++);
        PrinterSim sim;
        std::string port;
        if (c.serial) {
            ASSERT_TRUE(sim.startSerial(ComPort(c.pair, 1)));
            port = "COM" + std::to_string(ComPort(c.pair, 0));
        } else {
            ASSERT_TRUE(sim.startPipe("nvx-unload-" + tag));
            port = sim.path();
        }
        Library lib(tag, Ini(Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", c.type) + Key("PARALLELPORT_PRINTER", port)));
        ASSERT_TRUE(lib.load());
        auto text = lib.fn<FnStrInt>("PrintText");
        ASSERT_EQ(240, text("line 0", 12));   // waits until the printer thread takes jobs
        LARGE_INTEGER t0;
        QueryPerformanceCounter(&t0);
        for (int i = 1; i < c.jobs; ++i) ASSERT_EQ(240, text(("line " + std::to_string(i)).c_str(), 12));
        const double perCallUs = MicrosecondsSince(t0) / (c.jobs - 1);
        if (c.pauseMs) Sleep(c.pauseMs);
        DebugCapture cap;
        ExpectUnloadWithinBound(lib, cap);
        EXPECT_LT(perCallUs, 200.0) << "a queued job's export waited";
        // Nothing more comes, and the host is still here to see it.
        ASSERT_TRUE(sim.waitQuiet(500, 5000));
        if (c.pageFrames) {
            const Frames f = CheckFrames(sim, c.rowBytes);
            EXPECT_TRUE(f.ok) << f.problem;
            EXPECT_GE(f.complete, std::min(c.jobs, kTakenAtLeast)) << "jobs accepted before the unload were dropped";
            EXPECT_LE(f.complete, c.jobs);
        } else {
            const Blocks b = CheckBlocks(sim, c.rowBytes);
            EXPECT_TRUE(b.ok) << b.problem;
            EXPECT_GE(b.count, std::min(c.jobs, kTakenAtLeast)) << "jobs accepted before the unload were dropped";
            EXPECT_LE(b.count, c.jobs);
        }
        sim.stop();
    }
}

// FreeLibrary while a long job prints: a banded bitmap with pauses, or a
// text of many lines, each with short jobs queued behind it. The job is
// asked to stop at its next band or frame boundary when the last part of
// its thread's wait begins: it stops there within the wait, so every frame
// that went out is whole (the bitmap's page is ended after its last whole
// band), the unload stays within its bound and the host lives on; jobs
// behind a job that outlasts the wait are dropped.
TEST(DllPrintUnload, UnloadWhileAJobIsOnItsWay)
{
    const std::string bitmap = CurrentDir() + "\\long.bmp";
    ASSERT_TRUE(WriteBmp(bitmap, 300, 64, [](int x, int y) { return (x * y) % 5 == 0; }));
    std::string longText;
    for (int i = 0; i < 600; ++i) longText += "row " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        int type;         // PRINTER_TYPE
        bool serial;      // on a COM port (else a pipe as its device file)
        int rowBytes;
        bool pageFrames;  // page frames around the raster blocks
        bool isBitmap;
    };
    const Case cases[] = {
        {"instruction printer, bitmap", 0, false, 72, true, true},
        {"instruction printer, text", 0, false, 72, true, false},
        {"Topway on a serial port, bitmap", 3, true, 72, true, true},
        {"Topway on a serial port, text", 3, true, 72, true, false},
        {"Topway 1601A, bitmap", 6, false, 60, false, true},
        {"Topway 1601A, text", 6, false, 60, false, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "onitsway" + std::to_string(row++);
        PrinterSim sim;
        std::string port;
        if (c.serial) {
            ASSERT_TRUE(sim.startSerial(ComPort(2, 1)));
            port = "COM" + std::to_string(ComPort(2, 0));
        } else {
            ASSERT_TRUE(sim.startPipe("nvx-unload-" + tag));
            port = sim.path();
        }
        Library lib(tag, Ini(Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", c.type) + Key("PARALLELPORT_PRINTER", port) +
                             Key("SPLITPRINT", 1) + Key("SplitBitmapSizeMM", 1) + Key("SplitBitmapDelay", 400)));
        ASSERT_TRUE(lib.load());
        if (c.isBitmap) {
            ASSERT_EQ(240, lib.fn<FnStr>("PrintBitmap")(bitmap.c_str()));   // 8 bands, 7 pauses of 400 ms
        } else {
            ASSERT_EQ(240, lib.fn<FnStrInt>("PrintText")(longText.c_str(), 12));
        }
        for (int i = 0; i < 5; ++i) ASSERT_EQ(240, lib.fn<FnStrInt>("PrintCommand")("<BEHIND>", 8));
        ASSERT_TRUE(sim.waitForSize(8 * c.rowBytes, 5000));   // the job is on its way
        DebugCapture cap;
        const DWORD unloadStart = GetTickCount();
        ExpectUnloadWithinBound(lib, cap);
        ASSERT_TRUE(sim.waitQuiet(500, 5000));
        if (c.pageFrames) {
            const Frames f = CheckFrames(sim, c.rowBytes);
            EXPECT_TRUE(f.ok) << f.problem;
            ASSERT_GE(f.complete, 1);
            // The last frame ended within the printer thread's wait.
            EXPECT_LT(f.endTicks.back() - unloadStart, 1000u);
            if (c.isBitmap) {
                EXPECT_EQ(1, f.complete);
            }
        } else {
            const Blocks b = CheckBlocks(sim, c.rowBytes);
            EXPECT_TRUE(b.ok) << b.problem;
            EXPECT_GE(b.count, 1);
        }
        // The bitmap outlasts the wait: it ends after a whole band, and the
        // jobs behind it never start. (The text may end in time; the jobs
        // behind it then print.)
        if (c.isBitmap) {
            EXPECT_EQ(std::string::npos, sim.received().find("<BEHIND>"));
            EXPECT_FALSE(cap.contains("BandWriter - 8 Printed"));
        }
        sim.stop();
    }
}

// What a printer got of queued receipts, each a text job of three lines (a
// page frame a line) followed by a cut job: the receipts that ended with
// their cut, and the first receipt that did not hold its three lines (a text
// job begun and left, or cut into).
struct Receipts {
    int cut = 0;
    int linesAfterLastCut = 0;
    std::string problem;
};

const std::string kCut = "\x1B\x69";

Receipts ReadReceipts(const PrinterSim& sim, int linesEach)
{
    Receipts r;
    int lines = 0;
    for (const std::string& w : Writes(sim)) {
        if (IsPageEnd(w)) ++lines;
        if (w != kCut) continue;
        if (lines != linesEach && r.problem.empty())
            r.problem = "receipt " + std::to_string(r.cut) + " has " + std::to_string(lines) + " lines";
        ++r.cut;
        lines = 0;
    }
    r.linesAfterLastCut = lines;
    return r;
}

// A till that queues many receipts (three lines of text, then a cut) and
// unloads the library while they print, more of them than the printer
// thread's wait can print. Every receipt the printer got is whole; the last
// one may lack only its cut (its text job was the last job taken), and no
// text job was begun and left after its first line. Jobs not taken are
// dropped, and the unload keeps its bound. Each row unloads three times, so
// that the last job taken falls at different points of a receipt.
TEST(DllPrintUnload, QueuedReceiptsPrintWholeOrNotAtAll)
{
    struct Case {
        const char* name;
        int type;  // PRINTER_TYPE
        int rowBytes;
    };
    const Case cases[] = {
        {"instruction printer", 0, 72},
        {"Lyn6300I", 5, 54},
        {"Topway", 3, 72},
        {"Topway USB", 4, 48},
    };
    const int kReceipts = 400;
    int row = 0;
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::string tag = "receipt" + std::to_string(row++);
            PrinterSim sim;
            ASSERT_TRUE(sim.startPipe("nvx-u-" + tag));   // a port name has at most 29 characters
            Library lib(tag, Ini(Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", c.type) +
                                 Key("PARALLELPORT_PRINTER", sim.path()) + Key("SPLITPRINT", 1)));
            ASSERT_TRUE(lib.load());
            auto text = lib.fn<FnStrInt>("PrintText");
            auto cut = lib.fn<FnVoid>("CutPaper");
            for (int i = 0; i < kReceipts; ++i) {
                const std::string receipt = "Receipt " + std::to_string(i) + "\nApples 1.20\nTotal 1.20";
                ASSERT_EQ(240, text(receipt.c_str(), 12));
                ASSERT_EQ(240, cut());
            }
            DebugCapture cap;
            ExpectUnloadWithinBound(lib, cap);
            ASSERT_TRUE(sim.waitQuiet(500, 5000));
            const Frames f = CheckFrames(sim, c.rowBytes);
            EXPECT_TRUE(f.ok) << f.problem;
            const Receipts r = ReadReceipts(sim, 3);
            EXPECT_EQ("", r.problem);
            EXPECT_TRUE(r.linesAfterLastCut == 0 || r.linesAfterLastCut == 3)
                << "the last text job taken printed " << r.linesAfterLastCut << " of its 3 lines";
            EXPECT_GE(r.cut, 1) << "no receipt printed";
            EXPECT_LT(r.cut, kReceipts) << "the wait printed every receipt: the queue was too short";
            sim.stop();
        }
    }
}

// A printer on a serial line takes its bytes at the line's rate: a 58 mm
// printer (48 bytes a row) at 19200 baud takes a band of 8 rows in 200 ms. A
// banded bitmap without pauses is always sending a band when the unload
// asks it to stop: the band on its way goes out whole and the job stops at
// the band boundary after it, ending its page, before the transfers are cut;
// so no write failed and the page is closed.
TEST(DllPrintUnload, BandedJobAtASerialLineRateStopsAtABand)
{
    const int rowBytes = 48;
    const std::string bitmap = CurrentDir() + "\\serial-rate.bmp";
    ASSERT_TRUE(WriteBmp(bitmap, 300, 240, [](int x, int y) { return (x + y) % 7 == 0; }));   // 30 bands, 6 s
    const std::string logFile = CurrentDir() + "\\ZANLogs\\nuvex_io.log";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RemoveFileIfAny(logFile);
        PrinterSim sim;
        sim.setLineRate(19200);
        ASSERT_TRUE(sim.startPipe("nvx-u-rate" + std::to_string(round)));
        Library lib("serialrate" + std::to_string(round),
                    Ini(Key("COMMPORT_SCALE", 99) + Key("PARALLELPORT_PRINTER", sim.path()) +
                            Key("PRINTERWIDTH", rowBytes) + Key("SplitBitmapSizeMM", 1) + Key("SplitBitmapDelay", 0),
                        Key("MESSAGE", 1)));
        ASSERT_TRUE(lib.load());
        ASSERT_EQ(240, lib.fn<FnStr>("PrintBitmap")(bitmap.c_str()));
        ASSERT_TRUE(sim.waitForSize(2 * 8 * rowBytes, 5000));   // the job is on its way
        // Not a wait for anything: it moves the unload to another point of a band.
        Sleep(50 * round);
        DebugCapture cap;
        const DWORD unloadStart = GetTickCount();
        ExpectUnloadWithinBound(lib, cap);
        ASSERT_TRUE(sim.waitQuiet(500, 5000));
        const Frames f = CheckFrames(sim, rowBytes);
        EXPECT_TRUE(f.ok) << f.problem;
        ASSERT_EQ(1, f.complete);
        EXPECT_LT(f.endTicks.back() - unloadStart, 1000u);
        EXPECT_FALSE(cap.contains("BandWriter - 30 Printed"));
        EXPECT_EQ(std::string::npos, ReadTextFile(logFile).find("Error on writing to port"))
            << "a band was cut by the end of the transfers";
        sim.stop();
    }
}

// One printer object serves both printers (both of type 0, each on its own
// port): printer 2's banded bitmap holds it through the first part of the
// unload, while printer 1's text job, taken before the unload, waits for it.
// When the bitmap has ended, printer 1's job has been asked to stop and has
// sent nothing: it sends nothing at all (printer 1 gets only what opening
// it sends), not its first line.
TEST(DllPrintUnload, JobThatHasSentNothingWhenAskedToStopSendsNothing)
{
    const std::string bitmap = CurrentDir() + "\\shared.bmp";
    ASSERT_TRUE(WriteBmp(bitmap, 300, 24, [](int x, int y) { return (x * y) % 3 == 0; }));   // 3 bands
    PrinterSim sim1, sim2;
    ASSERT_TRUE(sim1.startPipe("nvx-u-shared1"));
    ASSERT_TRUE(sim2.startPipe("nvx-u-shared2"));
    Library lib("shared", Ini(Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", 0) + Key("PRINTER2_TYPE", 0) +
                              Key("PARALLELPORT_PRINTER", sim1.path()) + Key("PARALLELPORT_PRINTER2", sim2.path()) +
                              Key("SPLITPRINT", 1) + Key("SplitBitmapSizeMM", 1) + Key("SplitBitmapDelay", 400)));
    ASSERT_TRUE(lib.load());
    ASSERT_EQ(240, lib.fn<FnVoid>("SelectPrinter2")());
    ASSERT_EQ(240, lib.fn<FnStr>("PrintBitmap")(bitmap.c_str()));   // 3 bands, 2 pauses of 400 ms
    ASSERT_TRUE(sim2.waitForSize(8 * kRowBytes, 5000));              // its first band is out
    ASSERT_EQ(240, lib.fn<FnVoid>("SelectPrinter1")());
    ASSERT_EQ(240, lib.fn<FnStrInt>("PrintText")("Receipt\nApples 1.20\nTotal 1.20", 12));
    // The bitmap ends about 800 ms into the unload: after printer 1's job
    // was asked to stop (600 ms), before its transfers are ended (900 ms).
    DebugCapture cap;
    ExpectUnloadWithinBound(lib, cap);
    ASSERT_TRUE(sim1.waitQuiet(500, 5000));
    ASSERT_TRUE(sim2.waitQuiet(500, 5000));
    const Frames f2 = CheckFrames(sim2, kRowBytes);
    EXPECT_TRUE(f2.ok) << f2.problem;
    EXPECT_EQ(1, f2.complete) << "printer 2's bitmap did not end whole";
    EXPECT_GE(sim1.connections(), 1) << "printer 1's job never came to run";
    for (const std::string& w : Writes(sim1)) {
        EXPECT_FALSE(IsPageStart(w) || IsRasterHeader(w)) << "printer 1's job sent a line";
        EXPECT_NE(std::string("\x10"), w) << "printer 1's job asked whether the printer is ready";
        EXPECT_NE(std::string("\x1B\x3D\x01", 3), w) << "printer 1's job sent its first command";
    }
    sim1.stop();
    sim2.stop();
}

// A printer that stops taking data in the middle of a long job: the job's
// write would wait seconds for it, so the job never reaches the boundary it
// is asked to stop at. At the very end of detach's wait for the thread, the
// thread's transfers are ended, so the job stops at its write (and logs that
// the write failed) and the thread is ended where it holds nothing, not
// inside the write; the unload keeps its bound.
TEST(DllPrintUnload, JobOnAStalledPrinterStopsAtItsWrite)
{
    std::string longText;
    for (int i = 0; i < 600; ++i) longText += "row " + std::to_string(i) + "\n";
    const std::string logFile = CurrentDir() + "\\ZANLogs\\nuvex_io.log";
    RemoveFileIfAny(logFile);
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-unload-stalled"));
    Library lib("stalled", Ini(Key("COMMPORT_SCALE", 99) + Key("PARALLELPORT_PRINTER", sim.path()) + Key("SPLITPRINT", 1),
                               Key("MESSAGE", 1)));
    ASSERT_TRUE(lib.load());
    Sleep(300);
    ASSERT_EQ(240, lib.fn<FnStrInt>("PrintText")(longText.c_str(), 12));
    ASSERT_TRUE(sim.waitForSize(8 * kRowBytes, 5000));
    sim.setStalled(true);
    Sleep(500);   // the pipe's buffer fills up; the job's write now waits for the printer
    DebugCapture cap;
    ExpectUnloadWithinBound(lib, cap);
    sim.setStalled(false);
    ASSERT_TRUE(sim.waitQuiet(500, 5000));
    EXPECT_NE(std::string::npos, ReadTextFile(logFile).find("Error on writing to port"));
    sim.stop();
}

// The child process: loads the library in queue mode, records the debug
// output in a file as it comes, and ends either with ExitProcess or with
// FreeLibrary followed by ExitProcess. In modes "exit" and "free" it prints
// ten short jobs and ends once they have printed; in "busy-text" and
// "busy-bitmap" it calls ExitProcess while one long job is on its way.
HANDLE s_childOut = INVALID_HANDLE_VALUE;

void ChildWrite(const std::string& line)
{
    DWORD n = 0;
    if (s_childOut != INVALID_HANDLE_VALUE) WriteFile(s_childOut, line.data(), (DWORD)line.size(), &n, nullptr);
}

LONG CALLBACK ChildDebugHandler(PEXCEPTION_POINTERS info)
{
    EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->ExceptionCode == 0x40010006 && rec->NumberParameters >= 2 && rec->ExceptionInformation[1]) {
        size_t len = (size_t)rec->ExceptionInformation[0];
        ChildWrite("debug: " + std::string((const char*)rec->ExceptionInformation[1], len ? len - 1 : 0));
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

int RunChild(const std::string& mode, const std::string& folder, const std::string& outFile, const std::string& port)
{
    s_childOut = CreateFileA(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    AddVectoredExceptionHandler(1, ChildDebugHandler);
    const bool busy = mode.compare(0, 5, "busy-") == 0;
    const std::string banded = Key("SPLITPRINT", 1) + Key("SplitBitmapSizeMM", 1) + Key("SplitBitmapDelay", 400);
    Library* lib = new Library(folder, Ini(Key("COMMPORT_SCALE", 99) + Key("PARALLELPORT_PRINTER", port) +
                                           (busy ? banded : std::string())));
    if (!lib->load()) return 2;
    Sleep(300);
    auto text = lib->fn<FnStrInt>("PrintText");
    if (mode == "busy-text") {
        std::string longText;
        for (int i = 0; i < 600; ++i) longText += "row " + std::to_string(i) + "\n";
        text(longText.c_str(), 12);
        Sleep(150);   // the text is being drawn and sent (it takes about half a second)
    } else if (mode == "busy-bitmap") {
        const std::string bitmap = CurrentDir() + "\\exit.bmp";
        if (!WriteBmp(bitmap, 300, 64, [](int x, int y) { return (x * y) % 5 == 0; })) return 3;
        lib->fn<FnStr>("PrintBitmap")(bitmap.c_str());   // 8 bands, 7 pauses of 400 ms
        Sleep(600);   // in the pause after the second band
    } else {
        for (int i = 0; i < 10; ++i) text("exit", 12);
        Sleep(1500);   // the jobs have printed; the threads wait for the next
    }
    if (mode == "free") {
        DWORD ms = lib->unload();
        ChildWrite("unloaded in " + std::to_string(ms) + "\n");
    }
    ChildWrite("exiting at " + std::to_string(GetTickCount()) + "\n");
    ExitProcess(7);
}

struct ChildRun {
    DWORD exitCode = 0;
    DWORD exitMs = 0;   // from the child's ExitProcess call to its end
    std::string output;
};

ChildRun RunChildProcess(const std::string& mode, const std::string& port)
{
    ChildRun run;
    char exe[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    const std::string out = CurrentDir() + "\\child-" + mode + ".txt";
    std::string cmd = std::string("\"") + exe + "\" --exit-child " + mode + " child-" + mode + " \"" + out + "\" " + port;
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
        return run;
    }
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the child did not end";
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    const DWORD ended = GetTickCount();
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    run.output = ReadTextFile(out);
    size_t at = run.output.find("exiting at ");
    if (at != std::string::npos) run.exitMs = ended - (DWORD)strtoul(run.output.c_str() + at + 11, nullptr, 10);
    return run;
}

// At process exit the printer threads are gone before the library's detach
// runs: it waits for nothing and writes no forced-end line. Unloading first
// (the same child, FreeLibrary then ExitProcess) shows both lines, so the
// child's capture of the debug output works. Each child's jobs reached the
// printer, so its threads were running.
TEST(DllPrintUnload, ProcessExitWaitsForNoThread)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-unload-exit"));
    ChildRun exitRun = RunChildProcess("exit", sim.path());
    EXPECT_EQ(7u, exitRun.exitCode) << exitRun.output;
    EXPECT_EQ(std::string::npos, exitRun.output.find("Force Terminating")) << exitRun.output;
    EXPECT_NE(std::string::npos, exitRun.output.find("exiting at")) << exitRun.output;
    EXPECT_LT(exitRun.exitMs, 1000u) << exitRun.output;   // the threads' waits would take two seconds
    EXPECT_EQ(10, CheckFrames(sim, kRowBytes).complete);
    sim.clear();

    ChildRun freeRun = RunChildProcess("free", sim.path());
    EXPECT_EQ(7u, freeRun.exitCode) << freeRun.output;
    EXPECT_NE(std::string::npos, freeRun.output.find("debug: Force Terminating printer 1 Thread\n")) << freeRun.output;
    EXPECT_NE(std::string::npos, freeRun.output.find("debug: Force Terminating printer 2 Thread\n")) << freeRun.output;
    EXPECT_EQ(10, CheckFrames(sim, kRowBytes).complete);
    sim.stop();
}

// ExitProcess while a job is on its way: a long text being drawn and sent,
// or a banded bitmap between two of its bands. The thread is ended in the
// middle of the job, detach waits for nothing, and the process ends at once.
TEST(DllPrintUnload, ProcessExitInTheMiddleOfAJob)
{
    for (const char* mode : {"busy-text", "busy-bitmap"}) {
        SCOPED_TRACE(mode);
        PrinterSim sim;
        ASSERT_TRUE(sim.startPipe(std::string("nvx-exit-") + mode));
        ChildRun run = RunChildProcess(mode, sim.path());
        EXPECT_EQ(7u, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("exiting at")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("Force Terminating")) << run.output;
        EXPECT_LT(run.exitMs, 10000u) << run.output;
        EXPECT_GT(sim.received().size(), 0u) << "the job had not begun";
        if (std::string(mode) == "busy-bitmap") {
            EXPECT_NE(std::string::npos, run.output.find("BandWriter - 2 Printed")) << run.output;
            EXPECT_EQ(std::string::npos, run.output.find("BandWriter - 8 Printed")) << run.output;
        }
        sim.stop();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 6 && strcmp(argv[1], "--exit-child") == 0) return RunChild(argv[2], argv[3], argv[4], argv[5]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
