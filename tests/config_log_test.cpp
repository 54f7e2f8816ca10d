// The rolling log file and the debug trace.
#include <gtest/gtest.h>
#include <windows.h>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"
#include "config/Log.h"

using namespace testsupport;

namespace {

// Built from the working folder at the time of the call, so it names the right file only while the
// test stands in its home folder.
std::string LogPath(const std::string& name)
{
    return CurrentDir() + "\\ZANLogs\\" + name + ".log";
}

// Drops a trailing carriage return, so the line ending used in the file does not matter. A final
// line feed adds no empty entry, so the number of entries equals the number of lines logged.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string Today()
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    char buf[16];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
    return buf;
}

// Group 1 is the date and group 2 the message. The time of day is checked for its shape only, with
// a comma before the milliseconds.
const std::regex kLine(R"(^(\d{4}-\d{2}-\d{2}) \d{2}:\d{2}:\d{2},\d{3} - (.*)$)");

TEST(Log, LineHasDateTimeMillisecondsAndMessage)
{
    RemoveFileIfAny(LogPath("format"));   // left by an earlier run
    // The date is taken before and after logging, and either is accepted, so a run across midnight
    // does not fail.
    std::string before = Today();
    InitLog("format");
    LogInfo("readScaleData BEGIN");
    LogInfo("[KQ40Printer::Open]: port COM3");
    std::string after = Today();

    // The file is read while the log is still set up, so each message must have reached it by the
    // time LogInfo returns.
    std::vector<std::string> lines = Lines(ReadTextFile(LogPath("format")));
    ASSERT_EQ(2u, lines.size());
    const char* messages[] = {"readScaleData BEGIN", "[KQ40Printer::Open]: port COM3"};
    for (size_t i = 0; i < 2; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
        EXPECT_TRUE(m[1] == before || m[1] == after) << lines[i];
        EXPECT_EQ(messages[i], m[2].str());
    }
}

TEST(Log, AppendsToAnExistingFile)
{
    // This test may run alone or first, before any set-up has made the folder.
    MakeDirs(CurrentDir() + "\\ZANLogs");
    ASSERT_TRUE(WriteTextFile(LogPath("append"), "earlier line\r\n"));
    InitLog("append");
    LogInfo("later line");
    std::vector<std::string> lines = Lines(ReadTextFile(LogPath("append")));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("earlier line", lines[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
    EXPECT_EQ("later line", m[2].str());
}

TEST(Log, SettingUpAgainWritesEachMessageOnce)
{
    RemoveFileIfAny(LogPath("twice"));
    RemoveFileIfAny(LogPath("moved"));
    InitLog("twice");
    // A second set-up with the same name must replace the first. If it were added to it, the
    // message below would appear twice.
    InitLog("twice");
    LogInfo("only once");
    EXPECT_EQ(1u, Lines(ReadTextFile(LogPath("twice"))).size());

    // A later set-up takes the messages over.
    InitLog("moved");
    LogInfo("to the new file");
    EXPECT_EQ(1u, Lines(ReadTextFile(LogPath("twice"))).size());
    EXPECT_EQ(1u, Lines(ReadTextFile(LogPath("moved"))).size());
}

TEST(Log, LinesFromManyThreadsStayWhole)
{
    RemoveFileIfAny(LogPath("threads"));
    InitLog("threads");
    const int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    // Each thread gets its own copy of t, because the loop goes on changing the variable while the
    // threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                LogInfo("thread " + std::to_string(t) + " message " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = Lines(ReadTextFile(LogPath("threads")));
    // 4 threads with 100 messages each must give 400 lines. The pattern then catches lines mixed
    // into each other; the order between threads is left open.
    ASSERT_EQ((size_t)(kThreads * kEach), lines.size());
    const std::regex whole(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - thread \d message \d+$)");
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// Working folders in which the log cannot be made: the set-up returns, and
// later messages go nowhere without harm.
struct NoLogCase {
    const char* name;
    // Puts the obstacle into the case's own new folder before that folder becomes the working
    // folder.
    std::function<void(const std::string& dir)> prepare;
};

TEST(Log, UnusableLogFolderTurnsLoggingOff)
{
    const NoLogCase cases[] = {
        {"ZANLogs is a plain file", [](const std::string& dir) {
             ASSERT_TRUE(WriteTextFile(dir + "\\ZANLogs", "not a folder"));
         }},
        {"the log file is a folder", [](const std::string& dir) {
             MakeDirs(dir + "\\ZANLogs\\nolog.log");
         }},
    };
    const std::string home = CurrentDir();
    int index = 0;
    for (const NoLogCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = home + "\\nolog" + std::to_string(index++);
        MakeDirs(dir);
        c.prepare(dir);
        // The log folder is looked up under the working folder, so changing it is what leads
        // InitLog to the obstacle.
        ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
        EXPECT_NO_THROW(InitLog("nolog"));
        EXPECT_NO_THROW(LogInfo("goes nowhere"));
        // Goes back home before the next case and before LogPath is used again below, as both
        // depend on the working folder.
        SetCurrentDirectoryA(home.c_str());
    }
    // The obstacles must survive: the numbers 0 and 1 in the names follow the order of the cases
    // above.
    EXPECT_EQ("not a folder", ReadTextFile(home + "\\nolog0\\ZANLogs"));
    DWORD attrs = GetFileAttributesA((home + "\\nolog1\\ZANLogs\\nolog.log").c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so testing the directory bit alone would also
    // succeed for a folder that is gone.
    EXPECT_TRUE(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY));

    // Logging comes back with a usable folder.
    RemoveFileIfAny(LogPath("again"));
    InitLog("again");
    LogInfo("back");
    EXPECT_EQ(1u, Lines(ReadTextFile(LogPath("again"))).size());
}

struct TraceCase {
    const char* name;
    std::function<void()> trace;
    std::string expect;
};

TEST(DebugTraceOutput, EachTraceIsOneWholeMessageEndingInLineFeed)
{
    const std::string big(5000, 'x');
    // The percent sign sits in an argument, not in the format, and must come out unchanged. With
    // the long value after it, the last case adds up to 6001 + 7 + 5000 + 1 = 11009 characters,
    // which must not be cut.
    const std::string bigger = std::string(3000, 'a') + "%" + std::string(3000, 'b');
    const TraceCase cases[] = {
        {"5000 characters", [&] { DebugTrace("%s", big.c_str()); }, big + "\n"},
        {"values", [] { DebugTrace("INI File Path: %s (%d, %.1f)", "C:\\vemo\\config.ini", -7, 2.5); },
         "INI File Path: C:\\vemo\\config.ini (-7, 2.5)\n"},
        {"format ending in a line feed", [] { DebugTrace("abc\n"); }, "abc\n\n"},
        {"empty", [] { const char* empty = ""; DebugTrace(empty); }, "\n"},
        {"long text around a value", [&] { DebugTrace("%s|%05d|%s", bigger.c_str(), 42, big.c_str()); },
         bigger + "|00042|" + big + "\n"},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.name);
        DebugCapture cap;
        c.trace();
        std::vector<std::string> got = cap.messages();
        // A long text must arrive in one piece, not split over several debug messages.
        ASSERT_EQ(1u, got.size());
        // The sizes are compared first, so a failure reports two numbers; the plain EXPECT_TRUE
        // below keeps thousands of characters out of the test output.
        EXPECT_EQ(c.expect.size(), got[0].size());
        EXPECT_TRUE(c.expect == got[0]);
    }
}

}  // namespace
