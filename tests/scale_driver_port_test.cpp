// The built-in scale driver over a null-modem pair against the QT scale
// simulator: opening with the host's settings, the reader and its weight
// record, window messages, commands with and without acknowledgement,
// requests, the driver log and closing.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <string.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "class/scale/driver/ScaleDriver.h"
#include "config/Settings.h"
#include "sim/Qt310Sim.h"

using namespace testsupport;

namespace {

// The snapshot covers the threads of the whole system, so they are filtered by process id. dwSize
// must be set before Thread32First, which fails otherwise. Returns -1 when no snapshot can be
// taken.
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

// Tests the condition first, so one that holds already costs no wait. The unsigned tick difference
// stays right when the counter wraps. It does not pump messages; tests that wait for window
// messages use Recorder::pumpUntil.
bool WaitUntil(DWORD timeoutMs, const std::function<bool()>& cond)
{
    DWORD start = GetTickCount();
    while (!cond()) {
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(10);
    }
    return true;
}

// A message-only window on the test thread that records what the driver posts.
class Recorder {
public:
    // Holds copies of the posted data. For messages that carry a pointer, value is still that
    // pointer, but its memory has been released and must not be read.
    struct Msg {
        UINT message;
        WPARAM value;
        std::string bytes;
        VIREX_SCALE::tagDrvWeight weight;
        int32_t values[5];
    };
    // Posted messages go to the queue of the thread that creates the window, so create and pump a
    // Recorder on the same thread.
    Recorder()
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = "DriverRecorder";
        RegisterClassA(&wc);
        hwnd = CreateWindowA("DriverRecorder", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        // Messages sent while CreateWindowA runs arrive before this pointer is set; Proc finds
        // null and passes them to the default procedure.
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, (LONG_PTR)this);
    }
    ~Recorder()
    {
        // Messages still waiting are dispatched before the window goes, because Proc is the place
        // where the data they point to gets released.
        pump(0);
        DestroyWindow(hwnd);
    }
    // Pumps messages until cond holds or the time is up.
    bool pumpUntil(DWORD timeoutMs, const std::function<bool()>& cond)
    {
        DWORD start = GetTickCount();
        for (;;) {
            pump(0);
            if (cond()) return true;
            if (GetTickCount() - start > timeoutMs) return false;
            // Sleeps up to 20 ms but wakes early when a message arrives, so the condition is
            // tested again soon after each delivery.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
    }
    // Does not wait: it takes what is queued for this window, and dispatching calls Proc, which
    // appends to msgs.
    void pump(DWORD)
    {
        MSG m;
        while (PeekMessageA(&m, hwnd, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    }
    int count(UINT message) const
    {
        int n = 0;
        for (const Msg& m : msgs)
            if (m.message == message) ++n;
        return n;
    }
    // Null when no such message has come. The pointer goes into msgs, so the next pump may make it
    // invalid; copy what is needed longer.
    const Msg* last(UINT message) const
    {
        for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
            if (it->message == message) return &*it;
        return nullptr;
    }
    HWND hwnd;
    // In order of arrival, with the different messages mixed, so tests can check which came first.
    std::vector<Msg> msgs;

private:
    static LRESULT CALLBACK Proc(HWND h, UINT message, WPARAM wp, LPARAM lp)
    {
        using namespace VIREX_SCALE;
        Recorder* self = (Recorder*)GetWindowLongPtrA(h, GWLP_USERDATA);
        // Relies on the driver's message numbers lying in one range from WM_SCALE_BASE to
        // WM_SCALE_DATASTATE; a new one beyond it would not be recorded.
        if (message < WM_SCALE_BASE || message > WM_SCALE_DATASTATE || !self)
            return DefWindowProcA(h, message, wp, lp);
        Msg m = {};
        m.message = message;
        m.value = wp;
        // The lengths are one result character plus the payload: 41 is 1+40, 4 is 1+3 and 9 is
        // 1+8. The 'D' record is five 32-bit values.
        switch (message) {
        case WM_SCALE_WEIGHT: m.weight = *(tagDrvWeight*)wp; break;
        case WM_SCALE_PARAMBLOCK: m.bytes.assign((const char*)wp, 41); break;
        case WM_SCALE_REPLY3: m.bytes.assign((const char*)wp, 4); break;
        case WM_SCALE_REPLY8: m.bytes.assign((const char*)wp, 9); break;
        case WM_SCALE_DRECORD: memcpy(m.values, (const void*)wp, sizeof m.values); break;
        default: break;
        }
        // The receiver owns the posted data, so it is released here, after the copies above have
        // been made.
        releaseMessageData(message, wp);
        self->msgs.push_back(m);
        return 0;
    }
};

// The driver is a set of functions with one process-wide state, so what a test opens or sets must
// be undone for the next one.
class DriverPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_strScalePortName = ComPath(ComPort(0, 0));
        // The test pairs are pseudo-terminals, which refuse a parity that is
        // set already; the tests therefore run without parity.
        g_strComm310ParamScale = "38400, N, 8, 1";
        // The ini can supply line settings and switch on the driver log, so one left by an earlier
        // test would change the results.
        RemoveFileIfAny("hlr5200.ini");
        VIREX_SCALE::setAdType(1);
        ASSERT_TRUE(sim.open(ComPort(0, 1)));
    }
    void TearDown() override
    {
        VIREX_SCALE::closeScale();
        sim.close();
        RemoveFileIfAny("hlr5200.ini");
    }
    // The port must be open before the reader starts. Commands need the reader too, as it takes
    // their answers from the line. Without a window, the weight is fetched through
    // getWeightRecord().
    void openAndRead(HWND window = nullptr)
    {
        ASSERT_EQ(0, VIREX_SCALE::openScale());
        ASSERT_EQ(0, VIREX_SCALE::startReadThread(window));
    }
    Qt310Sim sim;
};

}  // namespace

TEST_F(DriverPair, OpenTracesTheSettingsAndTheReaderKeepsTheLatestWeight)
{
    // Created before openScale(), because the settings are traced while the port is being opened.
    DebugCapture cap;
    // The simulator sends weights with three decimals, so 1234 arrives as "1.234" and -125 further
    // down as "-0.125".
    sim.setGross(1234);
    sim.setFlags(false, true, true, true);
    ASSERT_EQ(0, VIREX_SCALE::openScale());
    std::vector<std::string> m = cap.messages();
    std::vector<std::string> expected = {"DRIVER : PORT:[" + g_strScalePortName + "],ADTYPE:[1]", "Baudrate=38400",
                                         "DataBits=8", "Parity=N", "StopBits=1"};
    // A fatal check, since the next line takes the range of the first five messages. Later trace
    // lines do not matter.
    ASSERT_GE(m.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(m.begin(), m.begin() + 5));

    EXPECT_EQ(0, VIREX_SCALE::startReadThreadNoWindow());
    EXPECT_TRUE(VIREX_SCALE::isReading());
    EXPECT_TRUE(WaitUntil(10000, [&] { return sim.xonCount() >= 1; }));
    // The simulator takes its weight and its flags apart: wait for a frame
    // that carries both.
    ASSERT_TRUE(WaitUntil(15000, [] {
        VIREX_SCALE::tagDrvWeight w = VIREX_SCALE::getWeightRecord();
        return std::string(w.weight) == "1.234" && w.statusB == 1 && w.underflow == 1;
    }));
    VIREX_SCALE::tagDrvWeight w = VIREX_SCALE::getWeightRecord();
    EXPECT_STREQ("0.000", w.tare);
    EXPECT_EQ(1, w.statusA);
    EXPECT_EQ(1, w.statusB);
    EXPECT_EQ(1, w.underflow);
    EXPECT_EQ(0, w.overflow);

    // The reader keeps just the latest weight, so a change shows after the next frame and has to
    // be waited for.
    sim.setGross(-125);
    EXPECT_TRUE(WaitUntil(15000, [] { return std::string(VIREX_SCALE::getWeightRecord().weight) == "-0.125"; }));
}

TEST_F(DriverPair, PortNameAndLineSettingsFromTheHost)
{
    // Pieces missing from the host's text keep their other values: "9600" alone leaves 8, E and 1.
    // With an empty text the ini's values apply. Three stop bits are traced like the rest, but
    // then the open fails.
    struct Case {
        const char* ini;
        const char* text;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"", "9600", 0, {"Baudrate=9600", "DataBits=8", "Parity=E", "StopBits=1"}},
        {"[config]\r\nBaudRate=4800\r\nParity=O\r\nDataBits=7\r\nStopBits=2\r\n", "", 0,
         {"Baudrate=4800", "DataBits=7", "Parity=O", "StopBits=2"}},
        {"", "38400, S, 7, 2", 0, {"Baudrate=38400", "DataBits=7", "Parity=S", "StopBits=2"}},
        {"", "38400, N, 8, 3", -1, {"Baudrate=38400", "DataBits=8", "Parity=N", "StopBits=3"}},
    };
    for (const Case& c : cases) {
        if (*c.ini) WriteTextFile("hlr5200.ini", c.ini);
        else RemoveFileIfAny("hlr5200.ini");
        g_strComm310ParamScale = c.text;
        DebugCapture cap;
        EXPECT_EQ(c.result, VIREX_SCALE::openScale()) << c.text << cap.all();
        std::vector<std::string> m = cap.messages();
        ASSERT_GE(m.size(), 5u);
        // The first message names the port, so the four settings are the messages 1 to 4.
        EXPECT_EQ(c.lines, std::vector<std::string>(m.begin() + 1, m.begin() + 5)) << c.ini << c.text;
        VIREX_SCALE::closeScale();
    }

    // The port from its number when no name is set; COM numbers above 9 open too.
    g_strScalePortName.clear();
    g_strComm310ParamScale = "38400, E, 8, 1";
    g_iCommPortScale = ComPort(0, 0);
    DebugCapture cap;
    EXPECT_EQ(0, VIREX_SCALE::openScale());
    EXPECT_EQ("DRIVER : PORT:[COM" + std::to_string(ComPort(0, 0)) + "],ADTYPE:[1]", cap.messages().at(0));
}

TEST_F(DriverPair, CommandsAreFramedAndAcknowledged)
{
    openAndRead();
    struct Case {
        int adType;
        std::function<int()> op;
        char letter;
        std::string data;
    } cases[] = {
        {1, [] { return VIREX_SCALE::tare(); }, 'T', ""},
        {1, [] { return VIREX_SCALE::zero(); }, 'Z', ""},
        {1, [] { return VIREX_SCALE::zeroPowerOn(); }, 'z', ""},
        {1, [] { return VIREX_SCALE::presetTare(1234); }, 'U', "001234"},
        {0, [] { return VIREX_SCALE::presetTare(1234); }, 'U', "00001234"},
        {0, [] { return VIREX_SCALE::writeParamBlock("0123456789ABCDEF0123456789ABCDEF01234567"); }, 'C',
         "0123456789ABCDEF0123456789ABCDEF01234567"},
    };
    for (const Case& c : cases) {
        // Set before the command, because the board type decides the width of the tare field: 1234
        // goes out as "001234" for type 1 and as "00001234" for type 0.
        VIREX_SCALE::setAdType(c.adType);
        // The simulator's counters run on through the loop, so their values are taken first and an
        // increase is looked for.
        int before = sim.count('W', c.letter);
        int xoff = sim.xoffCount(), xon = sim.xonCount();
        EXPECT_EQ(0, c.op()) << c.letter;
        Qt310Sim::Received r;
        ASSERT_TRUE(sim.waitFor('W', c.letter, before, 1000, &r)) << c.letter;
        EXPECT_EQ(c.data, r.data) << c.letter;
        EXPECT_TRUE(r.checkOk) << c.letter;
        EXPECT_EQ(c.letter, VIREX_SCALE::getLastCommand());
        EXPECT_TRUE(VIREX_SCALE::getAckOk());
        // A command stops the scale's stream with XOFF and lets it go on with XON. The XOFF has
        // arrived by the time the command is acknowledged; the XON may come after the call
        // returns, so it is waited for.
        EXPECT_GT(sim.xoffCount(), xoff) << c.letter;
        EXPECT_TRUE(WaitUntil(1000, [&] { return sim.xonCount() > xon; })) << c.letter;
    }
    // A null block counts as success, whereas a negative tare fails because it has no digit field.
    EXPECT_EQ(0, VIREX_SCALE::writeParamBlock(nullptr));
    EXPECT_EQ(-1, VIREX_SCALE::presetTare(-1));
}

TEST_F(DriverPair, UnansweredAndRefusedCommandsFailInTime)
{
    openAndRead();
    DebugCapture cap;
    sim.setCommandResult('T', 0);   // no answer
    DWORD t0 = GetTickCount();
    EXPECT_EQ(-1, VIREX_SCALE::tare());
    DWORD took = GetTickCount() - t0;
    // The command waits its full 1000 ms for an answer; the upper limit leaves room for a slow
    // machine.
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 4000u);

    // A refusal also gives -1, but from an answer that came: the trace names the command and the
    // result character.
    sim.setCommandResult('T', '3');
    EXPECT_EQ(-1, VIREX_SCALE::tare());
    EXPECT_FALSE(VIREX_SCALE::getAckOk());
    EXPECT_TRUE(cap.contains("VIREX_SCALE::readScaleData: Response W Error - T: result: 3\n"));

    sim.setCommandResult('T', '0');
    EXPECT_EQ(0, VIREX_SCALE::tare());
    EXPECT_TRUE(cap.contains("VIREX_SCALE::readScaleData: Response W - T\n"));
}

TEST_F(DriverPair, ALateAnswerDoesNotAcknowledgeTheNextCommand)
{
    openAndRead();
    DebugCapture cap;
    // Longer than the 1000 ms a command waits, so the answer to the first command comes when
    // nobody waits for it.
    sim.setAnswerDelay(1300);
    EXPECT_EQ(-1, VIREX_SCALE::tare());
    // Wait until the reader has taken the late answer.
    ASSERT_TRUE(WaitUntil(10000, [&] { return cap.contains("VIREX_SCALE::readScaleData: Response W - T\n"); }));
    sim.setAnswerDelay(0);
    // zero() gets no answer of its own. If the late 'T' answer still counted, this command would
    // return 0.
    sim.setCommandResult('Z', 0);
    EXPECT_EQ(-1, VIREX_SCALE::zero());
}

TEST_F(DriverPair, CommandsFromTwoThreadsTakeTurns)
{
    openAndRead();
    // 99 is neither success nor failure, so a 0 below was stored by the thread.
    std::atomic<int> r1{99}, r2{99};
    std::thread a([&] { r1 = VIREX_SCALE::tare(); });
    std::thread b([&] { r2 = VIREX_SCALE::zero(); });
    a.join();
    b.join();
    EXPECT_EQ(0, r1);
    EXPECT_EQ(0, r2);
    // One frame of each kind shows that taking turns neither lost nor repeated a command.
    EXPECT_EQ(1, sim.count('W', 'T'));
    EXPECT_EQ(1, sim.count('W', 'Z'));
}

TEST_F(DriverPair, ReaderPostsCopiesToItsWindow)
{
    VIREX_SCALE::setAdType(0);
    sim.setBoard(Qt310Sim::BOARD_QT5200);
    sim.setGross(2500);
    sim.setParamBlock("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
    // Made before the reader starts, which needs the window handle.
    Recorder rec;
    openAndRead(rec.hwnd);

    // The data state survives a close: start from complete frames.
    sim.setABlock(true, 1, 2);
    ASSERT_TRUE(rec.pumpUntil(10000, [&] { return VIREX_SCALE::isWeightComplete(); }));
    sim.setABlock(false);
    // The first incomplete frame is reported once; wait for that report
    // rather than for a time.
    ASSERT_TRUE(rec.pumpUntil(10000, [&] {
        const Recorder::Msg* m = rec.last(VIREX_SCALE::WM_SCALE_DATASTATE);
        return m && m->value == 1;
    }));
    // The report of state 1 is already in, so after this clear a further one may come only after
    // the state has changed.
    rec.msgs.clear();
    // Frames without the 'a' block: one data-state message 1, then weights.
    sim.setABlock(false);
    ASSERT_TRUE(rec.pumpUntil(10000, [&] { return rec.count(VIREX_SCALE::WM_SCALE_WEIGHT) >= 3; }));
    EXPECT_EQ(0, rec.count(VIREX_SCALE::WM_SCALE_DATASTATE));   // already reported before the clear
    EXPECT_FALSE(VIREX_SCALE::isWeightComplete());
    sim.setABlock(true, 5, 6);
    ASSERT_TRUE(rec.pumpUntil(10000, [&] { return rec.count(VIREX_SCALE::WM_SCALE_DATASTATE) == 1; }));
    EXPECT_EQ(2u, rec.last(VIREX_SCALE::WM_SCALE_DATASTATE)->value);
    sim.setABlock(false);
    ASSERT_TRUE(rec.pumpUntil(10000, [&] { return rec.count(VIREX_SCALE::WM_SCALE_DATASTATE) == 2; }));
    EXPECT_EQ(1u, rec.last(VIREX_SCALE::WM_SCALE_DATASTATE)->value);
    // The message 1 comes before the weight of the same frame, and only once.
    size_t i = 0;
    while (rec.msgs[i].message != VIREX_SCALE::WM_SCALE_DATASTATE || rec.msgs[i].value != 1) ++i;
    ASSERT_LT(i + 1, rec.msgs.size() + 1);
    // Waits for further messages, so a repeated state report would have had time to show up in the
    // count below.
    ASSERT_TRUE(rec.pumpUntil(10000, [&] { return rec.msgs.size() > i + 3; }));
    EXPECT_EQ((UINT)VIREX_SCALE::WM_SCALE_WEIGHT, rec.msgs[i + 1].message);
    EXPECT_EQ(2, rec.count(VIREX_SCALE::WM_SCALE_DATASTATE));
    sim.setABlock(true, 7, 8);
    EXPECT_STREQ("2.500", rec.last(VIREX_SCALE::WM_SCALE_WEIGHT)->weight.weight);
    // Frames sent before the change may still be arriving, so the wait is for the new value, not
    // for the next weight.
    ASSERT_TRUE(rec.pumpUntil(10000, [&] { return rec.last(VIREX_SCALE::WM_SCALE_WEIGHT)->weight.valueA == 7; }));
    EXPECT_EQ(8, rec.last(VIREX_SCALE::WM_SCALE_WEIGHT)->weight.valueB);
    EXPECT_TRUE(VIREX_SCALE::isWeightComplete());

    // A command's result and the parameter-block answer.
    EXPECT_EQ(0, VIREX_SCALE::tare());
    ASSERT_TRUE(rec.pumpUntil(10000, [&] { return rec.count(VIREX_SCALE::WM_SCALE_RESULT) == 1; }));
    EXPECT_EQ((WPARAM)'0', rec.last(VIREX_SCALE::WM_SCALE_RESULT)->value);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(0, VIREX_SCALE::requestParamBlock());
    // Unlike a command, the request takes its full second although the scale answers; the answer
    // itself comes as a window message.
    EXPECT_GE(GetTickCount() - t0, 1000u);
    ASSERT_TRUE(rec.pumpUntil(10000, [&] { return rec.count(VIREX_SCALE::WM_SCALE_PARAMBLOCK) == 1; }));
    EXPECT_EQ("0ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", rec.last(VIREX_SCALE::WM_SCALE_PARAMBLOCK)->bytes);

    // Short 'R' answers and the 'D' record.
    sim.sendRaw(Qt310Sim::frame("R0xyz", false));
    sim.sendRaw(Qt310Sim::frame("R012345678", false));
    sim.sendRaw(Qt310Sim::frame("R0" + std::string(11, '1'), false));   // 12 characters: dropped
    sim.sendRaw(Qt310Sim::frame("R0000012340000005600000078" "09" "10", false));
    ASSERT_TRUE(rec.pumpUntil(10000, [&] { return rec.count(VIREX_SCALE::WM_SCALE_DRECORD) == 1; }));
    EXPECT_EQ("0xyz", rec.last(VIREX_SCALE::WM_SCALE_REPLY3)->bytes);
    EXPECT_EQ("012345678", rec.last(VIREX_SCALE::WM_SCALE_REPLY8)->bytes);
    const int32_t* v = rec.last(VIREX_SCALE::WM_SCALE_DRECORD)->values;
    EXPECT_EQ(1234, v[0]);
    EXPECT_EQ(56, v[1]);
    EXPECT_EQ(78, v[2]);
    EXPECT_EQ(9, v[3]);
    EXPECT_EQ(10, v[4]);
}

TEST_F(DriverPair, RequestsAndCommandsWithoutPort)
{
    // Never opened: no acknowledgement event, the command fails at once.
    VIREX_SCALE::closeScale();
    DWORD t0 = GetTickCount();
    EXPECT_EQ(-1, VIREX_SCALE::tare());
    EXPECT_LT(GetTickCount() - t0, 1000u);
    // The port cannot be opened: commands wait their 1000 ms, requests do not.
    g_strScalePortName = "COM99";
    EXPECT_EQ(-1, VIREX_SCALE::openScale());
    t0 = GetTickCount();
    EXPECT_EQ(-1, VIREX_SCALE::tare());
    EXPECT_GE(GetTickCount() - t0, 1000u);
    t0 = GetTickCount();
    EXPECT_EQ(-1, VIREX_SCALE::sendRequest('C'));
    EXPECT_LT(GetTickCount() - t0, 900u);
    // A reader cannot be started without an open port, and the failed attempt leaves isReading()
    // false.
    EXPECT_EQ(-1, VIREX_SCALE::startReadThreadNoWindow());
    EXPECT_FALSE(VIREX_SCALE::isReading());
}

TEST_F(DriverPair, DriverLogWhenTheIniAsksForIt)
{
    // Written before the open, so the driver finds the log switch when it starts.
    WriteTextFile("hlr5200.ini", "[config]\r\nLogWrite=1\r\n");
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::string logName = VIREX_SCALE::dailyLogName(t);
    // The name holds just the date, so a log from an earlier run today could already contain the
    // lines looked for.
    RemoveFileIfAny(logName);
    VIREX_SCALE::setAdType(0);
    openAndRead();
    EXPECT_EQ(0, VIREX_SCALE::tare());
    // The return value does not matter here; the test wants the line that the request writes to
    // the log.
    VIREX_SCALE::sendRequest('C');
    std::string log = ReadTextFile(logName);
    // The log puts the data bits before the parity, unlike the settings text "38400, N, 8, 1".
    EXPECT_NE(std::string::npos, log.find(g_strScalePortName + " 38400 8 N 1\n")) << log;
    EXPECT_NE(std::string::npos, log.find("0x2,0x57,0x54,0x3,0x0,\n")) << log;
    EXPECT_NE(std::string::npos, log.find("0x2,0x52,0x43,0x3,0x12\n")) << log;
}

TEST_F(DriverPair, CloseEndsTheReaderInTime)
{
    // Counted before the open, so the one thread more below is the reader.
    int threadsBefore = ThreadCount();
    openAndRead();
    EXPECT_TRUE(WaitUntil(10000, [&] { return ThreadCount() == threadsBefore + 1; }));
    DWORD t0 = GetTickCount();
    EXPECT_EQ(0, VIREX_SCALE::closeScale());
    EXPECT_LT(GetTickCount() - t0, 2500u);
    EXPECT_FALSE(VIREX_SCALE::isReading());
    // The count is polled, because the system's thread list may drop the ended reader a little
    // later than closeScale() returns.
    EXPECT_TRUE(WaitUntil(10000, [&] { return ThreadCount() == threadsBefore; }));
    // Opened again, the port is the driver's again.
    openAndRead();
    EXPECT_EQ(0, VIREX_SCALE::tare());
    // An open over an open driver starts afresh.
    EXPECT_EQ(0, VIREX_SCALE::openScale());
    EXPECT_FALSE(VIREX_SCALE::isReading());
    // The second open stopped the reader, so it has to be started again before a command can be
    // acknowledged.
    EXPECT_EQ(0, VIREX_SCALE::startReadThreadNoWindow());
    EXPECT_EQ(0, VIREX_SCALE::tare());
}

TEST(DriverState, BoardTypeAndSmallQueries)
{
    VIREX_SCALE::setAdType(3);
    // 7 and -1 are outside the range and are ignored without an error, so the type stays 3.
    VIREX_SCALE::setAdType(7);
    EXPECT_EQ(3, VIREX_SCALE::getAdType());
    VIREX_SCALE::setAdType(-1);
    EXPECT_EQ(3, VIREX_SCALE::getAdType());
    // The version text has 15 characters and fills these 16 bytes exactly with its NUL. The
    // function gets no length, so a longer text would need a larger buffer here.
    char buf[16];
    EXPECT_EQ(-1, VIREX_SCALE::getVersionText(nullptr));
    EXPECT_EQ(0, VIREX_SCALE::getVersionText(buf));
    EXPECT_STREQ("QT5200 DLL v3.3", buf);
    EXPECT_EQ(-1, VIREX_SCALE::getIniPortName(nullptr));
    EXPECT_EQ(-1, VIREX_SCALE::sendFlowControl('x'));
    EXPECT_STREQ("Command not support", VIREX_SCALE::getResultText(2));
    // The board type outlives the test, so the usual type 1 is put back.
    VIREX_SCALE::setAdType(1);
}
