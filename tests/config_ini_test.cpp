// The INI search (system drive, beside the library, "toppriority") and every
// key reader: key names, sections, kinds and defaults. These tests keep to
// their own working folder and the test program's folder; nothing here
// touches the Windows folder (see config_winfolder_test.cpp for that).
#include <gtest/gtest.h>
#include <windows.h>
#include <functional>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "config/Config.h"

using namespace testsupport;

namespace {

const std::string kYaHeiGbk = "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA";   // 微软雅黑 in code page 936

// Gives a bool the same text form the tables use, so flags, integers and strings can share one
// string comparison.
std::string Flag(bool b) { return b ? "1" : "0"; }

// Points "SystemDrive" at a folder of the test's own and cleans up every
// file a case may have made.
class IniFiles : public ::testing::Test {
protected:
    // The old value is saved before the variable is redirected, and the three paths are built
    // before RemoveAll uses them. The clean-up matters here as well as in TearDown: a file left by
    // a run that was cut short would change which INI file the search picks.
    void SetUp() override
    {
        char buf[512] = {0};
        // A return of 0 means there was no value to read, and buf then stays empty. The flag is
        // kept apart from the text so that TearDown knows whether to put a value back or to delete
        // the variable.
        hadSystemDrive_ = GetEnvironmentVariableA("SystemDrive", buf, sizeof buf) != 0;
        oldSystemDrive_ = buf;
        drive_ = CurrentDir() + "\\sysdrive";
        MakeDirs(drive_ + "\\vemo");
        SetEnvironmentVariableA("SystemDrive", drive_.c_str());
        a_ = drive_ + "\\vemo\\config.ini";
        b_ = ExeFolder() + "config.ini";
        top_ = ExeFolder() + "toppriority";
        RemoveAll();
    }
    void TearDown() override
    {
        RemoveAll();
        // Passing a null pointer deletes the variable, which brings back the state of a process
        // that had none when SetUp ran.
        SetEnvironmentVariableA("SystemDrive", hadSystemDrive_ ? oldSystemDrive_.c_str() : nullptr);
    }
    // Deletes the three files the search may look at, whichever of them exist. SearchOrder also
    // calls it between its cases, so one case's files cannot decide the next.
    void RemoveAll()
    {
        RemoveFileIfAny(a_);
        RemoveFileIfAny(b_);
        RemoveFileIfAny(top_);
    }
    // The path the search falls back to when it finds neither of the other two files. The tests
    // compare only this path and make no file there, so no expectation may rest on what such a
    // file holds.
    std::string D() const { return WindowsFolder() + "\\vemo\\config.ini"; }

    bool hadSystemDrive_ = false;
    std::string oldSystemDrive_;
    // a_ is the file under the redirected system drive, b_ the one in the program's folder, and
    // top_ the marker that puts b_ before a_. ExeFolder and the module folder end in a backslash,
    // which is why b_ and top_ are joined without one, unlike a_.
    std::string drive_, a_, b_, top_;
};

TEST_F(IniFiles, FolderHelpers)
{
    EXPECT_EQ(ExeFolder(), GetModuleFolder());
    EXPECT_EQ(WindowsFolder(), GetWindowsFolder());
    EXPECT_EQ(drive_, GetSystemDrive());   // longer than a short first buffer
    // From here on the test overrides what SetUp put in place; TearDown restores the value from
    // before SetUp, so nothing has to be undone here.
    SetEnvironmentVariableA("SystemDrive", "C:");
    EXPECT_EQ("C:", GetSystemDrive());
    SetEnvironmentVariableA("SystemDrive", nullptr);
    // An unset variable reads as an empty string, not as an error or some assumed drive.
    EXPECT_EQ("", GetSystemDrive());
}

// Being readable does not depend on content: a file of zero bytes counts. A missing file and a
// missing folder both give false.
TEST_F(IniFiles, IsFileReadable)
{
    EXPECT_FALSE(IsFileReadable(a_));
    ASSERT_TRUE(WriteTextFile(a_, ""));
    EXPECT_TRUE(IsFileReadable(a_));
    EXPECT_FALSE(IsFileReadable(drive_ + "\\nothing\\config.ini"));
}

// One combination of the three files, with the letter of the path that should win. The flags say
// which files are made: a under the system drive, b in the program's folder, top for the marker.
struct SearchCase {
    const char* name;
    bool a, b, top;
    char expect;   // 'A', 'B' or 'D' (none found)
};

// The rule these cases pin down: the file on the system drive wins over the one beside the
// program, unless the marker exists and the second file exists too. The marker alone selects
// nothing, so "A, toppriority without B" still gives A, and "toppriority only" falls through to D.
TEST_F(IniFiles, SearchOrder)
{
    const SearchCase cases[] = {
        {"A only", true, false, false, 'A'},
        {"B only", false, true, false, 'B'},
        {"A and B", true, true, false, 'A'},
        {"A and B, toppriority", true, true, true, 'B'},
        {"A, toppriority without B", true, false, true, 'A'},
        {"B, toppriority", false, true, true, 'B'},
        {"none", false, false, false, 'D'},
        {"toppriority only", false, false, true, 'D'},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll();
        if (c.a) {
            // Each file carries its own port number and name, 11 here and 22 in the other, so a
            // reader that took its values from a different file than GetIniFilePath reports would
            // be caught.
            ASSERT_TRUE(WriteTextFile(a_, "[CONFIG]\r\nCOMMPORT_SCALE=11\r\nSCALE_PORT_NAME=from A\r\n"));
        }
        if (c.b) {
            ASSERT_TRUE(WriteTextFile(b_, "[CONFIG]\r\nCOMMPORT_SCALE=22\r\nSCALE_PORT_NAME=from B\r\n"));
        }
        if (c.top) {
            // The marker is written empty, since its mere presence is what counts.
            ASSERT_TRUE(WriteTextFile(top_, ""));
        }
        switch (c.expect) {
        case 'A':
            EXPECT_EQ(a_, GetIniFilePath());
            EXPECT_EQ(11, GetCommPortScale());
            EXPECT_EQ("from A", GetScalePortName());
            break;
        case 'B':
            EXPECT_EQ(b_, GetIniFilePath());
            EXPECT_EQ(22, GetCommPortScale());
            EXPECT_EQ("from B", GetScalePortName());
            break;
        default:
            // No values are read in this case: they would depend on whatever the Windows folder of
            // the machine happens to hold.
            EXPECT_EQ(D(), GetIniFilePath());
            break;
        }
    }
}

// With no system drive the first candidate cannot be built as usual, and the search must go on to
// the next one instead of giving up. The fallback is checked first, while no file exists, to show
// that the later change of path comes from the new file.
TEST_F(IniFiles, UnsetSystemDriveStillFindsTheFileBesideTheLibrary)
{
    SetEnvironmentVariableA("SystemDrive", nullptr);
    EXPECT_EQ(D(), GetIniFilePath());
    ASSERT_TRUE(WriteTextFile(b_, "[CONFIG]\r\nCOMMMODE=7\r\n"));
    EXPECT_EQ(b_, GetIniFilePath());
    EXPECT_EQ(7, GetCommMode());
}

// Guards against caching of either the path or the values. The width goes from 58 to 80 once the
// second file and the marker appear, back to 58 when the marker is deleted, and to 76 when the
// first file is rewritten, all within one process.
TEST_F(IniFiles, EveryReadSearchesAfresh)
{
    ASSERT_TRUE(WriteTextFile(a_, "[CONFIG]\r\nPRINTERWIDTH=58\r\n"));
    EXPECT_EQ(58, GetPrinterWidth());
    ASSERT_TRUE(WriteTextFile(b_, "[CONFIG]\r\nPRINTERWIDTH=80\r\n"));
    ASSERT_TRUE(WriteTextFile(top_, "x"));
    EXPECT_EQ(80, GetPrinterWidth());
    RemoveFileIfAny(top_);
    EXPECT_EQ(58, GetPrinterWidth());
    ASSERT_TRUE(WriteTextFile(a_, "[CONFIG]\r\nPRINTERWIDTH=76\r\n"));
    EXPECT_EQ(76, GetPrinterWidth());
}

// Every reader that reads config.ini: its section, key, default, and a value
// unlike the default that the reader must return when the key is set.
struct Reader {
    const char* section;
    const char* key;
    // Calls the reader and returns its result as text; flags come out as "1" or "0".
    std::function<std::string()> read;
    std::string def;
    // Must differ from def, or a reader that ignored its key would still pass.
    // EveryReaderReadsItsOwnKeyInItsOwnSection asserts this for each row.
    std::string set;
};

// One row per reader, shared by the four tests that follow; a row added here is checked by all of
// them for its default, its key and its section.
std::vector<Reader> AllReaders()
{
    // These three wrap plain functions by return type: bool, int and string. The inner lambdas
    // capture f by value because they are stored in the table and called long after the wrapper
    // has returned. GetMaxSearchForBlackLabel has its own lambda in the table, as its 16-bit
    // result does not fit the int wrapper's function pointer type.
    auto B = [](bool (*f)()) { return [f] { return Flag(f()); }; };
    auto I = [](int (*f)()) { return [f] { return std::to_string(f()); }; };
    auto S = [](std::string (*f)()) { return [f] { return f(); }; };
    return {
        {"DEBUG", "MESSAGE", B(GetDebugMessage), "0", "1"},
        {"DEBUG", "WEIGHTMSG", B(GetDebugWeightMsg), "0", "1"},
        {"CONFIG", "COMMPORT_SCALE", I(GetCommPortScale), "4", "3"},
        {"CONFIG", "SCALE_PORT_NAME", S(GetScalePortName), "", "\\\\.\\pipe\\scale"},
        {"CONFIG", "COMMPORT_LINEDISPLAY", I(GetCommPortLineDisplay), "0", "5"},
        {"CONFIG", "COMMPARAM_SCALE", S(GetCommParamScale), "9600, n, 8, 1", "2400, e, 7, 1"},
        {"CONFIG", "COMM310PARAM_SCALE", S(GetComm310ParamScale), "38400, E, 8, 1", "19200, n, 8, 1"},
        {"CONFIG", "COMMPARAM_LINEDISPLAY", S(GetCommParamLineDisplay), "9600, n, 8, 1", "4800, n, 8, 2"},
        {"CONFIG", "PARALLELPORT_PRINTER", S(GetParallelPortPrinter), "LPT1", "COM7"},
        {"CONFIG", "PARALLELPORT_PRINTER2", S(GetParallelPortPrinter2), "LPT1", "LPT2"},
        {"CONFIG", "UFISUNSTABLEZERO", B(GetUfIsUnstableZero), "1", "0"},
        {"CONFIG", "COMMMODE", I(GetCommMode), "1", "12"},
        {"CONFIG", "PRINTER_TYPE", I(GetPrinterType), "0", "6"},
        {"CONFIG", "PRINTER2_TYPE", I(GetPrinter2Type), "-1", "2"},
        {"CONFIG", "LINELESSPRINTERSENSOR", B(GetLinelessPrinterSensor), "0", "1"},
        {"CONFIG", "LABELPRINTERSENSOR", B(GetLabelPrinterSensor), "0", "1"},
        {"CONFIG", "READUNTILSTABLE", B(GetReadUntilStable), "0", "1"},
        {"CONFIG", "UNSTABLETRYAGAINTIME", I(GetUnstableTryAgainTime), "200", "350"},
        {"CONFIG", "PAPERLEFTMARGIN", I(GetPaperLeftMargin), "9", "3"},
        {"CONFIG", "PAPERLEFTMARGIN2", I(GetPaperLeftMargin2), "9", "4"},
        {"CONFIG", "PAPERRIGHTMARGIN", I(GetPaperRightMargin), "11", "13"},
        {"CONFIG", "PRINTERWIDTH", I(GetPrinterWidth), "72", "48"},
        {"CONFIG", "TextExtraHeight", I(GetTextExtraHeight), "0", "-2"},
        {"CONFIG", "SPLITPRINT", B(GetSplitPrint), "0", "1"},
        {"CONFIG", "SPLITTOOLONG", B(GetSplitTooLong), "0", "1"},
        {"CONFIG", "PAPERLEFTMARGINDOT", I(GetPaperLeftMarginDot), "0", "16"},
        {"CONFIG", "HV735ScaleFetchMode", B(GetHV735ScaleFetchMode), "0", "1"},
        {"CONFIG", "AutoWriteQT310Spec", B(GetAutoWriteQT310Spec), "1", "0"},
        {"CONFIG", "MAXSEARCHFORBLACKLABEL", [] { return std::to_string(GetMaxSearchForBlackLabel()); }, "200", "450"},
        {"CONFIG", "QT310ZeroResetOnStart", B(GetQT310ZeroResetOnStart), "1", "0"},
        {"CONFIG", "SIIWriteMSB", B(GetSIIWriteMSB), "1", "0"},
        {"CONFIG", "PRINTQUEUE", B(GetPrintQueue), "1", "0"},
        {"CONFIG", "MX7000CHECKSUMSTRING", S(GetMX7000CheckSumString), "47195032", "12345678"},
        {"CONFIG", "MX7000WRITECHECKSUM", B(GetMX7000WriteCheckSum), "0", "1"},
        {"CONFIG", "DEFAULTFONTFACE", S(GetDefaultFontFace), kYaHeiGbk, "SimSun"},
        {"CONFIG", "DEFAULTFONTBOLD", B(GetDefaultFontBold), "0", "1"},
        {"CONFIG", "DEFAULTSMALLESTFONTSIZE", I(GetDefaultSmallestFontSize), "8", "6"},
        {"CONFIG", "DEFAULTBIGGESTFONTSIZE", I(GetDefaultBiggestFontSize), "72", "96"},
        {"CONFIG", "PRINTDENSITY", I(GetPrintDensity), "110", "120"},
        {"CONFIG", "SplitBitmapSizeMM", I(GetSplitBitmapSizeMM), "90", "40"},
        {"CONFIG", "SplitBitmapDelay", I(GetSplitBitmapDelay), "500", "250"},
        {"CONFIG", "LYN4100_TARE_MODE", I(GetLYN4100TareMode), "0", "2"},
        {"CONFIG", "READ_PRICE", B(GetReadPrice), "0", "1"},
        {"CONFIG", "IS_WEIGHT_G", B(GetIsWeightG), "0", "1"},
        {"CONFIG", "SCALEMODULE_IP", S(GetScaleModuleIp), "127.0.0.1", "192.168.1.20"},
        {"CONFIG", "SCALEMODULE_PORT", I(GetScaleModulePort), "5678", "6001"},
        {"CONFIG", "FEED_ONLY_NO_CUT", B(GetFeedOnlyNoCut), "0", "1"},
        {"CONFIG", "FEED_BEFORE_CUT", I(GetFeedBeforeCut), "4", "9"},
        {"CONFIG", "DISABLE_CLOSE_PRINTER", B(GetDisableClosePrinter), "0", "1"},
        {"CONFIG", "FEEDLINEAFTERTIMEOUT", I(GetFeedLineAfterTimeout), "0", "30"},
        {"CONFIG", "FEEDAFTERJUMP", I(GetFeedAfterJump), "0", "31"},
        {"CONFIG", "TIMEOUTAFTERPRINT", I(GetTimeoutAfterPrint), "0", "32"},
    };
}

TEST_F(IniFiles, EveryReaderYieldsItsDefaultFromAnEmptyFile)
{
    ASSERT_TRUE(WriteTextFile(a_, ""));
    // Makes sure the empty file is the one being read; otherwise the defaults could come from the
    // fallback path and prove nothing about this file.
    ASSERT_EQ(a_, GetIniFilePath());
    for (const Reader& r : AllReaders()) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.def, r.read());
    }
}

TEST_F(IniFiles, EveryReaderYieldsItsDefaultWhenItsKeyIsMissing)
{
    // Sections present, other keys only.
    ASSERT_TRUE(WriteTextFile(a_, "[DEBUG]\r\nOTHER=1\r\n[CONFIG]\r\nOTHER=1\r\n"));
    for (const Reader& r : AllReaders()) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.def, r.read());
    }
}

TEST_F(IniFiles, EveryReaderReadsItsOwnKeyInItsOwnSection)
{
    std::string debug = "[DEBUG]\r\n", config = "[CONFIG]\r\n";
    // The conditional in brackets yields the string itself, not a copy, so += appends to the
    // chosen section. A DEBUG row adds "MESSAGE=1" to debug, a CONFIG row adds "COMMPORT_SCALE=3"
    // to config, and the two are joined into one file.
    for (const Reader& r : AllReaders())
        (std::string(r.section) == "DEBUG" ? debug : config) += std::string(r.key) + "=" + r.set + "\r\n";
    ASSERT_TRUE(WriteTextFile(a_, debug + config));
    for (const Reader& r : AllReaders()) {
        SCOPED_TRACE(r.key);
        ASSERT_NE(r.def, r.set);
        EXPECT_EQ(r.set, r.read());
    }
}

// The counterpart of the test above: the same keys and values, but with the sections swapped. A
// reader that looked in the wrong section would now return set instead of def.
TEST_F(IniFiles, KeysInTheOtherSectionAreNotSeen)
{
    std::string debug = "[DEBUG]\r\n", config = "[CONFIG]\r\n";
    for (const Reader& r : AllReaders())   // each key in the section it does not belong to
        (std::string(r.section) == "DEBUG" ? config : debug) += std::string(r.key) + "=" + r.set + "\r\n";
    ASSERT_TRUE(WriteTextFile(a_, debug + config));
    for (const Reader& r : AllReaders()) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.def, r.read());
    }
}

// How each kind of reader turns the stored text into its value.
struct KindCase {
    // Tests for DEBUG carry the prefix "[DEBUG] " on the same line; the loop turns it into a real
    // section header on a line of its own.
    const char* line;                       // as written in the file (section CONFIG unless DEBUG is named)
    std::function<std::string()> read;
    std::string expect;
};

TEST_F(IniFiles, ValueKinds)
{
    // Forty characters, to go past the text limit. The first 29 end in "ABCDEFGHI", so a cut one
    // place too early or late shows at once; the case with exactly 29 characters must come back
    // whole.
    const std::string forty = "0123456789abcdefghijABCDEFGHIJ0123456789";
    // For the first kind of flag, a stored number other than 1 means off and does not bring the
    // default back: PRINTQUEUE=2 gives 0 although its default is 1. The 16-bit reader keeps the
    // low bits: 65541 is 65536 + 5 and gives 5, while 131071 and -1 both give 65535. Plain
    // integers stop at the first non-digit, so "12abc" is 12, and 70000 passes through without
    // being cut to 16 bits.
    const KindCase cases[] = {
        // flags that count only when exactly 1
        {"READUNTILSTABLE=2", [] { return Flag(GetReadUntilStable()); }, "0"},
        {"READUNTILSTABLE=-1", [] { return Flag(GetReadUntilStable()); }, "0"},
        {"READUNTILSTABLE=1", [] { return Flag(GetReadUntilStable()); }, "1"},
        {"PRINTQUEUE=2", [] { return Flag(GetPrintQueue()); }, "0"},
        {"UFISUNSTABLEZERO=0", [] { return Flag(GetUfIsUnstableZero()); }, "0"},
        {"[DEBUG] MESSAGE=2", [] { return Flag(GetDebugMessage()); }, "0"},
        // flags that count when non-zero
        {"FEED_ONLY_NO_CUT=2", [] { return Flag(GetFeedOnlyNoCut()); }, "1"},
        {"FEED_ONLY_NO_CUT=-1", [] { return Flag(GetFeedOnlyNoCut()); }, "1"},
        {"FEED_ONLY_NO_CUT=0", [] { return Flag(GetFeedOnlyNoCut()); }, "0"},
        {"DISABLE_CLOSE_PRINTER=7", [] { return Flag(GetDisableClosePrinter()); }, "1"},
        // 16 bits
        {"MAXSEARCHFORBLACKLABEL=65541", [] { return std::to_string(GetMaxSearchForBlackLabel()); }, "5"},
        {"MAXSEARCHFORBLACKLABEL=65535", [] { return std::to_string(GetMaxSearchForBlackLabel()); }, "65535"},
        {"MAXSEARCHFORBLACKLABEL=131071", [] { return std::to_string(GetMaxSearchForBlackLabel()); }, "65535"},
        {"MAXSEARCHFORBLACKLABEL=-1", [] { return std::to_string(GetMaxSearchForBlackLabel()); }, "65535"},
        // integers
        {"PRINTER2_TYPE=-3", [] { return std::to_string(GetPrinter2Type()); }, "-3"},
        {"COMMPORT_SCALE=12abc", [] { return std::to_string(GetCommPortScale()); }, "12"},
        {"SCALEMODULE_PORT=70000", [] { return std::to_string(GetScaleModulePort()); }, "70000"},
        // texts: at most 29 characters; a present but empty value is empty
        {"SCALE_PORT_NAME=0123456789abcdefghijABCDEFGHIJ0123456789", GetScalePortName, forty.substr(0, 29)},
        {"SCALE_PORT_NAME=0123456789abcdefghijABCDEFGHI", GetScalePortName, forty.substr(0, 29)},
        {"DEFAULTFONTFACE=0123456789abcdefghijABCDEFGHIJ0123456789", GetDefaultFontFace, forty.substr(0, 29)},
        {"DEFAULTFONTFACE=Arial", GetDefaultFontFace, "Arial"},
        {"SCALEMODULE_IP=", GetScaleModuleIp, ""},
        {"PARALLELPORT_PRINTER=\\\\?\\usb#vid_0483", GetParallelPortPrinter, "\\\\?\\usb#vid_0483"},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        std::string text;
        // Searching backwards from position 0 can only match at the start, so this tests for the
        // prefix. The prefix is 8 characters long, which is what substr drops: "[DEBUG] MESSAGE=2"
        // becomes the section header followed by "MESSAGE=2".
        if (line.rfind("[DEBUG] ", 0) == 0)
            text = "[DEBUG]\r\n" + line.substr(8) + "\r\n";
        else
            text = "[CONFIG]\r\n" + line + "\r\n";
        // Each case starts from a new file with a single key, so no value of an earlier case can
        // be read.
        RemoveFileIfAny(a_);
        ASSERT_TRUE(WriteTextFile(a_, text));
        EXPECT_EQ(c.expect, c.read());
    }
}

}  // namespace
