// The device demo: a small till program that loads nuvex_io_stdcall.dll as a
// point-of-sale application does (LoadLibrary, GetProcAddress, stdcall) and
// drives simulated devices on the device ends of three null-modem pairs:
//   pair 0: the streaming scale (StreamSimScale)
//   pair 1: the customer display (DisplaySim)
//   pair 2: the receipt printer (PrinterSim, serial)
// It reads weights while the load changes, shows a product and the balance on
// the display, prints a receipt in queue mode and turns what the printer
// received back into a picture (receipt.png in the working folder).
//
// argv[1]: Windows path of the built library (copied beside its config.ini).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "demo/Till.h"
#include "sim/DisplaySim.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"
#include "sim/ScaleSim.h"

namespace {

struct Record {
    unsigned char status = 0;
    std::string weight, tare;
};

std::string Field(const char* p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(p, len);
}

Record Decode(const char* rec)
{
    Record r;
    r.status = (unsigned char)rec[0];
    r.weight = Field(rec + 1, 7);
    r.tare = Field(rec + 9, 8);
    return r;
}

std::string Flags(unsigned char s)
{
    static const struct {
        unsigned char bit;
        const char* name;
    } names[] = {{0x01, "A"}, {0x02, "B"}, {0x04, "TARE"}, {0x08, "UF"}, {0x10, "OF"}};
    std::string out;
    for (const auto& n : names)
        if (s & n.bit) out += std::string(out.empty() ? "" : " ") + n.name;
    return out.empty() ? "-" : out;
}

// One scene on the scale: what the simulated scale sends and what the
// record should then say.
struct Scene {
    const char* label;
    unsigned char lineStatus;  // status byte of the weight line
    const char* weight6;       // weight field as the scale shows it
    const char* tare6;
    const char* wantWeight;    // record's weight text
    const char* wantTare;
};

// The screen once the bytes of the call just made have arrived (they travel
// through the pair's relay) and the line has gone quiet.
bool DisplayShows(const DisplaySim& d)
{
    d.waitForBytes(1, 3000);
    d.waitStable(150, 3000);
    std::printf("    +--------------------+\n");
    for (int i = 0; i < 2; ++i) std::printf("    |%s|\n", d.line(i).c_str());
    std::printf("    +--------------------+\n");
    return true;
}

const char* Ok(int r) { return r == 240 ? "240 ok" : "FAILED"; }

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string dllSource = argc > 1 ? argv[1] : "nuvex_io_stdcall.dll";
    const std::string here = till::CurrentDir();
    const int scaleLib = till::ComPort(0, 0), scaleDev = till::ComPort(0, 1);
    const int dispLib = till::ComPort(1, 0), dispDev = till::ComPort(1, 1);
    const int prnLib = till::ComPort(2, 0), prnDev = till::ComPort(2, 1);
    int failures = 0;

    std::printf("nuvex_io_stdcall.dll device demo\n\n");

    // Devices first, so that the library finds them when it opens its ports.
    StreamSimScale scale;
    DisplaySim display;
    PrinterSim printer;
    if (!scale.open(scaleDev) || !display.start(dispDev) || !printer.startSerial(prnDev)) {
        std::printf("cannot open the device ends COM%d, COM%d, COM%d\n", scaleDev, dispDev, prnDev);
        return 1;
    }
    scale.start(50);

    char printerPort[32];
    std::snprintf(printerPort, sizeof printerPort, "\\\\.\\COM%d", prnLib);
    const std::string ini = till::Ini(till::Key("COMMMODE", 1) + till::Key("COMMPORT_SCALE", scaleLib) +
                                      till::Key("COMMPARAM_SCALE", "9600, n, 8, 1") +
                                      till::Key("COMMPORT_LINEDISPLAY", dispLib) + till::Key("PRINTER_TYPE", 0) +
                                      till::Key("PARALLELPORT_PRINTER", printerPort) + till::Key("PRINTQUEUE", 1));
    till::Library lib;
    if (!lib.install(here + "\\till", dllSource, ini) || !lib.load()) {
        std::printf("%s\n", lib.error().c_str());
        return 1;
    }
    char version[64] = {0};
    lib.Version(version);
    std::printf("library  %s, loaded from %s\\ (config.ini, toppriority beside it)\n", version,
                lib.folder().c_str());
    std::printf("devices  scale COM%d<->COM%d, display COM%d<->COM%d, printer %s<->COM%d\n\n", scaleLib, scaleDev,
                dispLib, dispDev, printerPort, prnDev);

    // ---------------------------------------------------------------- scale
    std::printf("Scale: read_standard while the load changes (18-byte record)\n");
    // (No status byte 0x0A here: that is the line's own LF.)
    const Scene scenes[] = {
        {"empty pan", 0x02, " 0.000", " 0.000", "0.000", "0.000"},
        {"apples put on", 0x02, " 1.234", " 0.000", "1.234", "0.000"},
        {"bowl tared, apples", 0x02, " 1.234", " 0.350", "1.234", "0.350"},
        {"minus reading", 0x03, "-0.015", " 0.000", "-0.015", "0.000"},
        {"overloaded", 0x08, "99.999", " 0.000", "OF", "0.000"},
    };
    for (const Scene& sc : scenes) {
        scale.setStatus(sc.lineStatus);
        scale.setWeightText(sc.weight6);
        scale.setTareText(sc.tare6);
        char rec[64];
        int r = 0;
        Record got;
        bool settled = false;
        for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < 3000;) {
            std::memset(rec, 0, sizeof rec);
            r = lib.read_standard(rec);
            got = Decode(rec);
            if (r == 240 && got.weight == sc.wantWeight && got.tare == sc.wantTare) {
                settled = true;
                break;
            }
        }
        std::printf("  %-20s -> %d  status 0x%02X %-8s weight %-7s tare %s%s\n", sc.label, r, got.status,
                    ("[" + Flags(got.status) + "]").c_str(), got.weight.c_str(), got.tare.c_str(),
                    settled ? "" : "   (NOT the expected reading)");
        if (!settled) ++failures;
    }
    scale.stop();  // nobody reads from here on; do not let lines pile up
    std::printf("\n");

    // ---------------------------------------------------------------- display
    std::printf("Customer display\n");
    display.clearBytes();
    int r = lib.ShowProduct(till::FromUtf8("苹果 Apples").c_str(), 1280, 0, 1234, "kg", 0);
    std::printf("  ShowProduct(apples, 12.80/kg, 1234 g) -> %s\n", Ok(r));
    failures += r != 240;
    DisplayShows(display);
    display.clearBytes();
    r = lib.ShowBalance(1580, 2000, 420);
    std::printf("  ShowBalance(15.80, 20.00, 4.20)         -> %s\n", Ok(r));
    failures += r != 240;
    DisplayShows(display);
    std::printf("\n");

    // ---------------------------------------------------------------- printer
    std::printf("Receipt printer (queue mode)\n");
    const std::string logo = here + "\\logo.bmp";
    if (!till::WriteLogoBmp(logo)) {
        std::printf("  cannot write %s\n", logo.c_str());
        ++failures;
    }
    printer.clear();
    std::string firstBad;
    LARGE_INTEGER t0 = till::Now();
    int bad = till::PrintReceipt(lib, logo, &firstBad);
    LARGE_INTEGER t1 = till::Now();
    std::printf("  PrintBitmap, 8 x PrintText, PrintJsonFmt, CutPaper, OpenCashDrawerEx: %s, returned in %.1f ms\n",
                bad ? ("FAILED: " + firstBad).c_str() : "all 240", till::Ms(t0, t1));
    failures += bad;

    // The exports only queued the jobs: wait for the drawer kick that ends
    // the receipt, then for the line to go quiet.
    bool complete = false;
    for (DWORD w0 = GetTickCount(); GetTickCount() - w0 < 30000; Sleep(20)) {
        if (printer.received().find(till::DrawerKick()) != std::string::npos) {
            complete = true;
            break;
        }
    }
    printer.waitQuiet(200, 3000);
    till::WriteFileBytes(here + "\\receipt.bin", printer.received());  // the raw stream, for a closer look
    LARGE_INTEGER t2 = till::Now();
    rasterdec::Options opt;
    opt.feedRows = true;
    opt.escVRowBytes = 72;  // PRINTERWIDTH 72 mm at 203 dpi: 576 dots, 72 bytes a row
    rasterdec::Decoded d = printer.decode(opt);
    std::printf("  printer received %zu bytes, %s in %.0f ms: %zu raster images, %d cut, %d drawer kick\n",
                printer.size(), complete ? "whole job" : "INCOMPLETE job", till::Ms(t0, t2), d.blocks.size(),
                d.count("ESC i"), d.count("ESC p"));
    if (!complete) ++failures;
    const std::string png = here + "\\receipt.png";
    if (d.image.rows() > 0 && rasterdec::SavePng(d.image, png)) {
        std::printf("  picture %d x %d dots (%.0f x %.0f mm at 203 dpi):\n  %s\n", d.image.width(), d.image.rows(),
                    d.image.width() * 25.4 / 203, d.image.rows() * 25.4 / 203, till::UnixPath(png).c_str());
    } else {
        std::printf("  no picture: nothing printable arrived\n");
        ++failures;
    }

    Sleep(50);
    DWORD unloadMs = lib.unload();
    printer.stop();
    display.stop();
    scale.close();
    std::printf("\nlibrary unloaded in %lu ms; %s\n", unloadMs, failures ? "SOME STEPS FAILED" : "all steps ok");
    return failures ? 1 : 0;
}
