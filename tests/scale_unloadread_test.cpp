// Unloading the real library while a host thread is still inside
// read_standard: a silent stream scale with UFISUNSTABLEZERO 0 keeps that
// read waiting for up to 2 s per line. The library's entry point must end the
// read at once and close the scale only after the thread has left the
// library's code; the unload stays short and the host does not crash (a
// crash ends the program before GoogleTest's closing line).
// One load and unload per process, as in scale_unload_test.
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <string>

#include "TestSupport.h"
#include "sim/ScaleSim.h"

using namespace testsupport;

namespace {

typedef int(__stdcall* ReadStandardFn)(char*);

struct Reader {
    ReadStandardFn readStandard = nullptr;
    std::atomic<int> result{0};
    std::atomic<DWORD> started{0}, ended{0};
};

DWORD WINAPI ReadOnce(LPVOID p)
{
    Reader* r = static_cast<Reader*>(p);
    char record[64] = {0};
    r->started = Now();
    r->result = r->readStandard(record);
    r->ended = Now();
    return 0;
}

TEST(UnloadDuringRead, HostThreadInSilentLineRead)
{
    std::string dll = DllPath();
    if (dll.empty() || !FileExists(dll)) GTEST_SKIP() << "library not built";
    std::string folder = CurrentDir() + "\\unloadread";
    MakeDirs(folder);
    std::string copy = folder + "\\nuvex_io_stdcall.dll";
    ASSERT_TRUE(CopyFileA(dll.c_str(), copy.c_str(), FALSE));
    ASSERT_TRUE(WriteTextFile(folder + "\\toppriority", "x"));
    std::string ini = "[CONFIG]\r\nCOMMMODE=1\r\nPRINTQUEUE=0\r\nUFISUNSTABLEZERO=0\r\nCOMMPORT_SCALE=" +
                      std::to_string(ComPort(0, 0)) + "\r\nPARALLELPORT_PRINTER=NUL9\r\n[DEBUG]\r\nMESSAGE=0\r\n";
    ASSERT_TRUE(WriteTextFile(folder + "\\config.ini", ini));
    StreamSimScale sim;   // open, but sends nothing
    ASSERT_TRUE(sim.open(ComPort(0, 1)));

    HMODULE h = LoadLibraryA(copy.c_str());
    ASSERT_NE(nullptr, h);
    Reader reader;
    reader.readStandard = (ReadStandardFn)GetProcAddress(h, "read_standard");
    ASSERT_NE(nullptr, reader.readStandard);
    HANDLE thread = CreateThread(nullptr, 0, ReadOnce, &reader, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    Sleep(600);   // the thread has opened the scale and waits in its line read
    ASSERT_EQ(0u, reader.ended.load()) << "the read ended before the unload";

    DWORD t0 = Now();
    FreeLibrary(h);
    DWORD unloadMs = Now() - t0;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 5000));
    CloseHandle(thread);
    // The read was ended by the unload, well before its own 2000 ms limit and
    // before the scale's lock wait of the unload (500 ms) ran out.
    EXPECT_EQ(242, reader.result.load());
    EXPECT_LT(reader.ended - t0, 300u);
    EXPECT_LT(unloadMs, 450u);
    // The thread had left read_standard when the unload returned.
    EXPECT_LE(reader.ended.load(), t0 + unloadMs);
    sim.close();
}

}  // namespace
