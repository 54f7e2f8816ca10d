// Bitmap files of every kind the system loader reads, through the real
// library as a till hands them over: PrintBitmap and a JSON layout's "bmp"
// item on the instruction printer, with the printer simulator serving a pipe
// as its device file, in queue mode and in synchronous mode. Each file
// prints its picture, one raster row per image row; run-length files whose
// streams pass their picture print nothing and fail a synchronous job.
#include <gtest/gtest.h>
#include <windows.h>
#include <sstream>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const int kW = 50, kH = 30;

// wine's loader draws none of the rows of a top-down file: their number is
// checked, not their dots.
bool DotsChecked(const BmpSample& s) { return s.name.find("top-down") == std::string::npos; }

// Where rows [first, first + rows) of the image differ from the picture
// drawn from their top-left dot (white below it); "" when they do not.
std::string Difference(const rasterdec::RasterImage& image, int first, int rows)
{
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < image.width(); ++x) {
            const bool want = x < kW && y < kH && KindsPicture(x, y);
            if (image.dot(x, first + y) != want) {
                std::ostringstream out;
                out << "dot " << x << "," << y << " is " << (want ? "white" : "black");
                return out.str();
            }
        }
    return "";
}

std::string JsonPath(const std::string& path)
{
    std::string s;
    for (char c : path) s += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return s;
}

std::string BmpLayout(const std::string& path)
{
    return "{\"name\":\"k\",\"size\":\"40, 5\",\"items\":[{\"type\":\"bmp\",\"startpos\":\"0, 0\",\"path\":\"" +
           JsonPath(path) + "\"}]}";
}

// Waits until the simulator holds n closed page frames (each job's image is
// one) and returns what it decodes.
rasterdec::Decoded WaitForPages(const PrinterSim& sim, size_t n, DWORD timeoutMs)
{
    const DWORD end = GetTickCount() + timeoutMs;
    for (;;) {
        rasterdec::Decoded d = sim.decode();
        size_t closed = 0;
        for (const rasterdec::PageFrame& p : d.pages) closed += p.closed ? 1 : 0;
        if (closed >= n || (LONG)(GetTickCount() - end) >= 0) return d;
        Sleep(20);
    }
}

std::string Ini(const PrinterSim& sim, bool queue)
{
    return dllhost::Ini((queue ? std::string() : Key("PRINTQUEUE", 0)) + Key("COMMPORT_SCALE", 99) +
                        Key("SplitBitmapDelay", 0) + Key("PAPERLEFTMARGIN", 0) +
                        Key("PARALLELPORT_PRINTER", sim.path()));
}

}  // namespace

// Queue mode first (see dll_nothing_printed_test): every job is accepted at
// once; the printer thread prints each kind as its picture and nothing of
// the malformed streams.
TEST(DllBitmapKinds, QueuedFilesOfEveryKindPrintTheirPictures)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-kindsq"));
    Library lib("queue", Ini(sim, true));
    ASSERT_TRUE(lib.load());
    auto printBitmap = lib.fn<FnStr>("PrintBitmap");
    const std::vector<BmpSample> kinds = BitmapFileKinds(kW, kH, KindsPicture);
    const std::vector<BmpSample> bad = MalformedRunLengthFiles();
    // Each malformed file right after a good one: what it printed would sit
    // between two pictures.
    std::vector<const BmpSample*> order;
    for (size_t i = 0; i < kinds.size(); ++i) {
        order.push_back(&kinds[i]);
        if (i < bad.size()) order.push_back(&bad[i]);
    }
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string path = CurrentDir() + "\\queued" + std::to_string(i) + ".bmp";
        ASSERT_TRUE(WriteTextFile(path, order[i]->bytes));
        EXPECT_EQ(240, printBitmap(path.c_str())) << order[i]->name;
    }
    rasterdec::Decoded d = WaitForPages(sim, kinds.size(), 60000);
    ASSERT_EQ(kinds.size(), d.pages.size());
    EXPECT_EQ((int)kinds.size() * kH, d.image.rows());
    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(kinds[i].name);
        EXPECT_TRUE(d.pages[i].closed);
        EXPECT_EQ(kH, d.pages[i].rowCount);
        if (DotsChecked(kinds[i])) {
            EXPECT_EQ("", Difference(d.image, d.pages[i].firstRow, d.pages[i].rowCount));
        }
    }
    lib.unload();
    sim.stop();
}

TEST(DllBitmapKinds, SynchronousJobsPrintEveryKindAndFailForMalformedStreams)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-kinds"));
    Library lib("sync", Ini(sim, false));
    ASSERT_TRUE(lib.load());
    auto printBitmap = lib.fn<FnStr>("PrintBitmap");
    auto printJson = lib.fn<FnStr>("PrintJsonFmt");
    const std::string path = CurrentDir() + "\\kind.bmp";
    const std::string layout = BmpLayout(path);
    for (const BmpSample& s : BitmapFileKinds(kW, kH, KindsPicture)) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(WriteTextFile(path, s.bytes));
        sim.clear();
        EXPECT_EQ(240, printBitmap(path.c_str()));
        rasterdec::Decoded d = WaitForPages(sim, 1, 10000);
        ASSERT_EQ(1u, d.pages.size());
        EXPECT_EQ(kH, d.image.rows());
        if (DotsChecked(s)) {
            EXPECT_EQ("", Difference(d.image, 0, d.image.rows()));
        }

        sim.clear();
        EXPECT_EQ(240, printJson(layout.c_str()));
        d = WaitForPages(sim, 1, 10000);
        ASSERT_EQ(1u, d.pages.size());
        EXPECT_EQ(40, d.image.rows());
        if (DotsChecked(s)) {
            EXPECT_EQ("", Difference(d.image, 0, d.image.rows())) << "layout";
        }
    }
    for (const BmpSample& s : MalformedRunLengthFiles()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(WriteTextFile(path, s.bytes));
        sim.clear();
        EXPECT_EQ(241, printBitmap(path.c_str()));
        // The layout after it is the only image: the failed job sent none.
        EXPECT_EQ(240, printJson(layout.c_str()));
        rasterdec::Decoded d = WaitForPages(sim, 1, 10000);
        ASSERT_EQ(1u, d.pages.size());
        EXPECT_EQ(40, d.image.rows());
        EXPECT_EQ(0, d.image.inkCount()) << "the item draws nothing";
    }
    lib.unload();
    sim.stop();
}
