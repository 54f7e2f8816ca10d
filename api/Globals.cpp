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
#include "class/scale/Dialog06/Dialog06ModeScale.h"
#include "class/scale/Dialog06/StreamModeScale.h"
#include "printer/InstructPrint.h"
#include "printer/Lyn6300I.h"
#include "class/scale/ScaleModuleScale.h"
#include "class/scale/ScaleModuleSocketScale.h"
#include "class/scale/QT310ModeScale.h"
#include "class/scale/QT5200ModeScale.h"
#include "class/scale/MX7KScale.h"
#include "printer/WeiHuangPrinter.h"
#include "printer/GongdaPrinter.h"
#include "printer/TopwayPrinter.h"
#include "printer/KQ40Printer.h"
#include "printer/KQ40UsbComPrinter.h"

// Construction order (reversed for destruction after the detach step).
ScaleModuleScale g_ScaleModuleScale;
ScaleModuleSocketScale g_ScaleModuleSocketScale;
Dialog06ModeScale g_Dialog06ModeScale;
StreamModeScale g_StreamModeScale;
QT310ModeScale g_QT310ModeScale;
QT5200ModeScale g_QT5200ModeScale;
MX7KScale g_MX7KScale;

LineDisplay g_LineDisplay;

// Built from a literal rather than from g_strParallelPortPrinter: the two
// live in different files, whose construction order is not fixed. Start-up
// sets it from the setting before anything reads it.
std::string g_strCurPort = "LPT1";

WeiHuangPrinter g_WeiHuangPrinter;
InstructPrint g_InstructPrint;
GongdaPrinter g_GongdaPrinter;
TopwayPrinter g_TopwayPrinter;
TopwayPrinterUSB g_TopwayPrinterUSB;
TopwayPrinter1601A g_TopwayPrinter1601A;
TopwayPrinter1602ALabel g_TopwayPrinter1602ALabel;
TopwayPrinter1602AReceipt g_TopwayPrinter1602AReceipt;
KQ40Printer g_KQ40Printer;
KQ40UsbComPrinter g_KQ40UsbComPrinter;
Lyn6300I g_Lyn6300I;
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

BasePrint* PrinterForType(int type, int slot)
{
    switch (type) {
    case 0: return &g_InstructPrint;
    case 1: return &g_WeiHuangPrinter;
    case 2: return &g_GongdaPrinter;
    case 3: return &g_TopwayPrinter;
    case 4: return &g_TopwayPrinterUSB;
    case 6: return &g_TopwayPrinter1601A;
    case 7: return &g_TopwayPrinter1602ALabel;
    case 8: return &g_TopwayPrinter1602AReceipt;
    case 5: return &g_Lyn6300I;
    case 9: return &g_KQ40Printer;
    case 90: return &g_KQ40UsbComPrinter;
    default:
        // Unlisted: printer 1 is the default instruction printer, printer 2 none.
        if (slot == PRINTER_SLOT_1) return &g_InstructPrint;
        return &g_NonePrinter;
    }
}

BaseScale* ScaleForType(int commMode)
{
    switch (commMode) {
    case 0: return &g_Dialog06ModeScale;
    case 2: return &g_QT310ModeScale;
    case 3: return &g_QT5200ModeScale;
    case 4: return &g_MX7KScale;
    case 5: return &g_ScaleModuleScale;
    case 6: return &g_ScaleModuleSocketScale;
    default: return &g_StreamModeScale;   // 1 and every number without a scale of its own
    }
}

int DecimalPointPositionOf(BaseScale* scale)
{
    if (MX7KScale* mx = dynamic_cast<MX7KScale*>(scale)) return mx->m_spec.pointPosition;
    return 3;
}

DeviceLock& DeviceLockFor(const void* device)
{
    // Built on first use; entries are never removed, so references stay
    // valid. The table's own lock is a DeviceLock too, so that a printer
    // thread ended by force at unload can never leave it held.
    static DeviceLock tableLock;
    static std::map<const void*, DeviceLock> table;
    DeviceLockGuard g(tableLock);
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
