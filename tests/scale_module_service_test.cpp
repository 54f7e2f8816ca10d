// The scale-module scales against the simulated service, each test over a
// real named pipe (ScaleModuleScale) and over a real loopback TCP connection
// (ScaleModuleSocketScale).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "class/scale/ScaleErrorCode.h"
#include "class/scale/ScaleModuleScale.h"
#include "class/scale/ScaleModuleSocketScale.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "sim/ScaleModuleSim.h"

using namespace testsupport;
using namespace modulesim;

namespace {

// Windows Sockets as the library starts it at load.
class WinsockEnvironment : public ::testing::Environment {
public:
    // Google Test runs this before the first test and owns the registered object. Without a
    // started Winsock the socket calls of the TCP variant would fail.
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    }
};
::testing::Environment* const g_winsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

// What the log file gained since construction.
class LogTail {
public:
    // The size at construction is the mark, so an object must be created before the action whose
    // lines it is to see; earlier lines are left out.
    LogTail() : start_(size()) {}
    std::string text() const
    {
        // The file is opened anew at each call and read as binary, so that the offset taken from
        // the file size fits and line ends come through unchanged.
        std::ifstream f("ZANLogs/nuvex_io.log", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string all = ss.str();
        // Without growth the result is empty. The comparison also keeps substr from throwing when
        // the file is now shorter than the mark.
        return all.size() > start_ ? all.substr(start_) : std::string();
    }
    bool hasLine(const std::string& message) const
    {
        // The message has to stand between " - " and the end of the line, so "read ok" does not
        // match a line that goes on after it. Both line ends are tried because a binary read does
        // not translate them.
        std::string t = text();
        return t.find(" - " + message + "\n") != std::string::npos ||
               t.find(" - " + message + "\r\n") != std::string::npos;
    }
private:
    static size_t size()
    {
        // Opened at its end, the file tells its size at once. A missing file counts as 0, so
        // everything in one created later is new.
        std::ifstream f("ZANLogs/nuvex_io.log", std::ios::binary | std::ios::ate);
        return f ? (size_t)f.tellg() : 0;
    }
    size_t start_;
};

// The texts are spelled as GBK bytes so that the comparison does not depend on the encoding the
// compiler assumes for this source.
const std::string kGbkUnknown("\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3");             // 未知错误
const std::string kGbkOverload("\xB3\xAC\xB3\xF6\xD7\xEE\xB4\xF3\xD6\xB5");     // 超出最大值
const std::string kGbkNotStable("\xB3\xD3\xC3\xBB\xD3\xD0\xCE\xC8\xB6\xA8");    // 秤没有稳定
const std::string kGbkUnitPrice("\xB4\xED\xCE\xF3\xB5\xC4\xB5\xA5\xBC\xDB");    // 错误的单价

std::string B(char c) { return std::string(1, c); }

class ModuleService : public ::testing::TestWithParam<bool> {
protected:
    // The log is opened once for the whole suite, under the name from which LogTail's file path is
    // formed.
    static void SetUpTestSuite() { InitLog("nuvex_io"); }

    bool tcp() const { return GetParam(); }
    // The socket class derives from the pipe class, so one reference type lets the same test body
    // drive either transport.
    ScaleModuleScale& scale() { return tcp() ? static_cast<ScaleModuleScale&>(socketScale) : pipeScale; }

    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_bDebugMessage = true;
        ScaleModuleScale::s_iLastStatus1 = ScaleModuleScale::s_iLastStatus2 = 0;
        pipeName = "\\\\.\\pipe\\nuvex_scale_module_" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(startService(0));
        g_strScalePortName = pipeName;
        g_strScaleModuleIp = "127.0.0.1";
        g_iScaleModulePort = sim.port();
    }
    void TearDown() override
    {
        pipeScale.close();
        socketScale.close();
        sim.stop();
        ResetSettingsToDefaults();
    }
    bool startService(int port) { return tcp() ? sim.startTcp(port) : sim.startPipe(pipeName); }
    bool restartService()
    {
        sim.stop();
        return startService(tcp() ? g_iScaleModulePort : 0);
    }
    // Opens the scale (the service's default answer to the first poll is ACK).
    void openScale()
    {
        ASSERT_EQ(0, scale().open());
        ASSERT_TRUE(scale().isOpen());
        ASSERT_TRUE(sim.waitForFrames(1, 2000));
        sim.clearLog();
    }
    // The longest a missing answer byte may take: the pipe gives up a
    // one-byte read after about 6 s, the TCP loop after 20 s of silence.
    DWORD silenceMinMs() const { return tcp() ? 19000 : 5500; }
    DWORD silenceMaxMs() const { return tcp() ? 40000 : 15000; }
    // Bytes waiting in the scale's input (the pipe's buffer, the
    // connection's receive queue): what its drop before a request finds.
    size_t inputWaiting()
    {
        if (tcp()) {
            u_long n = 0;
            if (socketScale.m_socket == ScaleModuleSocketScale::kNoSocket ||
                ioctlsocket((SOCKET)socketScale.m_socket, FIONREAD, &n) != 0)
                return 0;
            return n;
        }
        DWORD n = 0;
        if (!pipeScale.m_pipe.IsOpen() || !PeekNamedPipe(pipeScale.m_pipe.handle, nullptr, 0, nullptr, &n, nullptr))
            return 0;
        return n;
    }
    bool waitForInput(size_t count, DWORD timeoutMs)
    {
        DWORD t0 = Now();
        while (inputWaiting() < count) {
            if (Now() - t0 >= timeoutMs) return false;
            Sleep(5);
        }
        return true;
    }

    std::string pipeName;
    // Members are destroyed in reverse order, so the scales go before the simulator they talk to.
    ScaleModuleSim sim;
    ScaleModuleScale pipeScale;
    ScaleModuleSocketScale socketScale;
};

INSTANTIATE_TEST_SUITE_P(Transports, ModuleService, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Pipe"; });

struct ReadingCase {
    const char* name;
    std::string answer;     // the service's answer to the weight request
    tagScaleData expected;  // tare, weight, overflow, underflow, statusA, statusB, readError, unitPrice, totalPrice
};

TEST_P(ModuleService, GoodReadings)
{
    openScale();
    ModuleReading negative;
    negative.weight = "-123";
    negative.tare = "-5";
    negative.statusA = '0';
    negative.statusB = '1';
    ModuleReading priced;
    priced.weight = "2500";
    priced.tare = "150";
    priced.overflow = 'X';
    priced.unitPrice = "980";
    priced.totalPrice = "2450";
    // The simulator is given texts and flag characters, and the scale must hand back numbers: an
    // overflow of 'X' arrives as 1, "-5" as -5. The default reading has statusA set and the rest
    // at 0.
    const ReadingCase cases[] = {
        {"default", Framed(ModuleWeightRecord(ModuleReading())), {0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"negative", Framed(ModuleWeightRecord(negative)), {-5, -123, 0, 0, 0, 1, 0, 0, 0}},
        {"priced", Framed(ModuleWeightRecord(priced)), {150, 2500, 1, 0, 1, 0, 0, 980, 2450}},
    };
    // Created after the opening, so the lines looked for at the end must come from the readings.
    LogTail log;
    for (const ReadingCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim.queueAnswer(KIND_WEIGHT, Answer::Bytes(c.answer));
        tagScaleData d = scale().getScaleData();
        EXPECT_EQ(c.expected.weight, d.weight);
        EXPECT_EQ(c.expected.tare, d.tare);
        EXPECT_EQ(c.expected.overflow, d.overflow);
        EXPECT_EQ(c.expected.underflow, d.underflow);
        EXPECT_EQ(c.expected.statusA, d.statusA);
        EXPECT_EQ(c.expected.statusB, d.statusB);
        EXPECT_EQ(0, d.readError);
        EXPECT_EQ(c.expected.unitPrice, d.unitPrice);
        EXPECT_EQ(c.expected.totalPrice, d.totalPrice);
    }
    // Each reading is one weight request and nothing else.
    std::vector<std::string> frames = sim.frames();
    // Three readings, three frames: an extra poll, status request or repeated weight request would
    // raise the count.
    ASSERT_EQ(3u, frames.size());
    for (const std::string& f : frames) EXPECT_EQ(std::string(ScaleModuleScale::ModuleWeightRequest, 7), f);
    for (const char* line : {"readScaleData BEGIN", "read ok", "readScaleData END"})
        EXPECT_TRUE(log.hasLine(line)) << line;
}

TEST_P(ModuleService, NoLogWithoutMessageSetting)
{
    openScale();
    // Switched off after the opening and before the mark is taken, so any text found comes from
    // the two calls below, one that succeeds and one that is refused.
    g_bDebugMessage = false;
    LogTail log;
    scale().getScaleData();
    sim.queueAnswer(KIND_ZERO, Answer::Bytes(B(NAK)));
    EXPECT_EQ(-1, scale().zeroReset());
    EXPECT_EQ("", log.text());
}

TEST_P(ModuleService, RecordsThatAreNotWeightRecordsFailTheReading)
{
    openScale();
    ModuleReading r;
    r.weight = "1111";
    r.unitPrice = "100";
    sim.setReading(r);
    ASSERT_EQ(1111, scale().getScaleData().weight);
    std::string rec = ModuleWeightRecord(r);
    auto with = [&](size_t at, char c) { std::string x = rec; x[at] = c; return x; };
    // Wrong length, no mark, and fields that are no numbers: the previous
    // weight is never handed out again as this request's. A price field that
    // is no number fails the reading only where the prices are reported; an
    // all-blank price field is a service that sends no price.
    struct Case {
        std::string record;
        bool refusedWithoutPrices, refusedWithPrices;
    } cases[] = {
        {rec.substr(0, 39), true, true}, {rec + "5", true, true},     {with(0, '8'), true, true},
        {std::string(), true, true},     {with(7, 'x'), true, true},  {with(9, '\0'), true, true},
        {with(13, ';'), true, true},     {with(30, '.'), false, true}, {with(39, 'x'), false, true},
        {with(39, ' '), false, false},
    };
    // The setting is the one this test began with again when it ends, as
    // well as after the fixture's reset.
    struct KeepReadPrice {
        bool was = g_bReadPrice;
        ~KeepReadPrice() { g_bReadPrice = was; }
    } keep;
    for (const Case& c : cases) {
        for (bool prices : {false, true}) {
            SCOPED_TRACE(c.record + (prices ? " READ_PRICE 1" : " READ_PRICE 0"));
            g_bReadPrice = prices;
            bool refused = prices ? c.refusedWithPrices : c.refusedWithoutPrices;
            sim.queueAnswer(KIND_WEIGHT, Answer::Bytes(Framed(c.record)));
            tagScaleData d = scale().getScaleData();
            EXPECT_EQ(refused ? 1 : 0, d.readError);
            EXPECT_EQ(refused ? 0 : 1111, d.weight);
            if (refused) {
                EXPECT_EQ(0, d.unitPrice);
            }
            // And the next good answer is read as it stands.
            d = scale().getScaleData();
            EXPECT_EQ(0, d.readError);
            EXPECT_EQ(1111, d.weight);
        }
    }
}

TEST_P(ModuleService, WeightRequestRefused)
{
    openScale();
    // A stale code is planted so that the 0 expected below proves the weight request clears it.
    scale().m_lastError = 7;
    // The scale expects STX first. Another byte ends the reading at once, even ACK, which means
    // success for the commands.
    for (char answer : {NAK, 'A', ACK}) {
        SCOPED_TRACE((int)answer);
        sim.queueAnswer(KIND_WEIGHT, Answer::Bytes(B(answer)));
        DebugCapture cap;
        DWORD t0 = Now();
        tagScaleData d = scale().getScaleData();
        // Well below the shortest silence timeout of 5.5 s, so the failure came from the byte
        // received and not from waiting.
        EXPECT_LT(Now() - t0, 3000u);
        EXPECT_EQ(1, d.readError);
        EXPECT_EQ(0, d.weight);
        EXPECT_EQ(0, scale().m_lastError);   // no status exchange here
        EXPECT_TRUE(cap.contains("[ScaleModuleScale::readScaleData]: code:1002\n")) << cap.all();
    }
    EXPECT_TRUE(sim.frames(KIND_STATUS).empty());
}

TEST_P(ModuleService, OverlongRecordFailsAndTheNextReadingIsClean)
{
    openScale();
    // 300 characters between STX and ETX, far more than the 40 of a weight record. The reading
    // must fail without waiting for a timeout, and what is left of the answer must not be taken
    // for the next record.
    sim.queueAnswer(KIND_WEIGHT, Answer::Bytes(B(STX) + std::string(300, '9') + ETX));
    DWORD t0 = Now();
    EXPECT_EQ(1, scale().getScaleData().readError);
    EXPECT_LT(Now() - t0, 5000u);
    ModuleReading r;
    r.weight = "321";
    sim.setReading(r);
    tagScaleData d = scale().getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(321, d.weight);
}

// An empty status text means that no answer to a status request is queued. The message is what the
// caller is shown afterwards, empty where no code was set.
struct OpenCase {
    const char* name;
    std::vector<std::string> polls;   // answers to the polls, in turn
    std::string status;               // answer to the status request
    int result;
    int lastError;
    std::string message;
};

TEST_P(ModuleService, FirstPoll)
{
    // Only NAK leads to a failed opening here, and its code comes from the status record that
    // follows; an unusable status answer still fails but leaves code 0 and no text. In a record 11
    // the character after ESC decides: '2' asks for the host's answer, '1' for a new poll. The
    // literals are split after \x1b so that the digits do not join the hex escape.
    const OpenCase cases[] = {
        {"ACK", {B(ACK)}, "", 0, 0, ""},
        {"other byte", {"Q"}, "", 0, 0, ""},
        {"Dialog06 weight record", {Framed(Dialog06WeightRecord(" 4321", "000125", "000540"))}, "", 0, 0, ""},
        {"NAK, unit price status", {B(NAK)}, Framed(StatusRecord('1', '1')), -1, SCALE_ERR_UNIT_PRICE, kGbkUnitPrice},
        {"NAK, overload", {B(NAK)}, Framed(StatusRecord('3', '2')), -1, SCALE_ERR_OVERLOAD, kGbkOverload},
        {"NAK, unknown status", {B(NAK)}, Framed(StatusRecord('7', '7')), -1, SCALE_ERR_UNKNOWN, kGbkUnknown},
        {"NAK, not stable", {B(NAK)}, Framed(StatusRecord('2', '0')), -1, SCALE_ERR_NOT_STABLE, kGbkNotStable},
        {"NAK, answer not STX", {B(NAK)}, "x", -1, 0, ""},
        {"NAK, not a status record", {B(NAK)}, Framed("09X11"), -1, 0, ""},
        {"host answer asked for", {Framed("11\x1b" "200"), Framed(Dialog06WeightRecord("-0012"))}, "", 0, 0, ""},
        {"new poll asked for", {Framed("11\x1b" "1"), Framed(Dialog06WeightRecord(" 0077"))}, "", 0, 0, ""},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An open scale would keep its connection, so each case closes first and starts with a new
        // one.
        scale().close();
        // A leftover code that every case must replace, also those that succeed and expect 0.
        scale().m_lastError = 3;
        for (const std::string& p : c.polls) sim.queueAnswer(KIND_POLL, Answer::Bytes(p));
        if (!c.status.empty()) sim.queueAnswer(KIND_STATUS, Answer::Bytes(c.status));
        sim.clearLog();
        LogTail log;
        DWORD t0 = Now();
        EXPECT_EQ(c.result, scale().open());
        // Below the silence limits of both transports, so no case may end by waiting for bytes
        // that never come.
        EXPECT_LT(Now() - t0, 5000u);
        EXPECT_TRUE(scale().isOpen());   // whatever the first poll brought
        EXPECT_EQ(c.lastError, scale().m_lastError);
        EXPECT_EQ(c.message, scale().getLastErrorMessage());
        // This line reports the link and appears even when the poll then fails; the "catch" line
        // below appears exactly when open returns -1.
        EXPECT_TRUE(log.hasLine("Open successful!"));
        EXPECT_EQ(c.result != 0, log.hasLine("Open catch Failed!"));
    }
}

TEST_P(ModuleService, FirstPollExchangesByteForByte)
{
    // Record 11 with status '2': the host's answer record, ACK, a new poll
    // and the record that follows it.
    sim.queueAnswer(KIND_POLL, Answer::Bytes(Framed("11\x1b" "200")));
    // Answers queued for one kind are used in order, so this one belongs to the second poll, which
    // record 11 brings about.
    sim.queueAnswer(KIND_POLL, Answer::Bytes(Framed(Dialog06WeightRecord(" 4321", "000125", "000540"))));
    LogTail log;
    ASSERT_EQ(0, scale().open());
    std::vector<std::string> frames = sim.frames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(std::string(ScaleModuleScale::PollRequest, 2), frames[0]);
    EXPECT_EQ(std::string(ScaleModuleScale::HostAnswerRecord, 14), frames[1]);
    EXPECT_EQ(std::string(ScaleModuleScale::PollRequest, 2), frames[2]);
    // The opening already fills the scale's data from the record that follows the second poll: "
    // 4321" becomes 4321, "000125" becomes 125 and "000540" becomes 540.
    EXPECT_EQ(4321, scale().m_scaleData.weight);
    EXPECT_EQ(125, scale().m_scaleData.unitPrice);
    EXPECT_EQ(540, scale().m_scaleData.totalPrice);
    EXPECT_EQ(1, scale().m_scaleData.statusA);
    // " 4321" is the weight field as received, leading blank included, since hasLine compares the
    // message up to the line end.
    for (const char* line : {"handleNormalFlow Begins!", "handleNormalFlow ack", "handleNormalFlow 16",
                             " 4321", "handleNormalFlow END"})
        EXPECT_TRUE(log.hasLine(line)) << line;

    // NAK: the status request and its record; the code's text stays until
    // the next answer byte.
    scale().close();
    sim.clearLog();
    sim.queueAnswer(KIND_POLL, Answer::Bytes(B(NAK)));
    sim.queueAnswer(KIND_STATUS, Answer::Bytes(Framed(StatusRecord('1', '1'))));
    EXPECT_EQ(-1, scale().open());
    frames = sim.frames();
    // Two frames, the poll and the status request: after NAK the scale asks for the reason once
    // and does not poll again.
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(std::string(ScaleModuleScale::StatusRequestRecord, 5), frames[1]);
    EXPECT_TRUE(log.hasLine("Invalid unit price"));
    EXPECT_TRUE(log.hasLine("handleNak Ends!"));
    EXPECT_EQ(kGbkUnitPrice, scale().getLastErrorMessage());
    EXPECT_EQ(kGbkUnitPrice, scale().getLastErrorMessage());   // asking does not change it
    EXPECT_EQ('1', ScaleModuleScale::s_iLastStatus1);
    // A good reading clears the code, and with it the message is gone on the next query.
    EXPECT_EQ(0, scale().getScaleData().readError);
    EXPECT_EQ("", scale().getLastErrorMessage());
}

// The command is kept as a function on the base class, so one table serves both transports.
struct CommandCase {
    const char* name;
    std::function<int(ScaleModuleScale&)> run;
    FrameKind kind;
    std::string frame;
};

TEST_P(ModuleService, CommandsByteForByte)
{
    // Strings and not characters, because + on two chars would add their values instead of joining
    // them.
    const std::string E(1, EOT), S(1, STX), X(1, ETX), Z(1, ESC);
    // Each row gives the complete frame. Prices are filled to six digits and tares to four, "Red
    // apples from the hills" is cut to 13 bytes, the four GBK bytes get nine blanks, and a null
    // text goes out as 13 blanks.
    const CommandCase cases[] = {
        {"tare", [](ScaleModuleScale& s) { return s.oneTouchTare(); }, KIND_TARE, E + S + "07" + X},
        {"zero", [](ScaleModuleScale& s) { return s.zeroReset(); }, KIND_ZERO, E + S + "06" + X},
        {"unit price", [](ScaleModuleScale& s) { return s.SendUP(250); }, KIND_UNIT_PRICE,
         E + S + "01" + Z + "000250" + Z + X},
        {"six-digit unit price", [](ScaleModuleScale& s) { return s.SendUP(999999); }, KIND_UNIT_PRICE,
         E + S + "01" + Z + "999999" + Z + X},
        {"unit price and text", [](ScaleModuleScale& s) { return s.SendUPAndText(880, "Red apples from the hills"); },
         KIND_PRICE_TEXT, E + S + "04" + Z + "000880" + Z + "Red apples fr" + X},
        {"unit price and GBK text", [](ScaleModuleScale& s) { return s.SendUPAndText(99999, "\xC6\xBB\xB9\xFB"); },
         KIND_PRICE_TEXT, E + S + "04" + Z + "099999" + Z + "\xC6\xBB\xB9\xFB         " + X},
        {"unit price, tare and text", [](ScaleModuleScale& s) { return s.SendUPAndTareAndText(1250, 35, ""); },
         KIND_PRICE_TARE_TEXT, E + S + "05" + Z + "001250" + Z + "0035" + Z + "             " + X},
        {"six digits, tare and text", [](ScaleModuleScale& s) { return s.SendUPAndTareAndText(123456, 0, "a"); },
         KIND_PRICE_TARE_TEXT, E + S + "05" + Z + "123456" + Z + "0000" + Z + "a            " + X},
        {"null text", [](ScaleModuleScale& s) { return s.SendUPAndTareAndText(1, 9999, nullptr); },
         KIND_PRICE_TARE_TEXT, E + S + "05" + Z + "000001" + Z + "9999" + Z + "             " + X},
        {"unit price and tare", [](ScaleModuleScale& s) { return s.SendUPAndTare(1250, 35); }, KIND_PRICE_TARE,
         E + S + "03" + Z + "001250" + Z + "0035" + X},
        {"six digits and tare", [](ScaleModuleScale& s) { return s.SendUPAndTare(100000, 9999); }, KIND_PRICE_TARE,
         E + S + "03" + Z + "100000" + Z + "9999" + X},
        {"six digits and text", [](ScaleModuleScale& s) { return s.SendUPAndText(654321, ""); }, KIND_PRICE_TEXT,
         E + S + "04" + Z + "654321" + Z + "             " + X},
        {"show", [](ScaleModuleScale& s) { return s.showUI(5); }, KIND_SHOW_UI, E + "\x11"},
        {"hide", [](ScaleModuleScale& s) { return s.showUI(0); }, KIND_SHOW_UI, E + "\x12"},
    };
    openScale();
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // ACK alone means success; a NAK and an unknown byte give the caller the same -1.
        struct Reply { std::string bytes; int result; } replies[] = {{B(ACK), 0}, {B(NAK), -1}, {"Z", -1}};
        for (const Reply& r : replies) {
            // Cleared for every reply, so that exactly one frame may be found: a repeat after a
            // refusal would show up as a second one.
            sim.clearLog();
            sim.queueAnswer(c.kind, Answer::Bytes(r.bytes));
            EXPECT_EQ(r.result, c.run(scale()));
            std::vector<std::string> frames = sim.frames();
            ASSERT_EQ(1u, frames.size());
            EXPECT_EQ(c.frame, frames[0]);
        }
    }
    // A NAK is a refusal, not the start of a status exchange.
    EXPECT_TRUE(sim.frames(KIND_STATUS).empty());
}

TEST_P(ModuleService, RefusalsAreLoggedAndTraced)
{
    openScale();
    // 0xF0 is negative where char is signed, so the expected text "0xF0" also shows that the byte
    // is printed without its sign spreading to more digits.
    for (FrameKind k : {KIND_TARE, KIND_ZERO, KIND_UNIT_PRICE, KIND_SHOW_UI})
        sim.queueAnswer(k, Answer::Bytes("\xF0"));
    LogTail log;
    DebugCapture cap;
    EXPECT_EQ(-1, scale().oneTouchTare());
    EXPECT_EQ(-1, scale().zeroReset());
    EXPECT_EQ(-1, scale().SendUP(10));
    EXPECT_EQ(-1, scale().showUI(1));
    EXPECT_TRUE(cap.contains("[ScaleModuleScale::oneTouchTare]: NOT SUCCESSFUL! - returned:0xF0\n")) << cap.all();
    EXPECT_TRUE(log.hasLine("ScaleModuleScale::zeroReset - NOT SUCCESSFUL! - returned:0xF0")) << log.text();
    EXPECT_TRUE(log.hasLine("SendUP - NOT SUCCESSFUL! - returned:0xF0"));
    EXPECT_TRUE(log.hasLine("showUI - NOT SUCCESSFUL! - returned:0xF0"));
}

TEST_P(ModuleService, PricesAndTaresThatDoNotFitAreNotSent)
{
    openScale();
    LogTail log;
    // 1000000 is the first price with seven digits, and a negative one has no sign position in the
    // field. The four price commands have to refuse before anything is written.
    for (int price : {1000000, -1, -56, 2147483647}) {
        SCOPED_TRACE(price);
        EXPECT_EQ(-1, scale().SendUP(price));
        EXPECT_EQ(-1, scale().SendUPAndText(price, "x"));
        EXPECT_EQ(-1, scale().SendUPAndTareAndText(price, 1, "x"));
        EXPECT_EQ(-1, scale().SendUPAndTare(price, 1));
        EXPECT_TRUE(log.hasLine("SendUP - PRICE OUT OF RANGE:" + std::to_string(price)));
    }
    // 10000 is the first tare that needs a fifth digit; the price of 100 is good, so the tare
    // causes the refusal.
    for (int tare : {10000, -1}) {
        SCOPED_TRACE(tare);
        EXPECT_EQ(-1, scale().SendUPAndTareAndText(100, tare, "x"));
        EXPECT_EQ(-1, scale().SendUPAndTare(100, tare));
    }
    // The simulator receives on its own time. Without the pause a frame sent by mistake might
    // arrive after the check.
    Sleep(200);
    EXPECT_TRUE(sim.frames().empty());
}

TEST_P(ModuleService, SlotsWithoutADeviceSendNothing)
{
    // Run on a closed scale first and then on an open one, with the same results: these calls do
    // not depend on the link. openScale clears the frame list, so its poll does not count.
    for (bool open : {false, true}) {
        SCOPED_TRACE(open);
        if (open) openScale();
        ScaleModuleScale& s = scale();
        BaseScale& b = s;
        EXPECT_EQ(0, b.setTare(1234));
        EXPECT_EQ(0, b.clearTare());
        EXPECT_EQ(0, b.zeroResetPowerOn());
        EXPECT_EQ(0, b.writeSpec());
        EXPECT_EQ(0, b.onSpecReceived("x"));
        EXPECT_FALSE(b.writeCheckSum());
        // Gives a frame sent by mistake the time to reach the simulator before the list is
        // checked.
        Sleep(100);
        EXPECT_TRUE(sim.frames().empty());
    }
}

TEST_P(ModuleService, ClosedScaleFailsAtOnce)
{
    ASSERT_FALSE(scale().isOpen());
    DWORD t0 = Now();
    EXPECT_EQ(-1, scale().showUI(1));
    EXPECT_EQ(-1, scale().oneTouchTare());
    EXPECT_EQ(-1, scale().SendUPAndText(1, "x"));
    tagScaleData d = scale().getScaleData();
    EXPECT_EQ(1, d.readError);
    // The limit covers the four requests together, so a closed scale must fail without waiting for
    // an answer.
    EXPECT_LT(Now() - t0, 1000u);
    scale().close();   // closing a closed scale does nothing
    EXPECT_FALSE(scale().isOpen());
}

TEST_P(ModuleService, SilentServiceTimesOut)
{
    openScale();
    // Set after the opening, so that the first poll was answered and the wait measured here
    // belongs to the weight request alone.
    sim.setSilent(true);
    DWORD t0 = Now();
    tagScaleData d = scale().getScaleData();
    DWORD took = Now() - t0;
    EXPECT_EQ(1, d.readError);
    EXPECT_GE(took, silenceMinMs());
    EXPECT_LE(took, silenceMaxMs());
}

TEST_P(ModuleService, SilentServiceAtOpen)
{
    // The service accepts the connection but does not answer the first poll. That differs from a
    // missing service: the opening fails, yet the link stays.
    sim.setSilent(true);
    LogTail log;
    DWORD t0 = Now();
    EXPECT_EQ(-1, scale().open());
    DWORD took = Now() - t0;
    EXPECT_GE(took, silenceMinMs());
    EXPECT_LE(took, silenceMaxMs());
    EXPECT_TRUE(log.hasLine("Open catch Failed!"));
    EXPECT_TRUE(scale().isOpen());   // the exports go on with the link
    // The next reading works on the same link, with no new opening in between.
    sim.setSilent(false);
    ModuleReading r;
    r.weight = "42";
    sim.setReading(r);
    tagScaleData d = scale().getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(42, d.weight);
}

TEST_P(ModuleService, ServiceGoneAndBack)
{
    openScale();
    ASSERT_EQ(0, scale().getScaleData().readError);
    sim.stop();
    DWORD t0 = Now();
    EXPECT_EQ(1, scale().getScaleData().readError);
    EXPECT_EQ(-1, scale().oneTouchTare());
    EXPECT_EQ(1, scale().getScaleData().readError);
    // Three requests in less time than one silence timeout: a broken link has to be noticed and
    // not waited out.
    EXPECT_LT(Now() - t0, 5000u);
    EXPECT_TRUE(scale().isOpen());   // until closed

    scale().close();
    EXPECT_FALSE(scale().isOpen());
    LogTail log;
    // With nothing to connect to, the scale stays closed and the log says "Open Failed!", not the
    // "Open catch Failed!" of a failed first poll.
    EXPECT_EQ(-1, scale().open());   // nothing there to connect to
    EXPECT_FALSE(scale().isOpen());
    EXPECT_TRUE(log.hasLine("Open Failed!"));

    ASSERT_TRUE(restartService());
    ModuleReading r;
    r.weight = "777";
    sim.setReading(r);
    EXPECT_EQ(0, scale().open());
    tagScaleData d = scale().getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(777, d.weight);
}

TEST_P(ModuleService, ServiceEndsTheConnection)
{
    openScale();
    // The simulator ends this one connection but keeps running, so the later opening needs no
    // restart.
    sim.queueAnswer(KIND_WEIGHT, Answer::Drop());
    DWORD t0 = Now();
    EXPECT_EQ(1, scale().getScaleData().readError);
    EXPECT_EQ(-1, scale().zeroReset());
    EXPECT_LT(Now() - t0, 5000u);
    EXPECT_TRUE(scale().isOpen());
    // The scale still counts as open on the dead link, so it has to be closed before open makes a
    // new connection.
    scale().close();
    EXPECT_EQ(0, scale().open());   // a new connection
    EXPECT_EQ(0, scale().getScaleData().readError);
    EXPECT_GE(sim.connections(), 2);
}

TEST_P(ModuleService, AnswerCutShortFails)
{
    openScale();
    std::string rec = Framed(ModuleWeightRecord(ModuleReading()));
    // The 20 bytes are STX and the first 19 characters of the record, less than half of the 42 in
    // the full frame. The end of the connection must end the wait for the rest.
    Answer cut = Answer::Bytes(rec.substr(0, 20));
    cut.disconnect = true;   // part of the record, then the service goes
    sim.queueAnswer(KIND_WEIGHT, cut);
    DWORD t0 = Now();
    EXPECT_EQ(1, scale().getScaleData().readError);
    EXPECT_LT(Now() - t0, 5000u);
}

// A late answer (it came after its exchange gave up) waits in the input: it
// is dropped before the next request, never read as the next weight or as
// the next command's acknowledgement.
TEST_P(ModuleService, LateAnswersAreDroppedBeforeTheNextRequest)
{
    openScale();
    ModuleReading now, before;
    now.weight = "321";
    before.weight = "999";
    sim.setReading(now);
    const DWORD lateMs = silenceMinMs() + 3000;

    const std::string late = Framed(ModuleWeightRecord(before));
    sim.queueAnswer(KIND_WEIGHT, Answer::Late(late, lateMs));
    DWORD t0 = Now();
    EXPECT_EQ(1, scale().getScaleData().readError);
    EXPECT_GE(Now() - t0, silenceMinMs());
    // The next request comes once the late answer is in the scale's input.
    ASSERT_TRUE(sim.waitForLateAnswersSent(1, 30000));
    ASSERT_TRUE(waitForInput(late.size(), 30000)) << inputWaiting();
    DebugCapture cap;
    tagScaleData d = scale().getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(321, d.weight);
    EXPECT_TRUE(cap.contains("]: dropped 42 late bytes\n")) << cap.all();

    sim.queueAnswer(KIND_TARE, Answer::Late(B(ACK), lateMs));
    sim.queueAnswer(KIND_ZERO, Answer::Bytes(B(NAK)));
    EXPECT_EQ(-1, scale().oneTouchTare());
    ASSERT_TRUE(sim.waitForLateAnswersSent(2, 30000));
    ASSERT_TRUE(waitForInput(1, 30000)) << inputWaiting();
    EXPECT_EQ(-1, scale().zeroReset());   // its own NAK, not the tare's ACK
    d = scale().getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(321, d.weight);
    EXPECT_TRUE(sim.frames(KIND_STATUS).empty());
}

// What is dropped before one request is bounded: a service that keeps
// sending cannot hold a request back; the requests fail until the flood is
// gone, then read again.
TEST_P(ModuleService, DroppingLateInputIsBounded)
{
    openScale();
    ModuleReading r;
    r.weight = "55";
    sim.setReading(r);
    // The first 'x' is taken as the answer to the tare and refuses it; 19999 bytes stay behind.
    sim.queueAnswer(KIND_TARE, Answer::Bytes(std::string(20000, 'x')));
    EXPECT_EQ(-1, scale().oneTouchTare());
    DebugCapture cap;
    DWORD t0 = Now();
    EXPECT_EQ(1, scale().getScaleData().readError);
    EXPECT_LT(Now() - t0, 3000u);
    // The upper limit of one request is 4096 bytes. What remains is still flood, so the request
    // reads an 'x' as its answer and fails quickly.
    EXPECT_TRUE(cap.contains("]: dropped 4096 late bytes\n")) << cap.all();
    tagScaleData d = {};
    // The 19999 bytes take about five rounds of 4096, and 20 tries leave room. The loop ends at
    // the first good reading, which d then holds for the checks below.
    for (int i = 0; i < 20 && (d = scale().getScaleData()).readError; ++i) {
    }
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(55, d.weight);
}

// ------------------------------------------------------------ the pipe's own opening

class ModulePipe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitLog("nuvex_io"); }
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_bDebugMessage = true;
        // The name differs from the one ModuleService uses. No service is started here, because
        // each test decides for itself what stands behind the path.
        name = "\\\\.\\pipe\\nuvex_scale_module_open_" + std::to_string(GetCurrentProcessId());
    }
    void TearDown() override
    {
        scale.close();
        sim.stop();
        ResetSettingsToDefaults();
    }
    std::string name;
    ScaleModuleSim sim;
    ScaleModuleScale scale;
};

// A service that takes the connection but never reads: a write waits at
// most 5000 ms (plus 10 ms a byte), then the request fails as a write.
TEST_F(ModulePipe, WriteToAServiceThatNeverReadsIsBounded)
{
    // A client can connect as soon as the pipe instance exists, without the server accepting it.
    // Nothing in this test reads from the server end, so written bytes stay where they are.
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    g_strScalePortName = name;
    // connect and not open: opening would also send the first poll and wait for its answer.
    ASSERT_EQ(0, scale.connect(name));
    // Fill what the pipe holds until a write no longer completes at once.
    DebugCapture cap;
    DWORD took = 0;
    // A request that still fits into the pipe ends in a different code, so up to three readings
    // are made until one fails in the write. The time kept is that of the last reading.
    for (int i = 0; i < 3 && !cap.contains("code:0\n"); ++i) {
        DWORD t0 = Now();
        scale.getScaleData();
        took = Now() - t0;
    }
    EXPECT_TRUE(cap.contains("[ScaleModuleScale::readScaleData]: code:0\n")) << cap.all();
    // The weight request has 7 bytes, so the wait is about 5000 + 7 * 10 = 5070 ms; the bounds
    // leave room on both sides.
    EXPECT_GE(took, 4500u);
    EXPECT_LE(took, 15000u);
    scale.close();
    CloseHandle(server);
}

// A serial path as every scale class takes it: "COM300" opens through the
// device namespace; the trace shows the name as configured.
TEST_F(ModulePipe, SerialPortNameOpensThroughTheDeviceNamespace)
{
    const std::string port = "COM" + std::to_string(ComPort(0, 0));
    DebugCapture cap;
    EXPECT_EQ(0, scale.connect(port));
    EXPECT_TRUE(scale.isOpen());
    EXPECT_TRUE(cap.contains("[ScaleModuleScale::connect]: portname: " + port + "\n")) << cap.all();
    // Failed connects leave this text in the trace, as the next test shows; for a port that opened
    // it must be absent.
    EXPECT_FALSE(cap.contains("CP 2003"));
    scale.close();
}

TEST_F(ModulePipe, NoPathOrNoSuchPath)
{
    for (const std::string& path : {std::string(), name + "_missing"}) {
        SCOPED_TRACE(path);
        g_strScalePortName = path;
        LogTail log;
        DebugCapture cap;
        EXPECT_EQ(-1, scale.open());
        EXPECT_FALSE(scale.isOpen());
        // The configured path is kept in the object even though connecting failed.
        EXPECT_EQ(path, scale.m_portName);
        EXPECT_TRUE(log.hasLine("Open Failed!"));
        EXPECT_TRUE(cap.contains("[ScaleModuleScale::connect]: portname: " + path + "\n")) << cap.all();
        EXPECT_TRUE(cap.contains("CP 2003"));
    }
}

TEST_F(ModulePipe, PathIsTakenAfreshAtEveryOpen)
{
    ASSERT_TRUE(sim.startPipe(name));
    g_strScalePortName = name;
    ASSERT_EQ(0, scale.open());
    // While open, another path changes nothing: the pipe in use stays.
    g_strScalePortName = name + "_other";
    EXPECT_EQ(0, scale.open());
    // The second open returned 0 without a new connection, so the simulator still counts one.
    EXPECT_EQ(1, sim.connections());
    EXPECT_EQ(0, scale.getScaleData().readError);
    // After close the new path is used.
    scale.close();
    // Nothing serves the other name, so this failure proves that the changed setting is read once
    // the scale has been closed.
    EXPECT_EQ(-1, scale.open());
    g_strScalePortName = name;
    EXPECT_EQ(0, scale.open());
    // The first connection and the last: the attempt on the other path never reached the
    // simulator.
    EXPECT_EQ(2, sim.connections());
}

}  // namespace
