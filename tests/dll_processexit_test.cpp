// A till that ends while its threads are inside the library: two threads
// reading the stream scale (line mode, and fetch mode with its monitor
// thread) and two showing the balance on the customer display when the
// process calls ExitProcess. The system ends those threads before the
// library's detach runs, some of them holding the device locks or a lock of
// the scale or the display object; detach must wait for none of them, so the
// process ends at once, every time.
// Each exit is a child process of this program (--exit-child), with the
// scale simulator on pair 0 and the display simulator on pair 1 in the
// child itself.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/DisplaySim.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const DWORD kLinePeriodMs = 100;
const int kExitsPerMode = 10;

// ------------------------------------------------------------ the child

HANDLE s_childOut = INVALID_HANDLE_VALUE;

void ChildWrite(const std::string& line)
{
    DWORD n = 0;
    if (s_childOut != INVALID_HANDLE_VALUE) WriteFile(s_childOut, line.data(), (DWORD)line.size(), &n, nullptr);
}

struct Worker {
    FnBuf read = nullptr;
    FnBalance balance = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> good{0};
};

DWORD WINAPI CallForEver(LPVOID p)
{
    Worker* w = static_cast<Worker*>(p);
    char rec[64];
    for (;;) {
        int r = w->read ? w->read(rec) : w->balance(1234, 2000, 766);
        if (r == 240) ++w->good;
        ++w->calls;
    }
}

// Loads the library, starts the four threads, waits until each is in steady
// use (and the readers have had a good reading), then ends the process with
// exit code 7.
int RunChild(const std::string& mode, const std::string& outFile)
{
    s_childOut = CreateFileA(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    StreamSimScale scale;
    if (!scale.open(ComPort(0, 1))) return 2;
    scale.setWeight(1.234);
    scale.setStatus(0x00);
    scale.start(kLinePeriodMs);
    DisplaySim display;
    if (!display.start(ComPort(1, 1))) return 3;
    Library* lib = new Library("exit-" + mode, Ini(Key("PRINTQUEUE", 0) + Key("COMMMODE", 1) +
                                                   Key("HV735ScaleFetchMode", mode == "fetch" ? 1 : 0) +
                                                   Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                                   Key("COMMPORT_LINEDISPLAY", ComPort(1, 0)) +
                                                   Key("PARALLELPORT_PRINTER", "NUL9")));
    if (!lib->load()) return 4;
    Worker workers[4];
    for (int i = 0; i < 4; ++i) {
        if (i < 2) workers[i].read = lib->fn<FnBuf>("read_standard");
        else workers[i].balance = lib->fn<FnBalance>("ShowBalance");
        if (!CreateThread(nullptr, 0, CallForEver, &workers[i], 0, nullptr)) ExitProcess(5);
    }
    // In steady use: a line read takes a line period, a fetched reading and
    // a balance screen a moment.
    const int steady[4] = {mode == "fetch" ? 50 : 3, mode == "fetch" ? 50 : 3, 50, 50};
    const DWORD t0 = GetTickCount();
    for (;;) {
        bool all = true;
        for (int i = 0; i < 4; ++i) all = all && workers[i].calls >= steady[i] && workers[i].good >= 1;
        if (all) break;
        if (GetTickCount() - t0 > 20000) {
            ChildWrite("the threads made no good calls\n");
            ExitProcess(6);   // with the threads still inside: no return through the destructors
        }
        Sleep(5);
    }
    std::string counts;
    for (Worker& w : workers) counts += " " + std::to_string(w.calls.load());
    ChildWrite("calls:" + counts + "\n");
    ChildWrite("exiting at " + std::to_string(GetTickCount()) + "\n");
    ExitProcess(7);
}

// ------------------------------------------------------------ the parent

struct ChildRun {
    bool ended = false;
    DWORD exitCode = 0;
    DWORD exitMs = 0;   // from the child's ExitProcess call to its end
    std::string output;
};

ChildRun RunChildProcess(const std::string& mode, int round)
{
    ChildRun run;
    char exe[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    const std::string out = CurrentDir() + "\\exit-" + mode + "-" + std::to_string(round) + ".txt";
    std::string cmd = std::string("\"") + exe + "\" --exit-child " + mode + " \"" + out + "\"";
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
        return run;
    }
    run.ended = WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0;
    const DWORD endedAt = GetTickCount();
    if (!run.ended) {
        TerminateProcess(pi.hProcess, 99);   // this child only, by its handle
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    run.output = ReadTextFile(out);
    size_t at = run.output.find("exiting at ");
    if (at != std::string::npos) run.exitMs = endedAt - (DWORD)strtoul(run.output.c_str() + at + 11, nullptr, 10);
    return run;
}

TEST(DllProcessExit, ThreadsInsideTheScaleAndTheDisplayExports)
{
    // A detach that waited for the locks of the ended threads would take
    // 500 ms per device and more; one that waited without a bound would
    // never end.
    for (const char* mode : {"line", "fetch"}) {
        for (int round = 0; round < kExitsPerMode; ++round) {
            SCOPED_TRACE(testing::Message() << mode << " mode, exit " << round + 1);
            ChildRun run = RunChildProcess(mode, round);
            EXPECT_TRUE(run.ended) << "the child did not end: " << run.output;
            EXPECT_EQ(7u, run.exitCode) << run.output;
            if (run.output.find("exiting at") == std::string::npos) {
                ADD_FAILURE() << "the child did not get to its exit: " << run.output;
                continue;
            }
            EXPECT_LT(run.exitMs, 1000u) << run.output;
            printf("  %s mode, exit %d: %s ended after %lu ms\n", mode, round + 1,
                   run.output.substr(0, run.output.find('\n')).c_str(), run.exitMs);
            fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && strcmp(argv[1], "--exit-child") == 0) return RunChild(argv[2], argv[3]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
