// A till that ends while its threads are inside the library: threads reading
// the scale, sending it commands that wait for its answer, and showing the
// balance on the customer display when the process calls ExitProcess. The
// system ends those threads before the library's detach runs, some of them
// holding the device locks, a lock of the scale or display object, or a lock
// of a scale's own receiver; detach must wait for none of them, so the
// process ends at once, every time. One row per scale class:
// - the Dialog06 polling scale, with a thread inside SendUnitPrice;
// - the stream scale in line mode and in fetch mode (its monitor thread);
// - the driver scales, QT310 and QT5200 (the built-in driver's reader thread
//   and the hidden window's thread), with threads inside send_tare and
//   send_zero, whose commands wait for the scale's acknowledgement;
// - the weighing module (its receive thread and a command thread per
//   command), likewise with tare and zero;
// - the scale-module service over a pipe and over TCP, with tare and zero.
// Each exit is a child process of this program (--exit-child), with the
// scale's simulator on pair 0 and the display simulator on pair 1 in the
// child itself. A child that does not end is described before it is ended:
// its class, which exit, and where each of its threads is (module+offset of
// the instruction and of the code addresses on its stack), so that a hang
// shows whose wait it is.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/DisplaySim.h"
#include "sim/Mx7000Sim.h"
#include "sim/Qt310Sim.h"
#include "sim/ScaleModuleSim.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const DWORD kLinePeriodMs = 100;     // the stream scale: 10 lines a second at 9600 baud
const DWORD kDriverFrameMs = 50;     // the driver scales at 38400 baud
const DWORD kModuleFrameMs = 40;     // the weighing module at 38400 baud
const DWORD kExitBoundMs = 1000;     // an exit that waits for nothing takes a few ms
const DWORD kSetUpBoundMs = 60000;   // load, open and steady use, on a loaded machine
const DWORD kHungMs = 10000;         // after its ExitProcess call: a child that hangs

// What a host thread calls, over and over.
enum Call { READ, TARE, ZERO, PRICE, BALANCE };

// One scale class: its COMMMODE, the threads inside the library at the exit,
// how many calls of each count as steady use, and how many exits are tried
// (more where an ended thread holds a lock of the class only now and then).
struct ExitClass {
    const char* name;   // the child's argument and the row's name
    int commMode;
    bool fetchMode;
    std::vector<Call> calls;
    int steadyReads;    // calls each reader has made
    int exits;
};

const std::vector<Call> kStreamCalls = {READ, READ, BALANCE, BALANCE};
const std::vector<Call> kCommandCalls = {READ, READ, TARE, ZERO, BALANCE};
const std::vector<Call> kPriceCalls = {READ, READ, PRICE, BALANCE};

const std::vector<ExitClass>& Classes()
{
    static const std::vector<ExitClass> rows = {
        // A line read takes a line period; a fetched reading a moment.
        // The polling scale: a poll per reading, a price that waits for its
        // acknowledgement.
        {"Dialog06Poll", 0, false, kPriceCalls, 3, 10},
        {"StreamLine", 1, false, kStreamCalls, 3, 10},
        {"StreamFetch", 1, true, kStreamCalls, 50, 10},
        {"Qt310Driver", 2, false, kCommandCalls, 3, 10},
        {"Qt5200Driver", 3, false, kCommandCalls, 3, 10},
        // A command thread or the receive thread is inside one of the
        // module's locks at about one exit in twenty.
        {"WeighingModule", 4, false, kCommandCalls, 3, 40},
        {"ModuleServicePipe", 5, false, kCommandCalls, 3, 20},
        {"ModuleServiceTcp", 6, false, kCommandCalls, 3, 20},
    };
    return rows;
}

void PrintTo(const ExitClass& c, std::ostream* os) { *os << c.name; }

const ExitClass* ClassNamed(const std::string& name)
{
    for (const ExitClass& c : Classes())
        if (name == c.name) return &c;
    return nullptr;
}

// ------------------------------------------------------------ the child

HANDLE s_childOut = INVALID_HANDLE_VALUE;

void ChildWrite(const std::string& line)
{
    DWORD n = 0;
    if (s_childOut != INVALID_HANDLE_VALUE) WriteFile(s_childOut, line.data(), (DWORD)line.size(), &n, nullptr);
}

struct Worker {
    Call call = READ;
    FnBuf read = nullptr;
    FnStr tare = nullptr;
    FnVoid zero = nullptr;
    FnInt price = nullptr;
    FnBalance balance = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> good{0};
};

DWORD WINAPI CallForEver(LPVOID p)
{
    Worker* w = static_cast<Worker*>(p);
    char rec[64];
    for (;;) {
        int r = 0;
        switch (w->call) {
        case READ: r = w->read(rec); break;
        case TARE: r = w->tare(""); break;
        case ZERO: r = w->zero(); break;
        case PRICE: r = w->price(1234); break;
        case BALANCE: r = w->balance(1234, 2000, 766); break;
        }
        if (r == 240) ++w->good;
        ++w->calls;
    }
}

// The scale's simulator, running in the child, and the settings that reach it.
struct ScaleDevice {
    std::unique_ptr<Dialog06SimScale> poll;
    std::unique_ptr<StreamSimScale> stream;
    std::unique_ptr<Qt310Sim> driver;
    std::unique_ptr<Mx7000Sim> module;
    std::unique_ptr<modulesim::ScaleModuleSim> service;
    std::string keys;

    bool start(const ExitClass& c)
    {
        const std::string port = Key("COMMPORT_SCALE", ComPort(0, 0));
        const std::string line38400 = Key("COMM310PARAM_SCALE", "38400, N, 8, 1") + Key("QT310ZeroResetOnStart", 0);
        switch (c.commMode) {
        case 0:
            poll.reset(new Dialog06SimScale());
            if (!poll->open(ComPort(0, 1))) return false;
            keys = port;
            return true;
        case 1:
            stream.reset(new StreamSimScale());
            if (!stream->open(ComPort(0, 1))) return false;
            stream->setWeight(1.234);
            stream->setStatus(0x00);
            stream->start(kLinePeriodMs);
            keys = port + Key("HV735ScaleFetchMode", c.fetchMode ? 1 : 0);
            return true;
        case 2:
        case 3:
            driver.reset(new Qt310Sim());
            driver->setBoard(c.commMode == 2 ? Qt310Sim::BOARD_QT310 : Qt310Sim::BOARD_QT5200);
            driver->setGross(1234);
            driver->setFramePeriod(kDriverFrameMs);
            if (!driver->open(ComPort(0, 1))) return false;
            keys = port + line38400;
            return true;
        case 4:
            module.reset(new Mx7000Sim());
            module->setPeriod(kModuleFrameMs);
            module->setWeight("0001.234", "0000.000");
            if (!module->open(ComPort(0, 1))) return false;
            keys = port + line38400;
            return true;
        case 5:
        case 6: {
            service.reset(new modulesim::ScaleModuleSim());
            modulesim::ModuleReading r;
            r.weight = "1234";
            service->setReading(r);
            if (c.commMode == 6) {
                if (!service->startTcp(0)) return false;
                keys = Key("SCALEMODULE_IP", "127.0.0.1") + Key("SCALEMODULE_PORT", service->port());
            } else {
                // A setting holds at most 29 characters.
                const std::string pipe = "\\\\.\\pipe\\nvxexit" + std::to_string(GetCurrentProcessId());
                if (!service->startPipe(pipe)) return false;
                keys = Key("SCALE_PORT_NAME", pipe);
            }
            return true;
        }
        default:
            return false;
        }
    }
};

// Loads the library, starts the threads, waits until each is in steady use
// (each has had a good call), then sets the parent's event and ends the
// process with exit code 7, the threads still inside.
int RunChild(const std::string& name, const std::string& outFile, const std::string& eventName)
{
    s_childOut = CreateFileA(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE exiting = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName.c_str());
    const ExitClass* c = ClassNamed(name);
    if (!c || !exiting) return 2;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    ScaleDevice scale;
    if (!scale.start(*c)) return 3;
    DisplaySim display;
    if (!display.start(ComPort(1, 1))) return 3;
    Library* lib = new Library("exit-" + name, Ini(Key("PRINTQUEUE", 0) + Key("COMMMODE", c->commMode) + scale.keys +
                                                   Key("COMMPORT_LINEDISPLAY", ComPort(1, 0)) +
                                                   Key("PARALLELPORT_PRINTER", "NUL9")));
    if (!lib->load()) return 4;
    const size_t count = c->calls.size();
    std::vector<Worker> workers(count);
    for (size_t i = 0; i < count; ++i) {
        Worker& w = workers[i];
        w.call = c->calls[i];
        w.read = lib->fn<FnBuf>("read_standard");
        w.tare = lib->fn<FnStr>("send_tare");
        w.zero = lib->fn<FnVoid>("send_zero");
        w.price = lib->fn<FnInt>("SendUnitPrice");
        w.balance = lib->fn<FnBalance>("ShowBalance");
        if (!CreateThread(nullptr, 0, CallForEver, &w, 0, nullptr)) ExitProcess(5);
    }
    // In steady use: a balance screen takes a moment, a command an answer.
    const DWORD t0 = GetTickCount();
    for (;;) {
        bool all = true;
        for (const Worker& w : workers) {
            const int steady = w.call == READ ? c->steadyReads : w.call == BALANCE ? 50 : 2;
            all = all && w.calls >= steady && w.good >= 1;
        }
        if (all) break;
        if (GetTickCount() - t0 > kSetUpBoundMs / 2) {
            std::string counts;
            for (const Worker& w : workers)
                counts += " " + std::to_string(w.calls.load()) + "/" + std::to_string(w.good.load());
            ChildWrite("the threads made no good calls (calls/good):" + counts + "\n");
            ExitProcess(6);   // with the threads still inside: no return through the destructors
        }
        Sleep(5);
    }
    std::string counts;
    for (const Worker& w : workers) counts += " " + std::to_string(w.calls.load());
    ChildWrite("calls:" + counts + "\n");
    ChildWrite("exiting at " + std::to_string(GetTickCount()) + "\n");
    SetEvent(exiting);
    ExitProcess(7);
}

// ------------------------------------------------------------ the parent

struct ChildRun {
    bool exiting = false;   // the child got to its exit
    bool ended = false;     // and ended within kHungMs of it
    DWORD exitCode = 0;
    DWORD exitMs = 0;       // from the child's ExitProcess call to its end
    std::string output;
    std::string threads;    // where the threads of a child that hung were
};

// A module of the child: where it is mapped.
struct ChildModule {
    std::string name;
    DWORD base = 0, size = 0;
};

std::string Where(const std::vector<ChildModule>& modules, DWORD address)
{
    for (const ChildModule& m : modules) {
        if (address >= m.base && address - m.base < m.size) {
            char text[160];
            snprintf(text, sizeof text, "%s+0x%lx", m.name.c_str(), (unsigned long)(address - m.base));
            return text;
        }
    }
    return std::string();
}

// Where each thread of a child that hung is: its instruction pointer and
// the code addresses found on its stack, as module+offset (the library's
// offsets are looked up in its symbols, e.g. with nm), so that a hang shows
// which wait it is.
std::string DescribeThreads(HANDLE process, DWORD pid)
{
    std::vector<ChildModule> modules;
    HMODULE handles[256];
    DWORD needed = 0;
    if (K32EnumProcessModules(process, handles, sizeof handles, &needed)) {
        for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 256; ++i) {
            MODULEINFO info;
            char name[MAX_PATH] = {0};
            if (!K32GetModuleInformation(process, handles[i], &info, sizeof info)) continue;
            K32GetModuleBaseNameA(process, handles[i], name, sizeof name);
            ChildModule m;
            m.name = name;
            m.base = (DWORD)(ULONG_PTR)info.lpBaseOfDll;
            m.size = info.SizeOfImage;
            modules.push_back(m);
        }
    }
    std::string out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return "no thread snapshot";
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid) continue;
        out += "\n  thread " + std::to_string(te.th32ThreadID) + ":";
        HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                              te.th32ThreadID);
        if (!t) continue;
        SuspendThread(t);
        CONTEXT ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        if (GetThreadContext(t, &ctx)) {
            std::string at = Where(modules, ctx.Eip);
            out += " at " + (at.empty() ? std::to_string(ctx.Eip) : at) + ", stack:";
            DWORD words[1024];
            SIZE_T got = 0;
            ReadProcessMemory(process, (LPCVOID)(ULONG_PTR)ctx.Esp, words, sizeof words, &got);
            int shown = 0;
            for (SIZE_T i = 0; i < got / 4 && shown < 24; ++i) {
                std::string w = Where(modules, words[i]);
                if (w.empty()) continue;
                out += " " + w;
                ++shown;
            }
        }
        ResumeThread(t);
        CloseHandle(t);
    }
    CloseHandle(snap);
    return out;
}

ChildRun RunChildProcess(const ExitClass& c, int round)
{
    ChildRun run;
    char exe[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    const std::string tag = std::string(c.name) + "-" + std::to_string(round);
    const std::string out = CurrentDir() + "\\exit-" + tag + ".txt";
    const std::string eventName = "nvxexit-" + std::to_string(GetCurrentProcessId()) + "-" + tag;
    HANDLE exiting = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    if (!exiting) {
        ADD_FAILURE() << "CreateEvent failed: " << GetLastError();
        return run;
    }
    std::string cmd = std::string("\"") + exe + "\" --exit-child " + c.name + " \"" + out + "\" " + eventName;
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
        CloseHandle(exiting);
        return run;
    }
    HANDLE waits[2] = {exiting, pi.hProcess};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, kSetUpBoundMs);
    run.exiting = w == WAIT_OBJECT_0 || (w == WAIT_OBJECT_0 + 1 && WaitForSingleObject(exiting, 0) == WAIT_OBJECT_0);
    run.ended = WaitForSingleObject(pi.hProcess, run.exiting ? kHungMs : 0) == WAIT_OBJECT_0;
    const DWORD endedAt = GetTickCount();
    if (!run.ended) {
        run.threads = DescribeThreads(pi.hProcess, pi.dwProcessId);
        TerminateProcess(pi.hProcess, 99);   // this child only, by its handle
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(exiting);
    run.output = ReadTextFile(out);
    size_t at = run.output.find("exiting at ");
    if (at != std::string::npos) run.exitMs = endedAt - (DWORD)strtoul(run.output.c_str() + at + 11, nullptr, 10);
    return run;
}

class DllProcessExit : public ::testing::TestWithParam<ExitClass> {};

TEST_P(DllProcessExit, ThreadsInsideTheScaleAndTheDisplayExports)
{
    // A detach that waited for the locks of the ended threads would take
    // 500 ms per device and more; one that waited without a bound would
    // never end.
    const ExitClass& c = GetParam();
    int hung = 0;
    DWORD longest = 0;
    for (int round = 0; round < c.exits; ++round) {
        SCOPED_TRACE(testing::Message() << c.name << ", exit " << round + 1);
        ChildRun run = RunChildProcess(c, round);
        if (!run.exiting) {
            ADD_FAILURE() << "the child did not get to its exit (exit code " << run.exitCode << "): " << run.output;
            continue;
        }
        if (!run.ended) ++hung;
        EXPECT_TRUE(run.ended) << c.name << ", exit " << round + 1 << ": the child did not end within " << kHungMs
                               << " ms of its exit: " << run.output << "its threads:" << run.threads;
        EXPECT_EQ(7u, run.exitCode) << run.output;
        if (run.ended) {
            EXPECT_LT(run.exitMs, kExitBoundMs) << run.output;
            if (run.exitMs > longest) longest = run.exitMs;
        }
        printf("  %s, exit %d: %s %s after %lu ms\n", c.name, round + 1,
               run.output.substr(0, run.output.find('\n')).c_str(), run.ended ? "ended" : "still running",
               run.exitMs);
        fflush(stdout);
    }
    printf("  %s: %d of %d exits hung; the longest of the others took %lu ms\n", c.name, hung, c.exits,
           longest);
}

INSTANTIATE_TEST_SUITE_P(Classes, DllProcessExit, ::testing::ValuesIn(Classes()),
                         [](const ::testing::TestParamInfo<ExitClass>& i) { return std::string(i.param.name); });

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && strcmp(argv[1], "--exit-child") == 0) return RunChild(argv[2], argv[3], argv[4]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
