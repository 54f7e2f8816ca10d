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
