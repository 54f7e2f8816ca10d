// Finding config.ini and reading the settings: one reader per key, each
// searching the INI file afresh and returning the key's value or its built-in
// default. The readers keep no state and never write the INI file.
#pragma once
#include <windows.h>
#include <string>

// Where config.ini is read from, found afresh at every call: "vemo" on the
// system drive, beside the library, the Windows folder (library's folder
// first when a file "toppriority" lies beside it); Windows\vemo when none.
std::string GetIniFilePath();
// True when the file exists and may be read.
bool IsFileReadable(const std::string& path);
// Folder of the library file (g_hInstance), with its trailing backslash.
std::string GetModuleFolder();
// The Windows folder, without trailing backslash; empty when unknown.
std::string GetWindowsFolder();
// The environment variable "SystemDrive" (such as "C:"); empty when unset.
std::string GetSystemDrive();

// Section DEBUG
bool GetDebugMessage();              // MESSAGE
bool GetDebugWeightMsg();            // WEIGHTMSG
// Section CONFIG
int GetCommPortScale();              // COMMPORT_SCALE
std::string GetScalePortName();      // SCALE_PORT_NAME
int GetCommPortLineDisplay();        // COMMPORT_LINEDISPLAY
std::string GetCommParamScale();     // COMMPARAM_SCALE
std::string GetComm310ParamScale();  // COMM310PARAM_SCALE
std::string GetCommParamLineDisplay();   // COMMPARAM_LINEDISPLAY
std::string GetParallelPortPrinter();    // PARALLELPORT_PRINTER
std::string GetParallelPortPrinter2();   // PARALLELPORT_PRINTER2
bool GetUfIsUnstableZero();          // UFISUNSTABLEZERO
int GetCommMode();                   // COMMMODE
int GetPrinterType();                // PRINTER_TYPE
int GetPrinter2Type();               // PRINTER2_TYPE
bool GetLinelessPrinterSensor();     // LINELESSPRINTERSENSOR
bool GetLabelPrinterSensor();        // LABELPRINTERSENSOR
bool GetReadUntilStable();           // READUNTILSTABLE
int GetUnstableTryAgainTime();       // UNSTABLETRYAGAINTIME
int GetPaperLeftMargin();            // PAPERLEFTMARGIN
int GetPaperLeftMargin2();           // PAPERLEFTMARGIN2
int GetPaperRightMargin();           // PAPERRIGHTMARGIN
int GetPrinterWidth();               // PRINTERWIDTH
int GetTextExtraHeight();            // TextExtraHeight
bool GetSplitPrint();                // SPLITPRINT
bool GetSplitTooLong();              // SPLITTOOLONG
int GetPaperLeftMarginDot();         // PAPERLEFTMARGINDOT
bool GetHV735ScaleFetchMode();       // HV735ScaleFetchMode
std::string GetQT310SpecList();      // Windows\vemo\QT310SPECLIST.json, or the QT310 default
bool GetAutoWriteQT310Spec();        // AutoWriteQT310Spec
std::string GetQT5200SpecList();     // Windows\vemo\QT310SPECLIST.json, or the QT5200 default
WORD GetMaxSearchForBlackLabel();    // MAXSEARCHFORBLACKLABEL (low 16 bits)
bool GetQT310ZeroResetOnStart();     // QT310ZeroResetOnStart
bool GetSIIWriteMSB();               // SIIWriteMSB
bool GetPrintQueue();                // PRINTQUEUE
std::string GetMX7000CheckSumString();   // MX7000CHECKSUMSTRING
bool GetMX7000WriteCheckSum();       // MX7000WRITECHECKSUM
std::string GetDefaultFontFace();    // DEFAULTFONTFACE (default: string-table entry 14)
bool GetDefaultFontBold();           // DEFAULTFONTBOLD
int GetDefaultSmallestFontSize();    // DEFAULTSMALLESTFONTSIZE
int GetDefaultBiggestFontSize();     // DEFAULTBIGGESTFONTSIZE
int GetPrintDensity();               // PRINTDENSITY
int GetSplitBitmapSizeMM();          // SplitBitmapSizeMM
int GetSplitBitmapDelay();           // SplitBitmapDelay
int GetLYN4100TareMode();            // LYN4100_TARE_MODE
bool GetReadPrice();                 // READ_PRICE
bool GetIsWeightG();                 // IS_WEIGHT_G
std::string GetScaleModuleIp();      // SCALEMODULE_IP
int GetScaleModulePort();            // SCALEMODULE_PORT
bool GetFeedOnlyNoCut();             // FEED_ONLY_NO_CUT (non-zero counts)
int GetFeedBeforeCut();              // FEED_BEFORE_CUT
bool GetDisableClosePrinter();       // DISABLE_CLOSE_PRINTER (non-zero counts; read at every call)
// Readers offered for keys that nothing uses at present.
int GetFeedLineAfterTimeout();       // FEEDLINEAFTERTIMEOUT
int GetFeedAfterJump();              // FEEDAFTERJUMP
int GetTimeoutAfterPrint();          // TIMEOUTAFTERPRINT

// Writes one entry into Windows\vemo\hardware.ini (the folder is not
// created); true when written.
bool WriteHardwareIni(const std::string& section, const std::string& key, const std::string& value);
// The version entry: DESCRIPTION / DLL_VERSION of hardware.ini.
bool WriteDllVersion(const std::string& version);
