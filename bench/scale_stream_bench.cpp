// Figures of the streaming scale against the simulator at 9600 baud: the time
// of one stream reading beside the wire time of a 20-byte line, the cost of
// getScaleData in fetch mode, and one Dialog06 poll for comparison.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#include <string>
#include <vector>

#include "class/scale/Dialog06/Dialog06ModeScale.h"
#include "class/scale/Dialog06/StreamModeScale.h"
#include "config/Settings.h"
#include "sim/ScaleSim.h"

namespace {

// COM numbers of pair i from NUVEX_COM_PAIRS ("a:b,c:d,..."), else 10+2i.
void Pair(int i, int* lib, int* dev)
{
    *lib = 10 + 2 * i;
    *dev = *lib + 1;
    char buf[256] = {0};
    if (!GetEnvironmentVariableA("NUVEX_COM_PAIRS", buf, sizeof buf)) return;
    const char* p = buf;
    // Steps over i commas: with "10:11,12:13" and i = 1, p ends at "12:13". If the list has too
    // few pairs, p becomes null and the default numbers stay.
    for (int k = 0; k < i && p; ++k) {
        p = strchr(p, ',');
        if (p) ++p;
    }
    if (p) sscanf(p, "%d:%d", lib, dev);
}

// Multiplying by a double first keeps the fraction: 25000 ticks at 10 MHz are 2.5 ms.
double Ms(LARGE_INTEGER a, LARGE_INTEGER b, LARGE_INTEGER f) { return (b.QuadPart - a.QuadPart) * 1000.0 / f.QuadPart; }

struct Stats { double mean, median, min, max; };

// Sorts its own copy, so the caller's values keep their order. With an even count the median is
// the upper of the two middle values, for example index 50 of 100.
Stats Summarise(std::vector<double> v)
{
    Stats s = {0, 0, 0, 0};
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    s.mean = sum / v.size();
    s.median = v[v.size() / 2];
    s.min = v.front();
    s.max = v.back();
    return s;
}

// Times each reading singly with fetch mode off, so the figure includes the wait for a whole line
// from the simulator.
void StreamReadings(int lib, int dev, DWORD period, int count, LARGE_INTEGER f)
{
    StreamSimScale sim;
    if (!sim.open(dev, 9600)) { printf("cannot open COM%d\n", dev); return; }
    sim.setWeight(1.234);
    // Both settings must be in place before the scale opens: openPort takes its COM number from
    // g_iCommPortScale, and startMonitor creates its thread only in fetch mode.
    g_bHV735ScaleFetchMode = false;
    g_iCommPortScale = lib;
    StreamModeScale scale;
    if (scale.open() != 0) { printf("cannot open COM%d\n", lib); return; }
    sim.start(period);
    Sleep(200);
    std::vector<double> times;
    int errors = 0;
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER a, b;
        QueryPerformanceCounter(&a);
        tagScaleData d = scale.getScaleData();
        QueryPerformanceCounter(&b);
        // The simulator shows 1.234, which decodes to 1234 thousandths.
        if (d.readError || d.weight != 1234) ++errors;
        times.push_back(Ms(a, b, f));
    }
    scale.close();
    sim.close();
    Stats s = Summarise(times);
    printf("stream reading, line every %3lu ms: mean %6.1f ms  median %6.1f  min %6.1f  max %6.1f  (%d readings, %d bad)\n",
           (unsigned long)period, s.mean, s.median, s.min, s.max, count, errors);
}

// Measures the cost of fetching a reading that the monitor thread has already stored, then the
// time to close the scale.
void FetchMode(int lib, int dev, int count, LARGE_INTEGER f)
{
    StreamSimScale sim;
    if (!sim.open(dev, 9600)) return;
    sim.setWeight(2.5);
    g_bHV735ScaleFetchMode = true;
    g_iCommPortScale = lib;
    StreamModeScale scale;
    if (scale.open() != 0) return;
    sim.start(21);
    // Waits up to 3 s for the monitor thread to store the simulator's 2.5 (2500 thousandths), so
    // that the wait for the first line stays out of the timed loop.
    DWORD t0 = GetTickCount();
    while (scale.getScaleData().weight != 2500 && GetTickCount() - t0 < 3000) Sleep(5);
    LARGE_INTEGER a, b;
    int good = 0;
    // The loop is timed as a whole because one call is too short for the counter: 200000 calls in
    // 20 ms would be 0.1 us each.
    QueryPerformanceCounter(&a);
    for (int i = 0; i < count; ++i)
        if (scale.getScaleData().readError == 0) ++good;
    QueryPerformanceCounter(&b);
    double total = Ms(a, b, f);
    LARGE_INTEGER c, d;
    QueryPerformanceCounter(&c);
    scale.close();
    QueryPerformanceCounter(&d);
    sim.close();
    // The setting is global and would otherwise carry over to a scale opened later.
    g_bHV735ScaleFetchMode = false;
    printf("fetch-mode getScaleData: %.3f us per call (%d calls, %d good); close with monitor thread %.1f ms\n",
           total * 1000.0 / count, count, good, Ms(c, d, f));
}

// Times full request-and-answer polls. No weight is set here, so the check for 1234 relies on the
// simulator's starting weight.
void Dialog06Polls(int lib, int dev, int count, LARGE_INTEGER f)
{
    Dialog06SimScale sim;
    if (!sim.open(dev, 9600)) return;
    g_iCommPortScale = lib;
    Dialog06ModeScale scale;
    if (scale.open() != 0) { printf("Dialog06 open failed\n"); return; }
    std::vector<double> times;
    int errors = 0;
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER a, b;
        QueryPerformanceCounter(&a);
        tagScaleData d = scale.getScaleData();
        QueryPerformanceCounter(&b);
        if (d.readError || d.weight != 1234) ++errors;
        times.push_back(Ms(a, b, f));
    }
    scale.close();
    sim.close();
    Stats s = Summarise(times);
    // The wire time is 28 bytes of 10 bits at 9600 baud, 29.2 ms; what a poll takes beyond that is
    // pauses and processing.
    printf("Dialog06 poll (2 + 26 bytes on the wire, %.1f ms): mean %6.1f ms  median %6.1f  min %6.1f  max %6.1f  (%d, %d bad)\n",
           28 * 10 * 1000.0 / 9600, s.mean, s.median, s.min, s.max, count, errors);
}

}  // namespace

int main()
{
    g_hInstance = GetModuleHandleA(nullptr);
    ResetSettingsToDefaults();
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    int lib0, dev0, lib1, dev1;
    Pair(0, &lib0, &dev0);
    Pair(1, &lib1, &dev1);
    printf("wire time of one 20-byte line at 9600 baud (10 bits a byte): %.2f ms\n", 20 * 10 * 1000.0 / 9600);
    // A line takes 20.83 ms on the wire, so at a 21 ms period the lines follow almost without a
    // gap. The purge before a reading then tends to land inside a line, and readStreamData drops
    // the short remainder and takes the next line.
    StreamReadings(lib0, dev0, 21, 100, f);
    StreamReadings(lib0, dev0, 50, 60, f);
    StreamReadings(lib0, dev0, 100, 40, f);
    FetchMode(lib1, dev1, 200000, f);
    Dialog06Polls(lib0, dev0, 50, f);
    return 0;
}
