// Several host threads calling one device through the real library at the
// same time are served in turn: each call waits for at most about one call
// of every thread that came before it, whoever gave the device back last.
// The stream scale in line mode on pair 0 (a line every 100 ms at 9600 baud:
// each read purges and waits for the next whole line) and the customer
// display on pair 1, two and three threads each.
// UFISUNSTABLEZERO is 0, so that a read waits for a line that comes late
// rather than failing at its first missing byte: the pair's relay hands a
// line on up to some 30 ms late on a loaded machine, and the next line's
// first byte then comes more than the 125 ms after the purge that a read
// with the flag set waits for it (the simulator sends each line whole, so
// a read that starts at the last line's end has only 25 ms to spare).
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/DisplaySim.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const DWORD kLinePeriodMs = 100;

double Ms(const LARGE_INTEGER& from, const LARGE_INTEGER& to)
{
    static LARGE_INTEGER f = [] {
        LARGE_INTEGER x;
        QueryPerformanceFrequency(&x);
        return x;
    }();
    return (to.QuadPart - from.QuadPart) * 1000.0 / f.QuadPart;
}

// What one calling thread saw.
struct Caller {
    int calls = 0;
    int failed = 0;         // calls that did not return 240
    double longestMs = 0;   // the longest call, its wait for the device included
};

// Each of `threads` threads calls `call` over and over until forMs have
// passed since they all started together.
std::vector<Caller> CallTogether(int threads, DWORD forMs, const std::function<int()>& call)
{
    std::vector<Caller> callers(threads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<DWORD> end{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            ++ready;
            while (!go) SwitchToThread();
            Caller& me = callers[i];
            while ((LONG)(GetTickCount() - end.load()) < 0) {
                LARGE_INTEGER a, b;
                QueryPerformanceCounter(&a);
                int r = call();
                QueryPerformanceCounter(&b);
                ++me.calls;
                if (r != 240) ++me.failed;
                me.longestMs = std::max(me.longestMs, Ms(a, b));
            }
        });
    }
    while (ready < threads) SwitchToThread();
    end = GetTickCount() + forMs;
    go = true;
    for (std::thread& t : pool) t.join();
    return callers;
}

// The median time of one call with nobody else calling.
double OneCall(int count, const std::function<int()>& call)
{
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER a, b;
        QueryPerformanceCounter(&a);
        EXPECT_EQ(240, call());
        QueryPerformanceCounter(&b);
        ms.push_back(Ms(a, b));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

class DllLockFairness : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scale = new StreamSimScale();
        ASSERT_TRUE(scale->open(ComPort(0, 1)));
        scale->setWeight(1.234);
        scale->setStatus(0x00);
        scale->start(kLinePeriodMs);
        display = new DisplaySim();
        ASSERT_TRUE(display->start(ComPort(1, 1)));
        lib = &SharedLibrary::get("fairness", Ini(Key("PRINTQUEUE", 0) + Key("COMMMODE", 1) +
                                                  Key("UFISUNSTABLEZERO", 0) +
                                                  Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                                  Key("COMMPORT_LINEDISPLAY", ComPort(1, 0)) +
                                                  Key("PARALLELPORT_PRINTER", "NUL9")));
    }
    static void TearDownTestSuite()
    {
        scale->close();
        delete scale;
        scale = nullptr;
        display->stop();
        delete display;
        display = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(lib->module()); }

    // Runs the table's rows for one device: each thread's longest call stays
    // within a small multiple of one call times the number of threads (plus
    // room for a loaded machine), and no thread is left with only a few
    // calls while another makes many.
    void ExpectServedInTurn(const char* device, const std::function<int()>& call, int soloCalls, DWORD forMs,
                            double slackMs)
    {
        const double one = OneCall(soloCalls, call);
        for (int threads : {2, 3}) {
            SCOPED_TRACE(testing::Message() << device << ", " << threads << " threads, one call " << one << " ms");
            std::vector<Caller> callers = CallTogether(threads, forMs, call);
            const double bound = 3.0 * threads * one + slackMs;
            int most = 0, fewest = INT_MAX;
            printf("  %s, %d threads: one call %.2f ms, bound %.0f ms; calls (longest):", device, threads, one, bound);
            for (const Caller& c : callers) printf(" %d (%.1f ms)", c.calls, c.longestMs);
            printf("\n");
            fflush(stdout);
            for (size_t i = 0; i < callers.size(); ++i) {
                const Caller& c = callers[i];
                EXPECT_EQ(0, c.failed) << "thread " << i;
                EXPECT_LT(c.longestMs, bound) << "thread " << i << " (" << c.calls << " calls)";
                most = std::max(most, c.calls);
                fewest = std::min(fewest, c.calls);
            }
            EXPECT_GE(fewest * 2, most) << "calls per thread: fewest " << fewest << ", most " << most;
        }
    }

    static StreamSimScale* scale;
    static DisplaySim* display;
    static Library* lib;
};
StreamSimScale* DllLockFairness::scale = nullptr;
DisplaySim* DllLockFairness::display = nullptr;
Library* DllLockFairness::lib = nullptr;

TEST_F(DllLockFairness, ScaleReadersAreServedInTurn)
{
    FnBuf read = lib->fn<FnBuf>("read_standard");
    ASSERT_NE(nullptr, read);
    auto call = [read] {
        char rec[64];
        return read(rec);
    };
    // The first call opens the scale; wait for its first good reading.
    for (DWORD t0 = GetTickCount(); call() != 240 && GetTickCount() - t0 < 5000;) {
    }
    ExpectServedInTurn("scale", call, 10, 5000, 300);
}

TEST_F(DllLockFairness, DisplayCallersAreServedInTurn)
{
    FnBalance balance = lib->fn<FnBalance>("ShowBalance");
    ASSERT_NE(nullptr, balance);
    auto call = [balance] { return balance(1234, 2000, 766); };
    EXPECT_EQ(240, call());   // opens the display
    ASSERT_TRUE(display->waitForBytes(1, 3000));
    ExpectServedInTurn("display", call, 200, 4000, 150);
    display->waitStable(200, 5000);
    display->clearBytes();
}

}  // namespace
