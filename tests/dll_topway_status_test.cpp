// The Topway sensor check through the real library, as a till sees it: a
// 1601A printer (type 6, which checks its paper sensor before every job) in
// synchronous mode, whose status answer comes split, short, late, or after
// 2 s on a serial port. A failed check returns the printer's error code
// (246 for no whole answer, the status bytes above 244 for an error bit)
// and prints nothing.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const std::string kStatus = B({0x12, 0x65, 0x01, 0x12, 0x65, 0x00});

std::string Hex(const std::string& s)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < s.size() && i < 64; ++i) {
        snprintf(buf, sizeof buf, "%02X ", (unsigned char)s[i]);
        out += buf;
    }
    return s.size() > 64 ? out + "..." : out;
}

struct Case {
    const char* what;
    std::vector<PrinterSim::Piece> answer;  // to the request of this job
    int result;                             // of PrintText
};

// Runs PrintText once per case on an open library; after each, what the
// simulator got is the status request alone (nothing printed) or the
// request followed by a printed image.
void RunCases(Library& lib, PrinterSim& sim, const std::vector<Case>& cases, int rowBytes)
{
    auto text = lib.fn<FnStrInt>("PrintText");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.clearReplies();
        if (!c.answer.empty()) sim.addTimedReply(kStatus, c.answer);
        EXPECT_EQ(c.result, text("Topway status", 20));
        ASSERT_TRUE(sim.waitQuiet(200, 10000));
        const std::string got = sim.received();
        const size_t at = got.find(kStatus);
        ASSERT_NE(std::string::npos, at) << Hex(got.substr(0, 32));
        const std::string after = got.substr(at + kStatus.size());
        if (c.result == 240) {
            rasterdec::Options opt;
            opt.escVRowBytes = rowBytes;
            EXPECT_GT(rasterdec::Decode(after, opt).image.inkCount(), 50);
        } else {
            EXPECT_EQ("", Hex(after));  // nothing printed
        }
        sim.clear();
        // A late answer still to come: let it arrive before the next job.
        DWORD last = 0;
        for (const PrinterSim::Piece& p : c.answer) last = p.afterMs > last ? p.afterMs : last;
        if (last > 1000) Sleep(last - 1000 + 300);
    }
}

}  // namespace

TEST(DllTopwayStatus, SplitShortAndLateAnswersOnAPipe)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe("nvx-topway"));
    Library lib("pipe", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", 6) +
                            Key("PARALLELPORT_PRINTER", sim.path())));
    ASSERT_TRUE(lib.load());
    using P = PrinterSim::Piece;
    RunCases(lib, sim,
             {
                 {"whole answer, paper", {P{0, B({0x00, 0x00})}}, 240},
                 {"split, paper", {P{0, B({0x00})}, P{150, B({0x00})}}, 240},
                 {"split, paper out", {P{0, B({0x01})}, P{150, B({0x00})}}, 65536 + 244},
                 {"one byte only", {P{0, B({0x00})}}, 246},
                 // Comes after the check gave up; the next check must not take it.
                 {"late answer, paper", {P{1600, B({0x00, 0x00})}}, 246},
                 {"paper out, after the late answer", {P{0, B({0x01, 0x00})}}, 65536 + 244},
                 {"silent", {}, 246},
             },
             60);
    lib.unload();
    sim.stop();
}

// A job that would print nothing fails before the sensor check on both
// sensor models: a layout size that cannot be printed and a bitmap file that
// does not load send no byte at all, not even the status request; a job
// that prints is preceded by it. (Before the serial test: the library is
// not loaded again after a serial port was open.)
TEST(DllTopwayStatus, RefusedJobsSendNoByte)
{
    const std::string good = CurrentDir() + "\\stripe.bmp";
    ASSERT_TRUE(WriteBmp(good, 64, 16, [](int, int y) { return y >= 4 && y < 8; }));
    const std::string junk = CurrentDir() + "\\junk.bmp";
    ASSERT_TRUE(WriteTextFile(junk, "no bitmap"));
    const std::string badStream = CurrentDir() + "\\badrle.bmp";
    ASSERT_TRUE(WriteTextFile(badStream, MalformedRunLengthFiles().front().bytes));
    const std::string layoutOfNoHeight =
        "{\"name\":\"s\",\"size\":\"40, -1\",\"items\":[{\"type\":\"line\",\"startpos\":\"0, 1\",\"endpos\":\"9, 1\"}]}";
    struct Model {
        int type, rowBytes;
    } models[] = {{6, 60}, {7, 108}};  // 1601A, 1602A label
    for (const Model& m : models) {
        SCOPED_TRACE(m.type);
        PrinterSim sim;
        ASSERT_TRUE(sim.startPipe("nvx-topway-refused" + std::to_string(m.type)));
        Library lib("refused" + std::to_string(m.type),
                    Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", m.type) +
                        Key("PARALLELPORT_PRINTER", sim.path())));
        ASSERT_TRUE(lib.load());
        auto printBitmap = lib.fn<FnStr>("PrintBitmap");
        EXPECT_EQ(241, lib.fn<FnStr>("PrintJsonFmt")(layoutOfNoHeight.c_str()));
        EXPECT_EQ(245, printBitmap("Z:\\nowhere\\missing.bmp"));  // the export's own test
        EXPECT_EQ(241, printBitmap(junk.c_str()));
        EXPECT_EQ(241, printBitmap(badStream.c_str()));
        // The start-up and then a job that prints: one status request, and
        // the job's rows right after it.
        EXPECT_EQ(240, printBitmap(good.c_str()));
        rasterdec::Options opt;
        opt.escVRowBytes = m.rowBytes;
        const DWORD end = GetTickCount() + 10000;
        std::string got;
        size_t at = std::string::npos;
        while ((LONG)(GetTickCount() - end) < 0) {
            got = sim.received();
            at = got.find(kStatus);
            if (at != std::string::npos && rasterdec::Decode(got.substr(at + kStatus.size()), opt).image.rows() >= 16)
                break;
            Sleep(20);
        }
        ASSERT_NE(std::string::npos, at) << Hex(got);
        EXPECT_EQ(std::string::npos, got.find(kStatus, at + 1)) << "a second status request";
        // Before the request only the start-up went out: it ends with the
        // sensor setting DC2 p s.
        EXPECT_EQ(Hex(B({0x12, 0x70})), Hex(got.substr(at - 3, 2)));
        rasterdec::Decoded d = rasterdec::Decode(got.substr(at + kStatus.size()), opt);
        EXPECT_EQ(16, d.image.rows());
        EXPECT_EQ(64 * 4, d.image.inkCount());
        // After a failed check, a refused job reports its own failure, not
        // the paper-out code of the job before.
        sim.setStatus(PrinterSim::Status::PaperOut);
        EXPECT_EQ(65536 + 244, printBitmap(good.c_str()));
        sim.setStatus(PrinterSim::Status::Ready);
        EXPECT_EQ(241, lib.fn<FnStr>("PrintJsonFmt")(layoutOfNoHeight.c_str()));
        EXPECT_EQ(241, printBitmap(junk.c_str()));
        lib.unload();
        sim.stop();
    }
}

TEST(DllTopwayStatus, SerialPrinterAnsweringAfterTwoSecondsIsReady)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startSerial(ComPort(0, 1)));
    const std::string port = "COM" + std::to_string(ComPort(0, 0));
    Library lib("serial", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("PRINTER_TYPE", 6) +
                              Key("PARALLELPORT_PRINTER", port)));
    ASSERT_TRUE(lib.load());
    using P = PrinterSim::Piece;
    const DWORD t0 = GetTickCount();
    RunCases(lib, sim,
             {
                 {"ready after 2 s", {P{2000, B({0x00, 0x00})}}, 240},
                 {"paper out after 2 s", {P{2000, B({0x01, 0x00})}}, 65536 + 244},
             },
             60);
    EXPECT_GE(GetTickCount() - t0, 3800u);  // both answers were waited for
    lib.unload();
    sim.stop();
}
