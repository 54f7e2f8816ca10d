// The print exports through the real library, on the instruction printer
// with the printer simulator serving a pipe as its device file: queue mode
// (one open per burst, jobs in order, a close when the queue runs dry),
// synchronous mode (the printer stays open until ClosePrinterEx, which reads
// DISABLE_CLOSE_PRINTER afresh), the checks made before a job and the
// failure codes.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace dllhost;
using namespace testsupport;

namespace {

// Positions of the markers in the stream, in order; npos when one is missing
// or out of order.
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

bool WaitFor(const PrinterSim& sim, const std::string& marker, DWORD ms)
{
    DWORD end = GetTickCount() + ms;
    while (sim.received().find(marker) == std::string::npos) {
        if ((LONG)(GetTickCount() - end) > 0) return false;
        Sleep(10);
    }
    return true;
}

bool WaitConnections(const PrinterSim& sim, int n, DWORD ms)
{
    DWORD end = GetTickCount() + ms;
    while (sim.connections() < n) {
        if ((LONG)(GetTickCount() - end) > 0) return false;
        Sleep(10);
    }
    return true;
}

std::string BitmapFile()
{
    // A 16 x 8 monochrome bitmap, all black.
    std::string bmp;
    auto u16 = [&](unsigned v) { bmp += (char)(v & 0xFF); bmp += (char)(v >> 8); };
    auto u32 = [&](unsigned v) { u16(v & 0xFFFF); u16(v >> 16); };
    const unsigned rowBytes = 4, rows = 8, offset = 14 + 40 + 8;
    bmp += "BM";
    u32(offset + rowBytes * rows); u32(0); u32(offset);
    u32(40); u32(16); u32(rows); u16(1); u16(1); u32(0); u32(rowBytes * rows); u32(2835); u32(2835); u32(2); u32(0);
    u32(0x00000000); u32(0x00FFFFFF);   // palette: 0 black, 1 white
    bmp += std::string(rowBytes * rows, '\0');
    std::string path = CurrentDir() + "\\black.bmp";
    WriteTextFile(path, bmp);
    return path;
}

// Port names are kept to 29 characters by the configuration reader, so the
// simulators serve short pipe names.
TEST(DllPrint, QueueModeBurstOpensOnceRunsInOrderClosesWhenDry)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-burst"));
    Library lib("queue", Ini(Key("COMMPORT_SCALE", 99) + Key("PARALLELPORT_PRINTER", sim.path())));
    ASSERT_TRUE(lib.load());
    auto cmd = lib.fn<FnStrInt>("PrintCommand");
    DWORD t0 = GetTickCount();
    EXPECT_EQ(240, cmd("<JOB1>", 6));
    EXPECT_EQ(240, cmd("<JOB2>", 6));
    EXPECT_EQ(240, cmd("<JOB3>\0tail", 11));   // zero bytes go out too
    EXPECT_LT(GetTickCount() - t0, 1000u);   // queued, not printed, on the caller's thread
    ASSERT_TRUE(WaitFor(sim, std::string("<JOB3>\0tail", 11), 5000));
    EXPECT_TRUE(InOrder(sim.received(), {"<JOB1>", "<JOB2>", std::string("<JOB3>\0tail", 11)}));
    EXPECT_EQ(1, sim.connections());
    // The queue ran dry: the printer was closed, the next job opens it again.
    Sleep(300);
    EXPECT_EQ(240, lib.fn<FnVoid>("CutPaper")());
    ASSERT_TRUE(WaitConnections(sim, 2, 5000));
    ASSERT_TRUE(sim.waitQuiet(200, 3000));
    EXPECT_EQ(1, rasterdec::Decode(sim.received()).count("ESC i"));
    // A text job comes out as a raster image with ink.
    sim.clear();
    EXPECT_EQ(240, lib.fn<FnStrInt>("PrintText")("Hello 123", 12));
    ASSERT_TRUE(sim.waitForSize(100, 5000));
    ASSERT_TRUE(sim.waitQuiet(300, 5000));
    rasterdec::Decoded d = rasterdec::Decode(sim.received());
    EXPECT_GT(d.image.inkCount(), 0) << d.names();
    lib.unload();
    sim.stop();
}

TEST(DllPrint, ChecksBeforeTheJobInBothModes)
{
    const std::string missing = CurrentDir() + "\\no-such.bmp";
    const std::string bitmap = BitmapFile();
    for (int queue : {1, 0}) {
        PrinterSim sim;
        ASSERT_TRUE(sim.startPipe(queue ? "nvx-checks" : "nvx-checks2"));
        Library lib("checks" + std::to_string(queue),
                    Ini(Key("PRINTQUEUE", queue) + Key("COMMPORT_SCALE", 99) + Key("PARALLELPORT_PRINTER", sim.path()) +
                        Key("DEFAULTSMALLESTFONTSIZE", 10) + Key("DEFAULTBIGGESTFONTSIZE", 40)));
        ASSERT_TRUE(lib.load());
        auto text = lib.fn<FnStrInt>("PrintText");
        struct Case { int size; int result; };
        const Case cases[] = {{9, 242}, {41, 243}, {-10, 242}, {1000, 243}};
        for (const Case& c : cases) EXPECT_EQ(c.result, text("x", c.size)) << c.size << " queue " << queue;
        EXPECT_EQ(245, lib.fn<FnStr>("PrintBitmap")(missing.c_str())) << queue;
        EXPECT_EQ(245, lib.ordinal<FnStr>(11)(missing.c_str())) << queue;   // PrintBitmapFile
        EXPECT_EQ(245, lib.fn<FnStr>("PrintBitmap")(nullptr)) << queue;
        Sleep(200);
        EXPECT_EQ(0, sim.connections()) << queue;   // nothing reached the printer
        EXPECT_EQ(240, text("limits", 10)) << queue;
        EXPECT_EQ(240, text("limits", 40)) << queue;
        EXPECT_EQ(240, text(nullptr, 20)) << queue;
        EXPECT_EQ(240, lib.fn<FnStr>("PrintBitmap")(bitmap.c_str())) << queue;
        EXPECT_EQ(240, lib.fn<FnStr>("PrintBitmapFile")(bitmap.c_str())) << queue;
        ASSERT_TRUE(sim.waitForSize(100, 5000));
        ASSERT_TRUE(sim.waitQuiet(300, 10000));
        lib.unload();
        sim.stop();
    }
}

TEST(DllPrint, SynchronousPrinterStaysOpenUntilClosePrinterEx)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-sync"));
    const std::string base = Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("PARALLELPORT_PRINTER", sim.path());
    Library lib("sync", Ini(base + Key("DISABLE_CLOSE_PRINTER", 1)));
    ASSERT_TRUE(lib.load());
    auto cmd = lib.fn<FnStrInt>("PrintCommand");
    auto closePrinter = lib.ordinal<FnVoid>(4);
    EXPECT_EQ(240, cmd("<A>", 3));
    EXPECT_EQ(240, cmd("<B>", 3));
    EXPECT_TRUE(WaitFor(sim, "<B>", 3000));
    EXPECT_TRUE(InOrder(sim.received(), {"<A>", "<B>"}));
    EXPECT_EQ(1, sim.connections());
    // Closing is disabled in the file: the printer stays open.
    EXPECT_EQ(240, closePrinter());
    EXPECT_EQ(240, cmd("<C>", 3));
    EXPECT_EQ(1, sim.connections());
    // The setting changed while the library runs: the next call sees it.
    lib.writeIni(Ini(base + Key("DISABLE_CLOSE_PRINTER", 0)));
    EXPECT_EQ(240, closePrinter());
    EXPECT_EQ(240, cmd("<D>", 3));
    EXPECT_EQ(2, sim.connections());
    lib.writeIni(Ini(base + Key("DISABLE_CLOSE_PRINTER", 5)));   // any non-zero value disables
    EXPECT_EQ(240, closePrinter());
    EXPECT_EQ(240, cmd("<E>", 3));
    EXPECT_EQ(2, sim.connections());
    EXPECT_TRUE(WaitFor(sim, "<E>", 3000));
    EXPECT_TRUE(InOrder(sim.received(), {"<A>", "<B>", "<C>", "<D>", "<E>"}));
    lib.unload();
    sim.stop();
}

TEST(DllPrint, SynchronousFailureCodes)
{
    Library lib("fail", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) +
                            Key("PARALLELPORT_PRINTER", "\\\\.\\pipe\\nvx-none")));
    ASSERT_TRUE(lib.load());
    struct Case { const char* name; int result; };
    const Case cases[] = {{"CutPaper", 241}, {"OpenCashDrawerEx", 241}, {"JumpToNextPage", 241},
                          {"BeginPrint", 240}, {"OpenPrinter", 240}, {"ClosePrinterEx", 240}};
    for (const Case& c : cases) EXPECT_EQ(c.result, lib.fn<FnVoid>(c.name)()) << c.name;
    EXPECT_EQ(244, lib.fn<FnStrInt>("PrintText")("abc", 12));
    EXPECT_EQ(241, lib.fn<FnStr>("PrintJsonFmt")("{}"));
    EXPECT_EQ(241, lib.fn<FnStrInt>("PrintCommand")("abc", 3));
    EXPECT_EQ(241, lib.fn<FnStr>("PrintBitmap")(BitmapFile().c_str()));
}

TEST(DllPrint, OneObjectForBothPrintersInSynchronousMode)
{
    PrinterSim one, two;
    ASSERT_TRUE(one.startPipe("nvx-one"));
    ASSERT_TRUE(two.startPipe("nvx-two"));
    Library lib("shared", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("PRINTER2_TYPE", 0) +
                              Key("PARALLELPORT_PRINTER", one.path()) + Key("PARALLELPORT_PRINTER2", two.path())));
    ASSERT_TRUE(lib.load());
    auto cmd = lib.fn<FnStrInt>("PrintCommand");
    EXPECT_EQ(240, cmd("<P1>", 4));
    EXPECT_EQ(240, lib.fn<FnVoid>("SelectPrinter2")());
    // The one object is still open on printer 1's port: it is moved to
    // printer 2's port for this job.
    EXPECT_EQ(240, cmd("<P2>", 4));
    EXPECT_EQ(240, lib.fn<FnVoid>("SelectPrinter1")());
    EXPECT_EQ(240, cmd("<P1-AGAIN>", 10));
    EXPECT_TRUE(WaitFor(one, "<P1-AGAIN>", 3000));
    EXPECT_TRUE(WaitFor(two, "<P2>", 3000));
    EXPECT_TRUE(InOrder(one.received(), {"<P1>", "<P1-AGAIN>"}));
    EXPECT_EQ(std::string::npos, one.received().find("<P2>"));
    EXPECT_EQ(std::string::npos, two.received().find("<P1"));
    EXPECT_EQ(2, one.connections());
    EXPECT_EQ(1, two.connections());
    lib.unload();
    one.stop();
    two.stop();
}

TEST(DllPrint, QueueModeEachPrinterOnItsOwnPort)
{
    PrinterSim one, two;
    ASSERT_TRUE(one.startPipe("nvx-q1"));
    ASSERT_TRUE(two.startPipe("nvx-q2"));
    Library lib("twoqueues", Ini(Key("COMMPORT_SCALE", 99) + Key("PRINTER2_TYPE", 5) +
                                 Key("PARALLELPORT_PRINTER", one.path()) + Key("PARALLELPORT_PRINTER2", two.path())));
    ASSERT_TRUE(lib.load());
    auto cmd = lib.fn<FnStrInt>("PrintCommand");
    EXPECT_EQ(240, cmd("<TO-1>", 6));
    EXPECT_EQ(240, lib.fn<FnVoid>("SelectPrinter2")());
    EXPECT_EQ(240, cmd("<TO-2>", 6));
    EXPECT_EQ(240, lib.fn<FnVoid>("SelectPrinter1")());
    EXPECT_EQ(240, cmd("<TO-1-AGAIN>", 12));
    EXPECT_TRUE(WaitFor(one, "<TO-1-AGAIN>", 5000));
    EXPECT_TRUE(WaitFor(two, "<TO-2>", 5000));
    EXPECT_TRUE(InOrder(one.received(), {"<TO-1>", "<TO-1-AGAIN>"}));
    EXPECT_EQ(std::string::npos, one.received().find("<TO-2>"));
    EXPECT_EQ(std::string::npos, two.received().find("<TO-1"));
    lib.unload();
    one.stop();
    two.stop();
}

}  // namespace
