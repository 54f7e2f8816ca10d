#include "printer/GongdaPrinter.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>

#include "config/Log.h"
#include "config/Settings.h"
#include "printer/InstructPrint.h"
#include "printer/KQ40Printer.h"
#include "printer/render/CMemBmp.h"

namespace {

std::string bytesOf(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s += (char)(b & 0xFF);
    return s;
}

typedef std::unique_ptr<DEVMODEA> DevModePtr;

// Holds a critical section for the life of the guard.
class Section {
public:
    explicit Section(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~Section() { LeaveCriticalSection(cs_); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

const char kLineSettings[] = "9600,n,8,1";

}  // namespace

GongdaPrinter::GongdaPrinter() : comm(new cnComm(false, FILE_FLAG_OVERLAPPED))
{
    // The cnComm constructor has run Init already; a second Init would make
    // a second set of events and leak the first.
    InitializeCriticalSection(&printLock);
}

GongdaPrinter::~GongdaPrinter()
{
    DeleteCriticalSection(&printLock);
    delete comm;
    comm = nullptr;
}

// ------------------------------------------------------------ command bytes

std::string GongdaPrinter::RasterHeader(int rowBytes, int rows) { return KQ40Printer::ImageHeader(rowBytes, rows); }
std::string GongdaPrinter::CutCommand() { return bytesOf({0x0A, 0x1D, 0x56, 0x31}); }
std::string GongdaPrinter::DrawerCommand(int m) { return bytesOf({0x1B, 0x70, m, 0x14, 0x14}); }
std::string GongdaPrinter::NextLabelCommand() { return bytesOf({0x1D, 0x0C}); }
std::vector<std::string> GongdaPrinter::DrawerCommands() { return {DrawerCommand(0), DrawerCommand(1)}; }

bool GongdaPrinter::PortNumberOf(const char* name, int* number)
{
    if (!name) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    for (int i = 0; i < 3; ++i)
        if (*p++ == 0) return false;
    while (*p && std::isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!std::isdigit(*p)) return false;
    long long v = 0;
    for (; std::isdigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    if (number) *number = (int)v;
    return true;
}

// ------------------------------------------------------------ shared jobs

int GongdaPrinter::SendImage(const ByteWriter& write, const BYTE* rows, int rowBytes, int rowCount)
{
    // The header carries both sizes in 16 bits: an image that does not fit
    // would be misread by the printer, so it is not sent at all.
    if (rowBytes < 0 || rowCount < 0 || rowBytes > 0xFFFF || rowCount > 0xFFFF) return 0;
    const long long length = (long long)rowBytes * rowCount;
    if (length > INT_MAX || (length > 0 && !rows)) return 0;
    const std::string header = RasterHeader(rowBytes, rowCount);
    if (write(header.data(), (int)header.size()) < 1) return 0;
    if (length == 0) return 1;  // nothing follows the header
    return write(rows, (int)length) >= 1 ? 1 : 0;
}

int GongdaPrinter::SendCommands(const ByteWriter& write, const std::vector<std::string>& commands)
{
    for (const std::string& c : commands)
        if (write(c.data(), (int)c.size()) != (int)c.size()) return 0;
    return 1;
}

int GongdaPrinter::SendTextJob(BasePrint& printer, const ByteWriter& write, const char* text, int fontSize)
{
    DevModePtr dm(printer.GetPrinterDevMode(printer.portName.c_str()));
    if (!dm) return 0;
    const int w = dm->dmPaperWidth;
    const int d = dm->dmPrintQuality;

    std::vector<std::string> lines;
    int h = 0;
    if (g_bSplitPrint) {
        lines = BasePrint::GetSplitStringList(text, fontSize, w, d, &h);
    } else {
        lines.push_back(text && *text ? text : " ");
        CMemBmp scratch;
        scratch.dpi = (uint16_t)d;
        scratch.CreateMM((uint16_t)w, 1000);
        scratch.SetFontSize(0, fontSize);
        SIZE extent = {0, 0};
        scratch.GetTextFit(lines[0].c_str(), &extent);
        h = extent.cy;
    }
    h += g_iTextExtraHeight;
    LogMessage<100>("l_ilineheight:%d", h);

    // A line height below one dot gives an image of no rows (a negative
    // height would otherwise wrap round to a surface metres long).
    const int t = InstructPrint::LineHeightTenthMM(h, d);
    for (size_t i = 0; i < lines.size(); ++i) {
        // One image a line: a job asked to stop ends between two of them.
        if (i > 0 && JobStopRequested()) return 0;
        const std::string& line = lines[i];
        CMemBmp bmp;
        bmp.dpi = (uint16_t)d;
        // The same for a line surface that cannot be made.
        if (!bmp.CreateMM((uint16_t)w, (uint16_t)t) && t > 0) return 0;
        bmp.SetFontSize(0, fontSize);
        const int margin = iPaperLeftMargin;
        LogMessage<100>("iPaperLeftMargin:%d", margin);
        LogMessage<100>("Print String:%s", line.c_str());
        bmp.leftMarginDots = (uint16_t)g_iPaperLeftMarginDot;
        bmp.DrawTextMM((short)(uint16_t)margin, 0, line.c_str(), (uint16_t)line.size(), 0, 0, 0, 0);
        const BYTE* rows = bmp.GetBits();
        if (!rows) return 0;
        if (!SendImage(write, rows, bmp.rowStride, bmp.height)) return 0;
    }
    return 1;
}

int GongdaPrinter::SendBitmapJob(BasePrint& printer, const ByteWriter& write, const char* path)
{
    CMemBmp target(1);
    target.leftMarginDots = (uint16_t)g_iPaperLeftMarginDot;
    DevModePtr dm(printer.GetPrinterDevMode(printer.portName.c_str()));
    if (!dm) return 0;
    {
        CMemBmp source(1);
        // A file that is not a loadable bitmap, or a surface that cannot be
        // made (too large for memory), would go out as an image of no rows
        // and be reported printed: the job fails and sends nothing.
        if (!source.LoadBitmapFile(0, 0, path ? path : "", 0)) return 0;
        if (!target.CreateMMW((uint16_t)dm->dmPaperWidth, source.height)) return 0;
        target.DrawBitmap(iPaperLeftMargin, 0, &source, 0, true);
    }
    int length = 0;
    const BYTE* rows = target.GetMonoBits(&length);
    if (!rows) return 0;
    // Never read past the raster.
    if ((long long)target.monoRowBytes * target.height > length) return 0;
    return SendImage(write, rows, target.monoRowBytes, target.height);
}

// ------------------------------------------------------------ the printer

int GongdaPrinter::writePort(const void* data, int length)
{
    if (!comm || length < 0) return 0;
    return (int)comm->Write(data, (DWORD)length);
}

GongdaPrinter::ByteWriter GongdaPrinter::imageWriter()
{
    // The port's own write time-out (1 ms per byte plus 1000 ms) can end a
    // long image early on a slow line; the rest then goes out in further
    // writes, so the printer never gets a cut-off image followed by bytes it
    // would read as picture data. A write that moves nothing ends it.
    return [this](const void* data, int length) -> int {
        if (length < 0) return 0;
        const char* p = static_cast<const char*>(data);
        int moved = 0;
        while (moved < length) {
            int n = writePort(p + moved, length - moved);
            if (n <= 0) break;
            moved += n;
        }
        return moved;
    };
}

GongdaPrinter::ByteWriter GongdaPrinter::commandWriter()
{
    // A cut, drawer kick or next-label command is never completed by a
    // second write: one that did not go out whole has failed, and the
    // drawer's second kick is then not sent.
    return [this](const void* data, int length) -> int { return writePort(data, length); };
}

int GongdaPrinter::Open(const char* name)
{
    try {
        portName = name ? name : "";
        int number = 0;
        if (!PortNumberOf(name, &number)) return 0;
        if (number < 1 || number > 1024) return 0;
        comm->SetPort(number);
        // A port that opened but failed a later step stays open.
        if (!comm->Open()) return 0;
        if (!comm->Setup()) return 0;
        if (!comm->SetState(kLineSettings)) return 0;
        return IsOpen();
    } catch (...) {
        return 0;
    }
}

void GongdaPrinter::Close()
{
    try {
        comm->Close();
    } catch (...) {
    }
}

int GongdaPrinter::IsOpen() { return comm && comm->handle != INVALID_HANDLE_VALUE ? 1 : 0; }

int GongdaPrinter::IsReady() { return IsOpen(); }

int GongdaPrinter::GetLastErrorCode() { return 0; }

int GongdaPrinter::PrintJsonFmt(const char*) { return 1; }

int GongdaPrinter::PrintCommand(const char*, int) { return 0; }

int GongdaPrinter::PrintText(const char* text, int fontSize)
{
    if (!IsOpen()) return 0;
    try {
        Section hold(&printLock);
        return SendTextJob(*this, imageWriter(), text, fontSize);
    } catch (...) {
        return 0;  // an allocation or the renderer failed: the job fails
    }
}

int GongdaPrinter::PrintBitmap(const char* path)
{
    if (!IsOpen()) return 0;
    try {
        return SendBitmapJob(*this, imageWriter(), path);
    } catch (...) {
        return 0;
    }
}

int GongdaPrinter::OpenCashDrawer()
{
    if (!IsOpen() || !IsReady()) return 0;
    try {
        return SendCommands(commandWriter(), DrawerCommands());
    } catch (...) {
        return 0;
    }
}

int GongdaPrinter::CutPaper()
{
    if (!IsOpen() || !IsReady()) return 0;
    try {
        return SendCommands(commandWriter(), {CutCommand()});
    } catch (...) {
        return 0;
    }
}

int GongdaPrinter::JumpToNextPage()
{
    if (!IsOpen() || !IsReady()) return 0;
    try {
        return SendCommands(commandWriter(), {NextLabelCommand()});
    } catch (...) {
        return 0;
    }
}
