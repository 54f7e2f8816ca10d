// The driver-based QT310 and QT5200 scales against the QT scale simulator on
// a null-modem pair: open with its power-on zero, weight readings, tare and
// zero, parameter lists merged and written back, the hidden window and its
// thread, and close.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "class/scale/QT310ModeScale.h"
#include "class/scale/QT5200ModeScale.h"
#include "class/scale/driver/ScaleDriver.h"
#include "config/Config.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "sim/Qt310Sim.h"

using namespace testsupport;

namespace {

int ThreadCount()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te = {};
    te.dwSize = sizeof te;
    int n = 0;
    DWORD pid = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid) ++n;
    CloseHandle(snap);
    return n;
}

// Hidden windows of the scale in this process (other test programs share
// the desktop): top-level, or message-only where the session has no desktop.
int ScaleWindowCount(HWND* first = nullptr)
{
    std::set<HWND> found;
    for (HWND parent : {(HWND) nullptr, HWND_MESSAGE}) {
        HWND h = nullptr;
        while ((h = FindWindowExA(parent, h, "Scale310MW", "hihi")) != nullptr) {
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            if (pid != GetCurrentProcessId()) continue;
            if (first && found.empty()) *first = h;
            found.insert(h);
        }
    }
    return (int)found.size();
}

bool WaitUntil(DWORD timeoutMs, const std::function<bool()>& cond)
{
    DWORD start = GetTickCount();
    while (!cond()) {
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(10);
    }
    return true;
}

std::string LogText()
{
    std::ifstream f("ZANLogs/nuvex_io.log", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A close run inside the loader's thread-detach notification, where no other
// thread of the process can finish its exit: the same condition as a close
// from the library's detach at unload.
QT310ModeScale* g_detachScale = nullptr;
DWORD g_detachThreadId = 0;
std::atomic<long> g_detachCloseMs{-1};

void NTAPI DetachCallback(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_DETACH && g_detachScale && GetCurrentThreadId() == g_detachThreadId) {
        QT310ModeScale* s = g_detachScale;
        g_detachScale = nullptr;
        DWORD t0 = GetTickCount();
        s->close();
        g_detachCloseMs = (long)(GetTickCount() - t0);
    }
}

DWORD WINAPI ReturnAtOnce(LPVOID) { return 0; }

// The default QT310 list as the scale's 40 characters.
const std::string kQT310DefaultBlock = "5B1E076708000084004800400110200000010000";

template <class Scale>
class QtPair : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitLog("nuvex_io"); }
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_strScalePortName = ComPath(ComPort(0, 0));
        // The test pairs are pseudo-terminals, which refuse a parity that is
        // set already; the tests therefore run without parity.
        g_strComm310ParamScale = "38400, N, 8, 1";
        g_strQT310SpecList = GetQT310SpecList();
        g_strQT5200SpecList = GetQT5200SpecList();
        g_bDebugMessage = true;
        g_pScale = &scale;
        ASSERT_TRUE(sim.open(ComPort(0, 1)));
    }
    void TearDown() override
    {
        scale.close();
        sim.close();
        g_pScale = nullptr;
    }
    tagScaleData readUntil(const std::function<bool(const tagScaleData&)>& cond)
    {
        // The simulator takes new values between its frames, and a loaded
        // machine may take a while to deliver them: wait for the whole
        // reading, with a generous bound.
        tagScaleData d = {};
        WaitUntil(15000, [&] {
            d = scale.getScaleData();
            return cond(d);
        });
        return d;
    }
    Scale scale;
    Qt310Sim sim;
};

using QT310Pair = QtPair<QT310ModeScale>;
using QT5200Pair = QtPair<QT5200ModeScale>;

}  // namespace

extern "C" {
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK g_qtDetachCallback = DetachCallback;
}

TEST(QtScaleParts, WeightTextsInThousandths)
{
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{"1.234", 1234}, {"-0.125", -125}, {"0.500", 500}, {"0", 0},      {"", 0},
                 {"abc", 0},      {" 12", 12000},   {"1,5", 1500},  {"2.5kg", 2500}, {"-12.50", -12500},
                 {"99999999", 2147483647}};
    for (const Case& c : cases) EXPECT_EQ(c.expected, QT310ModeScale::textToThousandths(c.text)) << c.text;
}

TEST(QtScaleParts, ParameterListsMergeIntoTheBlock)
{
    const std::string scaleBlock = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    struct Case {
        const char* name;
        std::string list;
        bool fourBit;
        bool parsed;
        std::string expected;
    } cases[] = {
        {"QT310 default", GetQT310SpecList(), false, true, kQT310DefaultBlock},
        {"QT310 partial", "{\"1\":\"11111111\",\"2\":\"1010101\",\"x\":\"00000001\",\"25\":\"11111111\",\"-1\":\"1\"}",
         false, true, "01" "FF" "00" "GHIJKLMNOPQRSTUVWXYZabcdefghijklmn"},
        {"QT310 null, bool, number and array", "{\"0\":null,\"1\":true,\"2\":10110011,\"3\":[1]}", false, true,
         "00" "00" "EFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"},
        {"QT310 not JSON", "{\"0\":", false, false, scaleBlock},
        {"QT310 not an object", "[\"01011011\"]", false, false, scaleBlock},
        {"QT5200 values", "{\"27\":\"0110\",\"25\":\"0010\",\"0\":\"1110\",\"39\":\"11111\",\"40\":\"1111\"}", true,
         true, ">BCDEFGHIJKLMNOPQRSTUVWXY2a6cdefghijklm0"},
        {"comments allowed", "// list\n{\"0\":\"11111111\"}", false, true, "FF" + scaleBlock.substr(2)},
    };
    for (const Case& c : cases) {
        std::string block = scaleBlock;
        EXPECT_EQ(c.parsed, QT310ModeScale::mergeSpecList(c.list, &block[0], c.fourBit)) << c.name;
        EXPECT_EQ(c.expected, block) << c.name;
    }
    // The default QT5200 list: 10 to 15 as ':' to '?'.
    std::string block = scaleBlock;
    ASSERT_TRUE(QT310ModeScale::mergeSpecList(GetQT5200SpecList(), &block[0], true));
    EXPECT_EQ(">35;56=8", block.substr(0, 8));
    EXPECT_EQ('6', block[27]);
    EXPECT_EQ('2', block[25]);
}

TEST(QtScaleParts, FixedSlotsWithoutDevice)
{
    QT310ModeScale a;
    QT5200ModeScale b;
    for (QT310ModeScale* s : {&a, static_cast<QT310ModeScale*>(&b)}) {
        EXPECT_FALSE(s->isOpen());
        EXPECT_EQ(-1, s->SendUP(100));
        EXPECT_EQ(-1, s->SendUPAndText(100, "x"));
        EXPECT_EQ(-1, s->SendUPAndTareAndText(100, 5, "x"));
        EXPECT_EQ("", s->getLastErrorMessage());
        EXPECT_FALSE(s->writeCheckSum());
        EXPECT_EQ(0, s->showUI(1));
    }
}

TEST(QtScaleParts, WindowProcedureWithoutCurrentScale)
{
    g_pScale = nullptr;
    char* block = new char[41]();
    EXPECT_EQ(0, ScaleWndProc(nullptr, VIREX_SCALE::WM_SCALE_PARAMBLOCK, (WPARAM)block, 0));
    EXPECT_EQ(0, ScaleWndProc(nullptr, VIREX_SCALE::WM_SCALE_RESULT, '0', 0));
    EXPECT_EQ(0, ScaleWndProc(nullptr, VIREX_SCALE::WM_SCALE_WEIGHT, (WPARAM) new VIREX_SCALE::tagDrvWeight(), 0));
}

TEST_F(QT310Pair, OpenZeroesAtStartAndReadsTheWeight)
{
    sim.setGross(1500);
    int threadsBefore = ThreadCount();
    ASSERT_EQ(0, scale.open());
    EXPECT_TRUE(scale.isOpen());
    EXPECT_EQ(1, VIREX_SCALE::getAdType());
    EXPECT_EQ(1, sim.count('W', 'z'));
    EXPECT_EQ(1500, sim.zeroOffset());
    EXPECT_EQ(threadsBefore + 2, ThreadCount());   // window thread and reader
    HWND w = nullptr;
    EXPECT_EQ(1, ScaleWindowCount(&w));
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(w, scale.windowHandle());
    EXPECT_FALSE(IsWindowVisible(w));

    sim.setGross(2750);
    sim.setFlags(false, false, true, true);
    tagScaleData d = readUntil([](const tagScaleData& d) {
        return d.weight == 1250 && d.tare == 0 && d.statusA == 1 && d.statusB == 1 && d.overflow == 0;
    });
    EXPECT_EQ(1250, d.weight);
    EXPECT_EQ(0, d.tare);
    EXPECT_EQ(1, d.statusA);
    EXPECT_EQ(1, d.statusB);
    EXPECT_EQ(0, d.overflow);
    EXPECT_EQ(0, d.readError);

    sim.setWeightTexts("-000.125", "0000.500");
    sim.setFlags(true, true, false, false);
    d = readUntil([](const tagScaleData& d) {
        return d.weight == -125 && d.tare == 500 && d.overflow == 1 && d.underflow == 1 && d.statusA == 0;
    });
    EXPECT_EQ(-125, d.weight);
    EXPECT_EQ(500, d.tare);
    EXPECT_EQ(1, d.overflow);
    EXPECT_EQ(1, d.underflow);
    EXPECT_EQ(0, d.statusA);
}

TEST_F(QT310Pair, OpenWithoutZeroAtStartAndWithAFailingPort)
{
    g_bQT310ZeroResetOnStart = false;
    ASSERT_EQ(0, scale.open());
    EXPECT_EQ(0, sim.count('W', 'z'));
    scale.close();
    EXPECT_FALSE(scale.isOpen());

    g_strScalePortName = "COM99";
    EXPECT_EQ(-1, scale.open());
    EXPECT_FALSE(scale.isOpen());
    EXPECT_EQ(0, ScaleWindowCount());
}

TEST_F(QT310Pair, ZeroAtStartIsRetriedUntilAcknowledged)
{
    sim.setCommandResult('z', 0);
    std::thread later([&] {
        sim.waitFor('W', 'z', 1, 15000);   // the second attempt has arrived
        sim.setCommandResult('z', '0');
    });
    DWORD t0 = GetTickCount();
    EXPECT_EQ(0, scale.open());
    later.join();
    EXPECT_EQ(3, sim.count('W', 'z'));
    EXPECT_LT(GetTickCount() - t0, 12000u);
}

// An acknowledgement left over from an earlier command (nobody waited for
// the scale's own event) does not end the zero at start before the scale
// acknowledged it.
TEST_F(QT310Pair, ZeroAtStartIsNotEndedByAnEarlierAcknowledgement)
{
    g_bQT310ZeroResetOnStart = false;
    ASSERT_EQ(0, scale.open());
    EXPECT_EQ(0, scale.oneTouchTare());   // its '0' also sets the scale's own event
    Sleep(300);
    scale.close();
    g_bQT310ZeroResetOnStart = true;
    sim.setCommandResult('z', 0);
    std::thread later([&] {
        sim.waitFor('W', 'z', 0, 15000);   // the first attempt has arrived
        sim.setCommandResult('z', '0');
    });
    EXPECT_EQ(0, scale.open());
    later.join();
    EXPECT_EQ(2, sim.count('W', 'z'));
}

TEST_F(QT310Pair, AScaleThatNeverAcknowledgesStillOpens)
{
    sim.setCommandResult('z', 0);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(0, scale.open());
    DWORD took = GetTickCount() - t0;
    EXPECT_TRUE(scale.isOpen());
    EXPECT_EQ(6, sim.count('W', 'z'));
    EXPECT_GT(took, 6 * 2000u);
    EXPECT_LT(took, 25000u);
}

TEST_F(QT310Pair, TareAndZero)
{
    g_bQT310ZeroResetOnStart = false;
    sim.setGross(1000);
    ASSERT_EQ(0, scale.open());
    EXPECT_EQ(0, scale.oneTouchTare());
    EXPECT_EQ(1000, sim.tare());
    tagScaleData d = readUntil([](const tagScaleData& d) { return d.tare == 1000 && d.weight == 0; });
    EXPECT_EQ(0, d.weight);
    EXPECT_EQ(1000, d.tare);

    struct Case {
        const char* name;
        std::function<int()> op;
        std::string digits;
        int tare;
    } cases[] = {
        {"setTare", [&] { return scale.setTare(500); }, "000500", 500},
        {"clearTare", [&] { return scale.clearTare(); }, "000000", 0},
        {"setTare large", [&] { return scale.setTare(123456789); }, "456789", 456789},
    };
    for (const Case& c : cases) {
        int before = sim.count('W', 'U');
        EXPECT_EQ(0, c.op()) << c.name;
        Qt310Sim::Received r;
        ASSERT_TRUE(sim.waitFor('W', 'U', before, 5000, &r)) << c.name;
        EXPECT_EQ(c.digits, r.data) << c.name;
        EXPECT_EQ(c.tare, sim.tare()) << c.name;
    }

    DebugCapture cap;
    sim.setGross(1200);
    int u = sim.count('W', 'U');
    EXPECT_EQ(0, scale.zeroReset());
    EXPECT_EQ(u + 1, sim.count('W', 'U'));
    EXPECT_EQ(1, sim.count('W', 'Z'));
    EXPECT_EQ(0, sim.tare());
    EXPECT_EQ(1200, sim.zeroOffset());
    EXPECT_TRUE(cap.contains("QT310ModeScale::zeroReset - send tare result: 0 - elapsed "));
    EXPECT_TRUE(cap.contains("QT310ModeScale::zeroReset - zeroreset result: 0 - elapsed "));
    std::vector<Qt310Sim::Received> got = sim.received();
    EXPECT_EQ('Z', got.back().letter);
    EXPECT_EQ('U', got[got.size() - 2].letter);
    EXPECT_GE(got.back().at - got[got.size() - 2].at, 300u);

    EXPECT_EQ(0, scale.zeroResetPowerOn());
    EXPECT_EQ(1, sim.count('W', 'z'));
}

TEST_F(QT310Pair, CommandsThatFailReturnInTime)
{
    g_bQT310ZeroResetOnStart = false;
    ASSERT_EQ(0, scale.open());
    struct Case {
        const char* name;
        char letter;
        char result;
        std::function<int()> op;
    } cases[] = {
        {"tare unanswered", 'T', 0, [&] { return scale.oneTouchTare(); }},
        {"tare refused", 'T', '3', [&] { return scale.oneTouchTare(); }},
        {"preset unanswered", 'U', 0, [&] { return scale.setTare(5); }},
        {"power-on zero unanswered", 'z', 0, [&] { return scale.zeroResetPowerOn(); }},
        {"power-on zero refused", 'z', '4', [&] { return scale.zeroResetPowerOn(); }},
        {"zero refused", 'Z', '4', [&] { return scale.zeroReset(); }},
    };
    for (const Case& c : cases) {
        sim.setCommandResult(c.letter, c.result);
        DWORD t0 = GetTickCount();
        EXPECT_EQ(-1, c.op()) << c.name;
        EXPECT_LT(GetTickCount() - t0, 6000u) << c.name;
        sim.setCommandResult(c.letter, '0');
    }
    EXPECT_NE(std::string::npos, LogText().find(" - Error Result:3")) << LogText();
    EXPECT_NE(std::string::npos, LogText().find(" - Error Result:4")) << LogText();
    EXPECT_EQ(0, scale.oneTouchTare());
}

TEST_F(QT310Pair, WriteSpecMergesTheListAndWritesTheBlockBack)
{
    g_bQT310ZeroResetOnStart = false;
    sim.setParamBlock("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn");
    ASSERT_EQ(0, scale.open());
    EXPECT_EQ(0, scale.writeSpec());
    EXPECT_TRUE(sim.waitFor('R', 'C', 0, 10000));
    EXPECT_EQ(1, sim.count('R', 'C'));
    Qt310Sim::Received r;
    ASSERT_TRUE(sim.waitFor('W', 'C', 0, 10000, &r));
    EXPECT_EQ(kQT310DefaultBlock, r.data);
    EXPECT_TRUE(r.checkOk);
    EXPECT_TRUE(WaitUntil(10000, [&] { return sim.paramBlock() == kQT310DefaultBlock; }));

    // A list that does not parse sends the scale its own block back.
    g_strQT310SpecList = "{not json";
    sim.setParamBlock("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn");
    EXPECT_EQ(0, scale.writeSpec());
    ASSERT_TRUE(sim.waitFor('W', 'C', 1, 10000, &r));
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn", r.data);

    // Switched off: nothing is asked.
    g_bAutoWriteQT310Spec = false;
    EXPECT_EQ(0, scale.writeSpec());
    EXPECT_EQ(2, sim.count('R', 'C'));
}

TEST_F(QT310Pair, SpecOnAScaleThatWasNeverOpened)
{
    DWORD t0 = GetTickCount();
    EXPECT_EQ(0, scale.writeSpec());
    EXPECT_LT(GetTickCount() - t0, 3000u);
    char block[41] = "0ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm";
    EXPECT_EQ(0, scale.onSpecReceived(block));
    EXPECT_EQ(0, scale.onSpecReceived(nullptr));
    Sleep(200);
    EXPECT_EQ(0, sim.count('R', 'C'));
    EXPECT_EQ(0, sim.count('W', 'C'));
}

TEST_F(QT310Pair, CloseEndsTheWindowAndBothThreads)
{
    g_bQT310ZeroResetOnStart = false;
    int threadsBefore = ThreadCount();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(0, scale.open()) << round;
        EXPECT_EQ(1, ScaleWindowCount()) << round;
        EXPECT_EQ(threadsBefore + 2, ThreadCount()) << round;
        DWORD t0 = GetTickCount();
        scale.close();
        EXPECT_LT(GetTickCount() - t0, 3000u) << round;
        EXPECT_FALSE(scale.isOpen());
        EXPECT_EQ(0, ScaleWindowCount()) << round;
        EXPECT_TRUE(WaitUntil(10000, [&] { return ThreadCount() == threadsBefore; })) << round;
        EXPECT_EQ(nullptr, scale.windowHandle());
    }
    // Closed, the last reading is gone: a failed reading, at once.
    DWORD t0 = GetTickCount();
    EXPECT_EQ(1, scale.getScaleData().readError);
    EXPECT_LT(GetTickCount() - t0, 500u);
    // Closing twice does no harm.
    scale.close();
}

TEST_F(QT5200Pair, OpensWithBoardType0AndMergesFourBitValues)
{
    sim.setBoard(Qt310Sim::BOARD_QT5200);
    sim.setGross(3210);
    sim.setFlags(false, true, true, true);
    sim.setABlock(true, 1, 2);
    sim.setParamBlock("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn");
    ASSERT_EQ(0, scale.open());
    EXPECT_EQ(0, VIREX_SCALE::getAdType());
    EXPECT_EQ(1, sim.count('W', 'z'));
    sim.setGross(4210);
    tagScaleData d = readUntil([](const tagScaleData& d) {
        return d.weight == 1000 && d.underflow == 1 && d.statusA == 1 && d.statusB == 1;
    });
    EXPECT_EQ(1000, d.weight);
    EXPECT_EQ(1, d.underflow);
    EXPECT_EQ(1, d.statusA);
    EXPECT_EQ(1, d.statusB);

    EXPECT_EQ(0, scale.writeSpec());
    Qt310Sim::Received r;
    ASSERT_TRUE(sim.waitFor('W', 'C', 0, 10000, &r));
    std::string expected = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    ASSERT_TRUE(QT310ModeScale::mergeSpecList(GetQT5200SpecList(), &expected[0], true));
    EXPECT_EQ(expected, r.data);
    EXPECT_EQ('6', r.data[27]);
    EXPECT_EQ('>', r.data[0]);
}

TEST_F(QT310Pair, CloseUnderTheLoaderLockEndsInTime)
{
    g_bQT310ZeroResetOnStart = false;
    int threadsBefore = ThreadCount();
    ASSERT_EQ(0, scale.open());
    // The driver's reader has begun once a reading came in. One that has not
    // begun yet waits for the loader lock, cannot end under it and is ended
    // by force after its bound.
    ASSERT_EQ(0, readUntil([](const tagScaleData& d) { return d.readError == 0; }).readError);
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, CREATE_SUSPENDED, &id);
    ASSERT_NE(nullptr, h);
    g_detachThreadId = id;
    g_detachScale = &scale;
    ResumeThread(h);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 15000));
    CloseHandle(h);
    EXPECT_GE(g_detachCloseMs.load(), 0);
    EXPECT_LT(g_detachCloseMs.load(), 1900);   // no wait ran into its bound (2000 ms and more)
    EXPECT_FALSE(scale.isOpen());
    EXPECT_EQ(0, ScaleWindowCount());
    EXPECT_TRUE(WaitUntil(10000, [&] { return ThreadCount() == threadsBefore; }));
    // The scale opens again afterwards.
    ASSERT_EQ(0, scale.open());
    EXPECT_EQ(0, scale.oneTouchTare());
}

TEST_F(QT310Pair, OpenOverAnOpenScaleLeavesOneWindow)
{
    g_bQT310ZeroResetOnStart = false;
    int threadsBefore = ThreadCount();
    ASSERT_EQ(0, scale.open());
    ASSERT_EQ(0, scale.open());
    EXPECT_EQ(1, ScaleWindowCount());
    EXPECT_TRUE(WaitUntil(10000, [&] { return ThreadCount() == threadsBefore + 2; }));
    EXPECT_EQ(0, scale.oneTouchTare());
}

// The reading is only ever a frame the scale sent since this open and within
// the last second; a scale that goes silent gives a failed reading in bounded
// time and a good one as soon as frames come again, without a new open.
TEST_F(QT310Pair, ReadingFailsWhenTheScaleGoesSilentAndComesBack)
{
    g_bQT310ZeroResetOnStart = false;
    sim.setGross(1500);
    ASSERT_EQ(0, scale.open());
    // The first reading after open waits for the first frame.
    tagScaleData d = scale.getScaleData();
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(1500, readUntil([](const tagScaleData& d) { return d.weight == 1500; }).weight);

    sim.setFramePeriod(0);
    DWORD t0 = GetTickCount();
    DWORD failedCallMs = 0;
    WaitUntil(20000, [&] {
        DWORD c0 = GetTickCount();
        d = scale.getScaleData();
        failedCallMs = GetTickCount() - c0;
        return d.readError != 0;
    });
    DWORD took = GetTickCount() - t0;
    EXPECT_EQ(1, d.readError);
    EXPECT_EQ(0, d.weight);
    // Frames older than 1000 ms, and a wait of 400 ms for a fresh one.
    EXPECT_GE(took, 1100u);
    EXPECT_LE(took, 8000u);
    EXPECT_GE(failedCallMs, 250u);
    EXPECT_LE(failedCallMs, 3000u);

    sim.setGross(2500);
    sim.setFramePeriod(50);
    d = readUntil([](const tagScaleData& d) { return d.readError == 0 && d.weight == 2500; });
    EXPECT_EQ(0, d.readError);
    EXPECT_EQ(2500, d.weight);
}

TEST_F(QT310Pair, NoReadingBeforeTheFirstFrameAndAfterUnplugging)
{
    g_bQT310ZeroResetOnStart = false;
    // No frames from now on. Frames already on the line are taken by a first
    // open (the test pair keeps what nobody reads, unlike a port's driver).
    ASSERT_EQ(0, scale.open());
    sim.setFramePeriod(0);
    Sleep(200);
    scale.close();
    ASSERT_EQ(0, scale.open());
    DWORD t0 = GetTickCount();
    EXPECT_EQ(1, scale.getScaleData().readError);
    DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, 250u);   // the 400 ms wait for a first frame
    EXPECT_LE(took, 3000u);

    sim.setGross(700);
    sim.setFramePeriod(50);
    EXPECT_EQ(700, readUntil([](const tagScaleData& d) { return !d.readError && d.weight == 700; }).weight);

    // The scale's cable is pulled and put back.
    sim.close();
    tagScaleData d = readUntil([](const tagScaleData& d) { return d.readError != 0; });
    EXPECT_EQ(1, d.readError);
    ASSERT_TRUE(sim.open(ComPort(0, 1)));
    sim.setGross(900);
    d = readUntil([](const tagScaleData& d) { return !d.readError && d.weight == 900; });
    EXPECT_EQ(900, d.weight);
    EXPECT_EQ(0, d.readError);
}

// A frame whose weight or tare item does not fit its field or is no number
// is no reading (not weight 0, not the digits before the fault).
TEST_F(QT310Pair, MalformedItemsGiveAFailedReading)
{
    g_bQT310ZeroResetOnStart = false;
    sim.setGross(1234);
    ASSERT_EQ(0, scale.open());
    ASSERT_EQ(1234, readUntil([](const tagScaleData& d) { return d.weight == 1234; }).weight);
    struct Case { const char* weight; const char* tare; } cases[] = {
        {"123456789.5", "0000.000"},    // too long for the field
        {"0001.234", "123456789"},
        {"0012;4", "0000.000"},         // a flipped bit
        {"1x34", "0000.000"},
        {"0001.234", ""},
        {"", "0000.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.weight) + " / " + c.tare);
        sim.setWeightTexts(c.weight, c.tare);
        DWORD t0 = GetTickCount();
        tagScaleData d = readUntil([](const tagScaleData& d) { return d.readError != 0; });
        EXPECT_EQ(1, d.readError);
        EXPECT_LT(GetTickCount() - t0, 3000u);   // at the malformed frame, not after the age bound
        sim.setWeightTexts("", "");
        d = readUntil([](const tagScaleData& d) { return !d.readError && d.weight == 1234; });
        EXPECT_EQ(1234, d.weight);
    }
}

TEST_F(QT5200Pair, MalformedItemsAndSilenceGiveAFailedReading)
{
    g_bQT310ZeroResetOnStart = false;
    sim.setBoard(Qt310Sim::BOARD_QT5200);
    sim.setABlock(true, 1, 2);
    sim.setGross(3000);
    ASSERT_EQ(0, scale.open());
    ASSERT_EQ(3000, readUntil([](const tagScaleData& d) { return !d.readError && d.weight == 3000; }).weight);
    sim.setWeightTexts("3.0x", "0");
    EXPECT_EQ(1, readUntil([](const tagScaleData& d) { return d.readError != 0; }).readError);
    sim.setWeightTexts("", "");
    ASSERT_EQ(3000, readUntil([](const tagScaleData& d) { return !d.readError && d.weight == 3000; }).weight);
    // Frames of the 'a' block alone carry no weight: they do not keep an old one current.
    sim.setFramePeriod(0);
    std::string aOnly = Qt310Sim::frame(std::string("a1\r" "i2\r") + "\n@@@", false);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop) {
            sim.sendRaw(aOnly);
            Sleep(50);
        }
    });
    DWORD t0 = GetTickCount();
    tagScaleData d = readUntil([](const tagScaleData& d) { return d.readError != 0; });
    DWORD took = GetTickCount() - t0;
    stop = true;
    feeder.join();
    EXPECT_EQ(1, d.readError);
    EXPECT_GE(took, 1100u);
    EXPECT_LE(took, 8000u);
}
