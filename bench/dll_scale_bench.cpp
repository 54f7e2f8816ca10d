// Figures of read_standard through the real library under wine, with the
// streaming scale simulator on the device end of pair 0: in fetch mode
// (HV735ScaleFetchMode=1) the export copies the reading that the monitor
// thread stored last, under the scale's light lock (no call to the wine
// server while nobody else waits for the scale); without it, each call
// purges the port and waits for the next whole weight line. Fetch mode is
// also measured with two host threads calling at once, which are served in
// turn.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "demo/Till.h"
#include "sim/ScaleSim.h"

namespace {

struct Stats {
    double median, p99, max, mean;
};

Stats Summarise(std::vector<double> v)
{
    Stats s = {0, 0, 0, 0};
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    s.mean = sum / v.size();
    s.median = v[v.size() / 2];
    s.p99 = v[v.size() * 99 / 100];
    s.max = v.back();
    return s;
}

const char kWant[] = "1.234";

bool Good(int r, const char* rec) { return r == 240 && std::strcmp(rec + 1, kWant) == 0; }

// Two threads calling read_standard at once for forMs: the time of each
// call (its wait for the other thread included) and how the calls split.
void RunTwoThreads(till::Library& lib, DWORD forMs)
{
    struct Thread {
        till::Library* lib;
        DWORD end;
        std::vector<double> us;
        int bad = 0;
        HANDLE h = nullptr;
        static DWORD WINAPI Run(LPVOID p)
        {
            Thread* t = static_cast<Thread*>(p);
            char rec[64];
            while ((LONG)(GetTickCount() - t->end) < 0) {
                LARGE_INTEGER a = till::Now();
                int r = t->lib->read_standard(rec);
                LARGE_INTEGER b = till::Now();
                if (!Good(r, rec)) ++t->bad;
                t->us.push_back(till::Ms(a, b) * 1000.0);
            }
            return 0;
        }
    };
    Thread threads[2];
    const DWORD end = GetTickCount() + forMs;
    for (Thread& t : threads) {
        t.lib = &lib;
        t.end = end;
        t.us.reserve(1 << 20);
        t.h = CreateThread(nullptr, 0, &Thread::Run, &t, 0, nullptr);
    }
    std::vector<double> all;
    for (Thread& t : threads) {
        if (!t.h) continue;
        WaitForSingleObject(t.h, INFINITE);
        CloseHandle(t.h);
        all.insert(all.end(), t.us.begin(), t.us.end());
    }
    Stats s = Summarise(all);
    std::printf("read_standard, fetch mode, two threads at once: median %8.2f us  p99 %8.2f  max %9.1f  "
                "(%u + %u calls in %lu ms, %d bad)\n",
                s.median, s.p99, s.max, (unsigned)threads[0].us.size(), (unsigned)threads[1].us.size(), forMs,
                threads[0].bad + threads[1].bad);
}

void Run(const std::string& dll, const std::string& folder, bool fetch, int count, DWORD periodMs)
{
    const int lib0 = till::ComPort(0, 0), dev0 = till::ComPort(0, 1);
    StreamSimScale scale;
    if (!scale.open(dev0)) {
        std::printf("cannot open COM%d\n", dev0);
        return;
    }
    scale.setWeight(1.234);
    scale.start(periodMs);
    till::Library lib;
    if (!lib.install(folder, dll,
                     till::Ini(till::Key("PRINTQUEUE", 0) + till::Key("PARALLELPORT_PRINTER", "NUL") +
                               till::Key("COMMMODE", 1) + till::Key("COMMPORT_SCALE", lib0) +
                               till::Key("HV735ScaleFetchMode", fetch ? 1 : 0))) ||
        !lib.load()) {
        std::printf("%s\n", lib.error().c_str());
        return;
    }
    char rec[64];
    // The first call opens the scale (and, in fetch mode, starts the monitor
    // thread); wait for a good reading before timing.
    DWORD t0 = GetTickCount();
    int r = 0;
    do {
        std::memset(rec, 0, sizeof rec);
        r = lib.read_standard(rec);
        if (!Good(r, rec)) Sleep(5);
    } while (!Good(r, rec) && GetTickCount() - t0 < 5000);
    DWORD firstGood = GetTickCount() - t0;

    std::vector<double> us;
    us.reserve(count);
    int bad = 0;
    for (int i = 0; i < count; ++i) {
        std::memset(rec, 0, 18);
        LARGE_INTEGER a = till::Now();
        r = lib.read_standard(rec);
        LARGE_INTEGER b = till::Now();
        if (!Good(r, rec)) ++bad;
        us.push_back(till::Ms(a, b) * 1000.0);
    }
    if (fetch) RunTwoThreads(lib, 1000);
    // Close the scale before unloading: unloading with the serial port still
    // open can fault under wine after FreeLibrary has returned.
    lib.ResetScale();
    DWORD unloadMs = lib.unload();
    scale.stop();
    scale.close();
    Stats s = Summarise(us);
    if (fetch)
        std::printf("read_standard, fetch mode:      median %8.2f us  mean %8.2f  p99 %8.2f  max %9.1f  "
                    "(%d calls, %d bad; first good reading after %lu ms; unload %lu ms)\n",
                    s.median, s.mean, s.p99, s.max, count, bad, firstGood, unloadMs);
    else
        std::printf("read_standard, line per call:   median %8.2f ms  mean %8.2f  p99 %8.2f  max %9.2f  "
                    "(%d calls, %d bad, a line every %lu ms; unload %lu ms)\n",
                    s.median / 1000, s.mean / 1000, s.p99 / 1000, s.max / 1000, count, bad, periodMs, unloadMs);
}

// Runs this program again for one variant, so that each variant loads the
// library once in a process of its own (under wine a second load after an
// unload that had a serial port open can hang in wine's loader). Returns
// false when the child did not finish in time.
bool RunChild(const char* variant, DWORD timeoutMs)
{
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string cmd = std::string("\"") + exe + "\" " + variant;
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;   // the child prints into this program's output
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {si.hStdOutput, si.hStdError}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("cannot start %s: %lu\n", cmd.c_str(), GetLastError());
        return false;
    }
    bool done = WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!done) {
        std::printf("%s did not finish within %lu ms\n", variant, timeoutMs);
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return done;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string dll = till::DllFromEnvironment();
    if (dll.empty()) {
        std::printf("needs NUVEX_DLL\n");
        return 1;
    }
    const std::string here = till::CurrentDir();
    const std::string variant = argc > 1 ? argv[1] : "";
    if (variant == "fetch") {
        Run(dll, here + "\\fetch", true, 100000, 21);
        return 0;
    }
    if (variant == "stream") {
        Run(dll, here + "\\stream", false, 100, 21);
        return 0;
    }
    std::printf("StreamModeScale (COMMMODE 1) on a serial pair at 9600 baud, wine\n");
    RunChild("fetch", 120000);
    RunChild("stream", 120000);
    // For comparison: what one wait and release of a Win32 mutex costs in
    // this process (under wine each is a call to the wine server; printers
    // keep such locks), and one exclusive take and release of a slim
    // reader/writer lock (the scale's light lock costs about as much while
    // nobody waits for it).
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    const int n = 20000;
    LARGE_INTEGER a = till::Now();
    for (int i = 0; i < n; ++i) {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    }
    LARGE_INTEGER b = till::Now();
    CloseHandle(m);
    std::printf("for comparison, one Win32 mutex wait + release: %.2f us\n", till::Ms(a, b) * 1000.0 / n);
    SRWLOCK srw = SRWLOCK_INIT;
    const int k = 1000000;
    a = till::Now();
    for (int i = 0; i < k; ++i) {
        AcquireSRWLockExclusive(&srw);
        ReleaseSRWLockExclusive(&srw);
    }
    b = till::Now();
    std::printf("for comparison, one slim reader/writer lock take + release: %.3f us\n",
                till::Ms(a, b) * 1000.0 / k);
    return 0;
}
