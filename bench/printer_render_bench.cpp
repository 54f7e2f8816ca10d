// How fast the instruction printer renders and encodes its three kinds of
// job, sent to a null device (a CParallel on NUL, or a scratch file), against
// the rate at which a thermal head prints: 250 mm/s at 8 dots/mm = 2000 rows/s.
//   printer_render_bench [repeats [device path]]
// Each job is also run with the port writes discarded, which gives the
// rendering and encoding alone.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/Config.h"
#include "config/Settings.h"
#include "printer/InstructPrint.h"

namespace {

const double kHeadRowsPerSecond = 2000.0;

// Counts the raster rows the printer sends (the n of every ESC V header).
class CountingPrinter : public InstructPrint {
public:
    // Counts before it looks at discard, so a pass with discarded writes gives row and byte
    // figures just as a pass through the port does.
    int writeData(const void* data, int length) override
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        // A header is counted only when it arrives as a write of its own of exactly four bytes,
        // which also keeps p[3] inside the data. The row count has its low byte first: 0x40, 0x01
        // gives 64 + 256 = 320 rows.
        if (length == 4 && p[0] == 0x1B && p[1] == 0x56) rows += p[2] | (p[3] << 8);
        bytes += length > 0 ? length : 0;
        if (discard) return 1;
        return InstructPrint::writeData(data, length);
    }
    bool discard = false;
    long long rows = 0;
    long long bytes = 0;
};

// The counter starts at an arbitrary point, so only the difference between two results means
// anything.
double Seconds()
{
    // Queried once, on the first call: the frequency does not change while Windows runs.
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)freq.QuadPart;
}

// Builds an uncompressed 1-bit BMP in memory and writes it in one go: a 14-byte file header, a
// 40-byte info header, two palette entries of 4 bytes, then the rows. The picture is a
// checkerboard of 16-pixel squares. Returns false if the file cannot be created or is written
// short.
bool WriteStripedBmp(const std::string& path, int w, int h)
{
    // BMP rows are padded to a multiple of 4 bytes: a width of 576 gives 607 / 32 = 18 words, so
    // 72 bytes.
    const int stride = ((w + 31) / 32) * 4;
    std::string file;
    // BMP numbers are stored low byte first; put32 relies on this by sending its low half before
    // its high half.
    auto put16 = [&](int v) { file += (char)(v & 0xFF); file += (char)((v >> 8) & 0xFF); };
    auto put32 = [&](unsigned v) { put16(v & 0xFFFF); put16(v >> 16); };
    const unsigned offBits = 14 + 40 + 8;
    file += "BM";
    // For 576 x 2000 this is 62 + 72 * 2000 = 144062 bytes.
    put32(offBits + stride * h);
    put32(0);
    put32(offBits);
    put32(40);
    put32(w);
    // A positive height means that the bottom row is stored first, which is why the row loop below
    // counts down.
    put32(h);
    put16(1);
    put16(1);
    put32(0);
    put32(stride * h);
    put32(2835);
    put32(2835);
    put32(2);
    put32(2);
    // Palette index 0 is black and 1 is white, so a zero-filled row starts out black and only
    // white pixels need their bit set.
    put32(0x00000000);
    put32(0x00FFFFFF);
    for (int y = h - 1; y >= 0; --y) {
        std::string row(stride, '\0');
        for (int x = 0; x < w; ++x) {
            bool black = ((x / 16 + y / 16) % 2) == 0;
            // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x20 in byte 1.
            if (!black) row[x / 8] |= (char)(0x80 >> (x % 8));
        }
        file += row;
    }
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    WriteFile(f, file.data(), (DWORD)file.size(), &n, nullptr);
    CloseHandle(f);
    return n == file.size();
}

// Rows, bytes and seconds are totals over all timed repeats, without the warm-up job; Report
// divides them.
struct Result {
    const char* name;
    int repeats;
    double seconds;
    long long rows;
    long long bytes;
    int failures;
};

void Report(const Result& r)
{
    // A run too short for the clock shows a rate of 0 instead of dividing by zero. As an example,
    // 40000 rows in 0.5 s are 80000 rows/s, 40 times the head.
    double rowsPerSec = r.seconds > 0 ? r.rows / r.seconds : 0;
    printf("%-28s %4d jobs  %8.2f ms/job  %7lld rows/job  %10.0f rows/s  %6.1fx head  %s\n", r.name, r.repeats,
           1000.0 * r.seconds / r.repeats, r.rows / (r.repeats ? r.repeats : 1), rowsPerSec,
           rowsPerSec / kHeadRowsPerSecond, r.failures ? "FAILURES" : "");
}

// The job is called without arguments, and a result that tests false counts as a failure.
template <class Job>
Result Run(const char* name, CountingPrinter& printer, int repeats, Job job)
{
    job();  // warm-up (fonts, GDI caches)
    // Cleared after the warm-up, so that the counts cover the same jobs as the clock. A failed
    // warm-up is not counted.
    printer.rows = 0;
    printer.bytes = 0;
    int failures = 0;
    double start = Seconds();
    for (int i = 0; i < repeats; ++i)
        if (!job()) ++failures;
    double elapsed = Seconds() - start;
    return Result{name, repeats, elapsed, printer.rows, printer.bytes, failures};
}

}  // namespace

int main(int argc, char** argv)
{
    g_hInstance = GetModuleHandleA(nullptr);
    ResetSettingsToDefaults();
    g_strDefaultFontFace = GetDefaultFontFace();
    g_iSplitBitmapDelay = 0;  // the printer's own pauses are not rendering time
    const int repeats = argc > 1 ? atoi(argv[1]) : 20;

    CountingPrinter printer;
    std::string device = argc > 2 ? argv[2] : "NUL";
    if (!printer.Open(device.c_str()) || !printer.IsOpen()) {
        char tmp[MAX_PATH];
        GetTempPathA(sizeof tmp, tmp);
        device = std::string(tmp) + "printer_render_bench.out";
        // Creates the scratch file, or empties an old one. The handle shares nothing, so it has to
        // be closed before the printer can open the same file.
        HANDLE f = CreateFileA(device.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        printer.Close();
        if (!printer.Open(device.c_str()) && !printer.IsOpen()) {
            fprintf(stderr, "cannot open a null device\n");
            return 1;
        }
    }
    printf("device %s, font \"%s\", PRINTERWIDTH %d, %d repeats\n", device.c_str(), g_strDefaultFontFace.c_str(),
           g_iPrinterWidth, repeats);

    std::string receipt;
    for (int i = 1; i <= 40; ++i) {
        char line[80];
        snprintf(line, sizeof line, "%02d Item number %d     x%d   %d.%02d\n", i, i * 37, i % 5 + 1, i * 3, i % 100);
        receipt += line;
    }
    const char* label =
        "{\"name\":\"label\",\"size\":\"60, 40\",\"items\":["
        "{\"type\":\"text\",\"value\":\"Apples, Gala\",\"startpos\":\"2, 1\",\"size\":\"14\"},"
        "{\"type\":\"text\",\"value\":\"1.234 kg  x  3.20 /kg\",\"startpos\":\"2, 12\",\"size\":\"9\"},"
        "{\"type\":\"text\",\"value\":\"3.95\",\"startpos\":\"30, 20\",\"size\":\"5, 8\"},"
        "{\"type\":\"line\",\"startpos\":\"0, 10\",\"endpos\":\"60, 10\"},"
        "{\"type\":\"rect\",\"startpos\":\"1, 19\",\"endpos\":\"59, 39\"}]}";
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    std::string bmp = std::string(tmp) + "printer_render_bench.bmp";
    // 2000 rows are what the head prints in one second.
    if (!WriteStripedBmp(bmp, 576, 2000)) {
        fprintf(stderr, "cannot write %s\n", bmp.c_str());
        return 1;
    }

    Result results[6];
    // Pass 0 goes through the port and fills results 0 to 2; pass 1 discards the writes and fills
    // 3 to 5. The reports below depend on this layout.
    for (int pass = 0; pass < 2; ++pass) {
        printer.discard = pass == 1;
        Result* r = results + 3 * pass;
        // Set again in each pass, because the label and bitmap runs leave it false.
        g_bSplitPrint = true;
        r[0] = Run(pass ? "receipt, render+encode only" : "receipt, 40 lines, 12 pt", printer, repeats,
                   [&] { return printer.PrintText(receipt.c_str(), 12); });
        g_bSplitPrint = false;
        r[1] = Run(pass ? "label, render+encode only" : "label layout 60 x 40 mm", printer, repeats,
                   [&] { return printer.PrintJsonFmt(label); });
        r[2] = Run(pass ? "bitmap, render+encode only" : "bitmap 576 x 2000", printer, repeats,
                   [&] { return printer.PrintBitmap(bmp.c_str()); });
    }
    printf("through the port to %s:\n", device.c_str());
    for (int i = 0; i < 3; ++i) Report(results[i]);
    printf("port writes discarded:\n");
    for (int i = 3; i < 6; ++i) Report(results[i]);
    printf("thermal head: %.0f rows/s (250 mm/s at 8 dots/mm); target at least 10x\n", kHeadRowsPerSecond);

    printer.Close();
    DeleteFileA(bmp.c_str());
    if (device != "NUL") DeleteFileA(device.c_str());
    int failures = 0;
    // Failed jobs in either pass give exit code 2, which keeps them apart from the setup errors
    // that return 1.
    for (const Result& r : results) failures += r.failures;
    return failures ? 2 : 0;
}
