// Bitmap files of every kind the system loader reads, through the real
// library as a till hands them over: PrintBitmap and a JSON layout's "bmp"
// item on the instruction printer, with the printer simulator serving a pipe
// as its device file, in queue mode and in synchronous mode. Each file
// prints its picture, one raster row per image row; run-length files whose
// streams pass their picture, or whose headers claim a longer stream than
// they hold, print nothing and fail a synchronous job. A bare file name
// prints the file of the current folder.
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

// Where rows [first, first + rows) of the image differ from the picture of
// w x h dots drawn from their top-left dot (white below it and right of
// it); "" when they do not.
std::string Difference(const rasterdec::RasterImage& image, int first, int rows,
                       bool (*picture)(int, int) = KindsPicture, int w = kW, int h = kH)
{
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < image.width(); ++x) {
            const bool want = x < w && y < h && picture(x, y);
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

// ---- run-length streams that claim more than their file holds

namespace {

// The 256 x 2 files of LongLiteralRunFiles: claimed longer than the file, or
// at their length.
const uint32_t kClaimedTooLong = 65536;

void ExpectLongLiteralPicture(const rasterdec::Decoded& d, size_t page)
{
    ASSERT_LT(page, d.pages.size());
    EXPECT_TRUE(d.pages[page].closed);
    EXPECT_EQ(2, d.pages[page].rowCount);
    EXPECT_EQ("", Difference(d.image, d.pages[page].firstRow, d.pages[page].rowCount, LongLiteralPicture, 256, 2));
}

}  // namespace

// The child's side (NUVEX_BITMAP_MODE "sync" or "queue"): a file whose stream
// length passes its end is refused and sends no image, and the same stream
// at its length prints its picture. A loader let loose on the longer length
// reads past the file and takes the process down, so the parent runs this in
// a process of its own.
TEST(DllBitmapKindsChild, DISABLED_StreamsLongerThanTheFile)
{
    char mode[16] = {0};
    ASSERT_TRUE(GetEnvironmentVariableA("NUVEX_BITMAP_MODE", mode, sizeof mode)) << "started without a mode";
    const bool queue = std::string(mode) == "queue";
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe(std::string("nvx-kindslong-") + mode));
    Library lib(std::string("long-") + mode, Ini(sim, queue));
    ASSERT_TRUE(lib.load());
    auto printBitmap = lib.fn<FnStr>("PrintBitmap");
    const std::vector<BmpSample> tooLong = LongLiteralRunFiles(kClaimedTooLong);
    const std::vector<BmpSample> exact = LongLiteralRunFiles(0);
    ASSERT_EQ(tooLong.size(), exact.size());
    const std::string marker = CurrentDir() + "\\long-marker.bmp";
    ASSERT_TRUE(WriteTextFile(marker, BitmapFileKinds(kW, kH, KindsPicture).front().bytes));
    for (size_t i = 0; i < exact.size(); ++i) {
        ASSERT_EQ(4096u, tooLong[i].bytes.size());
        ASSERT_EQ(4096u, exact[i].bytes.size());
        ASSERT_TRUE(WriteTextFile(CurrentDir() + "\\long" + std::to_string(i) + ".bmp", tooLong[i].bytes));
        ASSERT_TRUE(WriteTextFile(CurrentDir() + "\\exact" + std::to_string(i) + ".bmp", exact[i].bytes));
    }
    if (!queue) {
        for (size_t i = 0; i < exact.size(); ++i) {
            SCOPED_TRACE(exact[i].name);
            sim.clear();
            EXPECT_EQ(241, printBitmap((CurrentDir() + "\\long" + std::to_string(i) + ".bmp").c_str()));
            // The file at its length is then the only image.
            EXPECT_EQ(240, printBitmap((CurrentDir() + "\\exact" + std::to_string(i) + ".bmp").c_str()));
            rasterdec::Decoded d = WaitForPages(sim, 1, 10000);
            ASSERT_EQ(1u, d.pages.size());
            ExpectLongLiteralPicture(d, 0);
        }
    } else {
        // Each refused file before the same stream at its length; a picture
        // of another size last, so that once it is out every job before it
        // has run.
        for (size_t i = 0; i < exact.size(); ++i) {
            EXPECT_EQ(240, printBitmap((CurrentDir() + "\\long" + std::to_string(i) + ".bmp").c_str()));
            EXPECT_EQ(240, printBitmap((CurrentDir() + "\\exact" + std::to_string(i) + ".bmp").c_str()));
        }
        EXPECT_EQ(240, printBitmap(marker.c_str()));
        rasterdec::Decoded d = WaitForPages(sim, exact.size() + 1, 60000);
        ASSERT_EQ(exact.size() + 1, d.pages.size());
        for (size_t i = 0; i < exact.size(); ++i) {
            SCOPED_TRACE(exact[i].name);
            ExpectLongLiteralPicture(d, i);
        }
        EXPECT_EQ(kH, d.pages.back().rowCount);
        EXPECT_EQ("", Difference(d.image, d.pages.back().firstRow, d.pages.back().rowCount)) << "the last picture";
    }
    lib.unload();
    sim.stop();
}

TEST(DllBitmapKinds, RunLengthStreamsLongerThanTheFileAreRefusedAndTheHostLivesOn)
{
    for (const char* mode : {"sync", "queue"}) {
        ChildResult c = RunChildTest("DllBitmapKindsChild.DISABLED_StreamsLongerThanTheFile", "NUVEX_BITMAP_MODE",
                                     mode, 180000);
        EXPECT_TRUE(c.passed()) << mode << ": exit code " << c.exitCode << (c.finished ? "" : ", did not finish");
    }
}

// ---- a bare file name

// A bare file name names the file in the current folder, the one the checks
// read, also while the program's own folder holds another file of that name
// (where the system loader looks first).
TEST(DllBitmapKinds, BareFileNamePrintsTheFileOfTheCurrentFolder)
{
    const std::string beside = ExeFolder() + "bare.bmp";
    struct Remove {
        std::string path;
        ~Remove() { RemoveFileIfAny(path); }
    } removeBeside{beside};
    ASSERT_TRUE(WriteBmp(beside, 20, 12, [](int, int) { return true; }));  // another picture, all black
    ASSERT_TRUE(WriteTextFile(CurrentDir() + "\\bare.bmp", BitmapFileKinds(kW, kH, KindsPicture).front().bytes));
    for (bool queue : {false, true}) {
        SCOPED_TRACE(queue ? "queue" : "sync");
        PrinterSim sim;
        ASSERT_TRUE(sim.startPipe(queue ? "nvx-kindsbareq" : "nvx-kindsbare"));
        Library lib(queue ? "bare-queue" : "bare-sync", Ini(sim, queue));
        ASSERT_TRUE(lib.load());
        auto printBitmap = lib.fn<FnStr>("PrintBitmap");
        EXPECT_EQ(240, printBitmap("bare.bmp"));
        rasterdec::Decoded d = WaitForPages(sim, 1, 10000);
        ASSERT_EQ(1u, d.pages.size());
        EXPECT_EQ(kH, d.pages[0].rowCount);
        EXPECT_EQ("", Difference(d.image, d.pages[0].firstRow, d.pages[0].rowCount));
        lib.unload();
        sim.stop();
    }
}
