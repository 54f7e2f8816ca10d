// Jobs with nothing to print through the real library, as a till hands them
// over: malformed and non-bitmap files through PrintBitmap and a layout's
// "bmp" item, and layout sizes that do not fit, on the instruction printer
// with the printer simulator serving a pipe as its device file. The host
// must stay alive; a job with nothing to print fails synchronously with the
// export's failure code and sends no image; one that can print does.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace dllhost;
using namespace testsupport;

namespace {

std::string JsonPath(const std::string& path)
{
    std::string s;
    for (char c : path) s += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return s;
}

// Whether the stream holds a raster image with rows.
int ImageRows(const std::string& stream)
{
    return rasterdec::Decode(stream).image.rows();
}

// What the printer received up to a marker that a synchronous export sends
// after the job: the library writes through one pipe connection, in order,
// so once the marker has come every byte of the job before it has too.
std::string ReceivedBeforeMarker(const PrinterSim& sim, FnStrInt printCommand)
{
    const std::string marker = "<JOB END>";
    EXPECT_EQ(240, printCommand(marker.c_str(), (int)marker.size()));
    const DWORD end = GetTickCount() + 10000;
    std::string got = sim.received();
    while (got.rfind(marker) == std::string::npos && (LONG)(GetTickCount() - end) < 0) {
        Sleep(5);
        got = sim.received();
    }
    const size_t at = got.rfind(marker);
    EXPECT_NE(std::string::npos, at) << "the marker after the job did not arrive";
    return at == std::string::npos ? got : got.substr(0, at);
}

}  // namespace

// Queue mode first, the synchronous jobs after it. Among the mutated files
// are 24-bit files with the 12-byte header, which the library reads itself:
// the system's loader under wine damages the heap on them, and the printer
// thread then faulted at random.
TEST(DllNothingPrinted, QueuedJobsOfMalformedFilesLeaveThePrinterThreadRunning)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-badbmpq"));
    Library lib("queue", Ini(Key("COMMPORT_SCALE", 99) + Key("SplitBitmapDelay", 0) +
                             Key("PARALLELPORT_PRINTER", sim.path())));
    ASSERT_TRUE(lib.load());
    auto printBitmap = lib.fn<FnStr>("PrintBitmap");
    const std::vector<BmpSample> samples = SampleBmpFiles();
    uint32_t seed = 815;
    for (int i = 0; i < 60; ++i) {
        const std::string path = CurrentDir() + "\\queued" + std::to_string(i) + ".bmp";
        ASSERT_TRUE(WriteTextFile(path, MutateBmp(samples[(size_t)i % samples.size()].bytes, &seed)));
        EXPECT_EQ(240, printBitmap(path.c_str())) << i;  // queued: the job runs later
    }
    // The printer thread ran every job and is still taking more.
    EXPECT_EQ(240, lib.fn<FnStrInt>("PrintCommand")("<LAST>", 6));
    const DWORD end = GetTickCount() + 20000;
    while (sim.received().find("<LAST>") == std::string::npos && (LONG)(GetTickCount() - end) < 0) Sleep(20);
    EXPECT_NE(std::string::npos, sim.received().find("<LAST>"));
    lib.unload();
    sim.stop();
}

TEST(DllNothingPrinted, SynchronousJobsFailForFilesWithNothingToPrint)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-badbmp"));
    Library lib("sync", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("SplitBitmapDelay", 0) +
                            Key("PARALLELPORT_PRINTER", sim.path())));
    ASSERT_TRUE(lib.load());
    auto printBitmap = lib.fn<FnStr>("PrintBitmap");
    auto printJson = lib.fn<FnStr>("PrintJsonFmt");
    auto printCommand = lib.fn<FnStrInt>("PrintCommand");

    // Files that are readable but not loadable bitmaps.
    const std::string png = CurrentDir() + "\\picture.png.bmp";
    ASSERT_TRUE(WriteTextFile(png, B({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) + std::string(60, '\0')));
    const std::string text = CurrentDir() + "\\receipt.txt";
    ASSERT_TRUE(WriteTextFile(text, "Apple 2.50\r\n"));
    for (const std::string& path : {png, text}) {
        sim.clear();
        EXPECT_EQ(241, printBitmap(path.c_str())) << path;
        EXPECT_EQ(0, ImageRows(ReceivedBeforeMarker(sim, printCommand))) << path;
    }

    const std::vector<BmpSample> samples = SampleBmpFiles();
    uint32_t seed = 4711;
    int printed = 0, refused = 0;
    for (int i = 0; i < 120; ++i) {
        const BmpSample& base = samples[(size_t)i % samples.size()];
        std::string what;
        const std::string path = CurrentDir() + "\\mutated" + std::to_string(i) + ".bmp";
        ASSERT_TRUE(WriteTextFile(path, MutateBmp(base.bytes, &seed, &what)));
        const std::string trace = "file " + std::to_string(i) + " (" + base.name + ": " + what + ")";

        sim.clear();
        const int r = printBitmap(path.c_str());
        ASSERT_TRUE(r == 240 || r == 241) << r << ", " << trace;
        const int rows = ImageRows(ReceivedBeforeMarker(sim, printCommand));
        if (r == 240) {
            ++printed;
            EXPECT_GT(rows, 0) << trace;
        } else {
            ++refused;
            EXPECT_EQ(0, rows) << trace;
        }

        // As a layout item beside a line: the line prints, the item draws
        // its picture or nothing.
        sim.clear();
        const std::string layout =
            "{\"name\":\"m\",\"size\":\"40, 10\",\"items\":[{\"type\":\"line\",\"startpos\":\"0, 8\","
            "\"endpos\":\"30, 8\"},{\"type\":\"bmp\",\"startpos\":\"1, 1\",\"path\":\"" + JsonPath(path) + "\"}]}";
        EXPECT_EQ(240, printJson(layout.c_str())) << trace;
        EXPECT_EQ(80, ImageRows(ReceivedBeforeMarker(sim, printCommand))) << trace;
        RemoveFileIfAny(path);
    }
    printf("through the library: %d printed, %d refused\n", printed, refused);
    EXPECT_GT(printed, 0);
    EXPECT_GT(refused, 60);

    // Layout sizes: a negative side, a height that reads as 0, more than the
    // 16 bits of tenths of a millimetre: failed, no image; the rest print.
    struct Size {
        const char* size;
        int result, rows;
    } sizes[] = {{"50, 30", 240, 240}, {"-1, 40", 241, 0}, {"40, -1", 241, 0}, {"60", 241, 0},
                 {"NaN, NaN", 241, 0}, {"", 241, 0}, {"40, 6554", 241, 0}, {"6554, 40", 241, 0},
                 {"32767, 32767", 241, 0}};
    for (const Size& c : sizes) {
        sim.clear();
        const std::string layout = std::string("{\"name\":\"s\",\"size\":\"") + c.size +
                                   "\",\"items\":[{\"type\":\"line\",\"startpos\":\"0, 1\",\"endpos\":\"9, 1\"}]}";
        EXPECT_EQ(c.result, printJson(layout.c_str())) << c.size;
        EXPECT_EQ(c.rows, ImageRows(ReceivedBeforeMarker(sim, printCommand))) << c.size;
    }

    // The host and the printer are still there.
    sim.clear();
    EXPECT_EQ(240, lib.fn<FnStrInt>("PrintText")("still alive", 12));
    EXPECT_GT(ImageRows(ReceivedBeforeMarker(sim, printCommand)), 0);
    lib.unload();
    sim.stop();
}
