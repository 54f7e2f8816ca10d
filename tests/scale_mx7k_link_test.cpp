// The weighing-module unit and MX7KScale against the module simulator on a
// null-modem pair: the open sequence with access code and settings
// record, readings, tare, zero, power-on zero, the access code write, refusals,
// a silent module and the bounded stop of the receive thread.
#include <gtest/gtest.h>
#include <windows.h>
#include <string.h>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "class/scale/MX7KScale.h"
#include "class/scale/module/Mx7000.h"
#include "config/Settings.h"
#include "sim/Mx7000Sim.h"

using namespace testsupport;

namespace {

const std::string XON(1, 0x11), XOFF(1, 0x13);

// Waits until pred() holds; false after timeoutMs.
bool WaitUntil(const std::function<bool()>& pred, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (pred()) return true;
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
}

// What the host sends for one command: XOFF, the frame, XON.
std::string Command(const std::string& payload) { return XOFF + mxsim::Frame(payload) + XON; }

class MxPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_iCommPortScale = ComPort(0, 0);   // a port from 10 up: opened as \\.\COMn
        // The virtual pair's terminals keep no parity setting; the default
        // "38400, E, 8, 1" is read in the codec tests.
        g_strComm310ParamScale = "38400, N, 8, 1";
        ASSERT_TRUE(sim.open(ComPort(0, 1)));
    }
    void TearDown() override
    {
        scale.close();
        Mx7000StopReceive();
        Mx7000Close();
        sim.close();
        ResetSettingsToDefaults();
    }
    void openScale()
    {
        ASSERT_EQ(0, scale.open());
        ASSERT_TRUE(scale.isOpen());
        settleAndClear();
    }
    // The last byte of a command (its XON) may still be on its way when the
    // command returns: let the line settle before the log is cleared.
    void settleAndClear()
    {
        Sleep(100);
        sim.clearLog();
    }
    // Sets the module's weight and waits until the scale reads it.
    tagScaleData readAfter(const std::string& w8, const std::string& t8, uint8_t s0, int expectWeight,
                           int expectTare)
    {
        sim.setWeight(w8, t8);
        sim.setStatus(s0);
        tagScaleData d = {};
        WaitUntil([&] {
            d = scale.getScaleData();
            return d.weight == expectWeight && d.tare == expectTare && d.statusA == ((s0 >> 4) & 1);
        }, 3000);
        return d;
    }
    Mx7000Sim sim;
    MX7KScale scale;
};

TEST_F(MxPair, OpenProvesAccessCodeReadsSpecAndZeroes)
{
    DebugCapture cap;
    sim.setPointPosition(2);
    ASSERT_EQ(0, scale.open());
    EXPECT_TRUE(scale.isOpen());
    EXPECT_EQ(2, scale.m_spec.pointPosition);
    std::string expected = XON + Command("Wd47195032") + Command("RC") + Command("Wz");
    EXPECT_TRUE(sim.waitForRaw(expected, 1000)) << Mx7000FormatBytes(sim.rawReceived());
    EXPECT_EQ(expected, sim.rawReceived());

    // Traced as configured; opened through the device namespace.
    std::string port = "COM" + std::to_string(ComPort(0, 0));
    EXPECT_TRUE(cap.contains("MX7KScale::open: port:" + port + "\n")) << cap.all();
    EXPECT_TRUE(cap.contains("MX7KScale::open: baudrate:38400, databit:8, parity:N, stopbit:1\n"));
    EXPECT_TRUE(cap.contains("MX7KScale::open: OpenScale Successfully\n"));
    EXPECT_TRUE(cap.contains("MX7KScale::open: StartScale Successfully\n"));
    EXPECT_TRUE(cap.contains("MX7KScale::open: validateChkSum Successfully\n"));
    EXPECT_TRUE(cap.contains("MX7KScale::open: Point Position:2\n"));
    EXPECT_TRUE(cap.contains("MX7KScale::open: ZeroReset PowerOn Successfully, result = 0\n"));
    EXPECT_FALSE(cap.contains("47195032"));   // the access code is never traced

    // The decimal count travels with the weights: 0012.34 reads as 1234.
    tagScaleData d = readAfter("00012.34", "00000.50", 0x10, 1234, 50);
    EXPECT_EQ(1234, d.weight);
    EXPECT_EQ(50, d.tare);
}

TEST_F(MxPair, OpenWithoutPowerOnZero)
{
    g_bQT310ZeroResetOnStart = false;
    ASSERT_EQ(0, scale.open());
    std::string expected = XON + Command("Wd47195032") + Command("RC");
    EXPECT_TRUE(sim.waitForRaw(expected, 1000));
    Sleep(100);
    EXPECT_EQ(expected, sim.rawReceived());
    EXPECT_EQ(3, scale.m_spec.pointPosition);
}

// SCALE_PORT_NAME as every scale class takes it: "COM300" (device prefix
// added on opening, the trace shows the name as configured), lower case, or
// the device path itself.
TEST_F(MxPair, PortByNameSetting)
{
    g_iCommPortScale = 1;
    const std::string n = std::to_string(ComPort(0, 0));
    for (const std::string& name : {"COM" + n, "com" + n, ComPath(ComPort(0, 0))}) {
        SCOPED_TRACE(name);
        g_strScalePortName = name;
        DebugCapture cap;
        ASSERT_EQ(0, scale.open());
        EXPECT_TRUE(cap.contains("MX7KScale::open: port:" + name + "\n")) << cap.all();
        EXPECT_EQ(0, readAfter("0003.000", "0000.000", 0x10, 3000, 0).readError);
        scale.close();
    }
}

TEST_F(MxPair, PortThatDoesNotExist)
{
    DebugCapture cap;
    g_strScalePortName = "\\\\.\\COM950";
    EXPECT_EQ(-1, scale.open());
    EXPECT_FALSE(scale.isOpen());
    EXPECT_TRUE(cap.contains("MX7KScale::open: Open Scale Failed\n"));
    EXPECT_FALSE(Mx7000IsPortOpen());
}

TEST_F(MxPair, WrongAccessCodeFailsAndNextOpenRetriesFromTheCheck)
{
    DebugCapture cap;
    sim.setAccessCode("11111111");
    EXPECT_EQ(-1, scale.open());
    EXPECT_FALSE(scale.isOpen());
    EXPECT_TRUE(cap.contains("MX7KScale::open: ValidateChkSum Failed\n"));
    EXPECT_FALSE(cap.contains("47195032"));
    EXPECT_TRUE(Mx7000IsPortOpen());      // the port and the receiver stay in use
    EXPECT_TRUE(Mx7000IsReceiving());

    sim.setAccessCode("47195032");
    settleAndClear();
    ASSERT_EQ(0, scale.open());
    // No second XON from the receiver start: the sequence restarts at the check.
    std::string expected = Command("Wd47195032") + Command("RC") + Command("Wz");
    EXPECT_TRUE(sim.waitForRaw(expected, 1000));
    EXPECT_EQ(expected, sim.rawReceived());
}

TEST_F(MxPair, DestroyingTheScaleAfterAFailedOpenStopsTheReceiver)
{
    sim.setAccessCode("11111111");
    {
        MX7KScale other;
        EXPECT_EQ(-1, other.open());
        EXPECT_FALSE(other.isOpen());
        EXPECT_EQ(&other.m_callbacks, Mx7000ReceiveCallbacks());
    }
    EXPECT_FALSE(Mx7000IsReceiving());
    EXPECT_FALSE(Mx7000IsPortOpen());
    // A scale whose block the thread does not use leaves the unit alone.
    sim.setAccessCode("47195032");
    ASSERT_EQ(0, scale.open());
    { MX7KScale bystander; }
    EXPECT_TRUE(Mx7000IsReceiving());
}

TEST_F(MxPair, CodeOfWrongLengthFailsWithoutSending)
{
    g_strMX7000CheckSumString = "1234567";
    EXPECT_EQ(-1, scale.open());
    Sleep(100);
    EXPECT_EQ(XON, sim.rawReceived());
}

TEST_F(MxPair, RefusedSpecReadGivesNoDecimals)
{
    DebugCapture cap;
    sim.setAnswerStatus('C', '3');
    ASSERT_EQ(0, scale.open());
    EXPECT_EQ(0, scale.m_spec.pointPosition);
    EXPECT_TRUE(cap.contains("MX7KScale::open: Get Spec Result:33\n"));
}

TEST_F(MxPair, RefusedPowerOnZeroFailsOpen)
{
    DebugCapture cap;
    sim.setAnswerStatus('z', '5');
    EXPECT_EQ(-1, scale.open());
    EXPECT_FALSE(scale.isOpen());
    EXPECT_TRUE(cap.contains("MX7KScale::open: ZeroReset PowerOn Failed, result = 53\n"));
    sim.clearAnswerRules();
    EXPECT_EQ(0, scale.open());
}

TEST_F(MxPair, Readings)
{
    openScale();
    struct Case {
        const char* name; const char* w8; const char* t8; uint8_t s0; bool kindI;
        int weight, tare, overflow, underflow, statusA, statusB;
    } cases[] = {
        {"plain", "0001.500", "0000.200", 0x10, false, 1500, 200, 0, 0, 1, 0},
        {"negative", "-0000.50", "0000.000", 0x08, false, -50, 0, 0, 0, 0, 1},
        {"over range", "0009.999", "0000.200", 0x90, false, 0, 200, 1, 0, 1, 0},
        {"under range", "-001.000", "0000.000", 0x40, false, 0, 0, 0, 1, 0, 0},
        {"kind I", "0002.000", "0000.100", 0x18, true, 0, 0, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        sim.setKindI(c.kindI);
        sim.setWeight(c.w8, c.t8);
        sim.setStatus(c.s0);
        tagScaleData d = {};
        bool got = WaitUntil([&] {
            d = scale.getScaleData();
            return d.weight == c.weight && d.tare == c.tare && d.overflow == c.overflow &&
                   d.underflow == c.underflow && d.statusA == c.statusA && d.statusB == c.statusB;
        }, 3000);
        EXPECT_TRUE(got) << c.name << ": weight " << d.weight << " tare " << d.tare << " of "
                         << d.overflow << " uf " << d.underflow << " A " << d.statusA << " B " << d.statusB;
        EXPECT_EQ(0, d.readError) << c.name;
        EXPECT_EQ(0, d.unitPrice) << c.name;
        EXPECT_EQ(0, d.totalPrice) << c.name;
    }
    sim.setKindI(false);
}

TEST_F(MxPair, TareAndZeroCommands)
{
    openScale();
    struct Case { const char* name; std::function<int()> call; const char* payload; } cases[] = {
        {"oneTouchTare", [&] { return scale.oneTouchTare(); }, "WT"},
        {"setTare", [&] { return scale.setTare(200); }, "WU00000200"},
        {"setTare negative", [&] { return scale.setTare(-5); }, "WU-0000005"},
        {"clearTare", [&] { return scale.clearTare(); }, "WU00000000"},
        {"zeroReset", [&] { return scale.zeroReset(); }, "WZ"},
        {"zeroResetPowerOn", [&] { return scale.zeroResetPowerOn(); }, "Wz"},
    };
    for (const Case& c : cases) {
        settleAndClear();
        EXPECT_EQ(0, c.call()) << c.name;
        EXPECT_TRUE(sim.waitForRaw(Command(c.payload), 1000)) << c.name;
        EXPECT_EQ(Command(c.payload), sim.rawReceived()) << c.name;
    }
}

TEST_F(MxPair, TareModeSendsY)
{
    openScale();
    DebugCapture cap;
    g_iLYN4100TareMode = 1;
    EXPECT_EQ(0, scale.oneTouchTare());
    EXPECT_TRUE(sim.waitForFrame("WY", 1000));
    EXPECT_TRUE(cap.contains("MX7KScale::oneTouchTare: Lyn4100 Tare Mode\n"));
}

TEST_F(MxPair, RefusalsReturnTheModuleStatus)
{
    openScale();
    sim.setAnswerStatus('T', '7');
    sim.setAnswerStatus('Z', 'E');
    sim.setAnswerStatus('U', '1');
    EXPECT_EQ('7', scale.oneTouchTare());
    EXPECT_EQ('E', scale.zeroReset());
    EXPECT_EQ('1', scale.setTare(10));
}

TEST_F(MxPair, NulStatusIsNoAnswerNotSuccess)
{
    // An access-code answer with a NUL status must not pass as accepted.
    tagMxPortConfig cfg = MX7KScale::buildPortConfig(ComPath(ComPort(0, 0)), "38400, N, 8, 1");
    ASSERT_EQ(0, Mx7000Open(&cfg));
    tagMxCallbacks cb = {&scale, [](void*, const void*, const void*) { return 0; },
                         [](void*, const void*, const void*) { return 0; },
                         [](void*, const void*, const void*) { return 0; },
                         [](void*, const void*, const void*) { return 0; },
                         [](void*, const void*, const void*) { return 0; }};
    ASSERT_EQ(0, Mx7000StartReceive(&cb));
    sim.setNoAnswer('d', true);
    std::atomic<int> result{-100};
    std::thread t([&] { result = Mx7000ValidateChkSum("47195032"); });
    bool sent = sim.waitForFrame("Wd", 2000);
    if (sent) sim.sendRaw(mxsim::Frame(std::string("W\0", 2)));
    t.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ('U', result.load());
    Mx7000StopReceive();
}

TEST_F(MxPair, WriteCheckSum)
{
    openScale();
    g_strMX7000CheckSumString = "12345678";
    EXPECT_TRUE(scale.writeCheckSum());
    EXPECT_TRUE(sim.waitForFrame("W*12345678", 1000));
    EXPECT_EQ("12345678", sim.accessCode());

    sim.setAnswerStatus('*', '4');
    EXPECT_FALSE(scale.writeCheckSum());

    settleAndClear();
    g_strMX7000CheckSumString = "123";
    EXPECT_FALSE(scale.writeCheckSum());
    Sleep(100);
    EXPECT_EQ("", sim.rawReceived());
}

TEST_F(MxPair, WriteCheckSumBeforeOpenIsNotSent)
{
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(scale.writeCheckSum());
    EXPECT_LT(GetTickCount() - t0, 500u);
    Sleep(100);
    EXPECT_EQ("", sim.rawReceived());
}

TEST_F(MxPair, UnansweredCommandGivesUAfterItsWaitAndStillResumes)
{
    openScale();
    sim.setNoAnswer('Z', true);
    DWORD t0 = GetTickCount();
    EXPECT_EQ('U', scale.zeroReset());
    DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, 4900u);
    EXPECT_LT(took, 9000u);
    EXPECT_TRUE(sim.waitForRaw(Command("WZ"), 1000));
    EXPECT_EQ(Command("WZ"), sim.rawReceived());
}

TEST_F(MxPair, UnansweredPowerOnZeroWaitsSevenSeconds)
{
    openScale();
    sim.setNoAnswer('z', true);
    DWORD t0 = GetTickCount();
    EXPECT_EQ('U', scale.zeroResetPowerOn());
    DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, 6900u);
    EXPECT_LT(took, 11000u);
}

TEST_F(MxPair, SilentModuleFailsOpenWithinBounds)
{
    DebugCapture cap;
    sim.setSilent(true);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(-1, scale.open());
    DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, 4900u);
    EXPECT_LT(took, 9000u);
    EXPECT_TRUE(cap.contains("MX7KScale::open: ValidateChkSum Failed\n"));
    // A scale that did not open gives no reading.
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(0, d.weight);
    EXPECT_EQ(0, d.statusA);
    EXPECT_EQ(1, d.readError);
}

// A silent module: the unit clears its record after 21 empty polls and the
// reading fails (it is not an unstable 0); frames bring it back.
TEST_F(MxPair, SilenceClearsTheWeightAndFramesBringItBack)
{
    openScale();
    tagScaleData d = readAfter("0001.250", "0000.100", 0x10, 1250, 100);
    ASSERT_EQ(1250, d.weight);
    sim.setSilent(true);
    DWORD t0 = GetTickCount();
    bool cleared = WaitUntil([&] {
        tagMxWeight w;
        Mx7000GetWeight(&w);
        return w.weight == 0 && w.tare == 0 && w.statusBit4 == 0;
    }, 3000);
    DWORD took = GetTickCount() - t0;
    EXPECT_TRUE(cleared);
    EXPECT_GE(took, 300u);   // 21 empty polls at least 20 ms apart
    d = scale.getScaleData();
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(0, d.weight);
    sim.setSilent(false);
    EXPECT_TRUE(WaitUntil([&] { d = scale.getScaleData(); return d.weight == 1250 && !d.readError; }, 3000));
}

// Before the first weight frame after open there is no reading: the first
// read waits up to a second for one, then fails.
TEST_F(MxPair, NoReadingBeforeTheFirstFrameAfterOpen)
{
    // No weight frames from now on; commands are answered. Frames already on
    // the line are taken by a first open (the test pair keeps what nobody
    // reads, unlike a port's driver at open).
    openScale();
    sim.setPeriod(600000);
    Sleep(200);
    scale.close();
    ASSERT_EQ(0, scale.open());
    DWORD t0 = GetTickCount();
    tagScaleData d = scale.getScaleData();
    DWORD took = GetTickCount() - t0;
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(0, d.weight);
    EXPECT_GE(took, 250u);   // the 400 ms wait for a first frame
    EXPECT_LE(took, 3000u);
    sim.setWeight("0000.750", "0000.000");
    sim.setPeriod(40);
    EXPECT_TRUE(WaitUntil([&] { d = scale.getScaleData(); return !d.readError && d.weight == 750; }, 5000));
}

// A line that stays busy without a good frame (every check byte wrong) keeps
// the link up; the reading fails once the last good frame is a second old,
// and is good again with the next good frame.
TEST_F(MxPair, GarbledStreamFailsWithinTheBoundAndRecovers)
{
    openScale();
    ASSERT_EQ(1250, readAfter("0001.250", "0000.100", 0x10, 1250, 100).weight);
    sim.setBadCheck(true);
    DWORD t0 = GetTickCount();
    tagScaleData d = {};
    WaitUntil([&] { d = scale.getScaleData(); return d.readError != 0; }, 20000);
    DWORD took = GetTickCount() - t0;
    EXPECT_EQ(1, d.readError);
    EXPECT_GE(took, 1100u);   // frames older than 1000 ms, and a wait of 400 ms
    EXPECT_LE(took, 8000u);
    sim.setBadCheck(false);
    EXPECT_TRUE(WaitUntil([&] { d = scale.getScaleData(); return !d.readError && d.weight == 1250; }, 5000));
}

// Frames whose fields are no numbers are no reading (not weight 0).
TEST_F(MxPair, FramesWithBadFieldsFailTheReading)
{
    openScale();
    ASSERT_EQ(1500, readAfter("0001.500", "0000.200", 0x10, 1500, 200).weight);
    for (const char* w8 : {" 001.500", "00x1.500", "0001.5.0"}) {
        SCOPED_TRACE(w8);
        sim.setWeight(w8, "0000.200");
        tagScaleData d = {};
        DWORD t0 = GetTickCount();
        EXPECT_TRUE(WaitUntil([&] { d = scale.getScaleData(); return d.readError != 0; }, 3000));
        EXPECT_LT(GetTickCount() - t0, 1500u);
        EXPECT_EQ(0, d.weight);
        EXPECT_EQ(1500, readAfter("0001.500", "0000.200", 0x10, 1500, 200).weight);
    }
}

// The module's cable is pulled and put back: the reading fails while it is
// away and is good again without a new open.
TEST_F(MxPair, UnpluggedModuleComesBack)
{
    openScale();
    ASSERT_EQ(2000, readAfter("0002.000", "0000.000", 0x10, 2000, 0).weight);
    sim.close();
    tagScaleData d = {};
    EXPECT_TRUE(WaitUntil([&] { d = scale.getScaleData(); return d.readError != 0; }, 5000));
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    sim.setWeight("0002.500", "0000.000");
    EXPECT_TRUE(WaitUntil([&] { d = scale.getScaleData(); return !d.readError && d.weight == 2500; }, 5000));
}

TEST_F(MxPair, WeightFrameDuringCommandOnlyClearsStableBit)
{
    openScale();
    sim.setPeriod(400);   // a wide gap after the command
    tagScaleData d = readAfter("0001.000", "0000.000", 0x10, 1000, 0);
    ASSERT_EQ(1, d.statusA);
    sim.setWeight("0002.000", "0000.000");
    sim.setWeightFrameBeforeAnswer(true);
    ASSERT_EQ(0, scale.setTare(0));
    tagMxWeight w;
    Mx7000GetWeight(&w);
    EXPECT_EQ(0, w.statusBit4);
    EXPECT_EQ(1000, w.weight);      // not taken from the frame that came during the command
    sim.setWeightFrameBeforeAnswer(false);
    EXPECT_TRUE(WaitUntil([&] { d = scale.getScaleData(); return d.weight == 2000 && d.statusA == 1; }, 3000));
}

TEST_F(MxPair, CorruptFramesAreDropped)
{
    openScale();
    ASSERT_EQ(5000, readAfter("0005.000", "0000.000", 0x10, 5000, 0).weight);
    std::string bad = mxsim::Frame(mxsim::WeightPayload("0007.000", "0000.000", 0x10));
    bad.back() ^= 0x01;                                                      // bad check byte
    std::string shortFrame = mxsim::Frame(mxsim::WeightPayload("0008.000", "0000.000", 0x10).substr(0, 26));
    std::string longFrame = mxsim::Frame(mxsim::WeightPayload("0008.000", "0000.000", 0x10) + "x");
    for (int i = 0; i < 3; ++i) {
        sim.sendRaw(bad);
        sim.sendRaw(shortFrame);
        sim.sendRaw(longFrame);
    }
    DWORD t0 = GetTickCount();
    bool other = false;
    while (GetTickCount() - t0 < 400) {
        int w = scale.getScaleData().weight;
        if (w == 7000 || w == 8000) other = true;
        Sleep(2);
    }
    EXPECT_FALSE(other);
    EXPECT_EQ(5000, scale.getScaleData().weight);
}

TEST_F(MxPair, CloseEndsTheReceiverPromptly)
{
    openScale();
    int forced = Mx7000ForcedStopCount();
    DWORD t0 = GetTickCount();
    scale.close();
    EXPECT_LT(GetTickCount() - t0, 1500u);
    EXPECT_EQ(forced, Mx7000ForcedStopCount());   // it ended by itself
    EXPECT_FALSE(scale.isOpen());
    EXPECT_FALSE(Mx7000IsReceiving());
    EXPECT_FALSE(Mx7000IsPortOpen());
    EXPECT_TRUE(sim.waitForRaw(XOFF, 1000));
    // And opens again.
    EXPECT_EQ(0, scale.open());
}

// ---------------------------------------------------------------------------
// The unit with a callbacks block of its own.

struct Recorder {
    std::atomic<int> weights{0}, specs{0}, dRecords{0}, versions{0}, replies{0};
    std::string version, specData;
    tagMxReply lastReply = {};
    tagMxDRecord dRecord = {};
};

int OnWeight(void* u, const void*, const void*) { ++static_cast<Recorder*>(u)->weights; return 0; }
int OnSpec(void* u, const void*, const void* data)
{
    Recorder* r = static_cast<Recorder*>(u);
    r->specData = static_cast<const char*>(data);
    ++r->specs;
    return 0;
}
int OnDRecord(void* u, const void* rec, const void*)
{
    Recorder* r = static_cast<Recorder*>(u);
    r->dRecord = *static_cast<const tagMxDRecord*>(rec);
    ++r->dRecords;
    return 0;
}
int OnVersion(void* u, const void* text, const void*)
{
    Recorder* r = static_cast<Recorder*>(u);
    r->version = static_cast<const char*>(text);
    ++r->versions;
    return 0;
}
int OnReply(void* u, const void* rec, const void*)
{
    Recorder* r = static_cast<Recorder*>(u);
    r->lastReply = *static_cast<const tagMxReply*>(rec);
    ++r->replies;
    return 0;
}

class MxUnit : public MxPair {
protected:
    void openUnit(tagMxCallbacks* cb)
    {
        tagMxPortConfig cfg = MX7KScale::buildPortConfig(ComPath(ComPort(0, 0)), "38400, N, 8, 1");
        ASSERT_EQ(0, Mx7000Open(&cfg));
        ASSERT_EQ(0, Mx7000StartReceive(cb));
    }
    Recorder rec;
    tagMxCallbacks cb = {&rec, OnWeight, OnSpec, OnDRecord, OnVersion, OnReply};
};

TEST_F(MxUnit, WeightCallbackOnlyOnChange)
{
    sim.setWeight("0001.500", "0000.200");
    sim.setStatus(0x10);
    openUnit(&cb);
    // Frames of an earlier test may still be waiting in the line: wait for this one.
    tagMxWeight w;
    ASSERT_TRUE(WaitUntil([&] { Mx7000GetWeight(&w); return w.weight == 1500; }, 2000));
    EXPECT_GE(rec.weights.load(), 1);
    EXPECT_EQ(1500, w.weight);
    EXPECT_EQ(200, w.tare);
    EXPECT_EQ(1, w.statusBit4);
    EXPECT_STREQ("1.500", w.weightText);
    EXPECT_STREQ("0.200", w.tareText);
    int calls = rec.weights;
    unsigned sent = sim.weightFramesSent();
    WaitUntil([&] { return sim.weightFramesSent() >= sent + 5; }, 2000);
    Sleep(50);
    EXPECT_EQ(calls, rec.weights.load());   // the same frame again calls nothing
    sim.setStatus(0x80);
    ASSERT_TRUE(WaitUntil([&] { Mx7000GetWeight(&w); return w.overUnder == 2; }, 2000));
    EXPECT_EQ(0, w.weight);
    EXPECT_EQ(200, w.tare);
    EXPECT_EQ(calls + 1, rec.weights.load());
}

TEST_F(MxUnit, SecondOpenAndStartChangeNothing)
{
    openUnit(&cb);
    settleAndClear();
    tagMxPortConfig other = {};
    strcpy(other.name, "\\\\.\\COM950");
    EXPECT_EQ(0, Mx7000Open(&other));
    EXPECT_EQ(0, Mx7000StartReceive(&cb));
    Sleep(100);
    EXPECT_EQ("", sim.rawReceived());
    EXPECT_EQ(0, Mx7000Tare());
}

TEST_F(MxUnit, ReadRequestsAndTheirCallbacks)
{
    openUnit(&cb);
    sim.setSpecData(mxsim::SpecData(0x01, 0x80, 0x81, 0x00, 0x40));
    EXPECT_EQ(0, Mx7000ReadSpec());
    EXPECT_EQ(1, rec.specs.load());
    EXPECT_EQ(mxsim::SpecData(0x01, 0x80, 0x81, 0x00, 0x40), rec.specData);
    tagMxSpec s;
    Mx7000GetSpec(&s);
    EXPECT_EQ(4, s.pointPosition);
    EXPECT_EQ(1, s.b1Bit7);
    EXPECT_EQ(1, s.b2Bit0);
    EXPECT_EQ(1, s.b4Bits76);

    sim.setVersion("205");
    EXPECT_EQ(0, Mx7000ReadVersion());
    EXPECT_EQ("2.0.5", rec.version);
    EXPECT_EQ("2.0.5", Mx7000GetVersion());

    sim.setDData("0000012300000045000000671208");
    EXPECT_EQ(0, Mx7000ReadDRecord());
    EXPECT_EQ(1, rec.dRecords.load());
    EXPECT_EQ(123, rec.dRecord.value1);
    EXPECT_EQ(45, rec.dRecord.value2);
    EXPECT_EQ(67, rec.dRecord.value3);
    EXPECT_EQ(12, rec.dRecord.value4);
    EXPECT_EQ(8, rec.dRecord.value5);

    // A refused read request goes to onReply and returns the status.
    sim.setAnswerStatus('C', '9');
    int replies = rec.replies;
    EXPECT_EQ('9', Mx7000ReadSpec());
    EXPECT_EQ(replies + 1, rec.replies.load());
    EXPECT_EQ('R', rec.lastReply.type);
    EXPECT_EQ('9', rec.lastReply.status);
    EXPECT_EQ('C', rec.lastReply.command);
}

TEST_F(MxUnit, WriteCommandsOnTheWire)
{
    openUnit(&cb);
    struct Case { std::function<int()> call; std::string payload; } cases[] = {
        {[] { return Mx7000ValidateChkSumValue(0x2A); }, "Wd0000002A"},
        {[] { return Mx7000WriteChkSumValue(0xDEADBEEF); }, "W*DEADBEEF"},
        {[] { return Mx7000WriteSimple('P'); }, "WP"},
        {[] { tagMxDRecord d = {1, 2, 3, 4, 5}; return Mx7000WriteDRecord(&d); },
         "WD0000000100000002000000030405"},
        {[] { tagMxSpec s = {}; s.pointPosition = 2; return Mx7000WriteSpec(&s); },
         "WC" + mxsim::SpecData(0x01, 0, 0x40, 0, 0)},
    };
    sim.setAccessCode("0000002A");
    for (const Case& c : cases) {
        settleAndClear();
        EXPECT_EQ(0, c.call()) << c.payload;
        EXPECT_TRUE(sim.waitForRaw(Command(c.payload), 1000)) << c.payload;
    }
    EXPECT_EQ(-1, Mx7000WriteSimple('Q'));
}

TEST_F(MxUnit, IncompleteCallbacksLeaveRecordAndDropAnswers)
{
    tagMxCallbacks partial = {&rec, OnWeight, nullptr, OnDRecord, OnVersion, OnReply};
    tagMxWeight before;
    Mx7000GetWeight(&before);
    sim.setWeight("0004.321", "0000.000");
    openUnit(&partial);
    ASSERT_TRUE(Mx7000WaitWeightFrame(2000));
    Sleep(100);
    tagMxWeight after;
    Mx7000GetWeight(&after);
    EXPECT_EQ(before.weight, after.weight);
    EXPECT_EQ(0, rec.weights.load());
    EXPECT_EQ('U', Mx7000Tare());
}

// ---------------------------------------------------------------------------
// Close while the loader lock is held, as in the library's detach step: a
// thread-detach callback of this program closes the scale. The receive thread
// cannot finish its exit then; the close must still return within its bound.

std::atomic<MX7KScale*> g_detachScale{nullptr};
std::atomic<DWORD> g_detachCloseMs{0};
std::atomic<bool> g_detachRan{false};

void NTAPI DetachCallback(PVOID, DWORD reason, PVOID)
{
    if (reason != DLL_THREAD_DETACH) return;
    MX7KScale* s = g_detachScale.exchange(nullptr);
    if (!s) return;
    DWORD t0 = GetTickCount();
    s->close();
    g_detachCloseMs = GetTickCount() - t0;
    g_detachRan = true;
}

extern "C" {
extern const IMAGE_TLS_DIRECTORY _tls_used;
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK g_mxDetachCallback = DetachCallback;
}

DWORD WINAPI ExitingThread(LPVOID) { return 0; }

TEST_F(MxPair, CloseUnderLoaderLockIsBounded)
{
    (void)&_tls_used;
    openScale();
    int forced = Mx7000ForcedStopCount();
    g_detachRan = false;
    g_detachScale = &scale;
    DWORD t0 = GetTickCount();
    HANDLE t = CreateThread(nullptr, 0, ExitingThread, nullptr, 0, nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 20000));
    CloseHandle(t);
    g_detachScale = nullptr;
    if (!g_detachRan) GTEST_SKIP() << "thread-detach callbacks of the program are not called here";
    EXPECT_LT(g_detachCloseMs.load(), 2500u);
    EXPECT_EQ(forced, Mx7000ForcedStopCount());   // left its loop; let go, not ended by force
    EXPECT_LT(GetTickCount() - t0, 5000u);
    EXPECT_FALSE(Mx7000IsReceiving());
    EXPECT_FALSE(Mx7000IsPortOpen());
    // The unit is usable again afterwards.
    EXPECT_EQ(0, scale.open());
    EXPECT_TRUE(WaitUntil([&] { return Mx7000WaitWeightFrame(100); }, 2000));
}

}  // namespace
