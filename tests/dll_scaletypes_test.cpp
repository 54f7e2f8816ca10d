// Every scale type (COMMMODE 0 to 6) through the real library against its
// simulator, in one table: the scale stays closed until first use, opens on
// it, and then gives a weight record byte for byte, takes tare texts and a
// zero, answers its decimal point position, the access-code store and its
// last error text; and the unit-price exports of a scale that takes prices
// refuse what it cannot show (a negative price, seven digits) with 242 and
// nothing sent, report a price that the scale refused with 242, and send a
// six-digit price in full, while SendUnitPrice on a scale that takes no price
// gives 240 whatever the price.
//
// The library reads COMMMODE once, at load, and a second load in the same
// process after a serial port was open can hang under wine; so each row runs
// in a child process of its own: this program started again with a filter
// for the hidden child test and the row in NUVEX_SCALE_ROW.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/Mx7000Sim.h"
#include "sim/Qt310Sim.h"
#include "sim/ScaleModuleSim.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const std::string kGbkUnitPrice("\xB4\xED\xCE\xF3\xB5\xC4\xB5\xA5\xBC\xDB");   // 错误的单价 (code 5)

// ------------------------------------------------------------ the device ends

// One simulator behind a common face: what the library's config.ini needs
// for it, a fixed reading to show, and what the device received (in a form
// per device, cleared on demand).
class Device {
public:
    virtual ~Device() {}
    virtual bool start() = 0;
    virtual std::string config() = 0;
    virtual void showReading() = 0;
    virtual bool openSeen() = 0;             // the device saw the library open it
    virtual bool canSeeOpen() { return true; }
    virtual std::vector<std::string> received() = 0;
    virtual void clear() = 0;
    virtual void stop() = 0;
    // A device that takes prices answers the next price records with NAK
    // (refused) or ACK; the others take no price and ignore this.
    virtual void refusePrices(bool) {}
};

class Dialog06Device : public Device {
public:
    bool start() override
    {
        // The first poll (at open) is refused and the status record says
        // "wrong unit price": the library's error text is then code 5's.
        sim_.queuePollAnswer(std::string(1, scalesim::NAK));
        sim_.queueStatusAnswer(scalesim::Framed(scalesim::StatusRecord('1', '1')));
        sim_.setDefaultPollAnswer(scalesim::Framed(scalesim::WeightRecord(" 1234")));
        return sim_.open(ComPort(0, 1));
    }
    std::string config() override { return Key("COMMPORT_SCALE", ComPort(0, 0)); }
    void showReading() override {}
    bool openSeen() override { return sim_.polls() > 0; }
    std::vector<std::string> received() override
    {
        std::vector<std::string> out;
        for (const std::string& f : sim_.frames())
            if (f != scalesim::PollFrame()) out.push_back(f);   // readings poll; only commands count here
        return out;
    }
    void clear() override { sim_.clearLog(); }
    void stop() override { sim_.close(); }
    void refusePrices(bool refuse) override
    {
        sim_.setUnitPriceReply(std::string(1, refuse ? scalesim::NAK : scalesim::ACK));
    }

private:
    Dialog06SimScale sim_;
};

class StreamDevice : public Device {
public:
    bool start() override
    {
        if (!sim_.open(ComPort(0, 1))) return false;
        sim_.start(40);
        return true;
    }
    std::string config() override { return Key("COMMPORT_SCALE", ComPort(0, 0)); }
    void showReading() override
    {
        sim_.setStatus(0x02);
        sim_.setWeight(2.468);
        sim_.setTare(0);
    }
    bool openSeen() override { return false; }
    bool canSeeOpen() override { return false; }   // the library sends nothing to a stream scale
    std::vector<std::string> received() override { return {}; }
    void clear() override {}
    void stop() override
    {
        sim_.stop();
        sim_.close();
    }

private:
    StreamSimScale sim_;
};

class QtDevice : public Device {
public:
    explicit QtDevice(Qt310Sim::Board board) : board_(board) {}
    bool start() override
    {
        sim_.setBoard(board_);
        return sim_.open(ComPort(0, 1));
    }
    std::string config() override
    {
        // The test pairs keep no parity setting.
        // No parameter block is written at open, so that no command crosses the ones checked.
        return Key("SCALE_PORT_NAME", ComPath(ComPort(0, 0))) + Key("COMM310PARAM_SCALE", "38400, N, 8, 1") +
               Key("AutoWriteQT310Spec", 0);
    }
    void showReading() override
    {
        sim_.setWeightTexts("0001.234", "0000.000");
        sim_.setFlags(false, false, true, false);
    }
    bool openSeen() override { return sim_.count('W', 'z') > 0; }   // the power-on zero of open
    std::vector<std::string> received() override
    {
        std::vector<std::string> out;
        for (const Qt310Sim::Received& r : sim_.received())
            if (r.kind == 'W') out.push_back(std::string(1, r.letter) + r.data);
        return out;
    }
    void clear() override { sim_.clearReceived(); }
    void stop() override { sim_.close(); }

private:
    Qt310Sim::Board board_;
    Qt310Sim sim_;
};

class MxDevice : public Device {
public:
    bool start() override
    {
        sim_.setPointPosition(2);
        return sim_.open(ComPort(0, 1));
    }
    std::string config() override
    {
        return Key("COMMPORT_SCALE", ComPort(0, 0)) + Key("COMM310PARAM_SCALE", "38400, N, 8, 1");
    }
    void showReading() override
    {
        sim_.setWeight("00012.34", "00000.50");
        sim_.setStatus(0x10);
    }
    bool openSeen() override { return sim_.waitForFrame("Wd", 0); }   // the access-code proof of open
    std::vector<std::string> received() override
    {
        Sleep(50);   // the XON after a command may still be on its way
        return sim_.frames();
    }
    void clear() override
    {
        Sleep(100);
        sim_.clearLog();
    }
    void stop() override { sim_.close(); }

private:
    Mx7000Sim sim_;
};

class ModuleDevice : public Device {
public:
    explicit ModuleDevice(bool tcp) : tcp_(tcp) {}
    bool start() override
    {
        sim_.queueAnswer(modulesim::KIND_POLL, modulesim::Answer::Bytes(std::string(1, modulesim::NAK)));
        sim_.queueAnswer(modulesim::KIND_STATUS,
                         modulesim::Answer::Bytes(modulesim::Framed(modulesim::StatusRecord('1', '1'))));
        // A setting holds at most 29 characters.
        pipe_ = "\\\\.\\pipe\\nvxtypes" + std::to_string(GetCurrentProcessId());
        return tcp_ ? sim_.startTcp(0) : sim_.startPipe(pipe_);
    }
    std::string config() override
    {
        if (tcp_) return Key("SCALEMODULE_IP", "127.0.0.1") + Key("SCALEMODULE_PORT", sim_.port());
        return Key("SCALE_PORT_NAME", pipe_);
    }
    void showReading() override
    {
        modulesim::ModuleReading r;
        r.weight = "1234";
        r.tare = "150";
        sim_.setReading(r);
    }
    bool openSeen() override { return !sim_.frames(modulesim::KIND_POLL).empty(); }
    std::vector<std::string> received() override
    {
        std::vector<std::string> out;
        for (const std::string& f : sim_.frames())
            if (modulesim::KindOf(f) != modulesim::KIND_WEIGHT) out.push_back(f);
        return out;
    }
    void clear() override { sim_.clearLog(); }
    void stop() override { sim_.stop(); }
    void refusePrices(bool refuse) override
    {
        std::string answer(1, refuse ? modulesim::NAK : modulesim::ACK);
        for (modulesim::FrameKind k : {modulesim::KIND_UNIT_PRICE, modulesim::KIND_PRICE_TEXT,
                                       modulesim::KIND_PRICE_TARE_TEXT})
            sim_.setDefaultAnswer(k, modulesim::Answer::Bytes(answer));
    }

private:
    bool tcp_;
    std::string pipe_;
    modulesim::ScaleModuleSim sim_;
};

// ------------------------------------------------------------ the table

std::string Rec(const char* bytes) { return std::string(bytes, 18); }

// A record frame of the Dialog06 family: EOT STX body ETX.
std::string Frame(const std::string& body) { return std::string("\x04\x02") + body + "\x03"; }
const std::string E(1, '\x1B');

struct TareStep {
    const char* text;                 // send_tare's argument (null: one-touch tare)
    std::vector<std::string> sent;    // what the device received
};

struct PriceStep {
    const char* exportName;           // SendUnitPrice, SendUnitPriceAndText, SendUnitPriceAndTareAndText
    int price;
    int result;
    std::vector<std::string> sent;    // what the device received (empty: nothing)
    bool refused = false;             // the device answers the record with NAK
};

struct ScaleRow {
    int mode;
    const char* name;
    std::function<Device*()> make;
    int decimals;                     // GetDecimalPointPositionOfScale
    std::string errorText;            // after open
    std::string record;               // the 18 bytes of the shown reading
    std::vector<TareStep> tares;
    std::vector<std::string> zeroSent;
    int checksumResult;
    std::vector<std::string> checksumSent;
    std::vector<PriceStep> prices;
};

// The price rows of a class that sends records 01 (and 04, 05): a six-digit
// price in full, a negative and a seven-digit price refused unsent, a price
// that the scale refuses.
std::vector<PriceStep> PriceRefusals(bool records04And05)
{
    std::vector<PriceStep> rows = {
        {"SendUnitPrice", 123456, 240, {Frame("01" + E + "123456" + E)}},
        {"SendUnitPrice", 5, 240, {Frame("01" + E + "000005" + E)}},
        {"SendUnitPrice", 0, 240, {Frame("01" + E + "000000" + E)}},
        {"SendUnitPrice", -56, 242, {}},
        {"SendUnitPrice", 1234567, 242, {}},
        {"SendUnitPrice", 250, 242, {Frame("01" + E + "000250" + E)}, true},
        {"SendUnitPrice", 251, 240, {Frame("01" + E + "000251" + E)}},   // accepted again
    };
    if (records04And05) {
        const std::string text = "apple        ";   // 13 characters
        rows.push_back({"SendUnitPriceAndText", 123456, 240, {Frame("04" + E + "123456" + E + text)}});
        rows.push_back({"SendUnitPriceAndText", -56, 242, {}});
        rows.push_back({"SendUnitPriceAndText", 1234567, 242, {}});
        rows.push_back({"SendUnitPriceAndText", 250, 242, {Frame("04" + E + "000250" + E + text)}, true});
        rows.push_back({"SendUnitPriceAndTareAndText", 123456, 240,
                        {Frame("05" + E + "123456" + E + "0005" + E + text)}});
        rows.push_back({"SendUnitPriceAndTareAndText", -56, 242, {}});
        rows.push_back({"SendUnitPriceAndTareAndText", 1234567, 242, {}});
    } else {
        // The Dialog06 polling scale takes records 04 and 05 as done without sending them.
        rows.push_back({"SendUnitPriceAndText", 123456, 240, {}});
        rows.push_back({"SendUnitPriceAndTareAndText", 123456, 240, {}});
    }
    return rows;
}

// A scale that takes no price: SendUnitPrice, which a till calls for every
// item, reports nothing wrong and sends nothing, whatever the price; the
// exports with a text report that the scale did not take it.
std::vector<PriceStep> NoPrices()
{
    return {
        {"SendUnitPrice", 100, 240, {}},
        {"SendUnitPrice", 0, 240, {}},
        {"SendUnitPrice", 123456, 240, {}},
        {"SendUnitPrice", -56, 240, {}},
        {"SendUnitPrice", 1234567, 240, {}},
        {"SendUnitPriceAndText", 100, 242, {}},
        {"SendUnitPriceAndTareAndText", 100, 242, {}},
    };
}

std::vector<ScaleRow> Rows()
{
    const std::string moduleTare = Frame("07"), moduleZero = Frame("06");
    return {
        {0, "Dialog06 polling", [] { return new Dialog06Device(); }, 3, kGbkUnitPrice,
         Rec("\x01" "1.234\0\0" "P" "0.000\0\0\0" "\0"),
         {{"0x10", {}}, {"0.5", {}}, {nullptr, {}}}, {}, 241, {}, PriceRefusals(false)},
        {1, "stream", [] { return new StreamDevice(); }, 3, "",
         Rec("\x01" "2.468\0\0" "P" "0.000\0\0\0" "\0"),
         {{"0x10", {}}, {"0.5", {}}, {nullptr, {}}}, {}, 241, {},
         {{"SendUnitPrice", 100, 240, {}}, {"SendUnitPrice", -56, 240, {}}, {"SendUnitPrice", 1234567, 240, {}},
          {"SendUnitPriceAndText", 100, 240, {}}, {"SendUnitPriceAndTareAndText", 100, 240, {}}}},
        {2, "QT310 driver", [] { return new QtDevice(Qt310Sim::BOARD_QT310); }, 3, "",
         Rec("\x01" "1.234\0\0" "P" "0.000\0\0\0" "\0"),
         {{"0x10", {"U000000"}}, {"0.5", {"U000500"}}, {nullptr, {"T"}}}, {"U000000", "Z"}, 241, {}, NoPrices()},
        {3, "QT5200 driver", [] { return new QtDevice(Qt310Sim::BOARD_QT5200); }, 3, "",
         Rec("\x01" "1.234\0\0" "P" "0.000\0\0\0" "\0"),
         {{"0x10", {"U00000000"}}, {"0.5", {"U00000500"}}, {nullptr, {"T"}}}, {"U00000000", "Z"}, 241, {},
         NoPrices()},
        {4, "weighing module", [] { return new MxDevice(); }, 2, "",
         Rec("\x05" "12.34\0\0" "P" "0.50\0\0\0\0" "\0"),
         {{"0x10", {"WU00000000"}}, {"0.5", {"WU00000500"}}, {nullptr, {"WT"}}}, {"WZ"}, 240, {"W*47195032"},
         NoPrices()},
        {5, "scale module over a pipe", [] { return new ModuleDevice(false); }, 3, kGbkUnitPrice,
         Rec("\x05" "1.234\0\0" "P" "0.150\0\0\0" "\0"),
         {{"0x10", {}}, {"0.5", {}}, {nullptr, {moduleTare}}}, {moduleZero}, 241, {}, PriceRefusals(true)},
        {6, "scale module over TCP", [] { return new ModuleDevice(true); }, 3, kGbkUnitPrice,
         Rec("\x05" "1.234\0\0" "P" "0.150\0\0\0" "\0"),
         {{"0x10", {}}, {"0.5", {}}, {nullptr, {moduleTare}}}, {moduleZero}, 241, {}, PriceRefusals(true)},
    };
}

std::string Printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += (char)c;
        } else {
            char b[8];
            snprintf(b, sizeof b, "<%02X>", c);
            out += b;
        }
    }
    return out;
}

std::string Printable(const std::vector<std::string>& v)
{
    std::string out = "{";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Printable(v[i]);
    return out + "}";
}

// ------------------------------------------------------------ one row, in the child

void RunRow(const ScaleRow& row, bool prices)
{
    RowTrace trace;
    DrainPair(0);
    std::unique_ptr<Device> dev(row.make());
    ASSERT_TRUE(dev->start());
    Library lib(std::string(prices ? "prices" : "basics") + std::to_string(row.mode),
                Ini(Key("PRINTQUEUE", 0) + Key("PARALLELPORT_PRINTER", "NUL9") + Key("COMMMODE", row.mode) +
                    dev->config()));
    ASSERT_TRUE(lib.load());

    // Loading opens nothing; an export that does not open finds the scale closed.
    Sleep(100);
    if (dev->canSeeOpen()) {
        EXPECT_FALSE(dev->openSeen());
    }
    EXPECT_EQ(242, lib.fn<FnVoid>("ZeroResetPowerOn")());
    // The first export that opens on demand opens it.
    EXPECT_EQ(row.decimals, lib.fn<FnVoid>("GetDecimalPointPositionOfScale")());
    if (dev->canSeeOpen()) {
        EXPECT_TRUE(dev->openSeen());
    }
    auto errorText = lib.fn<FnErrMsg>("read_last_scale_error_message");
    char text[200];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(row.errorText.size(), errorText(text, sizeof text));
    EXPECT_EQ(row.errorText, std::string(text));

    // A reading byte for byte; exactly 18 bytes written.
    dev->showReading();
    auto read = lib.fn<FnBuf>("read_standard");
    std::string rec;
    int r = 0;
    DWORD t0 = GetTickCount();
    do {
        char buf[32];
        memset(buf, 'x', sizeof buf);
        r = read(buf);
        rec = std::string(buf, 19);
        if (r == 240 && rec == row.record + "x") break;
        Sleep(20);
    } while (GetTickCount() - t0 < 10000);
    EXPECT_EQ(240, r);
    EXPECT_EQ(Printable(row.record + "x"), Printable(rec));

    if (!prices) {
        auto tare = lib.fn<FnStr>("send_tare");
        for (const TareStep& t : row.tares) {
            dev->clear();
            EXPECT_EQ(240, tare(t.text)) << (t.text ? t.text : "(null)");
            EXPECT_EQ(Printable(t.sent), Printable(dev->received())) << (t.text ? t.text : "(null)");
        }
        // Infinity and not-a-number texts are refused before the scale.
        dev->clear();
        EXPECT_EQ(241, tare("inf"));
        EXPECT_EQ(241, tare("nan"));
        EXPECT_EQ("{}", Printable(dev->received()));

        dev->clear();
        EXPECT_EQ(240, lib.fn<FnVoid>("send_zero")());
        EXPECT_EQ(Printable(row.zeroSent), Printable(dev->received()));

        dev->clear();
        EXPECT_EQ(row.checksumResult, lib.fn<FnVoid>("write_checksum")());
        EXPECT_EQ(Printable(row.checksumSent), Printable(dev->received()));
    } else {
        auto up = lib.fn<FnInt>("SendUnitPrice");
        auto upText = lib.fn<FnIntStr>("SendUnitPriceAndText");
        auto upTareText = lib.fn<FnIntIntStr>("SendUnitPriceAndTareAndText");
        for (const PriceStep& p : row.prices) {
            std::string what = std::string(p.exportName) + "(" + std::to_string(p.price) + ")";
            dev->clear();
            dev->refusePrices(p.refused);
            int result = 0;
            std::string name = p.exportName;
            if (name == "SendUnitPrice") result = up(p.price);
            else if (name == "SendUnitPriceAndText") result = upText(p.price, "apple");
            else result = upTareText(p.price, 5, "apple");
            EXPECT_EQ(p.result, result) << what;
            EXPECT_EQ(Printable(p.sent), Printable(dev->received())) << what;
        }
    }
    // Closed before the child ends, so that nothing is left on the line.
    lib.fn<FnVoidNoResult>("ResetScale")();
    Sleep(100);
    dev->stop();
}

// The child's side: runs the row named in NUVEX_SCALE_ROW ("<mode>:basics"
// or "<mode>:prices").
TEST(DllScaleTypesChild, DISABLED_Row)
{
    char buf[64] = {0};
    ASSERT_TRUE(GetEnvironmentVariableA("NUVEX_SCALE_ROW", buf, sizeof buf)) << "started without a row";
    std::string arg(buf);
    int mode = atoi(arg.c_str());
    bool prices = arg.find(":prices") != std::string::npos;
    for (const ScaleRow& row : Rows())
        if (row.mode == mode) {
            RunRow(row, prices);
            return;
        }
    FAIL() << "no row for " << arg;
}

// ------------------------------------------------------------ the parent

// Runs one part of every row, each in its own child.
void RunEveryRow(const char* part)
{
    for (const ScaleRow& row : Rows()) {
        std::string arg = std::to_string(row.mode) + ":" + part;
        ChildResult c = RunChildTest("DllScaleTypesChild.DISABLED_Row", "NUVEX_SCALE_ROW", arg, 180000);
        EXPECT_TRUE(c.finished) << row.name << ": the child did not finish in time";
        EXPECT_TRUE(c.passed())
            << "COMMMODE " << row.mode << " (" << row.name << "): exit code " << c.exitCode;
    }
}

TEST(DllScaleTypes, EveryCommModeOpensReadsTaresZeroesAndAnswers)
{
    RunEveryRow("basics");
}

TEST(DllScaleTypes, PriceExportsRefuseWhatTheScaleCannotShow)
{
    RunEveryRow("prices");
}

}  // namespace
