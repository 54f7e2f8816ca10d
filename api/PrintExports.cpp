// The print, customer-display and version exports.
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include "api/ApiResult.h"
#include "api/Exports.h"
#include "api/Globals.h"
#include "config/Config.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "display/LineDisplay.h"

namespace {

tagPrintEntry MakeEntry(int type, std::string data = std::string(), int param = 0)
{
    tagPrintEntry e;
    e.type = type;
    e.data = std::move(data);
    e.param = param;
    e.hSemaphore = nullptr;
    e.result = 0;
    return e;
}

// Queues the job for the current printer's thread (queue mode) or runs it
// now on the current printer, on the current port (opened there when closed
// or open on the other printer's port). The first job of a queue waits until
// its thread has started (bounded, once).
int RunJob(const tagPrintEntry& entry, int failureCode)
{
    tagPrinterSelection sel = CurrentPrinterSelection();
    if (g_bPrintQueue) {
        if (sel.queue) {
            sel.queue->push(entry, sel.leftMargin);
            if (tagPrinterSlot* slot = PrinterSlotOf(sel.queue)) AwaitPrinterThreadStart(*slot);
        }
        return RESULT_OK;
    }
    BasePrint* printer = sel.printer;
    if (!printer) return failureCode;
    // The job holds the printer's lock from the open to its last byte: a job
    // of another host thread, or ClosePrinterEx, waits for it.
    DeviceLockGuard guard(DeviceLockFor(printer));
    try {
        OpenPrinterOnPort(printer, sel.port);
        if (RunPrintEntryWithMargin(printer, entry, sel.leftMargin)) return RESULT_OK;
        int code = printer->GetLastErrorCode();
        return code ? code : failureCode;
    } catch (...) {
        return failureCode;
    }
}

}  // namespace

// Whether the file can be opened for reading (others may read and write it
// meanwhile); it is closed again at once.
bool IsBitmapFileReadable(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

extern "C" int __stdcall PrintText(const char* text, int fontSize)
{
    if (g_bDebugMessage) LogInfo(std::string("PrintText:") + (text ? text : ""));
    if (fontSize < g_iDefaultSmallestFontSize) return RESULT_ERROR_2;
    if (fontSize > g_iDefaultBiggestFontSize) return RESULT_ERROR_3;
    return RunJob(MakeEntry(PRINT_ENTRY_TEXT, text ? text : "", fontSize), RESULT_ERROR_4);
}

extern "C" int __stdcall PrintBitmap(const char* path)
{
    if (g_bDebugMessage) LogInfo(std::string("PrintBitmapFile: ") + (path ? path : ""));
    if (!path || !IsBitmapFileReadable(path)) return RESULT_ERROR_5;
    return RunJob(MakeEntry(PRINT_ENTRY_BITMAP, path), RESULT_ERROR_1);
}

extern "C" int __stdcall PrintBitmapFile(const char* path)
{
    return PrintBitmap(path);
}

extern "C" int __stdcall PrintJsonFmt(const char* json)
{
    return RunJob(MakeEntry(PRINT_ENTRY_JSON, json ? json : ""), RESULT_ERROR_1);
}

extern "C" int __stdcall PrintCommand(const char* data, int length)
{
    // A negative length, or bytes promised at a null address, cannot be sent.
    if (length < 0 || (length > 0 && !data)) return RESULT_ERROR_1;
    std::string bytes = length > 0 ? std::string(data, (size_t)length) : std::string();
    return RunJob(MakeEntry(PRINT_ENTRY_COMMAND, std::move(bytes), length), RESULT_ERROR_1);
}

extern "C" int __stdcall CutPaper()
{
    return RunJob(MakeEntry(PRINT_ENTRY_CUT), RESULT_ERROR_1);
}

extern "C" int __stdcall OpenCashDrawerEx()
{
    return RunJob(MakeEntry(PRINT_ENTRY_CASHDRAWER), RESULT_ERROR_1);
}

extern "C" int __stdcall JumpToNextPage()
{
    LogMessage("Black Label Feeding");
    return RunJob(MakeEntry(PRINT_ENTRY_NEXTPAGE), RESULT_ERROR_1);
}

extern "C" int __stdcall BeginPrint()
{
    return RESULT_OK;
}

extern "C" int __stdcall OpenPrinter()
{
    return RESULT_OK;
}

extern "C" int __stdcall ClosePrinterEx()
{
    if (GetDisableClosePrinter() || g_bPrintQueue) return RESULT_OK;
    BasePrint* printer = CurrentPrinterSelection().printer;
    if (!printer) return RESULT_OK;
    DeviceLockGuard guard(DeviceLockFor(printer));
    try {
        if (printer->IsOpen()) printer->Close();
    } catch (...) {
    }
    return RESULT_OK;
}

// Customer display. Each export holds the display's device lock for its whole
// sequence (a clear and the texts of a view), so that two host threads never
// mix their bytes or their amounts; the display's own lock only covers one
// operation at a time. Once the library's unload has begun each returns at
// once with its result for a display that cannot be opened.

extern "C" int __stdcall ClearDisplayText()
{
    DeviceCall call(DISPLAY_CALLS, &g_LineDisplay);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        return g_LineDisplay.ClearDisplay() == 0 ? RESULT_OK : RESULT_ERROR_1;
    } catch (...) {
        return RESULT_ERROR_1;
    }
}

extern "C" int __stdcall ShowDisplayText(int column, int row, int /*unused*/, const char* text)
{
    DeviceCall call(DISPLAY_CALLS, &g_LineDisplay);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        return g_LineDisplay.ShowText(column, row, text) == 0 ? RESULT_OK : RESULT_ERROR_1;
    } catch (...) {
        return RESULT_ERROR_1;
    }
}

extern "C" int __stdcall ShowBalance(unsigned total, unsigned received, unsigned change)
{
    if (total > 999999u || received > 999999u || change > 999999u) return RESULT_ERROR_1;
    DeviceCall call(DISPLAY_CALLS, &g_LineDisplay);
    if (!call.admitted()) return RESULT_OK;
    try {
        g_LineDisplay.clearBeforeView = g_LineDisplay.viewMode != 1;
        g_LineDisplay.total = (int32_t)total;
        g_LineDisplay.received = (int32_t)received;
        g_LineDisplay.change = (int32_t)change;
        g_LineDisplay.viewMode = 1;
        g_LineDisplay.ClearDisplay();
        g_LineDisplay.ShowBalanceView();
    } catch (...) {
    }
    return RESULT_OK;
}

// Copies at most 29 characters of text (null: none) into a zero-filled field.
static void CopyProductText(char* field, size_t fieldSize, const char* text)
{
    memset(field, 0, fieldSize);
    if (!text) return;
    size_t n = strnlen(text, 29);
    memcpy(field, text, n);
}

extern "C" int __stdcall ShowProduct(const char* pluName, unsigned unitPrice, int priceType, int count,
                                     const char* unit, int roundType)
{
    if (g_bDebugMessage) {
        std::vector<char> line(1024);
        snprintf(line.data(), line.size(),
                 "plu name:%s\tunit price:%d\tprice_type:%d\tcount:%d\tunit:%s\troundtype:%d\n",
                 pluName ? pluName : "", (int)unitPrice, priceType, count, unit ? unit : "", roundType);
        LogInfo(line.data());
    }
    if (unitPrice > 999999u) return RESULT_ERROR_1;
    if (priceType != 0 && priceType != 1) return RESULT_ERROR_1;
    if (count < 0) return RESULT_ERROR_1;
    if (priceType == 1 && count > 1000) return RESULT_ERROR_1;
    if (roundType < 0 || roundType > 3) return RESULT_ERROR_1;

    tagProductInfo info;
    memset(&info, 0, sizeof info);
    CopyProductText(info.name, sizeof info.name, pluName);
    CopyProductText(info.unit, sizeof info.unit, unit);
    info.unitPrice = (int32_t)unitPrice;
    info.priceType = priceType;
    info.count = count;
    info.roundType = roundType;

    DeviceCall call(DISPLAY_CALLS, &g_LineDisplay);
    if (!call.admitted()) return RESULT_OK;
    try {
        g_LineDisplay.SetProductInfo(info);
        g_LineDisplay.clearBeforeView = g_LineDisplay.viewMode != 0;
        g_LineDisplay.viewMode = 0;
        g_LineDisplay.ClearDisplay();
        g_LineDisplay.ShowProductView();
    } catch (...) {
    }
    return RESULT_OK;
}

// Version

extern "C" void __stdcall Version(char* buffer)
{
    if (!buffer) return;
    char file[261] = {0};
    if (!GetModuleFileNameA(g_hInstance, file, 260)) return;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(file, &handle);
    if (size == 0) return;
    std::vector<char> block;
    try {
        block.resize(size);
    } catch (...) {
        return;
    }
    if (!GetFileVersionInfoA(file, 0, size, block.data())) return;
    struct LangCodePage { WORD language; WORD codePage; };
    LangCodePage* pairs = nullptr;
    UINT bytes = 0;
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", (LPVOID*)&pairs, &bytes) || !pairs)
        return;
    for (UINT i = 0; i < bytes / sizeof(LangCodePage); ++i) {
        char key[64];
        snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\ProductVersion", pairs[i].language,
                 pairs[i].codePage);
        char* value = nullptr;
        UINT len = 0;
        if (VerQueryValueA(block.data(), key, (LPVOID*)&value, &len) && value) {
            strcpy(buffer, "ZAN DLL ");
            strcat(buffer, value);
        }
    }
}

extern "C" bool __stdcall correctVersion()
{
    char buffer[50] = {0};
    Version(buffer);
    return WriteDllVersion(buffer);
}
