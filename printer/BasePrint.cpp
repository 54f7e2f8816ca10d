#include "printer/BasePrint.h"

#include <new>
#include "config/Log.h"
#include "config/Settings.h"
#include "printer/render/CMemBmp.h"

BasePrint::BasePrint() {}

BasePrint::~BasePrint() {}

DEVMODEA* BasePrint::NewDevMode(short paperWidth)
{
    DEVMODEA* dm = new (std::nothrow) DEVMODEA();
    if (!dm)
        return nullptr;
    dm->dmPaperWidth = paperWidth;
    dm->dmPrintQuality = 203;
    return dm;
}

// The factor 2032 is 8 dots x 25.4 mm x 10, and 101 rounds to the nearest tenth: a setting of 80
// gives (162560 + 101) / 203 = 801, or 80.1 mm.
DEVMODEA* BasePrint::GetPrinterDevMode(const char* /*portName*/)
{
    // PRINTERWIDTH mm is taken as PRINTERWIDTH x 8 dots at 203 dpi, in 0.1 mm.
    return NewDevMode((short)((g_iPrinterWidth * 2032 + 101) / 203));
}

bool BasePrint::RunPrintEntry(tagPrintEntry entry)
{
    try {
        // A negative type becomes a large unsigned value and falls to default, where result keeps
        // the value it came with (0 unless set).
        switch ((uint32_t)entry.type) {
        case PRINT_ENTRY_TEXT:
            entry.result = PrintText(entry.data.c_str(), entry.param);
            break;
        case PRINT_ENTRY_BITMAP:
            entry.result = PrintBitmap(entry.data.c_str());
            break;
        case PRINT_ENTRY_JSON:
            entry.result = PrintJsonFmt(entry.data.c_str());
            break;
        case PRINT_ENTRY_CUT:
            entry.result = CutPaper();
            break;
        case PRINT_ENTRY_CASHDRAWER:
            entry.result = OpenCashDrawer();
            break;
        case PRINT_ENTRY_NEXTPAGE:
            entry.result = JumpToNextPage();
            break;
        case PRINT_ENTRY_COMMAND: {
            // Never hand the printer more bytes than the entry holds.
            int count = entry.param;
            if (count > 0 && (size_t)count > entry.data.size())
                count = (int)entry.data.size();
            entry.result = PrintCommand(entry.data.data(), count);
            break;
        }
        default:
            break;
        }
    } catch (...) {
        // The job failed; a waiter on the semaphore is still released.
        if (entry.hSemaphore)
            ReleaseSemaphore(entry.hSemaphore, 1, nullptr);
        return false;
    }
    ReleaseSemaphore(entry.hSemaphore, 1, nullptr);
    return entry.result != 0;
}

// Measures text on a scratch 1-bit bitmap the size of the paper at 203 dpi.
static int MeasureFit(const char* text, int fontSize, int paperWidth, SIZE* extent)
{
    CMemBmp bmp;
    bmp.dpi = 203;
    bmp.CreateMM((uint16_t)paperWidth, 1000);
    bmp.SetFontSize(0, fontSize);
    return bmp.GetTextFit(text, extent);
}

std::vector<std::string> BasePrint::GetSplitStringList(const char* text, int fontSize, int paperWidth,
                                                       int /*dpi*/, int* lineHeight)
{
    std::string rest = (text && *text) ? std::string(text) : std::string(" ");

    std::vector<std::string> lines;
    // An LF at the end adds no empty line, one in the middle can: a, LF, LF, b gives three lines,
    // the second empty, but a, LF gives one.
    while (!rest.empty()) {
        size_t lf = rest.find('\n');
        if (lf == std::string::npos) {
            lines.push_back(rest);
            rest.clear();
        } else {
            lines.push_back(rest.substr(0, lf));
            rest.erase(0, lf + 1);
        }
    }

    std::vector<std::string> result;
    SIZE extent = {0, 0};
    for (const std::string& line : lines) {
        if (g_bSplitTooLong && !line.empty()) {
            std::string part = line;
            while (!part.empty()) {
                // Each measurement reuses extent, so the height handed back at the end is that of
                // the last piece measured.
                int n = MeasureFit(part.c_str(), fontSize, paperWidth, &extent);
                if (n <= 0)
                    break;  // not one character fits: the rest of the line is dropped
                if ((size_t)n > part.size())
                    n = (int)part.size();
                result.push_back(part.substr(0, n));
                part.erase(0, n);
            }
        } else {
            // The line is kept whole; the space is measured just for the line height.
            MeasureFit(" ", fontSize, paperWidth, &extent);
            result.push_back(line);
        }
    }

    for (const std::string& l : result)
        DebugTrace("%s ls2 - %s", "BasePrint::GetSplitStringList", l.c_str());

    if (lineHeight)
        *lineHeight = extent.cy;
    return result;
}

namespace {
thread_local HANDLE t_jobStopEvent = nullptr;
}

void SetThreadJobStopEvent(HANDLE stop)
{
    t_jobStopEvent = stop;
}

bool JobStopRequested()
{
    return t_jobStopEvent && WaitForSingleObject(t_jobStopEvent, 0) == WAIT_OBJECT_0;
}

bool JobPause(DWORD ms)
{
    if (!t_jobStopEvent) {
        if (ms) Sleep(ms);
        return true;
    }
    return WaitForSingleObject(t_jobStopEvent, ms) != WAIT_OBJECT_0;
}

int ForEachChunk(int total, int chunk, const std::function<bool(int, int, int)>& f)
{
    if (!f)
        throw std::bad_function_call();
    // Rounds up: total 100 and chunk 48 give 2 + 1 = 3 chunks of 48, 48 and 4. This count is
    // returned even when f stops the loop early, so a caller that must know of a failure keeps its
    // own flag.
    int n = total / chunk + ((total % chunk) != 0 ? 1 : 0);
    for (int i = 0; i < n; ++i) {
        int offset = i * chunk;
        int size = total - offset < chunk ? total - offset : chunk;
        if (!f(i, offset, size))
            break;
    }
    return n;
}
