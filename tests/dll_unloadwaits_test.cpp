// Unloading the real library (FreeLibrary, not the process's exit) while a
// host thread is inside a scale export that waits for its device longer than
// the unload waits for the scale (500 ms):
// - send_zero on the driver scales (QT310, QT5200) that do not acknowledge:
//   two commands with an acknowledgement wait of 1 s each, 2.4 s in all;
// - send_zero on the weighing module that does not answer the zero: its
//   command wait (up to 16 s), whose command thread cannot end while the
//   library's entry point runs;
// - read_standard on the scale-module service over TCP whose host does not
//   answer the connection: the open's connect waits for the system's own
//   time-out (21 s on Windows, over two minutes under wine on Linux).
// The unload must end each wait at once, so that the call has returned, with
// the result of a scale that cannot be used, before FreeLibrary returns; the
// unload keeps its bound and the host goes on.
// And a host thread that calls a scale or display export after the unload
// began gets that export's failure result at once, and no port is opened.
// Each row runs in a child process of its own (a crash, or a hang, must show
// as that row's failure), loading the library once.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/DisplaySim.h"
#include "sim/Mx7000Sim.h"
#include "sim/Qt310Sim.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

// The unload waits 500 ms for the scale to be given back and then closes it;
// the waits below end at once when it begins, so it takes little more than
// the close of the scale. Generous for a loaded machine.
const DWORD kUnloadBoundMs = 2000;
const DWORD kChildTimeoutMs = 120000;

enum Call { ZERO, READ };

struct UnloadRow {
    const char* name;
    int commMode;
    Call call;
    int expected;   // the call's result when the unload ends it
};

const UnloadRow kRows[] = {
    {"Qt310Zero", 2, ZERO, 241},
    {"Qt5200Zero", 3, ZERO, 241},
    {"WeighingModuleZero", 4, ZERO, 241},
    // The scale stays closed: the open's connect did not succeed.
    {"ServiceTcpConnect", 6, READ, 241},
};

// A host thread's one call.
struct HostCall {
    Call call = ZERO;
    FnVoid zero = nullptr;
    FnBuf read = nullptr;
    std::atomic<bool> returned{false};
    std::atomic<int> result{0};
};

DWORD WINAPI CallOnce(LPVOID p)
{
    HostCall* c = static_cast<HostCall*>(p);
    char record[64] = {0};
    c->result = c->call == ZERO ? c->zero() : c->read(record);
    c->returned = true;
    return 0;
}

// A loopback listener that never accepts and whose queue is full: a further
// connection to it gets no answer to its SYN, so its connect waits for the
// system's time-out. Nothing leaves the machine.
struct SilentHost {
    SOCKET listener = INVALID_SOCKET;
    std::vector<SOCKET> queued;
    int port = 0;

    bool start()
    {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        int n = sizeof a;
        if (listener == INVALID_SOCKET || bind(listener, (sockaddr*)&a, sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, (sockaddr*)&a, &n) != 0)
            return false;
        port = ntohs(a.sin_port);
        // Connections are queued until one is not taken any more.
        for (int i = 0; i < 16; ++i) {
            SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
            u_long nonBlocking = 1;
            ioctlsocket(c, FIONBIO, &nonBlocking);
            connect(c, (sockaddr*)&a, sizeof a);
            queued.push_back(c);
            fd_set w, e;
            FD_ZERO(&w);
            FD_ZERO(&e);
            FD_SET(c, &w);
            FD_SET(c, &e);
            timeval tv = {1, 0};   // a loopback handshake takes microseconds
            if (select(0, nullptr, &w, &e, &tv) == 0) return true;   // this one hangs: the queue is full
        }
        return false;
    }
    void stop()
    {
        for (SOCKET s : queued) closesocket(s);
        queued.clear();
        if (listener != INVALID_SOCKET) closesocket(listener);
        listener = INVALID_SOCKET;
    }
    ~SilentHost() { stop(); }
};

const UnloadRow* RowNamed(const std::string& name)
{
    for (const UnloadRow& r : kRows)
        if (name == r.name) return &r;
    return nullptr;
}

// The child's side of one row.
TEST(DllUnloadWaitsChild, DISABLED_Row)
{
    char buf[64] = {0};
    ASSERT_TRUE(GetEnvironmentVariableA("NUVEX_UNLOAD_ROW", buf, sizeof buf)) << "started without a row";
    const UnloadRow* row = RowNamed(buf);
    ASSERT_NE(nullptr, row) << buf;

    const std::string line38400 = Key("COMM310PARAM_SCALE", "38400, N, 8, 1") + Key("QT310ZeroResetOnStart", 0);
    std::unique_ptr<Qt310Sim> driver;
    std::unique_ptr<Mx7000Sim> module;
    SilentHost host;
    std::string keys;
    if (row->commMode == 2 || row->commMode == 3) {
        // Weight frames as the scale sends them; no command is acknowledged.
        driver.reset(new Qt310Sim());
        driver->setBoard(row->commMode == 2 ? Qt310Sim::BOARD_QT310 : Qt310Sim::BOARD_QT5200);
        driver->setGross(1234);
        driver->setFramePeriod(50);
        driver->setCommandResult(0);
        ASSERT_TRUE(driver->open(ComPort(0, 1)));
        keys = Key("COMMPORT_SCALE", ComPort(0, 0)) + line38400;
    } else if (row->commMode == 4) {
        // Answers the open's access code and settings, never the zero.
        module.reset(new Mx7000Sim());
        module->setPeriod(40);
        module->setWeight("0001.234", "0000.000");
        module->setNoAnswer('Z', true);
        ASSERT_TRUE(module->open(ComPort(0, 1)));
        keys = Key("COMMPORT_SCALE", ComPort(0, 0)) + line38400;
    } else {
        ASSERT_TRUE(host.start()) << "no loopback listener whose queue fills";
        keys = Key("SCALEMODULE_IP", "127.0.0.1") + Key("SCALEMODULE_PORT", host.port);
    }
    Library lib(std::string("unload-") + row->name,
                Ini(Key("PRINTQUEUE", 0) + Key("COMMMODE", row->commMode) + keys + Key("PARALLELPORT_PRINTER", "NUL9"),
                    Key("MESSAGE", 0)));
    DebugCapture trace;
    ASSERT_TRUE(lib.load());
    HostCall call;
    call.call = row->call;
    call.zero = lib.fn<FnVoid>("send_zero");
    call.read = lib.fn<FnBuf>("read_standard");
    HANDLE thread = CreateThread(nullptr, 0, CallOnce, &call, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    // Inside the wait: the command went out (the zero begins with a preset
    // tare of 0 on the driver scales), or the connect was begun.
    if (driver) {
        ASSERT_TRUE(driver->waitFor('W', 'U', 0, 20000)) << "no command came";
    } else if (module) {
        ASSERT_TRUE(module->waitForFrame("WZ", 20000)) << "no zero command came";
    } else {
        ASSERT_TRUE(trace.waitFor("ScaleModuleSocketScale::connect", 20000)) << "no connect began";
    }
    ASSERT_FALSE(call.returned.load()) << "the call ended before the unload";

    const DWORD t0 = Now();
    const DWORD unloadMs = lib.unload();
    const bool returnedBefore = call.returned.load();
    EXPECT_TRUE(returnedBefore) << "the host thread was still inside the library when FreeLibrary returned";
    EXPECT_LT(unloadMs, kUnloadBoundMs);
    // Unbounded for a call that was left inside: it returns into a library
    // that is gone, and the child ends (the row fails) or hangs.
    const bool ended = WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "the host thread did not end " << (Now() - t0) << " ms after the unload began";
    if (ended) {
        EXPECT_EQ(row->expected, call.result.load());
    }
    CloseHandle(thread);
    // The host goes on: the device's simulator still runs in this process.
    if (driver) driver->close();
    if (module) module->close();
    host.stop();
    printf("  %s: FreeLibrary took %lu ms\n", row->name, unloadMs);
}

TEST(DllUnloadWaits, UnloadEndsEveryWaitOfAHostThreadInsideTheScale)
{
    for (const UnloadRow& row : kRows) {
        ChildResult c = RunChildTest("DllUnloadWaitsChild.DISABLED_Row", "NUVEX_UNLOAD_ROW", row.name, kChildTimeoutMs);
        EXPECT_TRUE(c.finished) << row.name << ": the child did not end in time";
        EXPECT_TRUE(c.passed()) << row.name << ": exit code " << c.exitCode;
    }
}

// ------------------------------------------------------------ calls after the unload began

typedef void(__stdcall* FnResetScale)();

DWORD WINAPI UnloadOnThread(LPVOID p)
{
    static_cast<Library*>(p)->unload();
    return 0;
}

// In queue mode the unload first waits about a second for each printer
// thread; the trace line of the first shows that it has begun. A host thread
// calling then gets every scale and display export's result for a scale or a
// display that cannot be used, at once, and neither the scale (a polling
// scale, which would be polled) nor the display (which would be initialised
// and cleared) hears a byte.
TEST(DllUnloadWaitsChild, DISABLED_CallsAfterTheUnloadBegan)
{
    Dialog06SimScale scale;
    ASSERT_TRUE(scale.open(ComPort(0, 1)));
    DisplaySim display;
    ASSERT_TRUE(display.start(ComPort(1, 1)));
    Library lib("unload-calls", Ini(Key("PRINTQUEUE", 1) + Key("COMMMODE", 0) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                        Key("COMMPORT_LINEDISPLAY", ComPort(1, 0)) + Key("PARALLELPORT_PRINTER", "NUL9"),
                                    Key("MESSAGE", 0)));
    DebugCapture trace;
    ASSERT_TRUE(lib.load());
    auto readStandard = lib.fn<FnBuf>("read_standard");
    auto sendTare = lib.fn<FnStr>("send_tare");
    auto sendZero = lib.fn<FnVoid>("send_zero");
    auto clearTare = lib.fn<FnVoid>("clear_tare");
    auto sendUnitPrice = lib.fn<FnInt>("SendUnitPrice");
    auto sendUnitPriceAndText = lib.fn<FnIntStr>("SendUnitPriceAndText");
    auto sendUnitPriceAndTareAndText = lib.fn<FnIntIntStr>("SendUnitPriceAndTareAndText");
    auto decimals = lib.fn<FnVoid>("GetDecimalPointPositionOfScale");
    auto zeroPowerOn = lib.fn<FnVoid>("ZeroResetPowerOn");
    auto resetScale = lib.fn<FnResetScale>("ResetScale");
    auto setSpec = lib.fn<FnInt>("SetSpec");
    auto writeChecksum = lib.fn<FnVoid>("write_checksum");
    auto showUI = lib.fn<FnInt>("showScaleUI");
    auto errorMessage = lib.fn<FnErrMsg>("read_last_scale_error_message");
    auto clearDisplay = lib.fn<FnVoid>("ClearDisplayText");
    auto showText = lib.fn<FnShowText>("ShowDisplayText");
    auto showBalance = lib.fn<FnBalance>("ShowBalance");
    auto showProduct = lib.fn<FnProduct>("ShowProduct");
    ASSERT_FALSE(HasFailure());

    // The first job of each queue waits until its printer thread runs (the
    // unload is to wait for the threads, not end them before they began).
    ASSERT_EQ(240, lib.fn<FnStrInt>("PrintText")("printer 1", 12));
    ASSERT_EQ(240, lib.fn<FnVoid>("SelectPrinter2")());
    ASSERT_EQ(240, lib.fn<FnStrInt>("PrintText")("printer 2", 12));
    HANDLE unloading = CreateThread(nullptr, 0, UnloadOnThread, &lib, 0, nullptr);
    ASSERT_NE(nullptr, unloading);
    ASSERT_TRUE(trace.waitFor("Force Terminating printer 1 Thread", 10000)) << "the unload did not begin";

    struct Result {
        const char* name;
        int expected;
        int got;
    };
    std::vector<Result> results;
    char record[64];
    char text[64];
    const DWORD t0 = Now();
    results.push_back({"read_standard", 241, readStandard(record)});
    results.push_back({"send_tare", 241, sendTare("1.5")});
    results.push_back({"send_tare (one touch)", 241, sendTare("")});
    results.push_back({"send_zero", 241, sendZero()});
    results.push_back({"clear_tare", 241, clearTare()});
    results.push_back({"SendUnitPrice", 240, sendUnitPrice(1234)});
    results.push_back({"SendUnitPriceAndText", 241, sendUnitPriceAndText(1234, "APPLE")});
    results.push_back({"SendUnitPriceAndTareAndText", 241, sendUnitPriceAndTareAndText(1234, 100, "APPLE")});
    results.push_back({"GetDecimalPointPositionOfScale", 3, decimals()});
    results.push_back({"ZeroResetPowerOn", 242, zeroPowerOn()});
    resetScale();
    results.push_back({"SetSpec", 240, setSpec(0)});
    results.push_back({"write_checksum", 241, writeChecksum()});
    results.push_back({"showScaleUI", 241, showUI(1)});
    results.push_back({"read_last_scale_error_message", 0, (int)errorMessage(text, sizeof text)});
    results.push_back({"ClearDisplayText", 241, clearDisplay()});
    results.push_back({"ShowDisplayText", 241, showText(1, 1, 0, "HELLO")});
    results.push_back({"ShowBalance", 240, showBalance(1234, 2000, 766)});
    results.push_back({"ShowProduct", 240, showProduct("APPLE", 1000, 0, 500, "kg", 0)});
    const DWORD tookMs = Now() - t0;
    // Made while the unload still waited for printer thread 2.
    const bool duringUnload = WaitForSingleObject(unloading, 0) == WAIT_TIMEOUT;

    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(unloading, 10000)) << "the unload did not end";
    CloseHandle(unloading);
    EXPECT_TRUE(duringUnload) << "the calls took until the unload had ended";
    EXPECT_LT(tookMs, 300u) << "the calls did not return at once";
    for (const Result& r : results) EXPECT_EQ(r.expected, r.got) << r.name;
    for (int i = 0; i < 18; ++i) EXPECT_EQ(0, record[i]) << "record byte " << i;
    // Nothing reached either device (a poll or a display command is a few ms
    // on its line; the unload took a second more).
    EXPECT_EQ(0, scale.polls()) << "the scale was polled";
    EXPECT_EQ(0, scale.statusRequests()) << "the scale was asked for its status";
    EXPECT_TRUE(display.bytes().empty()) << "the display received " << display.bytes().size() << " bytes";
    display.stop();
    scale.close();
}

TEST(DllUnloadWaits, CallsAfterTheUnloadBeganFailAtOnceAndOpenNoPort)
{
    ChildResult c = RunChildTest("DllUnloadWaitsChild.DISABLED_CallsAfterTheUnloadBegan", "NUVEX_UNLOAD_CALLS", "calls",
                                 kChildTimeoutMs);
    EXPECT_TRUE(c.finished) << "the child did not end in time";
    EXPECT_TRUE(c.passed()) << "exit code " << c.exitCode;
}

}  // namespace
