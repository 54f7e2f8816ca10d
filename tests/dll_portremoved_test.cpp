// Every scale class through the real library when the scale's port itself
// goes away under the open handle and comes back under the same name, as a
// USB serial adapter that is pulled out and plugged in again (for the
// scale-module service: the service ends and starts again). Unlike an
// unplugged cable, where the port stays valid and the scale reads good once
// it sends again, the handle the library holds then fails every transfer
// until it is closed: reads fail while the port is away (once a reading
// kept from before has aged out), and once it is back a class reads good
// only after ResetScale (which closes the scale; the next read opens it
// again).
//
// The library reads COMMMODE once, at load, and a second load in the same
// process after a serial port was open can hang under wine; so each row runs
// in a child process of its own: this program started again with a filter
// for the hidden child test and the row's name in NUVEX_PORT_ROW.
#include <gtest/gtest.h>
#include <winsock2.h>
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

// ------------------------------------------------------------ the devices

// One simulator behind a common face: the settings the library needs for
// it, and how its port (or service) goes away and comes back.
class Device {
public:
    virtual ~Device() {}
    virtual bool start() = 0;
    virtual std::string config() = 0;
    virtual std::string remove() = 0;    // "" when done, else why not
    virtual std::string restore() = 0;
    virtual void stop() = 0;
};

// A device on the device end of pair 0; the library's end is what goes away.
class SerialDevice : public Device {
public:
    std::string remove() override { return RemovePort(ComPort(0, 0)); }
    std::string restore() override { return RestorePort(ComPort(0, 0)); }
};

class Dialog06Device : public SerialDevice {
public:
    bool start() override { return sim_.open(ComPort(0, 1)); }   // 9600 baud
    std::string config() override { return Key("COMMPORT_SCALE", ComPort(0, 0)); }
    void stop() override { sim_.close(); }

private:
    Dialog06SimScale sim_;
};

// A line every 100 ms at 9600 baud, as such scales send.
class StreamDevice : public SerialDevice {
public:
    explicit StreamDevice(bool fetch) : fetch_(fetch) {}
    bool start() override
    {
        if (!sim_.open(ComPort(0, 1))) return false;
        sim_.setStatus(0x02);
        sim_.setWeight(1.5);
        sim_.start(100);
        return true;
    }
    std::string config() override
    {
        return Key("COMMPORT_SCALE", ComPort(0, 0)) + Key("HV735ScaleFetchMode", fetch_ ? 1 : 0);
    }
    void stop() override
    {
        sim_.stop();
        sim_.close();
    }

private:
    bool fetch_;
    StreamSimScale sim_;
};

class QtDevice : public SerialDevice {
public:
    explicit QtDevice(Qt310Sim::Board board) : board_(board) {}
    bool start() override
    {
        sim_.setBoard(board_);
        sim_.setGross(1500);
        return sim_.open(ComPort(0, 1));   // a frame every 50 ms at 38400 baud
    }
    std::string config() override
    {
        // The test pairs keep no parity setting.
        return Key("SCALE_PORT_NAME", ComPath(ComPort(0, 0))) + Key("COMM310PARAM_SCALE", "38400, N, 8, 1") +
               Key("AutoWriteQT310Spec", 0) + Key("QT310ZeroResetOnStart", 0);
    }
    void stop() override { sim_.close(); }

private:
    Qt310Sim::Board board_;
    Qt310Sim sim_;
};

class MxDevice : public SerialDevice {
public:
    bool start() override
    {
        sim_.setWeight("0001.500", "0000.000");
        return sim_.open(ComPort(0, 1));   // a frame every 40 ms at 38400 baud
    }
    std::string config() override
    {
        return Key("COMMPORT_SCALE", ComPort(0, 0)) + Key("COMM310PARAM_SCALE", "38400, N, 8, 1") +
               Key("QT310ZeroResetOnStart", 0);
    }
    void stop() override { sim_.close(); }

private:
    Mx7000Sim sim_;
};

// The service ends (its pipe server or TCP listener and the connection
// close) and starts again under the same pipe name or TCP port.
class ModuleDevice : public Device {
public:
    explicit ModuleDevice(bool tcp) : tcp_(tcp) {}
    bool start() override
    {
        modulesim::ModuleReading r;
        r.weight = "1500";
        sim_.setReading(r);
        // A setting holds at most 29 characters.
        pipe_ = "\\\\.\\pipe\\nvxgone" + std::to_string(GetCurrentProcessId());
        return tcp_ ? sim_.startTcp(0) : sim_.startPipe(pipe_);
    }
    std::string config() override
    {
        if (tcp_) return Key("SCALEMODULE_IP", "127.0.0.1") + Key("SCALEMODULE_PORT", sim_.port());
        return Key("SCALE_PORT_NAME", pipe_);
    }
    std::string remove() override
    {
        port_ = sim_.port();
        sim_.stop();
        return "";
    }
    std::string restore() override
    {
        bool ok = tcp_ ? sim_.startTcp(port_) : sim_.startPipe(pipe_);
        return ok ? "" : "the service did not start again";
    }
    void stop() override { sim_.stop(); }

private:
    bool tcp_;
    std::string pipe_;
    int port_ = 0;
    modulesim::ScaleModuleSim sim_;
};

// ------------------------------------------------------------ the table

struct PortRow {
    const char* name;                  // also the child's NUVEX_PORT_ROW
    int mode;                          // COMMMODE
    std::function<Device*()> make;
    bool goodBySelf;                   // reads good again without ResetScale once the port is back
};

std::vector<PortRow> Rows()
{
    return {
        {"dialog06", 0, [] { return new Dialog06Device(); }, false},
        {"stream_line", 1, [] { return new StreamDevice(false); }, false},
        {"stream_fetch", 1, [] { return new StreamDevice(true); }, false},
        {"qt310_driver", 2, [] { return new QtDevice(Qt310Sim::BOARD_QT310); }, false},
        {"qt5200_driver", 3, [] { return new QtDevice(Qt310Sim::BOARD_QT5200); }, false},
        {"weighing_module", 4, [] { return new MxDevice(); }, false},
        {"module_pipe", 5, [] { return new ModuleDevice(false); }, false},
        {"module_tcp", 6, [] { return new ModuleDevice(true); }, false},
    };
}

// ------------------------------------------------------------ one row, in the child

struct Reads {
    bool good = false;       // a 240 came
    int calls = 0;
    DWORD longestMs = 0;     // the longest single call
};

// Reads until one is good or limitMs has passed (at least minCalls calls).
Reads ReadUntilGood(FnBuf read, DWORD limitMs, int minCalls = 1)
{
    Reads r;
    DWORD start = GetTickCount();
    while (!r.good && (GetTickCount() - start < limitMs || r.calls < minCalls)) {
        char rec[64];
        DWORD t0 = GetTickCount();
        r.good = read(rec) == 240;
        DWORD took = GetTickCount() - t0;
        if (took > r.longestMs) r.longestMs = took;
        ++r.calls;
        if (!r.good) Sleep(20);
    }
    return r;
}

// Reads until one fails or limitMs has passed: true when one failed.
bool ReadUntilFailed(FnBuf read, DWORD limitMs)
{
    DWORD start = GetTickCount();
    do {
        char rec[64];
        if (read(rec) == 242) return true;
        Sleep(20);
    } while (GetTickCount() - start < limitMs);
    return false;
}

void RunRow(const PortRow& row)
{
    RowTrace trace;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    RestorePort(ComPort(0, 0));   // left away by an earlier row that failed half-way
    std::unique_ptr<Device> dev(row.make());
    ASSERT_TRUE(dev->start());
    Library lib(row.name, Ini(Key("PRINTQUEUE", 0) + Key("PARALLELPORT_PRINTER", "NUL9") +
                              Key("COMMMODE", row.mode) + dev->config()));
    ASSERT_TRUE(lib.load());
    auto read = lib.fn<FnBuf>("read_standard");
    auto reset = lib.fn<FnVoidNoResult>("ResetScale");

    ASSERT_TRUE(ReadUntilGood(read, 10000).good) << "no good reading before the port went away";

    // Away: reads fail, each within its own bound (no call hangs).
    ASSERT_EQ("", dev->remove());
    TimedRead away = ReadWithin(read, 30000, [&] { dev->restore(); });
    ASSERT_TRUE(away.returned) << "a read hung while the port was away";
    EXPECT_TRUE(away.result == 242 || ReadUntilFailed(read, 10000)) << "reads stay good while the port is away";
    Reads stillAway = ReadUntilGood(read, 1500, 2);
    EXPECT_FALSE(stillAway.good) << "a good reading while the port is away";
    EXPECT_LT(stillAway.longestMs, 10000u);

    // Back: without ResetScale for a generous time (the devices send
    // several times a second), then with it.
    ASSERT_EQ("", dev->restore());
    Reads bySelf = ReadUntilGood(read, 6000, 3);
    EXPECT_EQ(row.goodBySelf, bySelf.good) << bySelf.calls << " reads after the port came back";
    EXPECT_LT(bySelf.longestMs, 10000u);
    reset();
    Reads afterReset = ReadUntilGood(read, 10000);
    EXPECT_TRUE(afterReset.good) << "no good reading after ResetScale (" << afterReset.calls << " reads)";
    printf("%s: away, the first read %d in %lu ms, the longest %lu ms; back, %s by itself after %d reads "
           "(the longest %lu ms), %s after ResetScale (%d reads)\n",
           row.name, away.result, away.tookMs, stillAway.longestMs, bySelf.good ? "good" : "not good", bySelf.calls,
           bySelf.longestMs, afterReset.good ? "good" : "not good", afterReset.calls);

    // Closed before the child ends, so that nothing is left on the line.
    reset();
    dev->stop();
}

// The child's side: runs the row named in NUVEX_PORT_ROW.
TEST(DllPortRemovedChild, DISABLED_Row)
{
    char buf[64] = {0};
    ASSERT_TRUE(GetEnvironmentVariableA("NUVEX_PORT_ROW", buf, sizeof buf)) << "started without a row";
    for (const PortRow& row : Rows())
        if (std::string(row.name) == buf) {
            RunRow(row);
            return;
        }
    FAIL() << "no row " << buf;
}

// ------------------------------------------------------------ the parent

// One row per class: reads fail while the port is away; once it is back, a
// class reads good by itself or (every class today) only after ResetScale.
TEST(DllPortRemoved, EachClassAfterItsPortWasRemovedAndCameBack)
{
    for (const PortRow& row : Rows()) {
        ChildResult c = RunChildTest("DllPortRemovedChild.DISABLED_Row", "NUVEX_PORT_ROW", row.name, 180000);
        EXPECT_TRUE(c.passed())
            << row.name << " (COMMMODE " << row.mode << "): exit code " << c.exitCode
            << (c.finished ? "" : ", did not finish");
    }
}

}  // namespace
