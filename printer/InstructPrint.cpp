#include "printer/InstructPrint.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/Log.h"
#include "config/Settings.h"
#include "printer/render/CMemBmp.h"
#include "printer/render/LXCanvas.h"

namespace {

const int kRowsPerWrite = 16;
// Band height when banding is not supported; a taller image is still divided at this many rows.
const int kNoBandingRows = 10000;

// Each value is cut to its low byte, so callers may pass wider numbers and shift them to get the
// higher bytes.
std::string bytesOf(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s += (char)(b & 0xFF);
    return s;
}

// GetPrinterDevMode hands over an object made with new; this frees it on every return path of a
// job.
typedef std::unique_ptr<DEVMODEA> DevModePtr;

}  // namespace

InstructPrint::InstructPrint() : pageMode(1), resetBeforeJob(0), lastErrorCode(0), bandingSupported(1) {}

InstructPrint::~InstructPrint() {}

// ------------------------------------------------------------ command bytes

std::string InstructPrint::ResetCommand() { return bytesOf({0x1B, 0x40}); }
std::string InstructPrint::DensityCommand(int density) { return bytesOf({0x12, 0x7E, density}); }
std::string InstructPrint::Dc2LessThan1() { return bytesOf({0x12, 0x3C, 0x01}); }
std::string InstructPrint::FeedZeroCommand() { return bytesOf({0x1B, 0x4A, 0x00}); }
std::string InstructPrint::MsbFirstCommand() { return bytesOf({0x1B, 0x3D, 0x01}); }
std::string InstructPrint::ReadinessByte() { return bytesOf({0x10}); }
// Width goes out in whole millimetres and height in units of 8 rows: a width of 480 with 100 rows
// gives 12 7A 00 30 0D.
std::string InstructPrint::PageStart(int paperWidth, int rows)
{
    return bytesOf({0x12, 0x7A, 0x00, PageWidthByte(paperWidth), PageHeightByte(rows)});
}
std::string InstructPrint::PageEnd() { return bytesOf({0x12, 0x7A, 0x01, 0x00}); }
// The row count goes low byte first: 300 rows give 1B 56 2C 01. The row width is not part of the
// header.
std::string InstructPrint::RasterHeader(int rows) { return bytesOf({0x1B, 0x56, rows, rows >> 8}); }
std::string InstructPrint::CutCommand() { return bytesOf({0x1B, 0x69}); }
std::string InstructPrint::DrawerCommand() { return bytesOf({0x1B, 0x70, 0x00, 0x14, 0x14}); }

// Eight commands in order: five resets, then density and the two others, so that no reset follows
// the settings.
std::vector<std::string> InstructPrint::StartupSequence(int density)
{
    std::vector<std::string> seq(5, ResetCommand());
    seq.push_back(DensityCommand(density));
    seq.push_back(Dc2LessThan1());
    seq.push_back(FeedZeroCommand());
    return seq;
}

// Tenths of a millimetre rounded to whole ones: 801 gives 806 / 10 = 80.
int InstructPrint::PageWidthByte(int paperWidth) { return ((paperWidth + 5) / 10) & 0xFF; }

// Rounded up so that a partly filled unit counts: 100 rows give 107 / 8 = 13. One byte holds up to
// 2040 rows.
int InstructPrint::PageHeightByte(int rows) { return ((rows + 7) / 8) & 0xFF; }

// Converts h dots at d dpi to tenths of a millimetre, rounded: 24 dots at 203 dpi give (6096 +
// 101) / 203 = 30. The upper limit matters because callers cast the result to 16 bits, where a
// larger value would wrap.
int InstructPrint::LineHeightTenthMM(int h, int d)
{
    if (d == 0 || h < 1) return 0;
    long long t = ((long long)h * 254 + d / 2) / d;
    return t > 0xFFFF ? 0xFFFF : (int)t;
}

// Takes 8 rows per millimetre, so a split size of 20 gives bands of 160 rows. The result is at
// least 1 because ForEachChunk divides by it.
int InstructPrint::BandRows(int splitMM, bool banding, int rows)
{
    if (!banding) return kNoBandingRows;
    if (splitMM < 1) return rows > 0 ? rows : 1;  // no banding: the whole image is one band
    long long b = (long long)splitMM * 8;
    return b > INT_MAX ? INT_MAX : (int)b;
}

// ------------------------------------------------------------ port operations

int InstructPrint::openPort(const char* name) { return port.Open(name ? name : ""); }

void InstructPrint::closePort() { port.Close(); }

int InstructPrint::writeData(const void* data, int length) { return port.Write(data, length); }

int InstructPrint::readData(void* buffer, int length) { return port.Read(buffer, length); }

// Ends pending reads and discards received bytes; output still waiting to be sent is not touched.
int InstructPrint::clearReadBuffer() { return PurgeComm(port.handle, PURGE_RXABORT | PURGE_RXCLEAR) ? 1 : 0; }

// The length is passed explicitly because commands may contain zero bytes, as FeedZeroCommand
// does.
int InstructPrint::WriteString(const std::string& bytes) { return writeData(bytes.data(), (int)bytes.size()); }

// ------------------------------------------------------------ simple operations

int InstructPrint::Open(const char* name)
{
    try {
        portName = name ? name : "";
        // openPort returns 0 for success, the reverse of this method's own result.
        if (openPort(name) != 0) return 0;
        if (!IsOpen()) return 0;
        // A startup command that fails makes Open return 0 but does not close the port.
        if (g_bSIIWriteMSB) {
            for (const std::string& cmd : StartupSequence(g_iPrintDensity))
                if (!WriteString(cmd)) return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

void InstructPrint::Close()
{
    try {
        closePort();
    } catch (...) {
    }
}

int InstructPrint::IsOpen() { return port.IsOpen() ? 1 : 0; }

int InstructPrint::IsReady()
{
    if (!IsOpen()) return 0;
    if (!g_bSIIWriteMSB) return 1;
    // With this setting on, each readiness test itself sends a byte to the printer. Ready means
    // that the write succeeded; no answer is read.
    return WriteString(ReadinessByte()) ? 1 : 0;
}

int InstructPrint::GetLastErrorCode() { return lastErrorCode; }

int InstructPrint::PrintCommand(const char* bytes, int count)
{
    if (!IsOpen() || !IsReady()) return 0;
    // A negative count or missing bytes cannot be sent.
    if (count < 0 || (count > 0 && !bytes)) return 0;
    // Returns what writeData gives, unlike the cut and drawer operations, which reduce it to 1 or
    // 0.
    return writeData(bytes, count);
}

int InstructPrint::OpenCashDrawer()
{
    if (!IsOpen() || !IsReady()) return 0;
    return WriteString(DrawerCommand()) ? 1 : 0;
}

int InstructPrint::CutPaper()
{
    if (!IsOpen() || !IsReady()) return 0;
    return WriteString(CutCommand()) ? 1 : 0;
}

// Sends nothing; the result just tells whether the port is open.
int InstructPrint::JumpToNextPage() { return IsOpen() ? 1 : 0; }

// ------------------------------------------------------------ jobs

int InstructPrint::SendJobPrologue()
{
    // The reset goes first so that it cannot undo the bit order set after it.
    if (resetBeforeJob && !WriteString(ResetCommand())) return 0;
    if (g_bSIIWriteMSB && !WriteString(MsbFirstCommand())) return 0;
    return 1;
}

int InstructPrint::SendRowsInChunks(const BYTE* rows, int rowBytes, int count)
{
    if (!WriteString(RasterHeader(count))) return 0;
    if (count <= 0 || rowBytes <= 0) return 1;
    bool ok = true;
    ForEachChunk(rowBytes * count, rowBytes * kRowsPerWrite, [&](int, int offset, int size) {
        if (writeData(rows + offset, size)) return true;
        LogMessage("Error on writing to port");
        ok = false;
        return false;
    });
    return ok ? 1 : 0;
}

int InstructPrint::PrintText(const char* text, int fontSize)
{
    try {
        return PrintTextJob(text, fontSize);
    } catch (...) {
        return 0;  // an allocation or the renderer failed: the job fails
    }
}

int InstructPrint::PrintTextJob(const char* text, int fontSize)
{
    LogMessage<200>("Text:%s", text ? text : "");
    if (!IsOpen() || !IsReady()) return 0;
    if (!SendJobPrologue()) return 0;

    DevModePtr dm(GetPrinterDevMode(portName.c_str()));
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

    for (size_t i = 0; i < lines.size(); ++i) {
        // Each line is a page frame of its own: a job asked to stop ends
        // between two of them.
        if (i > 0 && JobStopRequested()) return 0;
        const std::string& line = lines[i];
        CMemBmp bmp;
        bmp.dpi = (uint16_t)d;
        bmp.CreateMM((uint16_t)w, (uint16_t)LineHeightTenthMM(h, d));
        bmp.SetFontSize(0, fontSize);
        LogMessage<100>("iPaperLeftMargin:%d", iPaperLeftMargin);
        bmp.DrawTextMM((short)iPaperLeftMargin, 0, line.c_str(), (uint16_t)line.size(), 0, 0, 0, 0);
        if (pageMode && !WriteString(PageStart(w, bmp.height))) return 0;
        const BYTE* rows = bmp.GetBits();
        if (bmp.height > 0 && !rows) return 0;
        if (!SendRowsInChunks(rows, bmp.rowStride, bmp.height)) return 0;
        if (pageMode && !WriteString(PageEnd())) return 0;
    }
    return 1;
}

int InstructPrint::PrintJsonFmt(const char* json)
{
    try {
        return PrintJsonJob(json);
    } catch (...) {
        return 0;  // the layout reader or an allocation failed: the job fails
    }
}

int InstructPrint::PrintJsonJob(const char* json)
{
    if (!IsOpen() || !IsReady()) return 0;
    CMemBmp target;
    target.dpi = 203;
    target.leftMarginDots = 0;
    DevModePtr dm(GetPrinterDevMode(portName.c_str()));
    if (!dm) return 0;

    // A layout whose size cannot be printed fails before anything is sent;
    // one that does not parse fails after the prologue.
    LXCanvas canvas(&target);
    // The canvas is tied to target before target has a surface: parsing supplies the height that
    // CreateMM needs below, and Draw must wait until that surface exists.
    const bool parsed = canvas.ParseJson(json ? json : "");
    if (parsed && !LayoutSizeFits(canvas.width, canvas.height, false)) return 0;
    if (!SendJobPrologue()) return 0;
    if (!parsed) return 0;
    // The layout height is in millimetres and CreateMM takes tenths, so 60 becomes 600.
    if (!target.CreateMM((uint16_t)dm->dmPaperWidth, (uint16_t)(canvas.height * 10))) return 0;
    canvas.Draw();

    if (pageMode && !WriteString(PageStart(dm->dmPaperWidth, target.height))) return 0;
    const BYTE* rows = target.GetBits();
    if (target.height > 0 && !rows) return 0;
    if (!WriteString(RasterHeader(target.height))) return 0;
    if (!writeData(rows, target.rowStride * target.height)) return 0;
    if (pageMode && !WriteString(PageEnd())) return 0;
    return 1;
}

int InstructPrint::PrintBitmap(const char* path)
{
    try {
        return PrintBitmapJob(path);
    } catch (...) {
        return 0;  // an allocation failed: the job fails
    }
}

int InstructPrint::PrintBitmapJob(const char* path)
{
    if (!IsOpen() || !IsReady()) return 0;
    // A file that is not a loadable bitmap prints nothing: the job fails
    // before anything is sent.
    CMemBmp source(1);
    if (!source.LoadBitmapFile(0, 0, path ? path : "", 0)) return 0;
    return SendBitmapJob(source);
}

int InstructPrint::SendBitmapJob(CMemBmp& source)
{
    static const char* const kName = "InstructPrint::PrintBitmap";
    static const char* const kBandName = "InstructPrint::PrintBitmap::BandWriter";
    CMemBmp target(1);
    if (!SendJobPrologue()) return 0;
    DevModePtr dm(GetPrinterDevMode(portName.c_str()));
    if (!dm) return 0;
    const int w = dm->dmPaperWidth;

    // A picture whose surface cannot be made (no memory) fails as well.
    if (!target.CreateMMW((uint16_t)w, source.height)) return 0;
    target.DrawBitmap(iPaperLeftMargin, 0, &source, 0, true);

    if (pageMode && !WriteString(PageStart(w, target.height))) return 0;

    int length = 0;
    const BYTE* raster = target.GetMonoBits(&length);
    const int rows = target.height;
    int rowBytes = (w + 5) / 10;
    // Never read past the raster, whatever the paper width.
    if (rows > 0 && (long long)rowBytes * rows > length) rowBytes = target.monoRowBytes;
    if (rows > 0 && !raster) return 0;

    if (!bandingSupported) DebugTrace("%s - No Paging Mode for this printer", kName);
    const bool split = bandingSupported && g_iSplitBitmapSizeMM >= 1;
    const int bandRows = BandRows(g_iSplitBitmapSizeMM, bandingSupported != 0, rows);
    // A negative pause means none.
    const DWORD delay = g_iSplitBitmapDelay > 0 ? (DWORD)g_iSplitBitmapDelay : 0;
    DebugTrace("%s - SplitBitmapSize:%d", kName, g_iSplitBitmapSizeMM);
    DebugTrace("%s - SplitBitmapDelay:%d", kName, g_iSplitBitmapDelay);

    // A job asked to stop ends between two bands (in the pause, or where a
    // band would begin): every raster block that went out is whole, and the
    // page is ended so that the printer is outside a page again.
    bool ok = true;
    bool stopped = false;
    int bands = ForEachChunk(rows, bandRows, [&](int i, int first, int count) {
        if (i > 0) {
            DebugTrace("%s - Delay Printing - %d", kBandName, i);
            if (!JobPause(delay)) {
                stopped = true;
                return false;
            }
        }
        if (!SendRowsInChunks(raster + (size_t)rowBytes * first, rowBytes, count)) {
            ok = false;
            return false;
        }
        DebugTrace("%s - %d Printed", kBandName, i + 1);
        return true;
    });
    if (!ok) return 0;
    if (bands == 1 && (split || !bandingSupported)) {
        DebugTrace("%s - Delay Only once", kName);
        JobPause(delay);
    }
    if (pageMode && !WriteString(PageEnd())) return 0;
    return stopped ? 0 : 1;
}
