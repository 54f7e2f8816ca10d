#include "printer/WeiHuangPrinter.h"

#include "config/Settings.h"
#include "printer/render/CMemBmp.h"
#include "printer/render/LXCanvas.h"

// The pause ends early when the job's thread is asked to stop (unloading).
static void WINAPI PauseUnlessStopped(DWORD milliseconds)
{
    JobPause(milliseconds);
}

WeiHuangPrinter::PauseFunction WeiHuangPrinter::pause = &PauseUnlessStopped;

WeiHuangPrinter::WeiHuangPrinter() : textJobCount(0) {}

WeiHuangPrinter::~WeiHuangPrinter() {}

int WeiHuangPrinter::writePort(const void* data, int length)
{
    if (length < 0) return 0;
    // Translates the port's success value 1 into the byte count a ByteWriter returns; anything
    // else counts as nothing written.
    return port.Write(data, length) == 1 ? length : 0;
}

GongdaPrinter::ByteWriter WeiHuangPrinter::portWriter()
{
    // The lambda holds this, so the writer must not outlive the printer.
    return [this](const void* data, int length) -> int { return writePort(data, length); };
}

int WeiHuangPrinter::SendLayoutJob(const GongdaPrinter::ByteWriter& write, const char* json)
{
    CMemBmp target;
    target.leftMarginDots = (uint16_t)g_iPaperLeftMarginDot;
    LXCanvas canvas(&target);
    if (!canvas.ParseJson(json ? json : "")) return 0;
    if (!LayoutSizeFits(canvas.width, canvas.height, true)) return 0;
    // The size is known only after ParseJson, and its tenfold must fit 16 bits: 6553 gives 65530,
    // 6554 would not fit.
    if (!target.CreateMM((uint16_t)(canvas.width * 10), (uint16_t)(canvas.height * 10))) return 0;
    canvas.Draw();
    const BYTE* rows = target.GetBits();
    if (!rows) return 0;
    return GongdaPrinter::SendImage(write, rows, target.rowStride, target.height);
}

int WeiHuangPrinter::Open(const char* name)
{
    try {
        portName = name ? name : "";
        if (port.Open(portName.c_str()) != 0) return 0;
        return port.IsOpen() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void WeiHuangPrinter::Close()
{
    try {
        port.Close();
    } catch (...) {
    }
}

int WeiHuangPrinter::IsOpen() { return port.IsOpen() ? 1 : 0; }

int WeiHuangPrinter::IsReady() { return IsOpen(); }

int WeiHuangPrinter::GetLastErrorCode() { return 0; }

int WeiHuangPrinter::PrintCommand(const char*, int) { return 0; }

int WeiHuangPrinter::PrintText(const char* text, int fontSize)
{
    // Returning before the counter keeps calls on a closed port from bringing the pause nearer.
    if (!IsOpen()) return 0;
    int result = 0;
    try {
        result = GongdaPrinter::SendTextJob(*this, portWriter(), text, fontSize);
    } catch (...) {
        result = 0;  // an allocation or the renderer failed: the job fails, and still counts
    }
    // Every tenth job on an open printer, done or not, lets the printer catch up.
    if (++textJobCount >= kPauseEvery) {
        textJobCount = 0;
        // Blocks the calling thread, after this job's result is already settled.
        if (pause) pause(kPauseMs);
    }
    return result;
}

int WeiHuangPrinter::PrintBitmap(const char* path)
{
    if (!IsOpen()) return 0;
    try {
        return GongdaPrinter::SendBitmapJob(*this, portWriter(), path);
    } catch (...) {
        return 0;
    }
}

int WeiHuangPrinter::PrintJsonFmt(const char* json)
{
    if (!IsOpen()) return 0;
    try {
        return SendLayoutJob(portWriter(), json);
    } catch (...) {
        return 0;
    }
}

int WeiHuangPrinter::OpenCashDrawer()
{
    // IsReady repeats IsOpen here; the second test matters only where a derived class overrides
    // it.
    if (!IsOpen() || !IsReady()) return 0;
    try {
        return GongdaPrinter::SendCommands(portWriter(), GongdaPrinter::DrawerCommands());
    } catch (...) {
        return 0;
    }
}

int WeiHuangPrinter::CutPaper()
{
    if (!IsOpen() || !IsReady()) return 0;
    try {
        return GongdaPrinter::SendCommands(portWriter(), {GongdaPrinter::CutCommand()});
    } catch (...) {
        return 0;
    }
}

int WeiHuangPrinter::JumpToNextPage()
{
    if (!IsOpen() || !IsReady()) return 0;
    try {
        return GongdaPrinter::SendCommands(portWriter(), {GongdaPrinter::NextLabelCommand()});
    } catch (...) {
        return 0;
    }
}
