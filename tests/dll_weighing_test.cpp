// The driver scales, the weighing module and the scale-module service
// (COMMMODE 2, 4, 5 and 6) through the real library as a till drives them,
// each against its simulator: the device goes silent, sends garbled or
// malformed data, or is unplugged and comes back; late answers and late
// acknowledgements; the bounds of the waits; prices that cannot be sent.
// Each mode has a copy of the library of its own, loaded once and kept.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <cstring>
#include <functional>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/Mx7000Sim.h"
#include "sim/Qt310Sim.h"
#include "sim/ScaleModuleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const std::string kCommon = Key("PRINTQUEUE", 0) + Key("PARALLELPORT_PRINTER", "NUL9");

// The service's pipe: a text setting keeps at most 29 characters, so the name
// must stay well inside that whatever this process's number is.
std::string ModulePipeName()
{
    return "\\\\.\\pipe\\nvxmod" + std::to_string(GetCurrentProcessId());
}

// read_standard into a record; the result and the weight text.
struct Reading {
    int result = 0;
    std::string weight;   // bytes 1-7 up to the first NUL
    DWORD ms = 0;         // how long the call took
};

Reading Read(Library& lib)
{
    char rec[64];
    memset(rec, 'x', sizeof rec);
    Reading r;
    DWORD t0 = GetTickCount();
    r.result = lib.fn<FnBuf>("read_standard")(rec);
    r.ms = GetTickCount() - t0;
    r.weight = std::string(rec + 1, strnlen(rec + 1, 7));
    return r;
}

// Reads until cond holds or timeoutMs has passed; the last reading.
Reading ReadUntil(Library& lib, DWORD timeoutMs, const std::function<bool(const Reading&)>& cond)
{
    DWORD start = GetTickCount();
    Reading r;
    do {
        r = Read(lib);
        if (cond(r)) break;
        Sleep(20);
    } while (GetTickCount() - start < timeoutMs);
    return r;
}

auto Good(const std::string& weight) { return [weight](const Reading& r) { return r.result == 240 && r.weight == weight; }; }
bool Failed(const Reading& r) { return r.result == 242; }

// How long from now until a reading fails (20 s at most).
DWORD MsUntilFailed(Library& lib, Reading* last)
{
    DWORD t0 = GetTickCount();
    *last = ReadUntil(lib, 20000, Failed);
    return GetTickCount() - t0;
}

// ------------------------------------------------------------ COMMMODE 2: QT310 over the built-in driver

class DllQtScale : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new Qt310Sim();
        ASSERT_TRUE(sim->open(ComPort(0, 1)));
        lib = new Library("qt310", Ini(kCommon + Key("COMMMODE", 2) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                       Key("COMM310PARAM_SCALE", "38400, N, 8, 1") + Key("QT310ZeroResetOnStart", 0)));
        ASSERT_TRUE(lib->load());
    }
    static void TearDownTestSuite() { sim->close(); }   // the library stays loaded, as a till keeps it
    void SetUp() override
    {
        ASSERT_TRUE(lib && lib->module());
        sim->setFramePeriod(50);
        sim->setWeightTexts("", "");
        sim->setCommandResult('0');
        sim->setAnswerDelay(0);
        sim->setGross(1500);
        ASSERT_EQ(240, ReadUntil(*lib, 10000, Good("1.500")).result);
    }
    static Qt310Sim* sim;
    static Library* lib;
};
Qt310Sim* DllQtScale::sim = nullptr;
Library* DllQtScale::lib = nullptr;

TEST_F(DllQtScale, SilentScaleFailsInBoundedTimeAndIsGoodAgainWhenItSends)
{
    sim->setFramePeriod(0);
    Reading r;
    DWORD took = MsUntilFailed(*lib, &r);
    EXPECT_EQ(242, r.result);
    EXPECT_EQ("", r.weight);
    // Frames older than 1000 ms are no reading, after a wait of 400 ms for a fresh one.
    EXPECT_GE(took, 1100u);
    EXPECT_LE(took, 8000u);
    EXPECT_GE(r.ms, 250u);
    EXPECT_LE(r.ms, 3000u);
    sim->setGross(2250);
    sim->setFramePeriod(50);
    EXPECT_EQ(240, ReadUntil(*lib, 10000, Good("2.250")).result);   // no ResetScale needed
}

TEST_F(DllQtScale, MalformedFramesFailAndUnpluggingComesBack)
{
    for (const char* weight : {"123456789.5", "0012;4", "1x34"}) {
        SCOPED_TRACE(weight);
        sim->setWeightTexts(weight, "0000.000");
        EXPECT_EQ(242, ReadUntil(*lib, 5000, Failed).result);
        sim->setWeightTexts("", "");
        EXPECT_EQ(240, ReadUntil(*lib, 10000, Good("1.500")).result);
    }
    sim->close();
    EXPECT_EQ(242, ReadUntil(*lib, 10000, Failed).result);
    ASSERT_TRUE(sim->open(ComPort(0, 1)));
    sim->setGross(500);
    EXPECT_EQ(240, ReadUntil(*lib, 10000, Good("0.500")).result);
}

// A tare acknowledged too late: its acknowledgement is not the next command's.
TEST_F(DllQtScale, LateAcknowledgementIsNotTheNextCommands)
{
    auto tare = lib->fn<FnStr>("send_tare");
    auto zero = lib->fn<FnVoid>("send_zero");
    DebugCapture cap;
    sim->setAnswerDelay(1600);   // beyond the 1000 ms acknowledgement wait
    EXPECT_NE(240, tare(""));
    ASSERT_TRUE(cap.waitFor("Response W - T", 10000)) << cap.all();
    sim->setAnswerDelay(0);
    sim->setCommandResult('Z', '4');
    EXPECT_EQ(241, zero());   // its own refusal, not the tare's late '0'
    sim->setCommandResult('Z', '0');
    EXPECT_EQ(240, zero());
}

// ------------------------------------------------------------ COMMMODE 4: weighing module

class DllWeighingModule : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new Mx7000Sim();
        ASSERT_TRUE(sim->open(ComPort(1, 1)));
        lib = new Library("mx7k", Ini(kCommon + Key("COMMMODE", 4) + Key("SCALE_PORT_NAME", "COM" + std::to_string(ComPort(1, 0))) +
                                      Key("COMM310PARAM_SCALE", "38400, N, 8, 1") + Key("QT310ZeroResetOnStart", 0)));
        ASSERT_TRUE(lib->load());
    }
    static void TearDownTestSuite() { sim->close(); }
    void SetUp() override
    {
        ASSERT_TRUE(lib && lib->module());
        sim->setSilent(false);
        sim->setBadCheck(false);
        sim->setAnswerDelay(0);
        sim->clearAnswerRules();
        sim->setWeight("0001.500", "0000.000");
        ASSERT_EQ(240, ReadUntil(*lib, 10000, Good("1.500")).result);
    }
    static Mx7000Sim* sim;
    static Library* lib;
};
Mx7000Sim* DllWeighingModule::sim = nullptr;
Library* DllWeighingModule::lib = nullptr;

TEST_F(DllWeighingModule, GarbledOrSilentModuleFailsInBoundedTimeAndComesBack)
{
    // Every check byte wrong: bytes keep coming, no frame is good.
    sim->setBadCheck(true);
    Reading r;
    DWORD took = MsUntilFailed(*lib, &r);
    EXPECT_EQ(242, r.result);
    EXPECT_GE(took, 1100u);
    EXPECT_LE(took, 8000u);
    sim->setBadCheck(false);
    EXPECT_EQ(240, ReadUntil(*lib, 10000, Good("1.500")).result);

    // Silent: the unit clears its record after 21 empty polls; no unstable 0.
    sim->setSilent(true);
    took = MsUntilFailed(*lib, &r);
    EXPECT_EQ(242, r.result);
    EXPECT_LE(took, 8000u);
    sim->setSilent(false);
    EXPECT_EQ(240, ReadUntil(*lib, 10000, Good("1.500")).result);

    // Fields that are no numbers.
    sim->setWeight("00x1.500", "0000.000");
    EXPECT_EQ(242, ReadUntil(*lib, 5000, Failed).result);
    sim->setWeight("0001.750", "0000.000");
    EXPECT_EQ(240, ReadUntil(*lib, 10000, Good("1.750")).result);

    // Unplugged and back, without ResetScale.
    sim->close();
    EXPECT_EQ(242, ReadUntil(*lib, 10000, Failed).result);
    ASSERT_TRUE(sim->open(ComPort(1, 1)));
    sim->setWeight("0002.000", "0000.000");
    EXPECT_EQ(240, ReadUntil(*lib, 10000, Good("2.000")).result);
}

// A tare answered too late: its answer is not the next command's.
TEST_F(DllWeighingModule, LateAnswerIsNotTheNextCommands)
{
    auto tare = lib->fn<FnStr>("send_tare");
    auto zero = lib->fn<FnVoid>("send_zero");
    sim->setAnswerDelay(6500);   // beyond the 5000 ms answer wait
    DWORD t0 = GetTickCount();
    EXPECT_EQ(('U' << 8) | 241, tare(""));
    EXPECT_GE(GetTickCount() - t0, 4500u);
    sim->setAnswerDelay(0);
    Sleep(3000);              // the late answer has come
    EXPECT_EQ(240, zero());   // its own answer
}

// ------------------------------------------------------------ COMMMODE 5 and 6: scale-module service

// The service's weight answer for a weight in thousandths.
std::string WeightAnswer(const std::string& weight)
{
    modulesim::ModuleReading r;
    r.weight = weight;
    return modulesim::Framed(modulesim::ModuleWeightRecord(r));
}

class DllModuleService : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        for (bool tcp : {false, true}) {
            Service& s = service(tcp);
            s.sim = new modulesim::ScaleModuleSim();
            std::string pipe = ModulePipeName();
            ASSERT_TRUE(tcp ? s.sim->startTcp(0) : s.sim->startPipe(pipe));
            std::string keys = tcp ? Key("COMMMODE", 6) + Key("SCALEMODULE_IP", "127.0.0.1") +
                                         Key("SCALEMODULE_PORT", s.sim->port())
                                   : Key("COMMMODE", 5) + Key("SCALE_PORT_NAME", pipe);
            s.lib = new Library(tcp ? "module_tcp" : "module_pipe", Ini(kCommon + keys));
            ASSERT_TRUE(s.lib->load());
        }
    }
    struct Service {
        modulesim::ScaleModuleSim* sim = nullptr;
        Library* lib = nullptr;
    };
    static Service& service(bool tcp)
    {
        static Service services[2];
        return services[tcp ? 1 : 0];
    }
    bool tcp() const { return GetParam(); }
    modulesim::ScaleModuleSim& sim() { return *service(tcp()).sim; }
    Library& lib() { return *service(tcp()).lib; }
    void SetUp() override
    {
        ASSERT_TRUE(service(tcp()).lib && lib().module());
        sim().setSilent(false);
        sim().setDefaultAnswer(modulesim::KIND_WEIGHT, modulesim::Answer::Bytes(WeightAnswer("321")));
        ASSERT_EQ(240, ReadUntil(lib(), 30000, Good("0.321")).result);
    }
    // A missing answer byte: the pipe gives up a one-byte read after about
    // 6 s, the TCP loop after 20 s of silence.
    DWORD silenceMinMs() const { return tcp() ? 19000 : 5500; }
    DWORD silenceMaxMs() const { return tcp() ? 40000 : 15000; }
};

INSTANTIATE_TEST_SUITE_P(Transports, DllModuleService, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tcp" : "Pipe"; });

TEST_P(DllModuleService, SilentServiceFailsWithinTheWaitAndGarbledAnswersFail)
{
    sim().setSilent(true);
    Reading r = Read(lib());
    EXPECT_EQ(242, r.result);
    EXPECT_GE(r.ms, silenceMinMs());
    EXPECT_LE(r.ms, silenceMaxMs());
    sim().setSilent(false);
    // The answer that never came is not read later either.
    EXPECT_EQ(240, Read(lib()).result);

    const std::string good = WeightAnswer("321");
    for (const std::string& bad : {good.substr(0, 30) + "\x03", good.substr(0, 8) + "x" + good.substr(9),
                                   std::string("\x15"), std::string(1, '\x02') + std::string(80, '9') + "\x03"}) {
        sim().queueAnswer(modulesim::KIND_WEIGHT, modulesim::Answer::Bytes(bad));
        r = Read(lib());
        EXPECT_EQ(242, r.result) << bad;
        EXPECT_LT(r.ms, 3000u);
        EXPECT_EQ(240, Read(lib()).result) << bad;
    }
}

TEST_P(DllModuleService, LateAnswersAreNeverTheNextWeightOrAcknowledgement)
{
    const DWORD lateMs = silenceMinMs() + 3000;
    sim().queueAnswer(modulesim::KIND_WEIGHT, modulesim::Answer::Late(WeightAnswer("999"), lateMs));
    const int late = sim().lateAnswersSent();
    EXPECT_EQ(242, Read(lib()).result);
    ASSERT_TRUE(sim().waitForLateAnswersSent(late + 1, 30000));
    Reading r = Read(lib());
    EXPECT_EQ(240, r.result);
    EXPECT_EQ("0.321", r.weight);   // not the late 0.999

    auto priceText = lib().fn<FnIntStr>("SendUnitPriceAndText");
    sim().queueAnswer(modulesim::KIND_PRICE_TEXT, modulesim::Answer::Late(std::string(1, modulesim::ACK), lateMs));
    sim().queueAnswer(modulesim::KIND_PRICE_TEXT, modulesim::Answer::Bytes(std::string(1, modulesim::NAK)));
    EXPECT_EQ(242, priceText(100, "first"));
    ASSERT_TRUE(sim().waitForLateAnswersSent(late + 2, 30000));
    EXPECT_EQ(242, priceText(200, "second"));   // its own NAK, not the first's late ACK
    EXPECT_EQ(240, priceText(300, "third"));
    EXPECT_EQ(240, Read(lib()).result);
}

TEST_P(DllModuleService, PricesThatCannotBeSentAreRefusedAndNothingIsSent)
{
    auto price = lib().fn<FnInt>("SendUnitPrice");
    auto priceText = lib().fn<FnIntStr>("SendUnitPriceAndText");
    auto priceTareText = lib().fn<FnIntIntStr>("SendUnitPriceAndTareAndText");
    sim().clearLog();
    for (int p : {-1, -56, 1000000, 2147483647}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(242, price(p));
        EXPECT_EQ(242, priceText(p, "x"));
        EXPECT_EQ(242, priceTareText(p, 5, "x"));
    }
    EXPECT_EQ(242, priceTareText(100, -5, "x"));
    EXPECT_EQ(242, priceTareText(100, 10000, "x"));
    Sleep(200);
    EXPECT_TRUE(sim().frames().empty());
    // Six digits fill the field.
    EXPECT_EQ(240, price(999999));
    EXPECT_EQ(240, priceText(123456, "x"));
    EXPECT_EQ(240, priceTareText(654321, 9999, "x"));
    std::vector<std::string> f = sim().frames();
    ASSERT_EQ(3u, f.size());
    EXPECT_EQ("999999", f[0].substr(5, 6));
    EXPECT_EQ("123456", f[1].substr(5, 6));
    EXPECT_EQ("654321", f[2].substr(5, 6));
}

// The service goes away and comes back: the reading fails at once; the link
// stays open as designed until ResetScale, after which the next reading
// connects anew.
TEST_P(DllModuleService, ServiceGoneAndBackAfterResetScale)
{
    sim().stop();
    Reading r = Read(lib());
    EXPECT_EQ(242, r.result);
    EXPECT_LT(r.ms, 5000u);
    ASSERT_TRUE(tcp() ? sim().startTcp(sim().port())
                      : sim().startPipe(ModulePipeName()));
    lib().fn<FnVoidNoResult>("ResetScale")();
    EXPECT_EQ(240, ReadUntil(lib(), 30000, Good("0.321")).result);
}

}  // namespace
