// The global device objects, in the order in which they are built (and so,
// reversed, destroyed after the library's detach step), and the selection of
// the current scale and printers.
#include "api/Globals.h"
#include <map>
#include <mutex>
#include "api/ApiResult.h"
#include "config/Settings.h"
#include "display/LineDisplay.h"
#include "printer/NonePrinter.h"
#if __has_include("class/scale/Dialog06/StreamModeScale.h")
#include "class/scale/Dialog06/Dialog06ModeScale.h"
#include "class/scale/Dialog06/StreamModeScale.h"
#define NUVEX_HAVE_DIALOG06_SCALES 1
#endif
#if __has_include("printer/InstructPrint.h")
#include "printer/InstructPrint.h"
#define NUVEX_HAVE_INSTRUCT_PRINT 1
#endif
#if __has_include("printer/Lyn6300I.h")
#include "printer/Lyn6300I.h"
#define NUVEX_HAVE_LYN6300I 1
#endif

// Scales. The scale-module, driver-based and weighing-module scales
// (COMMMODE 2 to 6) are not part of this build; their numbers read through
// the stream scale, as every number without a scale of its own does.
#ifdef NUVEX_HAVE_DIALOG06_SCALES
Dialog06ModeScale g_Dialog06ModeScale;
StreamModeScale g_StreamModeScale;
#endif

LineDisplay g_LineDisplay;

// Built from a literal rather than from g_strParallelPortPrinter: the two
// live in different files, whose construction order is not fixed. Start-up
// sets it from the setting before anything reads it.
std::string g_strCurPort = "LPT1";

// Printers. The WeiHuang, Gongda, Topway and KQ40 families (types 1, 2, 3,
// 4, 6, 7, 8, 9 and 90) are not part of this build; their numbers give the
// fallback printer of each slot.
#ifdef NUVEX_HAVE_INSTRUCT_PRINT
InstructPrint g_InstructPrint;
#endif
#ifdef NUVEX_HAVE_LYN6300I
Lyn6300I g_Lyn6300I;
#endif
NonePrinter g_NonePrinter;

PrintQueue g_printQueue1;
PrintQueue g_printQueue2;

BasePrint* g_pPrinter1 = nullptr;
BasePrint* g_pPrinter2 = nullptr;
BasePrint* g_pCurPrinter = nullptr;
PrintQueue* g_pCurQueue = &g_printQueue1;
HANDLE g_hPrinterThread1 = nullptr;
HANDLE g_hPrinterThread2 = nullptr;
volatile LONG g_iCurLeftMargin = 9;

tagPrinterSlot g_printerSlot1 = {&g_printQueue1, &g_pPrinter1, &g_strParallelPortPrinter};
tagPrinterSlot g_printerSlot2 = {&g_printQueue2, &g_pPrinter2, &g_strParallelPortPrinter2};

static BasePrint* DefaultInstructionPrinter()
{
#ifdef NUVEX_HAVE_INSTRUCT_PRINT
    return &g_InstructPrint;
#else
    return &g_NonePrinter;
#endif
}

BasePrint* PrinterForType(int type, int slot)
{
    BasePrint* fallback = slot == PRINTER_SLOT_1 ? DefaultInstructionPrinter()
                                                 : static_cast<BasePrint*>(&g_NonePrinter);
    switch (type) {
    case 0:
        return DefaultInstructionPrinter();
#ifdef NUVEX_HAVE_LYN6300I
    case 5:
        return &g_Lyn6300I;
#endif
    default:
        return fallback;
    }
}

BaseScale* ScaleForType(int commMode)
{
#ifdef NUVEX_HAVE_DIALOG06_SCALES
    if (commMode == 0) return &g_Dialog06ModeScale;
    return &g_StreamModeScale;
#else
    (void)commMode;
    return nullptr;
#endif
}

DeviceLock& DeviceLockFor(const void* device)
{
    // Built on first use; entries are never removed, so references stay valid.
    static std::mutex tableLock;
    static std::map<const void*, DeviceLock> table;
    std::lock_guard<std::mutex> g(tableLock);
    return table[device];
}

// Rendering reads the process-wide iPaperLeftMargin; one job at a time sets
// it to its own margin.
static DeviceLock& MarginLock()
{
    static DeviceLock lock;
    return lock;
}

bool RunPrintEntryWithMargin(BasePrint* printer, const tagPrintEntry& entry, int leftMargin)
{
    DeviceLockGuard guard(MarginLock());
    iPaperLeftMargin = leftMargin;
    bool ok = false;
    try {
        ok = printer->RunPrintEntry(entry);
    } catch (...) {
        ok = false;
    }
    iPaperLeftMargin = g_iCurLeftMargin;
    return ok;
}

static void SetCurrentMargin(int margin)
{
    InterlockedExchange(&g_iCurLeftMargin, margin);
    // A job that runs now keeps its own margin and puts the current one back
    // when it ends.
    if (MarginLock().lock(0)) {
        iPaperLeftMargin = margin;
        MarginLock().unlock();
    }
}

static std::mutex& SelectionLock()
{
    static std::mutex lock;
    return lock;
}

tagPrinterSelection CurrentPrinterSelection()
{
    std::lock_guard<std::mutex> g(SelectionLock());
    return tagPrinterSelection{g_pCurPrinter, g_pCurQueue, g_strCurPort, (int)g_iCurLeftMargin};
}

static void Select(BasePrint* printer, PrintQueue* queue, const std::string& port, int margin)
{
    {
        std::lock_guard<std::mutex> g(SelectionLock());
        g_pCurPrinter = printer;
        g_pCurQueue = queue;
        g_strCurPort = port;
        InterlockedExchange(&g_iCurLeftMargin, margin);
    }
    SetCurrentMargin(margin);
}

extern "C" int __stdcall SelectPrinter1()
{
    Select(g_pPrinter1, &g_printQueue1, g_strParallelPortPrinter, g_iPaperLeftMargin);
    return RESULT_OK;
}

extern "C" int __stdcall SelectPrinter2()
{
    Select(g_pPrinter2, &g_printQueue2, g_strParallelPortPrinter2, g_iPaperLeftMargin2);
    return RESULT_OK;
}
