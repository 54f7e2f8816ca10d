/*
 * Looks up program settings through the Windows profile functions and writes entries to a separate
 * hardware.ini. A reader hands its key and built-in default to ReadInt, ReadText or one of the two
 * flag helpers, which ask GetIniFilePath for the file, so an edited or newly added config.ini
 * takes effect at the next call. The two parameter lists take another path: ReadSpecList returns
 * the text of a JSON file without parsing it. g_hInstance must be set before the first call, since
 * both the search and the default font name depend on it.
 */
#include "config/Config.h"
#include "config/Settings.h"
#include <ext/stdio_filebuf.h>
#include <io.h>
#include <share.h>
#include <cstdio>
#include <istream>
#include <vector>

namespace {

// Brings its own leading backslash because the drive and the Windows folder come without a
// trailing one: "C:" + kVemo + kSep + kConfigIni gives C:\vemo\config.ini. The module folder ends
// in a backslash and takes the file name directly.
const char kVemo[] = "\\vemo";
const char kSep[] = "\\";
const char kConfigIni[] = "config.ini";
const char kTopPriority[] = "toppriority";
const char kSpecListFile[] = "QT310SPECLIST.json";
const char kHardwareIni[] = "hardware.ini";

const char kSectionConfig[] = "CONFIG";
const char kSectionDebug[] = "DEBUG";

const int kTextBufferSize = 30;   // 29 characters and the terminating zero

// Built-in parameter lists, used only when the list file cannot be opened.
const char kQT310DefaultSpecList[] =
    "{ "
    "\t\"0\" : \"01011011\","
    "\t\"1\" : \"00011110\","
    "\t\"2\" : \"00000111\","
    "\t\"3\" : \"01100111\","
    "\t\"4\" : \"00001000\","
    "\t\"5\" : \"00000000\","
    "\t\"6\" : \"00000000\","
    "\t\"7\" : \"10000100\","
    "\t\"8\" : \"00000000\","
    "\t\"9\" : \"01001000\","
    "\t\"10\" : \"00000000\","
    "\t\"11\" : \"01000000\","
    "\t\"12\" : \"00000001\","
    "\t\"13\" : \"00010000\","
    "\t\"14\" : \"00100000\","
    "\t\"15\" : \"00000000\","
    "\t\"16\" : \"00000000\","
    "\t\"17\" : \"00000001\","
    "\t\"18\" : \"00000000\","
    "\t\"19\" : \"00000000\""
    "\t}";

// Forty entries of four digits, where the QT310 list has twenty of eight. A built-in list is
// returned with its tabs and blanks, while text from the file has lost them, so a parser must
// accept both forms.
const char kQT5200DefaultSpecList[] =
    "{ "
    "\t\"0\" : \"1110\","
    "\t\"1\" : \"0011\","
    "\t\"2\" : \"0101\","
    "\t\"3\" : \"1011\","
    "\t\"4\" : \"0101\","
    "\t\"5\" : \"0110\","
    "\t\"6\" : \"1101\","
    "\t\"7\" : \"1000\","
    "\t\"8\" : \"0000\","
    "\t\"9\" : \"0000\","
    "\t\"10\" : \"0000\","
    "\t\"11\" : \"0000\","
    "\t\"12\" : \"0000\","
    "\t\"13\" : \"0000\","
    "\t\"14\" : \"0000\","
    "\t\"15\" : \"0000\","
    "\t\"16\" : \"0000\","
    "\t\"17\" : \"0000\","
    "\t\"18\" : \"0000\","
    "\t\"19\" : \"0000\","
    "\t\"20\" : \"0000\","
    "\t\"21\" : \"0000\","
    "\t\"22\" : \"0000\","
    "\t\"23\" : \"0000\","
    "\t\"24\" : \"0000\","
    "\t\"25\" : \"0010\","
    "\t\"26\" : \"0000\","
    "\t\"27\" : \"0110\","
    "\t\"28\" : \"0000\","
    "\t\"29\" : \"0000\","
    "\t\"30\" : \"0000\","
    "\t\"31\" : \"0000\","
    "\t\"32\" : \"0000\","
    "\t\"33\" : \"0000\","
    "\t\"34\" : \"0000\","
    "\t\"35\" : \"0000\","
    "\t\"36\" : \"0000\","
    "\t\"37\" : \"0000\","
    "\t\"38\" : \"0000\","
    "\t\"39\" : \"0000\""
    "\t}";

// The default is returned when the key is missing. The API returns an unsigned number; the cast
// turns a default such as -1 back into a negative one.
int ReadInt(const char* section, const char* key, int def)
{
    return (int)GetPrivateProfileIntA(section, key, def, GetIniFilePath().c_str());
}

// Any number other than 1 is off. For a flag whose default is 1, a missing key therefore means on,
// while 0 and 2 both mean off.
bool ReadFlagExactlyOne(const char* section, const char* key, int def)
{
    return ReadInt(section, key, def) == 1;
}

// Here 2 or -1 also switches the flag on, unlike in ReadFlagExactlyOne.
bool ReadFlagNonZero(const char* section, const char* key, int def)
{
    return ReadInt(section, key, def) != 0;
}

// Values and defaults alike are cut to 29 characters, so a longer name or parameter text arrives
// shortened.
std::string ReadText(const char* section, const char* key, const char* def)
{
    std::string value(kTextBufferSize, '\0');
    DWORD n = GetPrivateProfileStringA(section, key, def, &value[0], kTextBufferSize,
                                       GetIniFilePath().c_str());
    if (n >= (DWORD)kTextBufferSize) n = kTextBufferSize - 1;
    // The string was created with 30 zero characters as the API's buffer; this drops the unused
    // ones, which would otherwise count as part of the value.
    value.resize(n);
    return value;
}

// The whole list file with every white-space character removed; the given
// default only when the file cannot be opened.
std::string ReadSpecList(const char* defaultText)
{
    std::string path = GetWindowsFolder() + kVemo + kSep + kSpecListFile;
    // Shared for reading, writing and deleting, so that nobody else's open
    // handle keeps us out, nor ours them.
    FILE* fp = _fsopen(path.c_str(), "r", _SH_DENYNO);
    if (!fp)
        return defaultText;
    // From here on the default is out of play: a list file that is empty gives an empty string.
    std::string result;
    {
        // Built on an open FILE*, this buffer does not close it. The inner block ends the buffer's
        // life before fclose, so it never refers to a closed file.
        __gnu_cxx::stdio_filebuf<char> buf(fp, std::ios::in);
        std::istream in(&buf);
        std::string word;
        // Extraction splits at white space, inside quotes too: "0" : "0101" turns into "0":"0101"
        // and "a b" into "ab".
        while (in >> word)
            result += word;
    }
    fclose(fp);
    return result;
}

}  // namespace

bool IsFileReadable(const std::string& path)
{
    return _access(path.c_str(), 4) == 0;
}

// For C:\app\scale.dll the result is C:\app\. It is empty when the name cannot be found or has no
// backslash.
std::string GetModuleFolder()
{
    char buf[MAX_PATH] = {0};
    DWORD n = GetModuleFileNameA(g_hInstance, buf, MAX_PATH);
    // A path that is too long fills the buffer and returns MAX_PATH; the last place is left to the
    // terminating zero.
    if (n >= MAX_PATH) n = MAX_PATH - 1;
    std::string name(buf, n);
    size_t pos = name.find_last_of('\\');
    if (pos == std::string::npos)
        return std::string();
    return name.substr(0, pos + 1);
}

std::string GetWindowsFolder()
{
    char buf[MAX_PATH] = {0};
    UINT n = GetWindowsDirectoryA(buf, MAX_PATH);
    // The API returns 0 on failure and the needed size when the buffer is too small; either way
    // the buffer holds no usable path.
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    return std::string(buf, n);
}

std::string GetSystemDrive()
{
    std::vector<char> buf(64);
    // Values up to 63 characters fit at the first try. Looping instead of retrying once covers a
    // variable that grows between two calls.
    for (;;) {
        DWORD n = GetEnvironmentVariableA("SystemDrive", buf.data(), (DWORD)buf.size());
        if (n == 0)
            return std::string();
        // When the value fits, n leaves out the terminating zero and so is below the buffer size;
        // otherwise n is the size required.
        if (n < buf.size())
            return std::string(buf.data(), n);
        buf.resize(n + 1);   // n is the size needed, terminating zero included
    }
}

// With drive C: and the library in C:\app, the order is C:\vemo, C:\app, C:\Windows. The file
// found first is used alone: a key missing there gives the built-in default, even if another
// config.ini has it.
std::string GetIniFilePath()
{
    const std::string moduleFolder = GetModuleFolder();
    const std::string windowsFolder = GetWindowsFolder();
    const std::string a = GetSystemDrive() + kVemo + kSep + kConfigIni;
    const std::string b = moduleFolder + kConfigIni;
    const std::string c = windowsFolder + kSep + kConfigIni;
    const std::string d = windowsFolder + kVemo + kSep + kConfigIni;

    // Pointers to the local strings above, so the winner must be returned as a copy.
    const std::string* order[3] = {&a, &b, &c};
    // Only the presence of this file counts, not its content. It swaps the first two places; the
    // Windows folder stays last.
    if (IsFileReadable(moduleFolder + kTopPriority)) {
        order[0] = &b;
        order[1] = &a;
    }
    for (const std::string* candidate : order)
        if (IsFileReadable(*candidate))
            return *candidate;
    // Returned untested. If this file does not exist either, the profile functions hand back the
    // defaults.
    return d;
}

// Section DEBUG
bool GetDebugMessage() { return ReadFlagExactlyOne(kSectionDebug, "MESSAGE", 0); }
bool GetDebugWeightMsg() { return ReadFlagExactlyOne(kSectionDebug, "WEIGHTMSG", 0); }

// Section CONFIG
int GetCommPortScale() { return ReadInt(kSectionConfig, "COMMPORT_SCALE", 4); }
std::string GetScalePortName() { return ReadText(kSectionConfig, "SCALE_PORT_NAME", ""); }
int GetCommPortLineDisplay() { return ReadInt(kSectionConfig, "COMMPORT_LINEDISPLAY", 0); }
std::string GetCommParamScale() { return ReadText(kSectionConfig, "COMMPARAM_SCALE", "9600, n, 8, 1"); }
std::string GetComm310ParamScale() { return ReadText(kSectionConfig, "COMM310PARAM_SCALE", "38400, E, 8, 1"); }
std::string GetCommParamLineDisplay() { return ReadText(kSectionConfig, "COMMPARAM_LINEDISPLAY", "9600, n, 8, 1"); }
std::string GetParallelPortPrinter() { return ReadText(kSectionConfig, "PARALLELPORT_PRINTER", "LPT1"); }
std::string GetParallelPortPrinter2() { return ReadText(kSectionConfig, "PARALLELPORT_PRINTER2", "LPT1"); }
bool GetUfIsUnstableZero() { return ReadFlagExactlyOne(kSectionConfig, "UFISUNSTABLEZERO", 1); }
int GetCommMode() { return ReadInt(kSectionConfig, "COMMMODE", 1); }
int GetPrinterType() { return ReadInt(kSectionConfig, "PRINTER_TYPE", 0); }
// The default -1 lets a caller tell a missing key from type 0, which is the default of the first
// printer.
int GetPrinter2Type() { return ReadInt(kSectionConfig, "PRINTER2_TYPE", -1); }
bool GetLinelessPrinterSensor() { return ReadFlagExactlyOne(kSectionConfig, "LINELESSPRINTERSENSOR", 0); }
bool GetLabelPrinterSensor() { return ReadFlagExactlyOne(kSectionConfig, "LABELPRINTERSENSOR", 0); }
bool GetReadUntilStable() { return ReadFlagExactlyOne(kSectionConfig, "READUNTILSTABLE", 0); }
int GetUnstableTryAgainTime() { return ReadInt(kSectionConfig, "UNSTABLETRYAGAINTIME", 200); }
int GetPaperLeftMargin() { return ReadInt(kSectionConfig, "PAPERLEFTMARGIN", 9); }
int GetPaperLeftMargin2() { return ReadInt(kSectionConfig, "PAPERLEFTMARGIN2", 9); }
int GetPaperRightMargin() { return ReadInt(kSectionConfig, "PAPERRIGHTMARGIN", 11); }
int GetPrinterWidth() { return ReadInt(kSectionConfig, "PRINTERWIDTH", 72); }
// Profile key names are matched without regard to case, so the mixed spelling here and in a few
// other keys does not matter.
int GetTextExtraHeight() { return ReadInt(kSectionConfig, "TextExtraHeight", 0); }
bool GetSplitPrint() { return ReadFlagExactlyOne(kSectionConfig, "SPLITPRINT", 0); }
bool GetSplitTooLong() { return ReadFlagExactlyOne(kSectionConfig, "SPLITTOOLONG", 0); }
int GetPaperLeftMarginDot() { return ReadInt(kSectionConfig, "PAPERLEFTMARGINDOT", 0); }
bool GetHV735ScaleFetchMode() { return ReadFlagExactlyOne(kSectionConfig, "HV735ScaleFetchMode", 0); }
std::string GetQT310SpecList() { return ReadSpecList(kQT310DefaultSpecList); }
bool GetAutoWriteQT310Spec() { return ReadFlagExactlyOne(kSectionConfig, "AutoWriteQT310Spec", 1); }
std::string GetQT5200SpecList() { return ReadSpecList(kQT5200DefaultSpecList); }
// Values outside 16 bits wrap instead of being limited: 65736 gives 200 and -1 gives 65535.
WORD GetMaxSearchForBlackLabel() { return (WORD)(ReadInt(kSectionConfig, "MAXSEARCHFORBLACKLABEL", 200) & 0xFFFF); }
bool GetQT310ZeroResetOnStart() { return ReadFlagExactlyOne(kSectionConfig, "QT310ZeroResetOnStart", 1); }
bool GetSIIWriteMSB() { return ReadFlagExactlyOne(kSectionConfig, "SIIWriteMSB", 1); }
bool GetPrintQueue() { return ReadFlagExactlyOne(kSectionConfig, "PRINTQUEUE", 1); }
// Kept as text, so leading zeros in the entry survive.
std::string GetMX7000CheckSumString() { return ReadText(kSectionConfig, "MX7000CHECKSUMSTRING", "47195032"); }
bool GetMX7000WriteCheckSum() { return ReadFlagExactlyOne(kSectionConfig, "MX7000WRITECHECKSUM", 0); }

// The default comes from the library's string table; if entry 14 is missing, it is empty. ReadText
// still cuts a long name to 29 characters.
std::string GetDefaultFontFace()
{
    char def[200] = {0};
    int n = LoadStringA(g_hInstance, 14, def, sizeof def);
    if (n <= 0)
        def[0] = '\0';
    return ReadText(kSectionConfig, "DEFAULTFONTFACE", def);
}

bool GetDefaultFontBold() { return ReadFlagExactlyOne(kSectionConfig, "DEFAULTFONTBOLD", 0); }
int GetDefaultSmallestFontSize() { return ReadInt(kSectionConfig, "DEFAULTSMALLESTFONTSIZE", 8); }
int GetDefaultBiggestFontSize() { return ReadInt(kSectionConfig, "DEFAULTBIGGESTFONTSIZE", 72); }
int GetPrintDensity() { return ReadInt(kSectionConfig, "PRINTDENSITY", 110); }
int GetSplitBitmapSizeMM() { return ReadInt(kSectionConfig, "SplitBitmapSizeMM", 90); }
int GetSplitBitmapDelay() { return ReadInt(kSectionConfig, "SplitBitmapDelay", 500); }
int GetLYN4100TareMode() { return ReadInt(kSectionConfig, "LYN4100_TARE_MODE", 0); }
bool GetReadPrice() { return ReadFlagExactlyOne(kSectionConfig, "READ_PRICE", 0); }
bool GetIsWeightG() { return ReadFlagExactlyOne(kSectionConfig, "IS_WEIGHT_G", 0); }
// The address is handed on as text and not checked here, nor is the port number below.
std::string GetScaleModuleIp() { return ReadText(kSectionConfig, "SCALEMODULE_IP", "127.0.0.1"); }
int GetScaleModulePort() { return ReadInt(kSectionConfig, "SCALEMODULE_PORT", 5678); }
bool GetFeedOnlyNoCut() { return ReadFlagNonZero(kSectionConfig, "FEED_ONLY_NO_CUT", 0); }
int GetFeedBeforeCut() { return ReadInt(kSectionConfig, "FEED_BEFORE_CUT", 4); }
bool GetDisableClosePrinter() { return ReadFlagNonZero(kSectionConfig, "DISABLE_CLOSE_PRINTER", 0); }

int GetFeedLineAfterTimeout() { return ReadInt(kSectionConfig, "FEEDLINEAFTERTIMEOUT", 0); }
int GetFeedAfterJump() { return ReadInt(kSectionConfig, "FEEDAFTERJUMP", 0); }
int GetTimeoutAfterPrint() { return ReadInt(kSectionConfig, "TIMEOUTAFTERPRINT", 0); }

// The target does not depend on where config.ini was found. An existing entry is replaced and
// other entries stay. c_str() is never null, which matters because a null key or value would make
// the API delete entries.
bool WriteHardwareIni(const std::string& section, const std::string& key, const std::string& value)
{
    std::string path = GetWindowsFolder() + kVemo + kSep + kHardwareIni;
    return WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), path.c_str()) != FALSE;
}

bool WriteDllVersion(const std::string& version)
{
    return WriteHardwareIni("DESCRIPTION", "DLL_VERSION", version);
}
