// Over and under range through the real library, for every scale type that
// reports a range (the streaming scale on COMMMODE 1 and on a number without
// a scale of its own, the QT310 and QT5200 driver scales on 2 and 3, the
// weighing module on 4), each under both READ_PRICE values, against its
// simulator at its own rate.
//
// Over or under range a scale may fill its weight field with dashes or
// letters. Such a reading is good only where the till can see the range in
// the record it gets: "OF" or "UF" in place of the weight (COMMMODE 1, 2 and
// 4), or the range bits 0x10 (over) and 0x08 (under) of the status byte
// (READ_PRICE 1). Elsewhere its weight would read 0.000, a placeholder taken
// for a weight, so the reading fails with 242. A number sent with the flag is
// a reading as always. The weighing module's two range bits both set count as
// neither over nor under: its dashed field is then refused as in range.
//
// Every row starts from a good reading, then the device changes; the row's
// tare is a value of its own, so the first reading of the changed device is
// known (a reading that fails shows no tare: any 242 after a good reading is
// the changed device's). That reading and the reads after it must all be the
// row's, so a reading kept from before the change cannot pass a row.
//
// The library reads COMMMODE and READ_PRICE at load, and the driver scales'
// hidden window class is one per process: each scale type and READ_PRICE
// value runs in a child process of its own, this program started again with
// a filter for the hidden child test and the row in NUVEX_RANGE_ROW.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <memory>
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

// Reads after the first reading of a changed device, each of which must be
// the row's.
const int kReadsAfterChange = 6;

// ------------------------------------------------------------ the devices

// The form of a weight field a row sends, in the device's own field width.
enum Form { DASHES, LETTERS, NUMBER, IN_RANGE };

class Device {
public:
    virtual ~Device() {}
    virtual bool start() = 0;               // on the device end of pair 0
    virtual std::string config() = 0;       // config.ini lines for the library's end
    // From its next frame or line on, the device sends these flags, the
    // weight field in the form given and the tare (thousandths).
    virtual void send(bool over, bool under, Form weight, int tare) = 0;
    // Whether both range flags set count as neither (the weighing module's
    // status bits 7-6 = 3) rather than as over and under.
    virtual bool bothFlagsCountAsNeither() const { return false; }
    virtual void stop() = 0;
    // The texts of NUMBER and IN_RANGE as the record shows them.
    static const char* numberShown() { return "9.999"; }
    static const char* inRangeShown() { return "1.500"; }
};

class StreamDevice : public Device {
public:
    bool start() override
    {
        if (!sim_.open(ComPort(0, 1))) return false;
        send(false, false, IN_RANGE, 0);
        sim_.start(100);   // 10 lines a second at 9600 baud
        return true;
    }
    std::string config() override { return Key("COMMPORT_SCALE", ComPort(0, 0)); }
    void send(bool over, bool under, Form weight, int tare) override
    {
        static const char* texts[] = {"------", "  OL  ", " 9.999", " 1.500"};
        // status bits 0 and 1 set (0x0A alone would be LF, the line's end),
        // bit 3 over, bit 4 under; one whole line at a time
        unsigned char status = (unsigned char)(0x03 | (over ? 0x08 : 0) | (under ? 0x10 : 0));
        sim_.setRepeating({scalesim::StreamLine(status, texts[weight], scalesim::StreamField(tare / 1000.0))});
    }
    void stop() override
    {
        sim_.stop();
        sim_.close();
    }

private:
    StreamSimScale sim_;
};

// The QT310 board (COMMMODE 2) and the QT5200 board (3).
class QtDevice : public Device {
public:
    explicit QtDevice(Qt310Sim::Board board) : board_(board) {}
    bool start() override
    {
        sim_.setBoard(board_);
        if (board_ == Qt310Sim::BOARD_QT5200) sim_.setABlock(true, 1, 2);
        send(false, false, IN_RANGE, 0);
        return sim_.open(ComPort(0, 1));
    }
    std::string config() override
    {
        return Key("COMMPORT_SCALE", ComPort(0, 0)) + Key("COMM310PARAM_SCALE", "38400, N, 8, 1") +
               Key("QT310ZeroResetOnStart", 0);
    }
    void send(bool over, bool under, Form weight, int tare) override
    {
        static const char* texts[] = {"--------", "OL", "0009.999", "0001.500"};
        // Flags first: a frame between the two calls has the new flags and
        // the texts before, whose tare is not the row's.
        sim_.setFlags(over, under, true, false);
        sim_.setWeightTexts(texts[weight], Qt310Sim::weightItem(tare));
    }
    void stop() override { sim_.close(); }

private:
    Qt310Sim::Board board_;
    Qt310Sim sim_;
};

class ModuleDevice : public Device {
public:
    bool start() override
    {
        send(false, false, IN_RANGE, 0);
        return sim_.open(ComPort(0, 1));
    }
    std::string config() override
    {
        return Key("SCALE_PORT_NAME", "COM" + std::to_string(ComPort(0, 0))) +
               Key("COMM310PARAM_SCALE", "38400, N, 8, 1") + Key("QT310ZeroResetOnStart", 0);
    }
    void send(bool over, bool under, Form weight, int tare) override
    {
        static const char* texts[] = {"--------", "OL      ", "0009.999", "0001.500"};
        // status byte 0: bit 4 (stable), bits 7-6 = 2 over, 1 under, 3 both;
        // the status first, as above
        sim_.setStatus((uint8_t)(0x10 | (over ? 0x80 : 0) | (under ? 0x40 : 0)));
        sim_.setWeight(texts[weight], Qt310Sim::weightItem(tare));   // 3 decimals: "0000.101"
    }
    bool bothFlagsCountAsNeither() const override { return true; }
    void stop() override { sim_.close(); }

private:
    Mx7000Sim sim_;
};

struct ScaleType {
    int mode;
    const char* name;
    Device* (*make)();
};

const std::vector<ScaleType>& ScaleTypes()
{
    static const std::vector<ScaleType> types = {
        {1, "streaming scale", [] { return (Device*)new StreamDevice(); }},
        {2, "QT310 driver scale", [] { return (Device*)new QtDevice(Qt310Sim::BOARD_QT310); }},
        {3, "QT5200 driver scale", [] { return (Device*)new QtDevice(Qt310Sim::BOARD_QT5200); }},
        {4, "weighing module", [] { return (Device*)new ModuleDevice(); }},
        {9, "unlisted number (streaming scale)", [] { return (Device*)new StreamDevice(); }},
    };
    return types;
}

// ------------------------------------------------------------ one scale type, in the child

// What a row's readings must be.
struct Expected {
    bool good;
    std::string weight;   // as shown
    unsigned rangeBits;
};

// The tare (thousandths) and its text in the record.
std::string TareShown(int tare)
{
    char b[16];
    snprintf(b, sizeof b, "%d.%03d", tare / 1000, tare % 1000);
    return b;
}

void ExpectReading(const Record& r, const Expected& e, const std::string& tare, bool prices)
{
    if (!e.good) {
        EXPECT_EQ(242, r.result) << r.describe();
        const size_t size = prices ? 50 : 18;
        if (r.result == 242) {
            EXPECT_EQ(std::string(size, '\0'), r.bytes.substr(0, size)) << "nothing of a reading in a refused record";
        }
        return;
    }
    EXPECT_EQ(240, r.result) << r.describe();
    EXPECT_EQ(e.weight, r.weight()) << r.describe();
    if (e.weight == "OF" || e.weight == "UF") {
        EXPECT_EQ(std::string(5, '\0'), r.bytes.substr(3, 5)) << r.describe();
    }
    EXPECT_EQ(tare, r.tare()) << r.describe();
    EXPECT_EQ(e.rangeBits, r.rangeBits()) << r.describe();
    EXPECT_EQ(prices ? 'D' : '\0', r.bytes[17]);
}

// Sets the device back in range and reads until its good reading (tare 0).
void BackInRange(Library& lib, Device& dev)
{
    // A frame between the device's two steps (flags, then texts) may be
    // refused: reads go on until the good reading.
    dev.send(false, false, IN_RANGE, 0);
    Record r;
    DWORD t0 = GetTickCount();
    do {
        r = ReadRecord(lib);
        if (r.result == 240 && r.weight() == Device::inRangeShown() && r.tare() == "0.000" && r.rangeBits() == 0)
            return;
        Sleep(20);
    } while (GetTickCount() - t0 < 10000);
    ADD_FAILURE() << "no good reading in range within 10 s; the last: " << r.describe();
}

void RunScaleType(const ScaleType& type, bool prices)
{
    RowTrace trace;
    DrainPair(0);
    std::unique_ptr<Device> dev(type.make());
    ASSERT_TRUE(dev->start());
    Library lib(std::string("range") + std::to_string(type.mode) + (prices ? "prices" : "noprices"),
                Ini(Key("PRINTQUEUE", 0) + Key("PARALLELPORT_PRINTER", "NUL9") + Key("COMMMODE", type.mode) +
                    Key("READ_PRICE", prices ? 1 : 0) + dev->config()));
    ASSERT_TRUE(lib.load());

    const bool shownAsText = type.mode == 1 || type.mode == 2 || type.mode == 4;   // "OF" / "UF"
    const bool rangeShown = shownAsText || prices;
    struct Row {
        bool over, under;
        Form weight;
    } rows[] = {
        {true, false, DASHES},  {false, true, DASHES},  {true, true, DASHES},
        {true, false, LETTERS}, {false, true, LETTERS}, {true, false, NUMBER},
        {false, true, NUMBER},  {true, true, NUMBER},
    };
    static const char* formNames[] = {"dashes", "letters", "a number", "in range"};
    int tare = 100;
    for (const Row& row : rows) {
        const bool neither = row.over && row.under && dev->bothFlagsCountAsNeither();
        // The weighing module with both bits and a number reads that number
        // as in range, never a 0 with no flag.
        ++tare;
        const bool over = row.over && !neither, under = row.under && !neither;
        SCOPED_TRACE(::testing::Message() << "COMMMODE " << type.mode << " READ_PRICE " << prices << ": over "
                                          << row.over << " under " << row.under << ", weight field of "
                                          << formNames[row.weight] << (neither ? " (counts as neither)" : ""));
        Expected e;
        if (row.weight == NUMBER || ((over || under) && rangeShown)) {
            e.good = true;
            e.weight = shownAsText && under ? "UF"
                     : shownAsText && over  ? "OF"
                     : row.weight == NUMBER ? Device::numberShown()
                                            : "0.000";
            e.rangeBits = prices ? (under ? 0x08u : 0u) | (over ? 0x10u : 0u) : 0u;
        } else {
            e.good = false;
        }
        const std::string tareShown = TareShown(tare);

        BackInRange(lib, *dev);
        dev->send(row.over, row.under, row.weight, tare);
        // The first reading of the changed device: the row's tare, or a
        // refusal (the reading before was good).
        Record r;
        DWORD t0 = GetTickCount();
        do {
            r = ReadRecord(lib);
            if (r.result == 242 || (r.result == 240 && r.tare() == tareShown)) break;
            Sleep(20);
        } while (GetTickCount() - t0 < 10000);
        ExpectReading(r, e, tareShown, prices);
        // And it stays so: no reading kept from before the change passes.
        for (int i = 0; i < kReadsAfterChange; ++i) {
            Sleep(50);
            SCOPED_TRACE(::testing::Message() << "read " << (i + 2) << " after the change");
            ExpectReading(ReadRecord(lib), e, tareShown, prices);
        }
    }
    BackInRange(lib, *dev);
    // Closed before the child ends, so that nothing is left on the line.
    lib.fn<FnVoidNoResult>("ResetScale")();
    Sleep(100);
    dev->stop();
}

// The child's side: runs the scale type named in NUVEX_RANGE_ROW
// ("<COMMMODE>:<READ_PRICE>").
TEST(DllScaleRangeChild, DISABLED_Row)
{
    char buf[64] = {0};
    ASSERT_TRUE(GetEnvironmentVariableA("NUVEX_RANGE_ROW", buf, sizeof buf)) << "started without a row";
    std::string arg(buf);
    int mode = atoi(arg.c_str());
    bool prices = arg.find(":1") != std::string::npos;
    for (const ScaleType& type : ScaleTypes())
        if (type.mode == mode) {
            RunScaleType(type, prices);
            return;
        }
    FAIL() << "no scale type for " << arg;
}

// ------------------------------------------------------------ the parent

TEST(DllScaleRange, DashedWeightOverOrUnderRangeReadsGoodOnlyWhereTheRecordShowsTheRange)
{
    for (const ScaleType& type : ScaleTypes())
        for (int prices : {0, 1}) {
            std::string arg = std::to_string(type.mode) + ":" + std::to_string(prices);
            ChildResult c = RunChildTest("DllScaleRangeChild.DISABLED_Row", "NUVEX_RANGE_ROW", arg, 180000);
            EXPECT_TRUE(c.finished) << type.name << ", READ_PRICE " << prices << ": the child did not finish in time";
            EXPECT_TRUE(c.passed()) << "COMMMODE " << type.mode << " (" << type.name << "), READ_PRICE " << prices
                                    << ": exit code " << c.exitCode;
        }
}

}  // namespace
