// Process-wide settings. Start-up fills them once from config.ini, before any
// thread of the library exists; afterwards they are only read.
#pragma once
#include <windows.h>
#include <string>

class BaseScale;

extern HINSTANCE g_hInstance;     // the library's module handle
extern BaseScale* g_pScale;       // the scale chosen at start-up
// Set by the library's entry point when its detach runs because the process
// exits: the system has then already ended every other thread, so a lock one
// of them held stays taken and an event it would have set stays clear. The
// close steps of the devices then wait for none of them.
extern volatile bool g_bProcessExiting;
// Left margin (mm) of the printer whose job this thread renders: each thread
// has its own, set from the job for the time it runs, so that jobs of two
// printers can render at once, each with its own margin.
extern thread_local int iPaperLeftMargin;

extern bool g_bDebugMessage;              // DEBUG/MESSAGE
extern bool g_bDebugWeightMsg;            // DEBUG/WEIGHTMSG
extern int g_iCommPortScale;              // COMMPORT_SCALE
extern std::string g_strScalePortName;    // SCALE_PORT_NAME
extern int g_iCommPortLineDisplay;        // COMMPORT_LINEDISPLAY
extern std::string g_strCommParamScale;   // COMMPARAM_SCALE
extern std::string g_strComm310ParamScale;     // COMM310PARAM_SCALE
extern std::string g_strCommParamLineDisplay;  // COMMPARAM_LINEDISPLAY
extern std::string g_strParallelPortPrinter;   // PARALLELPORT_PRINTER
extern std::string g_strParallelPortPrinter2;  // PARALLELPORT_PRINTER2
extern bool g_bUfIsUnstableZero;          // UFISUNSTABLEZERO
extern int g_iCommMode;                   // COMMMODE
extern int g_iPrinterType;                // PRINTER_TYPE
extern int g_iPrinter2Type;               // PRINTER2_TYPE
extern bool g_bLinelessPrinterSensor;     // LINELESSPRINTERSENSOR
extern bool g_bLabelPrinterSensor;        // LABELPRINTERSENSOR
extern bool g_bReadUntilStable;           // READUNTILSTABLE
extern int g_iUnstableTryAgainTime;       // UNSTABLETRYAGAINTIME
extern int g_iPaperLeftMargin;            // PAPERLEFTMARGIN
extern int g_iPaperLeftMargin2;           // PAPERLEFTMARGIN2
extern int g_iPaperRightMargin;           // PAPERRIGHTMARGIN
extern int g_iPrinterWidth;               // PRINTERWIDTH
extern int g_iTextExtraHeight;            // TextExtraHeight
extern bool g_bSplitPrint;                // SPLITPRINT
extern bool g_bSplitTooLong;              // SPLITTOOLONG
extern int g_iPaperLeftMarginDot;         // PAPERLEFTMARGINDOT
extern bool g_bHV735ScaleFetchMode;       // HV735ScaleFetchMode
extern std::string g_strQT310SpecList;    // QT310SPECLIST.json
extern bool g_bAutoWriteQT310Spec;        // AutoWriteQT310Spec
extern std::string g_strQT5200SpecList;   // QT310SPECLIST.json (QT5200 default)
extern WORD g_wMaxSearchForBlackLabel;    // MAXSEARCHFORBLACKLABEL
extern bool g_bQT310ZeroResetOnStart;     // QT310ZeroResetOnStart
extern bool g_bSIIWriteMSB;               // SIIWriteMSB
extern bool g_bPrintQueue;                // PRINTQUEUE
extern std::string g_strMX7000CheckSumString;  // MX7000CHECKSUMSTRING
extern bool g_bMX7000WriteCheckSum;       // MX7000WRITECHECKSUM
extern std::string g_strDefaultFontFace;  // DEFAULTFONTFACE
extern bool g_bDefaultFontBold;           // DEFAULTFONTBOLD
extern int g_iDefaultSmallestFontSize;    // DEFAULTSMALLESTFONTSIZE
extern int g_iDefaultBiggestFontSize;     // DEFAULTBIGGESTFONTSIZE
extern int g_iPrintDensity;               // PRINTDENSITY
extern int g_iSplitBitmapSizeMM;          // SplitBitmapSizeMM
extern int g_iSplitBitmapDelay;           // SplitBitmapDelay
extern int g_iLYN4100TareMode;            // LYN4100_TARE_MODE
extern bool g_bReadPrice;                 // READ_PRICE
extern bool g_bIsWeightG;                 // IS_WEIGHT_G
extern std::string g_strScaleModuleIp;    // SCALEMODULE_IP
extern int g_iScaleModulePort;            // SCALEMODULE_PORT
extern bool g_bFeedOnlyNoCut;             // FEED_ONLY_NO_CUT
extern int g_iFeedBeforeCut;              // FEED_BEFORE_CUT

// Puts every setting back to its built-in default (the values a library
// loaded without any config.ini would have). Used before start-up reads the
// file, and by tests.
void ResetSettingsToDefaults();
