// The weight frames and lines of the scales that stream by themselves,
// through the real library, each against its simulator at its own rate: the
// streaming scale (COMMMODE 1), the QT310 driver scale (2) and the weighing
// module (4).
//
// Weight and tare items: every form the devices send (a sign, leading zeros,
// a decimal point or comma where the record has one, no decimal point) reads
// good beside the forms that are refused.
//
// Over and under range: while the scale's own flag is set it may fill its
// weight field with dashes or letters; on these three scale types the
// reading is good and shows "OF" or "UF" (and with READ_PRICE the range bits
// of the status byte). The weighing module's two range bits both set count
// as neither: its dashed field is then refused as in range. The same field
// in range is refused, and a weight in range reads good again.
//
// The three copies of the library are loaded together before any opens its
// port, and kept loaded, as a till keeps it.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/Mx7000Sim.h"
#include "sim/Qt310Sim.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const std::string kCommon = Key("PRINTQUEUE", 0) + Key("PARALLELPORT_PRINTER", "NUL9");

// Reads until done holds or 10 s have passed (a frame or line sent before
// the device changed may still be the one read); the last reading.
Record ReadUntil(Library& lib, const std::function<bool(const Record&)>& done)
{
    Record r;
    DWORD t0 = GetTickCount();
    for (;;) {
        r = ReadRecord(lib);
        if (done(r) || GetTickCount() - t0 > 10000) return r;
        Sleep(20);
    }
}

// One scale behind a common face.
struct Scale {
    const char* name;
    Library* lib;
    bool readPrice;
    // The device sends a weight field with the flags given; the weight in
    // range is the device's normal form of 1.5.
    std::function<void(bool over, bool under, const std::string& weightText)> send;
    std::function<void()> sendInRange;
    std::function<std::vector<std::string>()> outOfRangeTexts;
    std::string inRangeShown;
    bool bothFlagsCountAsNeither;   // the weighing module's status bits 7-6 = 3
};

StreamSimScale* g_stream = nullptr;
Qt310Sim* g_qt = nullptr;
Mx7000Sim* g_mx = nullptr;

std::vector<Scale>& Scales()
{
    static std::vector<Scale>* scales = [] {
        auto* v = new std::vector<Scale>();
        Library* stream = new Library("stream", Ini(kCommon + Key("COMMMODE", 1) +
                                                    Key("COMMPORT_SCALE", ComPort(0, 0)) + Key("READ_PRICE", 1)));
        Library* qt = new Library("qt310", Ini(kCommon + Key("COMMMODE", 2) + Key("COMMPORT_SCALE", ComPort(1, 0)) +
                                               Key("COMM310PARAM_SCALE", "38400, N, 8, 1") +
                                               Key("QT310ZeroResetOnStart", 0)));
        Library* mx = new Library("mx7k", Ini(kCommon + Key("COMMMODE", 4) +
                                              Key("SCALE_PORT_NAME", "COM" + std::to_string(ComPort(2, 0))) +
                                              Key("COMM310PARAM_SCALE", "38400, N, 8, 1") +
                                              Key("QT310ZeroResetOnStart", 0)));
        for (Library* lib : {stream, qt, mx}) lib->load();

        v->push_back({"stream", stream, true,
                      [](bool over, bool under, const std::string& w) {
                          // status bits 0 and 1 set (0x0A alone would be LF, the line's end),
                          // bit 3 over, bit 4 under; one whole line at a time
                          unsigned char status = (unsigned char)(0x03 | (over ? 0x08 : 0) | (under ? 0x10 : 0));
                          g_stream->setRepeating({scalesim::StreamLine(status, w, " 0.000")});
                      },
                      [] { g_stream->setRepeating({scalesim::StreamLine(0x02, " 1.500", " 0.000")}); },
                      [] { return std::vector<std::string>{"------", "  OL  ", " -UL- ", "OVER  "}; }, "1.500",
                      false});
        v->push_back({"QT310 driver", qt, false,
                      [](bool over, bool under, const std::string& w) {
                          g_qt->setFlags(over, under, true, false);
                          g_qt->setWeightTexts(w, "0000.000");
                      },
                      [] {
                          g_qt->setWeightTexts("0001.500", "0000.000");
                          g_qt->setFlags(false, false, true, false);
                      },
                      [] { return std::vector<std::string>{"--------", "------", "  OL  ", "OVER", "---------"}; },
                      "1.500", false});
        v->push_back({"weighing module", mx, false,
                      [](bool over, bool under, const std::string& w) {
                          g_mx->setStatus((uint8_t)(0x10 | (over ? 0x80 : 0) | (under ? 0x40 : 0)));
                          g_mx->setWeight(w, "0000.000");
                      },
                      [] {
                          g_mx->setWeight("0001.500", "0000.000");
                          g_mx->setStatus(0x10);
                      },
                      [] { return std::vector<std::string>{"--------", "  OVER  ", " -UL-   ", "OL      "}; }, "1.500",
                      true});
        return v;
    }();
    return *scales;
}

class DllScaleFrames : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Scales();   // every copy loaded before any port opens
        g_stream = new StreamSimScale();
        ASSERT_TRUE(g_stream->open(ComPort(0, 1)));
        g_stream->setRepeating({scalesim::StreamLine(0x02, " 1.500", " 0.000")});
        g_stream->start(100);   // 10 lines a second at 9600 baud
        g_qt = new Qt310Sim();
        ASSERT_TRUE(g_qt->open(ComPort(1, 1)));
        g_mx = new Mx7000Sim();
        ASSERT_TRUE(g_mx->open(ComPort(2, 1)));
    }
    static void TearDownTestSuite()
    {
        for (Scale& s : Scales()) s.lib->fn<FnVoidNoResult>("ResetScale")();
        g_stream->stop();
        g_stream->close();
        g_qt->close();
        g_mx->close();
    }
};

// Weight and tare items in range: shown (nullptr: refused).
struct ItemRow {
    std::string weight, tare;
    const char* weightShown;
    const char* tareShown;
};

// Each refused row is followed by the first row again, so that the next
// refusal is one of its own frames.
void CheckItems(Library& lib, const std::function<void(const std::string&, const std::string&)>& send,
                const std::vector<ItemRow>& rows)
{
    for (const ItemRow& row : rows) {
        SCOPED_TRACE("weight '" + row.weight + "' tare '" + row.tare + "'");
        send(row.weight, row.tare);
        if (row.weightShown) {
            Record r = ReadUntil(lib, [&](const Record& x) { return x.result == 240 && x.weight() == row.weightShown; });
            EXPECT_EQ(240, r.result);
            EXPECT_EQ(row.weightShown, r.weight());
            std::string tare = r.bytes.substr(9, 8);
            EXPECT_EQ(row.tareShown, tare.substr(0, tare.find('\0')));
        } else {
            Record r = ReadUntil(lib, [](const Record& x) { return x.result != 240; });
            EXPECT_EQ(242, r.result);
            EXPECT_EQ(std::string(18, '\0'), r.bytes.substr(0, 18));
            const ItemRow& good = rows.front();
            send(good.weight, good.tare);
            r = ReadUntil(lib, [&](const Record& x) { return x.result == 240 && x.weight() == good.weightShown; });
            EXPECT_EQ(good.weightShown, r.weight()) << "good again";
        }
    }
}

TEST_F(DllScaleFrames, QtWeightAndTareItems)
{
    Library& lib = *Scales()[1].lib;
    ASSERT_TRUE(lib.module());
    g_qt->setFlags(false, false, true, false);
    CheckItems(lib, [](const std::string& w, const std::string& t) { g_qt->setWeightTexts(w, t); },
               {
                   {"0001.500", "0000.000", "1.500", "0.000"},
                   {"-0012.50", "0000.500", "-12.500", "0.500"},
                   {"00.5", "000.000", "0.500", "0.000"},
                   {"0000", "0", "0.000", "0.000"},
                   {"12.345", "0.25", "12.345", "0.250"},
                   {"-0.125", "-000.500", "-0.125", "-0.500"},
                   {"0012", "0000.000", "12.000", "0.000"},
                   {"0001,750", "0000,250", "1.750", "0.250"},
                   {"1x34", "0000.000", nullptr, nullptr},
                   {"0001.500", "0000.5;0", nullptr, nullptr},
                   {"0012;4", "0000.000", nullptr, nullptr},
                   {" 1.5", "0000.000", nullptr, nullptr},
                   {"1.2.3", "0000.000", nullptr, nullptr},
                   {"-", "0000.000", nullptr, nullptr},
                   {"123456789.5", "0000.000", nullptr, nullptr},
                   {"0002.250", "0000.000", "2.250", "0.000"},
               });
}

TEST_F(DllScaleFrames, WeighingModuleWeightAndTareFields)
{
    Library& lib = *Scales()[2].lib;
    ASSERT_TRUE(lib.module());
    g_mx->setStatus(0x10);
    // The module reports 3 decimals: a field's digits are thousandths.
    CheckItems(lib, [](const std::string& w, const std::string& t) { g_mx->setWeight(w, t); },
               {
                   {"0001.500", "0000.000", "1.500", "0.000"},
                   {"-001.500", "0000.200", "-1.500", "0.200"},
                   {"0001,500", "0000,200", "1.500", "0.200"},
                   {"00001500", "00000200", "1.500", "0.200"},
                   {"00000000", "00000000", "0.000", "0.000"},
                   {"-0000.05", "0000.000", "-0.005", "0.000"},
                   {" 001.500", "0000.000", nullptr, nullptr},
                   {"00x1.500", "0000.000", nullptr, nullptr},
                   {"0001.5.0", "0000.000", nullptr, nullptr},
                   {"0001.500", "000-.200", nullptr, nullptr},
                   {"0001.500", "--------", nullptr, nullptr},
                   {"--------", "0000.000", nullptr, nullptr},
                   {"0002.000", "0000.000", "2.000", "0.000"},
               });
}

TEST_F(DllScaleFrames, DashedOrLetteredWeightFieldOverOrUnderRangeReadsOfOrUf)
{
    for (Scale& s : Scales()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(s.lib->module());
        s.sendInRange();
        Record r = ReadUntil(*s.lib, [&](const Record& x) { return x.result == 240 && x.weight() == s.inRangeShown; });
        ASSERT_EQ(240, r.result);
        ASSERT_EQ(s.inRangeShown, r.weight());

        struct Flags { bool over, under; } flags[] = {{true, false}, {false, true}, {true, true}};
        for (const std::string& text : s.outOfRangeTexts()) {
            for (const Flags& f : flags) {
                const bool neither = f.over && f.under && s.bothFlagsCountAsNeither;
                SCOPED_TRACE(::testing::Message() << "'" << text << "' over " << f.over << " under " << f.under
                                                  << (neither ? " (counts as neither)" : ""));
                // From a good reading in range, so that the previous row's
                // reading cannot be the one read.
                s.sendInRange();
                r = ReadUntil(*s.lib, [&](const Record& x) { return x.result == 240 && x.weight() == s.inRangeShown; });
                ASSERT_EQ(s.inRangeShown, r.weight());
                s.send(f.over, f.under, text);
                const char* shown = neither ? nullptr : f.under ? "UF" : "OF";
                r = ReadUntil(*s.lib, [&](const Record& x) {
                    return shown ? x.result == 240 && x.weight() == shown : x.result != 240;
                });
                // And so on while the device sends it.
                for (int i = 0; i < 6; ++i) {
                    if (i > 0) {
                        Sleep(50);
                        r = ReadRecord(*s.lib);
                    }
                    SCOPED_TRACE(::testing::Message() << "read " << (i + 1) << " after the change");
                    if (!shown) {
                        EXPECT_EQ(242, r.result);
                        continue;
                    }
                    EXPECT_EQ(240, r.result);
                    EXPECT_EQ(shown, r.weight());
                    EXPECT_EQ(std::string(5, '\0'), r.bytes.substr(3, 5));
                    if (s.readPrice) {
                        unsigned char bits = (unsigned char)r.bytes[0] & 0x18;
                        EXPECT_EQ((f.under ? 0x08 : 0) | (f.over ? 0x10 : 0), bits);
                    }
                }
            }
            // The same field in range is refused.
            s.send(false, false, text);
            r = ReadUntil(*s.lib, [](const Record& x) { return x.result != 240; });
            EXPECT_EQ(242, r.result) << "'" << text << "' in range";
            s.sendInRange();
            r = ReadUntil(*s.lib, [&](const Record& x) { return x.result == 240 && x.weight() == s.inRangeShown; });
            EXPECT_EQ(s.inRangeShown, r.weight()) << "back in range after '" << text << "'";
        }
    }
}

}  // namespace
