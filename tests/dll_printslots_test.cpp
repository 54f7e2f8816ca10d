// Two printers through the real library: two printers of one class (one
// object) on two null-modem pairs, each job on its own slot's port, in queue
// and synchronous mode; two printers of different classes printing at the
// same time; and the device lock of a printer: jobs of two host threads never
// interleave, ClosePrinterEx waits for a running job, and one object serving
// both queues is never closed or moved under a job.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "print_frames.h"
#include "sim/PrinterSim.h"

using namespace dllhost;
using namespace testsupport;
using namespace printframes;

namespace {

const int kRowBytes = 72;       // 72 mm paper: 576 dots
const int kLynRowBytes = 54;    // the 54 mm model: 432 dots

bool WaitFor(const PrinterSim& sim, const std::string& marker, DWORD ms)
{
    DWORD end = GetTickCount() + ms;
    while (sim.received().find(marker) == std::string::npos) {
        if ((LONG)(GetTickCount() - end) > 0) return false;
        Sleep(5);
    }
    return true;
}

bool WaitForFrames(const PrinterSim& sim, int frames, DWORD ms, int rowBytes = kRowBytes)
{
    DWORD end = GetTickCount() + ms;
    while (CheckFrames(sim, rowBytes).complete < frames) {
        if ((LONG)(GetTickCount() - end) > 0) return false;
        Sleep(5);
    }
    return true;
}

// The markers in this order in the stream.
bool InOrder(const std::string& stream, const std::vector<std::string>& markers)
{
    size_t at = 0;
    for (const std::string& m : markers) {
        size_t p = stream.find(m, at);
        if (p == std::string::npos) return false;
        at = p + m.size();
    }
    return true;
}

// A bitmap of 48 rows: with bands of 1 mm (8 rows) it goes out in six bands
// with a pause before each band after the first.
std::string BandedBitmap()
{
    std::string path = CurrentDir() + "\\banded.bmp";
    WriteBmp(path, 200, 48, [](int x, int y) { return (x + y) % 3 == 0; });
    return path;
}

std::string BandingKeys(int delayMs)
{
    return Key("SplitBitmapSizeMM", 1) + Key("SplitBitmapDelay", delayMs);
}

// Both slots choose the instruction printer: one object, two ports. Jobs for
// each slot, interleaved with the selection, reach their own pair only; in
// queue mode printer 1 still has jobs queued (behind a slow banded bitmap)
// when printer 2's jobs run.
TEST(DllPrintSlots, OneObjectTwoPortsEachJobOnItsOwnPair)
{
    const std::string bitmap = BandedBitmap();
    for (int queue : {1, 0}) {
        SCOPED_TRACE(queue ? "queue mode" : "synchronous mode");
        PrinterSim one, two;
        ASSERT_TRUE(one.startSerial(ComPort(0, 1)));
        ASSERT_TRUE(two.startSerial(ComPort(1, 1)));
        Library lib(queue ? "sameclassq" : "sameclasss",
                    Ini(Key("PRINTQUEUE", queue) + Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", 0) +
                        Key("PRINTER2_TYPE", 0) + Key("PARALLELPORT_PRINTER", ComPath(ComPort(0, 0))) +
                        Key("PARALLELPORT_PRINTER2", ComPath(ComPort(1, 0))) + BandingKeys(150)));
        ASSERT_TRUE(lib.load());
        auto cmd = lib.fn<FnStrInt>("PrintCommand");
        auto select1 = lib.fn<FnVoid>("SelectPrinter1");
        auto select2 = lib.fn<FnVoid>("SelectPrinter2");
        EXPECT_EQ(240, lib.fn<FnStr>("PrintBitmap")(bitmap.c_str()));
        EXPECT_EQ(240, cmd("<A1>", 4));
        EXPECT_EQ(240, select2());
        EXPECT_EQ(240, cmd("<B1>", 4));
        EXPECT_EQ(240, select1());
        EXPECT_EQ(240, cmd("<A2>", 4));
        EXPECT_EQ(240, select2());
        EXPECT_EQ(240, cmd("<B2>", 4));
        EXPECT_EQ(240, lib.fn<FnStrInt>("PrintText")("two", 12));
        EXPECT_EQ(240, cmd("<B3>", 4));
        EXPECT_EQ(240, select1());
        EXPECT_EQ(240, cmd("<A3>", 4));
        EXPECT_TRUE(WaitFor(one, "<A3>", 10000));
        EXPECT_TRUE(WaitFor(two, "<B3>", 10000));
        EXPECT_TRUE(InOrder(one.received(), {"<A1>", "<A2>", "<A3>"}));
        EXPECT_TRUE(InOrder(two.received(), {"<B1>", "<B2>", "<B3>"}));
        EXPECT_EQ(std::string::npos, one.received().find("<B")) << "a job for printer 2 went out on printer 1";
        EXPECT_EQ(std::string::npos, two.received().find("<A")) << "a job for printer 1 went out on printer 2";
        // The bitmap and the text went out whole, each on its own printer.
        EXPECT_GT(one.size(), 48u * kRowBytes);
        EXPECT_GT(two.size(), 200u);
        lib.unload();
        one.stop();
        two.stop();
    }
}

// Printer 1 (instruction printer) prints a banded bitmap with pauses; a text
// job for printer 2 (another class, another object) comes out while the
// bitmap is still printing, in queue mode and from a second host thread in
// synchronous mode.
TEST(DllPrintSlots, TwoPrinterObjectsPrintAtTheSameTime)
{
    const std::string bitmap = BandedBitmap();
    for (int queue : {1, 0}) {
        SCOPED_TRACE(queue ? "queue mode" : "synchronous mode");
        PrinterSim one, two;
        ASSERT_TRUE(one.startPipe(queue ? "nvx-par1q" : "nvx-par1s"));
        ASSERT_TRUE(two.startPipe(queue ? "nvx-par2q" : "nvx-par2s"));
        Library lib(queue ? "parallelq" : "parallels",
                    Ini(Key("PRINTQUEUE", queue) + Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", 0) +
                        Key("PRINTER2_TYPE", 5) + Key("PARALLELPORT_PRINTER", one.path()) +
                        Key("PARALLELPORT_PRINTER2", two.path()) + BandingKeys(300)));
        ASSERT_TRUE(lib.load());
        auto bitmapJob = lib.fn<FnStr>("PrintBitmap");
        std::atomic<int> bitmapResult{0};
        std::thread host1;
        const DWORD t0 = GetTickCount();
        if (queue) {
            EXPECT_EQ(240, bitmapJob(bitmap.c_str()));
        } else {
            host1 = std::thread([&] { bitmapResult = bitmapJob(bitmap.c_str()); });
        }
        // The first band is out; five pauses of 300 ms are to come.
        ASSERT_TRUE(one.waitForSize(8 * kRowBytes, 5000));
        EXPECT_EQ(240, lib.fn<FnVoid>("SelectPrinter2")());
        const DWORD asked = GetTickCount();
        EXPECT_EQ(240, lib.fn<FnStrInt>("PrintText")("short", 12));
        ASSERT_TRUE(WaitForFrames(two, 1, 5000, kLynRowBytes));
        const DWORD textDone = GetTickCount();
        EXPECT_EQ(0, CheckFrames(one, kRowBytes).complete) << "the text waited for the bitmap";
        EXPECT_LT(textDone - asked, 700u);
        // The bitmap goes on to its end undisturbed.
        ASSERT_TRUE(WaitForFrames(one, 1, 10000));
        const Frames f = CheckFrames(one, kRowBytes);
        EXPECT_TRUE(f.ok) << f.problem;
        EXPECT_GE(f.endTicks[0] - t0, 1300u);   // five pauses of 300 ms
        EXPECT_GT(f.endTicks[0], CheckFrames(two, kLynRowBytes).endTicks[0]);
        if (host1.joinable()) host1.join();
        if (!queue) {
            EXPECT_EQ(240, bitmapResult.load());
        }
        lib.unload();
        one.stop();
        two.stop();
    }
}

// Synchronous mode: two host threads print on one printer at once; every
// job's frames reach the device whole, one job after the other.
TEST(DllPrintSlots, TwoHostThreadsNeverInterleaveOnePrinter)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-twohosts"));
    Library lib("twohosts", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("SPLITPRINT", 1) +
                                Key("PARALLELPORT_PRINTER", sim.path())));
    ASSERT_TRUE(lib.load());
    auto text = lib.fn<FnStrInt>("PrintText");
    std::atomic<int> failures{0};
    auto host = [&](const char* body) {
        for (int i = 0; i < 6; ++i)
            if (text(body, 12) != 240) ++failures;
    };
    std::thread a(host, "AAAA\nAAAA\nAAAA\nAAAA"), b(host, "BBBB\nBBBB\nBBBB\nBBBB");
    a.join();
    b.join();
    EXPECT_EQ(0, failures.load());
    ASSERT_TRUE(sim.waitQuiet(200, 5000));
    const Frames f = CheckFrames(sim, kRowBytes);
    EXPECT_TRUE(f.ok) << f.problem;
    EXPECT_EQ(2 * 6 * 4, f.complete);   // four lines a job, one frame a line
    lib.unload();
    sim.stop();
}

// Synchronous mode: ClosePrinterEx from another host thread while a slow
// banded bitmap prints waits for the job's end; the job is not cut off.
TEST(DllPrintSlots, ClosePrinterExWaitsForTheRunningJob)
{
    const std::string bitmap = BandedBitmap();
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-closewait"));
    Library lib("closewait", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("DISABLE_CLOSE_PRINTER", 0) +
                                 Key("PARALLELPORT_PRINTER", sim.path()) + BandingKeys(200)));
    ASSERT_TRUE(lib.load());
    std::atomic<int> result{0};
    std::atomic<DWORD> jobEnd{0};
    std::thread job([&] {
        result = lib.fn<FnStr>("PrintBitmap")(bitmap.c_str());
        jobEnd = GetTickCount();
    });
    ASSERT_TRUE(sim.waitForSize(8 * kRowBytes, 5000));   // the first band is out
    EXPECT_EQ(240, lib.fn<FnVoid>("ClosePrinterEx")());
    const DWORD closed = GetTickCount();
    job.join();
    EXPECT_EQ(240, result.load());
    EXPECT_GE(closed, jobEnd.load()) << "ClosePrinterEx returned " << (jobEnd.load() - closed)
                                     << " ms before the job ended";
    const Frames f = CheckFramesWhenComplete(sim, kRowBytes, 1);
    EXPECT_TRUE(f.ok) << f.problem;
    EXPECT_EQ(1, f.complete);
    EXPECT_EQ(1, sim.connections());
    // Closed after the job: the next job opens the printer again.
    EXPECT_EQ(240, lib.fn<FnVoid>("CutPaper")());
    EXPECT_EQ(2, sim.connections());
    lib.unload();
    sim.stop();
}

// Queue mode, one object on both queues (two ports): while printer 1's
// thread prints a slow banded bitmap, printer 2's job waits; the object is
// neither closed nor moved to printer 2's port under the bitmap.
TEST(DllPrintSlots, OneObjectOnBothQueuesIsNotClosedUnderAJob)
{
    const std::string bitmap = BandedBitmap();
    PrinterSim one, two;
    ASSERT_TRUE(one.startPipe("nvx-bothq1"));
    ASSERT_TRUE(two.startPipe("nvx-bothq2"));
    Library lib("bothqueues", Ini(Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", 0) + Key("PRINTER2_TYPE", 0) +
                                  Key("PARALLELPORT_PRINTER", one.path()) + Key("PARALLELPORT_PRINTER2", two.path()) +
                                  BandingKeys(200)));
    ASSERT_TRUE(lib.load());
    EXPECT_EQ(240, lib.fn<FnStr>("PrintBitmap")(bitmap.c_str()));
    ASSERT_TRUE(one.waitForSize(8 * kRowBytes, 5000));
    EXPECT_EQ(240, lib.fn<FnVoid>("SelectPrinter2")());
    EXPECT_EQ(240, lib.fn<FnStrInt>("PrintCommand")("<TWO>", 5));
    ASSERT_TRUE(WaitFor(two, "<TWO>", 10000));
    ASSERT_TRUE(WaitForFrames(one, 1, 5000));
    const Frames f = CheckFrames(one, kRowBytes);
    EXPECT_TRUE(f.ok) << f.problem;
    EXPECT_EQ(1, one.connections());
    EXPECT_GE(two.chunks().back().tick, f.endTicks[0]) << "printer 2's job ran during the bitmap";
    lib.unload();
    one.stop();
    two.stop();
}

}  // namespace
