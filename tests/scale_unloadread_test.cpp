// Unloading the real library while a host thread is still inside
// read_standard, for every scale whose read can outlast the unload's lock
// wait (500 ms): a silent stream scale with UFISUNSTABLEZERO 0 keeps that read
// waiting for up to 2 s per line; a polling scale that keeps reporting "not
// stable" under READUNTILSTABLE keeps it polling for up to 5 s; a scale-module
// service that does not answer the weight request keeps it waiting for the
// answer byte up to 6 s on the pipe and 20 s on TCP. The library's entry
// point must end the read at once and close the scale only after the thread
// has left the library's code; the unload stays short and the host does not
// crash.
// Each case runs in a child process of its own (this program again, with the
// case in NUVEX_UNLOAD_CASE), since a process loads the library only once
// after a serial port was used, and a crash must not end the other cases.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "sim/ScaleModuleSim.h"
#include "sim/ScaleSim.h"

using namespace testsupport;

namespace {

typedef int(__stdcall* ReadStandardFn)(char*);

struct UnloadCase {
    const char* name;
    const char* settings;   // lines of [CONFIG] besides the port
};

const UnloadCase kCases[] = {
    {"stream", "COMMMODE=1\r\nUFISUNSTABLEZERO=0\r\n"},
    {"poll", "COMMMODE=0\r\nREADUNTILSTABLE=1\r\nUNSTABLETRYAGAINTIME=100\r\n"},
    {"module-pipe", "COMMMODE=5\r\n"},
    {"module-tcp", "COMMMODE=6\r\nSCALEMODULE_IP=127.0.0.1\r\n"},
};

struct Reader {
    ReadStandardFn readStandard = nullptr;
    std::atomic<int> result{0};
    std::atomic<DWORD> ended{0};
};

DWORD WINAPI ReadOnce(LPVOID p)
{
    Reader* r = static_cast<Reader*>(p);
    char record[64] = {0};
    r->result = r->readStandard(record);
    r->ended = Now();
    return 0;
}

// The child's side: one case.
TEST(UnloadDuringRead, Child)
{
    const char* name = getenv("NUVEX_UNLOAD_CASE");
    if (!name) GTEST_SKIP() << "run by EachScale";
    const UnloadCase* c = nullptr;
    for (const UnloadCase& k : kCases)
        if (std::string(k.name) == name) c = &k;
    ASSERT_NE(nullptr, c) << name;
    std::string dll = DllPath();
    ASSERT_TRUE(!dll.empty() && FileExists(dll)) << "library not built";
    std::string folder = CurrentDir() + "\\unload_" + c->name;
    MakeDirs(folder);
    std::string copy = folder + "\\nuvex_io_stdcall.dll";
    ASSERT_TRUE(CopyFileA(dll.c_str(), copy.c_str(), FALSE));
    ASSERT_TRUE(WriteTextFile(folder + "\\toppriority", "x"));
    const std::string kind = c->name;
    // The stream scale sends nothing; the polling scale answers every poll
    // with NAK and "not stable"; the scale-module service answers the open's
    // poll and then nothing.
    StreamSimScale stream;
    Dialog06SimScale poll;
    modulesim::ScaleModuleSim module;
    std::string device;
    if (kind == "stream") {
        ASSERT_TRUE(stream.open(ComPort(0, 1)));
    } else if (kind == "poll") {
        ASSERT_TRUE(poll.open(ComPort(0, 1)));
        poll.setDefaultPollAnswer(std::string(1, scalesim::NAK));
        poll.setDefaultStatusAnswer(scalesim::Framed(scalesim::StatusRecord('2', '0')));
    } else {
        module.setDefaultAnswer(modulesim::KIND_WEIGHT, modulesim::Answer::Silence());
        const std::string pipe = "\\\\.\\pipe\\nvxunload" + std::to_string(GetCurrentProcessId());
        if (kind == "module-pipe") {
            ASSERT_TRUE(module.startPipe(pipe));
            device = "SCALE_PORT_NAME=" + pipe + "\r\n";
        } else {
            ASSERT_TRUE(module.startTcp(0));
            device = "SCALEMODULE_PORT=" + std::to_string(module.port()) + "\r\n";
        }
    }
    std::string ini = std::string("[CONFIG]\r\nPRINTQUEUE=0\r\n") + c->settings + device + "COMMPORT_SCALE=" +
                      std::to_string(ComPort(0, 0)) + "\r\nPARALLELPORT_PRINTER=NUL9\r\n[DEBUG]\r\nMESSAGE=0\r\n";
    ASSERT_TRUE(WriteTextFile(folder + "\\config.ini", ini));

    HMODULE h = LoadLibraryA(copy.c_str());
    ASSERT_NE(nullptr, h);
    Reader reader;
    reader.readStandard = (ReadStandardFn)GetProcAddress(h, "read_standard");
    ASSERT_NE(nullptr, reader.readStandard);
    HANDLE thread = CreateThread(nullptr, 0, ReadOnce, &reader, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    if (kind == "stream") {
        Sleep(600);   // the thread has opened the scale and is inside its line read (nothing shows it)
    } else if (kind == "poll") {
        ASSERT_TRUE(poll.waitForFrames(2, 5000));   // the first poll and its status request
    } else {
        ASSERT_TRUE(module.waitForFrames(2, 5000));   // the open's poll and the weight request
    }
    ASSERT_EQ(0u, reader.ended.load()) << "the read ended before the unload";

    DWORD t0 = Now();
    FreeLibrary(h);
    DWORD unloadMs = Now() - t0;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 8000));
    CloseHandle(thread);
    // The read was ended by the unload, well before its own limit and before
    // the scale's lock wait of the unload (500 ms) ran out.
    EXPECT_EQ(242, reader.result.load());
    EXPECT_LT(reader.ended - t0, 300u);
    EXPECT_LT(unloadMs, 450u);
    // The thread had left read_standard when the unload returned.
    EXPECT_LE(reader.ended.load(), t0 + unloadMs);
    stream.close();
    poll.close();
    module.stop();
}

// Runs each case in a child; passed only when the child's tests all passed
// (a crash ends the child before GoogleTest's closing line).
TEST(UnloadDuringRead, EachScale)
{
    if (getenv("NUVEX_UNLOAD_CASE")) GTEST_SKIP();
    char exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, sizeof exe), 0u);
    for (const UnloadCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string out = CurrentDir() + "\\unload_" + c.name + ".txt";
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE f = CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, f);
        SetEnvironmentVariableA("NUVEX_UNLOAD_CASE", c.name);
        std::string cmd = std::string("\"") + exe + "\" --gtest_filter=UnloadDuringRead.Child";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = f;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION pi = {};
        BOOL ok = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        SetEnvironmentVariableA("NUVEX_UNLOAD_CASE", nullptr);
        CloseHandle(f);
        ASSERT_TRUE(ok) << GetLastError();
        bool ended = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
        if (!ended) TerminateProcess(pi.hProcess, 1);
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        std::string text = ReadTextFile(out);
        EXPECT_TRUE(ended) << "the child did not end";
        EXPECT_EQ(0u, code) << text;
        EXPECT_NE(std::string::npos, text.find("[  PASSED  ] 1 test.")) << text;
    }
}

}  // namespace
