// Figures of the print exports through the real library under wine, in queue
// mode (the default), with the receipt printer simulator on the device end
// of pair 0:
//  - how long a print export takes to return (it only queues the job), for a
//    text line and for a cut, while the printer thread works through them;
//  - one whole receipt (the demo's: logo bitmap, text lines in code page 936,
//    a JSON layout, cut, drawer kick) from its first export to the last byte
//    at the printer, with the default settings and, on a named pipe, without
//    the bitmap job's pause (SplitBitmapDelay=0).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "demo/Till.h"
#include "sim/PrinterSim.h"

namespace {

struct Stats {
    double median, p90, p99, max;
};

Stats Summarise(std::vector<double> v)
{
    Stats s = {0, 0, 0, 0};
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p90 = v[v.size() * 9 / 10];
    s.p99 = v[v.size() * 99 / 100];
    s.max = v.back();
    return s;
}

// Waits until the printer has taken everything queued (the line stays quiet).
bool Drain(PrinterSim& sim, DWORD timeoutMs) { return sim.waitQuiet(400, timeoutMs); }

void ReturnTimes(const till::Library& lib, PrinterSim& sim, const char* what, int count,
                 int (*call)(const till::Library&, int))
{
    sim.clear();
    std::vector<double> us;
    us.reserve(count);
    int bad = 0;
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER a = till::Now();
        int r = call(lib, i);
        LARGE_INTEGER b = till::Now();
        if (r != 240) ++bad;
        us.push_back(till::Ms(a, b) * 1000.0);
    }
    bool drained = Drain(sim, 120000);
    Stats s = Summarise(us);
    std::printf("%-34s median %7.1f us  p90 %7.1f  p99 %7.1f  max %8.1f  (%d calls, %d not 240%s)\n", what, s.median,
                s.p90, s.p99, s.max, count, bad, drained ? "" : ", printer still busy");
}

int CallPrintText(const till::Library& lib, int i)
{
    char text[64];
    std::snprintf(text, sizeof text, "Line %d  1.234 kg x 12.80", i);
    return lib.PrintText(text, 10);
}
int CallCutPaper(const till::Library& lib, int) { return lib.CutPaper(); }

void Receipts(const till::Library& lib, PrinterSim& sim, const std::string& logo, int count, const char* label)
{
    std::vector<double> endToEnd, exports, firstByte;
    size_t bytes = 0;
    int incomplete = 0;
    for (int i = 0; i < count; ++i) {
        Drain(sim, 10000);
        sim.clear();
        DWORD t0 = GetTickCount();
        LARGE_INTEGER a = till::Now();
        int bad = till::PrintReceipt(lib, logo);
        LARGE_INTEGER b = till::Now();
        exports.push_back(till::Ms(a, b));
        bool complete = false;
        for (DWORD w0 = GetTickCount(); GetTickCount() - w0 < 30000; Sleep(2)) {
            if (sim.received().find(till::DrawerKick()) != std::string::npos) {
                complete = true;
                break;
            }
        }
        Drain(sim, 5000);
        std::vector<PrinterSim::Chunk> chunks = sim.chunks();
        if (!complete || bad || chunks.empty()) {
            ++incomplete;
            continue;
        }
        bytes = sim.size();
        endToEnd.push_back((double)(chunks.back().tick - t0));
        firstByte.push_back((double)(chunks.front().tick - t0));
    }
    Stats e = Summarise(endToEnd), x = Summarise(exports), f = Summarise(firstByte);
    std::printf("%s, first export to last byte: median %5.0f ms  max %5.0f  (%d of %zu bytes, %d failed)\n", label,
                e.median, e.max, count, bytes, incomplete);
    std::printf("%s, first byte at the printer:  median %5.0f ms  max %5.0f\n", label, f.median, f.max);
    std::printf("%s, its 12 exports returning:  median %5.2f ms  max %5.2f\n", label, x.median, x.max);
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string dll = till::DllFromEnvironment();
    const int prnLib = till::ComPort(0, 0), prnDev = till::ComPort(0, 1);
    PrinterSim sim;
    if (dll.empty() || !sim.startSerial(prnDev)) {
        std::printf("needs NUVEX_DLL and the device end COM%d\n", prnDev);
        return 1;
    }
    char port[32];
    std::snprintf(port, sizeof port, "\\\\.\\COM%d", prnLib);
    const std::string here = till::CurrentDir();
    till::Library lib;
    if (!lib.install(here + "\\lib", dll,
                     till::Ini(till::Key("PRINTQUEUE", 1) + till::Key("PRINTER_TYPE", 0) +
                               till::Key("PARALLELPORT_PRINTER", port))) ||
        !lib.load()) {
        std::printf("%s\n", lib.error().c_str());
        return 1;
    }
    const std::string logo = here + "\\logo.bmp";
    till::WriteLogoBmp(logo);
    std::printf("queue mode, InstructPrint on %s (serial pair), wine\n", port);
    // Warm-up: the first job opens the printer, loads fonts.
    Receipts(lib, sim, logo, 1, "first receipt ");
    ReturnTimes(lib, sim, "PrintText (one line) returns:", 500, CallPrintText);
    ReturnTimes(lib, sim, "CutPaper returns:", 5000, CallCutPaper);
    Receipts(lib, sim, logo, 10, "receipt       ");
    DWORD unloadMs = lib.unload();
    sim.stop();
    std::printf("unload with both printer threads waiting: %lu ms\n", unloadMs);

    // The same receipts with the printer on a named pipe and without the
    // pause that the bitmap job makes after its last band (SplitBitmapDelay,
    // 500 ms by default): what rendering and sending cost by themselves.
    char pipeName[32];
    std::snprintf(pipeName, sizeof pipeName, "nvxbench%lu", (unsigned long)GetCurrentProcessId());
    PrinterSim pipeSim;
    till::Library lib2;
    if (!pipeSim.startPipe(pipeName) ||
        !lib2.install(here + "\\lib2", dll,
                      till::Ini(till::Key("PRINTQUEUE", 1) + till::Key("PRINTER_TYPE", 0) +
                                till::Key("PARALLELPORT_PRINTER", pipeSim.path()) +
                                till::Key("SplitBitmapDelay", 0))) ||
        !lib2.load()) {
        std::printf("pipe printer: %s\n", lib2.error().c_str());
        return 1;
    }
    std::printf("queue mode, InstructPrint on %s (named pipe), SplitBitmapDelay=0\n", pipeSim.path().c_str());
    Receipts(lib2, pipeSim, logo, 1, "first receipt ");
    Receipts(lib2, pipeSim, logo, 10, "receipt       ");
    lib2.unload();
    pipeSim.stop();
    return 0;
}
