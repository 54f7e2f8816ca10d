// The library as a till loads it: its export table, its version, what it
// writes to the debug output at load and unload, and that loading opens no
// device.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/DisplaySim.h"
#include "sim/PrinterSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

// argBytes is the size of the stdcall arguments on the stack, four bytes for each 32-bit argument:
// ShowBalance takes three, so 12. It serves to build the decorated names that must not resolve.
struct ExportName { int ordinal; const char* name; int argBytes; };
// The ordinals run from 1 to 33 without a gap, and hosts may bind by number, so an entry's number
// is as fixed as its name. A new export also needs the literals 33 and 34 in the first test
// changed.
const ExportName kExports[] = {
    {1, "write_checksum", 0},
    {2, "BeginPrint", 0},
    {3, "ClearDisplayText", 0},
    {4, "ClosePrinterEx", 0},
    {5, "CutPaper", 0},
    {6, "GetDecimalPointPositionOfScale", 0},
    {7, "JumpToNextPage", 0},
    {8, "OpenCashDrawerEx", 0},
    {9, "OpenPrinter", 0},
    {10, "PrintBitmap", 4},
    {11, "PrintBitmapFile", 4},
    {12, "PrintCommand", 8},
    {13, "PrintJsonFmt", 4},
    {14, "PrintText", 8},
    {15, "ResetScale", 0},
    {16, "SelectPrinter1", 0},
    {17, "SelectPrinter2", 0},
    {18, "SendUnitPrice", 4},
    {19, "SendUnitPriceAndTareAndText", 12},
    {20, "SendUnitPriceAndText", 8},
    {21, "SetSpec", 4},
    {22, "ShowBalance", 12},
    {23, "ShowDisplayText", 16},
    {24, "ShowProduct", 24},
    {25, "Version", 4},
    {26, "ZeroResetPowerOn", 0},
    {27, "clear_tare", 0},
    {28, "correctVersion", 0},
    {29, "read_last_scale_error_message", 8},
    {30, "read_standard", 4},
    {31, "send_tare", 4},
    {32, "send_zero", 0},
    {33, "showScaleUI", 4},
};

// Queue mode off unless a test wants it: unloading then takes no time.
std::string QuietIni(const std::string& more = std::string())
{
    // PRINTQUEUE 0 makes each print call do its work before it returns, so its result tells
    // whether the job succeeded. Port 99 and NUL9 stand for devices that cannot be opened, which
    // keeps these tests free of hardware.
    return Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("PARALLELPORT_PRINTER", "NUL9") + more);
}

TEST(DllExports, EveryNameAndOrdinalResolvesUndecorated)
{
    Library lib("exports", QuietIni());
    ASSERT_TRUE(lib.load());
    for (const ExportName& e : kExports) {
        FARPROC byName = GetProcAddress(lib.module(), e.name);
        // MAKEINTRESOURCEA packs the number into the low word of a pointer, which GetProcAddress
        // takes as an ordinal instead of a string.
        FARPROC byOrdinal = GetProcAddress(lib.module(), MAKEINTRESOURCEA(e.ordinal));
        // This check has to stand beside the comparison below: two failed lookups would both be
        // null and compare equal.
        EXPECT_NE(nullptr, byName) << e.name;
        EXPECT_EQ(byName, byOrdinal) << e.name << " @" << e.ordinal;
        // 32-bit stdcall decoration is a leading underscore and "@" with the argument bytes.
        // ShowProduct gives "ShowProduct@24" here and "_ShowProduct@24" two lines down; a host
        // that asks for the plain name needs neither.
        std::string decorated = std::string(e.name) + "@" + std::to_string(e.argBytes);
        EXPECT_EQ(nullptr, GetProcAddress(lib.module(), decorated.c_str())) << decorated;
        EXPECT_EQ(nullptr, GetProcAddress(lib.module(), ("_" + decorated).c_str())) << decorated;
    }
    EXPECT_EQ(nullptr, GetProcAddress(lib.module(), MAKEINTRESOURCEA(34)));
    // The export directory holds exactly the 33 names.
    auto base = reinterpret_cast<const unsigned char*>(lib.module());
    // A module handle is the address where the image is mapped, so offsets found in its headers
    // can be added straight to base.
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    EXPECT_EQ(33u, exp->NumberOfNames);
    // NumberOfFunctions counts the slots of the address table, including empty ones and exports
    // without a name. Being equal to the name count, with a Base of 1, it leaves no room for gaps
    // or for nameless extras.
    EXPECT_EQ(33u, exp->NumberOfFunctions);
    EXPECT_EQ(1u, exp->Base);
}

// Calls through stdcall pointers leave the caller's stack as it was: each
// export removes exactly its own arguments.
TEST(DllExports, StdcallCallsKeepTheStackBalanced)
{
    Library lib("stack", QuietIni());
    ASSERT_TRUE(lib.load());
    char buf[64] = {0};
    // A call through the wrong convention would move esp; compare around calls.
    auto check = [](const char* what, auto&& call) {
        void* before = nullptr;
        void* after = nullptr;
        // GCC-style inline assembly for 32-bit x86. volatile keeps the compiler from dropping or
        // merging the two reads, and both are taken before EXPECT_EQ so that its own stack use
        // does not count.
        __asm__ volatile("mov %%esp, %0" : "=r"(before));
        call();
        __asm__ volatile("mov %%esp, %0" : "=r"(after));
        EXPECT_EQ(before, after) << what;
    };
    check("Version", [&] { lib.ordinal<FnVersion>(25)(buf); });
    check("PrintText", [&] { lib.fn<FnStrInt>("PrintText")("x", 1); });
    // A unit price of 2000000 is above the limit of 999999, and the total and column 0 in the next
    // two calls are out of range as well. Those three exports refuse before they need a display;
    // results are ignored here because the stack pointer is all that matters.
    check("ShowProduct", [&] { lib.fn<FnProduct>("ShowProduct")("a", 2000000, 0, 0, "kg", 0); });
    check("ShowBalance", [&] { lib.fn<FnBalance>("ShowBalance")(1000000, 0, 0); });
    check("ShowDisplayText", [&] { lib.fn<FnShowText>("ShowDisplayText")(0, 0, 0, "x"); });
    check("SelectPrinter1", [&] { lib.ordinal<FnVoid>(16)(); });
}

TEST(DllExports, VersionFromTheVersionResource)
{
    Library lib("version", QuietIni());
    ASSERT_TRUE(lib.load());
    for (auto version : {lib.fn<FnVersion>("Version"), lib.ordinal<FnVersion>(25)}) {
        char buf[64];
        // The fill makes any stray write visible. The version text has 16 characters, so its
        // terminating zero lands in buf[16] and buf[17] must still be 'x'.
        memset(buf, 'x', sizeof buf);
        version(buf);
        EXPECT_STREQ("ZAN DLL 1.2.9.14", buf);
        EXPECT_EQ('x', buf[17]);   // nothing written after the terminating zero
    }
    // There is no result to compare: the test passes here by not crashing.
    lib.fn<FnVersion>("Version")(nullptr);   // no buffer: nothing happens
}

TEST(DllExports, CorrectVersionWritesHardwareIni)
{
    Library lib("hwini", QuietIni());
    ASSERT_TRUE(lib.load());
    std::string folder = WindowsFolder() + "\\vemo";
    MakeDirs(folder);
    std::string ini = folder + "\\hardware.ini";
    // Seeding the key with another value proves that the export replaces it, and keeps a value
    // left by an earlier run from passing the test.
    WritePrivateProfileStringA("DESCRIPTION", "DLL_VERSION", "old", ini.c_str());
    EXPECT_TRUE(lib.ordinal<FnBool>(28)());
    char value[64] = {0};
    GetPrivateProfileStringA("DESCRIPTION", "DLL_VERSION", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ("ZAN DLL 1.2.9.14", value);
}

TEST(DllExports, AttachTracesInOrder)
{
    DebugCapture cap;
    // FEED_ONLY_NO_CUT is set to 3 on purpose: its trace below reads 1, so a nonzero number is
    // reduced to a plain yes. FEED_BEFORE_CUT keeps its number, 6.
    Library lib("traces", Ini(Key("PRINTQUEUE", 0) + Key("SCALE_PORT_NAME", "COM7") + Key("COMMMODE", 0) +
                              Key("PARALLELPORT_PRINTER", "LPT2") + Key("PARALLELPORT_PRINTER2", "COM5") +
                              Key("PRINTER_TYPE", 10) + Key("PRINTER2_TYPE", 0) +
                              Key("FEED_ONLY_NO_CUT", 3) + Key("FEED_BEFORE_CUT", 6)));
    ASSERT_TRUE(lib.load());
    const std::vector<std::string> expected = {
        "INI File Path: " + lib.dir() + "\\config.ini\n",
        "Scale Port: COM7\n",
        "Scale Type: 0\n",
        "Printer1 Port: LPT2\n",
        "Printer2 Port: COM5\n",
        "Printer1 Type: 10\n",
        "Printer2 Type: 0\n",
        "g_bFeedOnlyNoCut: 1\n",
        "g_iFeedBeforeCut: 6\n",
    };
    std::vector<std::string> got = cap.messages();
    // Index of the next expected message. It moves on only when that very message turns up, so
    // other output may come in between, but a missing or misplaced line stops it short of
    // expected.size().
    size_t at = 0;
    for (const std::string& m : got)
        if (at < expected.size() && m == expected[at]) ++at;
    EXPECT_EQ(expected.size(), at) << "first missing: " << (at < expected.size() ? expected[at] : "") << "\n"
                                   << cap.all();
    // Synchronous mode: unloading ends no thread.
    cap.clear();
    // The capture was cleared just before, so what it holds now comes from the unload. The 1500 ms
    // bound below is the same one the queue mode test uses from the other side.
    DWORD ms = lib.unload();
    EXPECT_FALSE(cap.contains("Force Terminating"));
    EXPECT_LT(ms, 1500u);
}

TEST(DllExports, UnloadInQueueModeEndsBothThreads)
{
    // PRINTQUEUE is left out, which leaves the library in queue mode with one thread for each
    // printer.
    Library lib("queueunload", Ini(Key("COMMPORT_SCALE", 99) + Key("PARALLELPORT_PRINTER", "NUL9")));
    ASSERT_TRUE(lib.load());
    // Jobs that will never run (the port does not exist) are still queued
    // or being dropped when the library goes away.
    auto cut = lib.fn<FnVoid>("CutPaper");
    // In queue mode 240 means that the job was accepted, not that it was printed, so it comes back
    // even for a port that cannot be opened.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(240, cut());
    EXPECT_EQ(240, lib.fn<FnVoid>("SelectPrinter2")());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(240, cut());
    // Started after the jobs are queued, so that their own debug output stays out of the list
    // compared below.
    DebugCapture cap;
    DWORD ms = lib.unload();
    std::vector<std::string> got = cap.messages();
    std::vector<std::string> ends;
    for (const std::string& m : got)
        if (m.find("Force Terminating") != std::string::npos) ends.push_back(m);
    // Comparing whole vectors checks the count and the order too: printer 1's thread ends first,
    // and each thread is reported once.
    EXPECT_EQ((std::vector<std::string>{"Force Terminating printer 1 Thread\n",
                                        "Force Terminating printer 2 Thread\n"}),
              ends);
    EXPECT_GE(ms, 1500u);   // about one second per thread
    EXPECT_LT(ms, 10000u);
}

TEST(DllExports, LoadAndUnloadOpenNoPort)
{
    // Every device configured onto a simulator: the printers onto a printer
    // simulator's pipe (which counts the clients that open it), the display
    // onto a display simulator (opening it sends its initialise command),
    // the scale onto pair 0 (its open is logged).
    PrinterSim printer;
    ASSERT_TRUE(printer.startPipe("nvx-noports"));
    DisplaySim display;
    ASSERT_TRUE(display.start(ComPort(1, 1)));
    // Both printers share one pipe, so a single connection count covers them. MESSAGE 1 turns the
    // log on; without it the search for "Open" would find nothing whatever the library did.
    Library lib("noports", Ini(Key("COMMPORT_SCALE", ComPort(0, 0)) + Key("COMMPORT_LINEDISPLAY", ComPort(1, 0)) +
                               Key("PARALLELPORT_PRINTER", printer.path()) +
                               Key("PARALLELPORT_PRINTER2", printer.path()) + Key("PRINTER2_TYPE", 0),
                               Key("MESSAGE", 1)));
    std::string logFile = CurrentDir() + "\\ZANLogs\\nuvex_io.log";
    // Removed before the load, since "Open" lines from an earlier test would otherwise fail the
    // check at the end.
    RemoveFileIfAny(logFile);
    ASSERT_TRUE(lib.load());
    Sleep(300);   // the printer threads are up and waiting
    DWORD ms = lib.unload();
    EXPECT_GE(ms, 1500u);   // queue mode: both threads ended after their wait
    // Leaves time for a late connection or byte to reach the simulators before their counts are
    // expected to be zero.
    Sleep(100);
    EXPECT_EQ(0, printer.connections());
    EXPECT_EQ("", display.bytes());
    EXPECT_EQ(std::string::npos, ReadTextFile(logFile).find("Open")) << ReadTextFile(logFile);
    display.stop();
    printer.stop();
}

TEST(DllExports, SelectionAndTrivialExports)
{
    Library lib("select", QuietIni());
    ASSERT_TRUE(lib.load());
    struct Case { const char* name; int ordinal; int result; };
    const Case cases[] = {
        {"SelectPrinter2", 17, 240}, {"SelectPrinter1", 16, 240}, {"BeginPrint", 2, 240},
        {"OpenPrinter", 9, 240},     {"ClosePrinterEx", 4, 240},  {"write_checksum", 1, 241},
    };
    // Each export is called twice, by name and by ordinal, so the calls must be repeatable. The
    // order of the first two rows leaves printer 1 selected for the rest.
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, lib.fn<FnVoid>(c.name)()) << c.name;
        EXPECT_EQ(c.result, lib.ordinal<FnVoid>(c.ordinal)()) << c.name;
    }
    EXPECT_EQ(3, lib.fn<FnVoid>("GetDecimalPointPositionOfScale")());
    EXPECT_EQ(240, lib.fn<FnInt>("showScaleUI")(1));
    EXPECT_EQ(240, lib.fn<FnInt>("SetSpec")(0));
}

TEST(DllExports, DefaultPrinter2IsNoPrinter)
{
    // Synchronous mode, printer 2 left at its default type: every job fails.
    Library lib("noprinter2", QuietIni());
    ASSERT_TRUE(lib.load());
    // Selecting succeeds even though there is no printer behind the choice; the failure shows in
    // the jobs that follow, with PrintText answering 244 where the others answer 241.
    EXPECT_EQ(240, lib.fn<FnVoid>("SelectPrinter2")());
    EXPECT_EQ(241, lib.fn<FnVoid>("CutPaper")());
    EXPECT_EQ(241, lib.fn<FnVoid>("OpenCashDrawerEx")());
    EXPECT_EQ(244, lib.fn<FnStrInt>("PrintText")("abc", 12));
    lib.unload();
    // Queue mode: the job is queued and dropped by the thread.
    Library q("noprinter2q", Ini(Key("COMMPORT_SCALE", 99)));
    ASSERT_TRUE(q.load());
    EXPECT_EQ(240, q.fn<FnVoid>("SelectPrinter2")());
    // The same call gave 241 in synchronous mode. Here the host gets 240, because the thread drops
    // the job after the call has been accepted.
    EXPECT_EQ(240, q.fn<FnVoid>("CutPaper")());
}

TEST(DllExports, NullPointersFromTheHostAreRefused)
{
    Library lib("nulls", QuietIni());
    ASSERT_TRUE(lib.load());
    EXPECT_EQ(241, lib.fn<FnBuf>("read_standard")(nullptr));
    EXPECT_EQ(241, lib.fn<FnStrInt>("PrintCommand")(nullptr, 10));
    // The pointer is good here and the length is negative, so the two arguments are shown to be
    // checked separately.
    EXPECT_EQ(241, lib.fn<FnStrInt>("PrintCommand")("abc", -3));
    EXPECT_EQ(245, lib.fn<FnStr>("PrintBitmap")(nullptr));
    EXPECT_EQ(245, lib.fn<FnStr>("PrintBitmapFile")(nullptr));
    EXPECT_EQ(241, lib.fn<FnIntStr>("SendUnitPriceAndText")(100, nullptr));
    EXPECT_EQ(241, lib.fn<FnIntIntStr>("SendUnitPriceAndTareAndText")(100, 0, nullptr));
    // This export returns a length-like unsigned value, so its refusal is 0 and not one of the 24x
    // codes.
    EXPECT_EQ(0u, lib.fn<FnErrMsg>("read_last_scale_error_message")(nullptr, 10));
}

TEST(DllExports, LogLinesOfTheExports)
{
    std::string logFile = CurrentDir() + "\\ZANLogs\\nuvex_io.log";
    RemoveFileIfAny(logFile);
    Library lib("logging", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", 99) + Key("PARALLELPORT_PRINTER", "NUL9"),
                               Key("MESSAGE", 1)));
    ASSERT_TRUE(lib.load());
    const std::string longTare(150, '7');
    EXPECT_EQ(241, lib.fn<FnStr>("send_tare")(longTare.c_str()));   // logged, then the closed scale refuses
    EXPECT_EQ(241, lib.fn<FnStr>("send_tare")(nullptr));
    // The length 1000 is refused with 243, while the null text in the next call gives 244; both
    // still leave a line in the log.
    EXPECT_EQ(243, lib.fn<FnStrInt>("PrintText")("too big", 1000));  // logged even when refused
    EXPECT_EQ(244, lib.fn<FnStrInt>("PrintText")(nullptr, 12));
    const std::string longName(2000, 'n');
    // Price type 9 is outside 0 and 1, so the call is refused without a display, yet its line is
    // written first.
    EXPECT_EQ(241, lib.fn<FnProduct>("ShowProduct")(longName.c_str(), 1, 9, 0, "kg", 0));
    EXPECT_EQ(241, lib.fn<FnVoid>("JumpToNextPage")());
    lib.unload();
    // Read after the unload, when the library can no longer add to the file.
    const std::string log = ReadTextFile(logFile);   // lines end in CR LF
    // send_tare's line is cut to 99 characters: the prefix and 89 digits.
    EXPECT_NE(std::string::npos, log.find(" - send_tare:" + std::string(89, '7') + "\r\n")) << log.substr(0, 400);
    // "send_tare:" takes 10 of the 99 characters, which leaves 89 digits. A run of 90 would mean
    // the limit had moved, and the CR LF in the check above shows that the cut spares the line
    // end.
    EXPECT_EQ(std::string::npos, log.find(std::string(90, '7')));
    EXPECT_NE(std::string::npos, log.find(" - send_tare:\r\n"));
    EXPECT_NE(std::string::npos, log.find(" - PrintText:too big\r\n"));
    EXPECT_NE(std::string::npos, log.find(" - PrintText:\r\n"));
    EXPECT_NE(std::string::npos, log.find(" - Black Label Feeding\r\n"));
    // ShowProduct's line is cut to 1023 characters: "plu name:" and 1014 of the name.
    EXPECT_NE(std::string::npos, log.find(" - plu name:" + std::string(1014, 'n') + "\r\n"));
    EXPECT_EQ(std::string::npos, log.find(std::string(1015, 'n')));
}

TEST(DllExports, ScaleThatCannotOpen)
{
    Library lib("closed", QuietIni());   // COMMPORT_SCALE 99 does not exist
    ASSERT_TRUE(lib.load());
    char rec[18];
    memset(rec, 'x', sizeof rec);
    EXPECT_EQ(241, lib.fn<FnBuf>("read_standard")(rec));
    // A failed read still clears the caller's record. The length is passed explicitly because a C
    // string comparison would stop at the first zero and miss leftover 'x' bytes.
    EXPECT_EQ(std::string(18, '\0'), std::string(rec, 18));
    struct Case { const char* name; int result; };
    // The codes are not uniform when the scale is closed: ZeroResetPowerOn answers 242, and the
    // decimal point position is still 3.
    const Case cases[] = {
        {"send_zero", 241}, {"clear_tare", 241}, {"ZeroResetPowerOn", 242},
        {"write_checksum", 241}, {"GetDecimalPointPositionOfScale", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, lib.fn<FnVoid>(c.name)()) << c.name;
    EXPECT_EQ(241, lib.fn<FnStr>("send_tare")("1.5"));
    EXPECT_EQ(241, lib.fn<FnStr>("send_tare")(nullptr));
    // Unlike the two variants with text below, this one reports 240 although the scale is not
    // open, so a host cannot use its result to detect a missing scale.
    EXPECT_EQ(240, lib.fn<FnInt>("SendUnitPrice")(100));
    EXPECT_EQ(241, lib.fn<FnIntStr>("SendUnitPriceAndText")(100, "x"));
    EXPECT_EQ(241, lib.fn<FnIntIntStr>("SendUnitPriceAndTareAndText")(100, 1, "x"));
}

}  // namespace
