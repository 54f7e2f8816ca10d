#include "config/Log.h"
#include <windows.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/RollingFileAppender.hh>

namespace {

const char kLogFolder[] = "ZANLogs";
const size_t kMaxLogFileSize = 10485760;
const unsigned int kMaxBackupIndex = 10;

// The rolling appender, able to tell whether its file could be opened.
class LogFileAppender : public log4cpp::RollingFileAppender {
public:
    LogFileAppender(const std::string& fileName)
        : log4cpp::RollingFileAppender("default", fileName, kMaxLogFileSize, kMaxBackupIndex, true, 0644)
    {
    }
    bool isOpen() const { return _fd != -1; }
};

// Set up once at start-up, before any other thread of the library runs;
// read by every LogInfo afterwards.
log4cpp::Appender* s_appender = nullptr;
std::atomic<bool> s_logReady(false);

bool EnsureLogFolder()
{
    if (CreateDirectoryA(kLogFolder, nullptr))
        return true;
    DWORD attrs = GetFileAttributesA(kLogFolder);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void InitLog(const std::string& name)
{
    // The library's entry point calls this: nothing may escape from here.
    try {
        log4cpp::Category& root = log4cpp::Category::getRoot();
        s_logReady = false;
        if (s_appender) {
            root.removeAppender(s_appender);   // the root owns and deletes it
            s_appender = nullptr;
        }
        if (!EnsureLogFolder())
            return;   // no log folder: logging stays off

        std::string path = std::string(kLogFolder) + "/" + name + ".log";
        LogFileAppender* appender = new LogFileAppender(path);
        if (!appender->isOpen()) {
            delete appender;   // the file cannot be opened: logging stays off
            return;
        }
        log4cpp::PatternLayout* layout = new log4cpp::PatternLayout();
        try {
            layout->setConversionPattern("%d - %m%n");
        } catch (...) {
            delete layout;
            delete appender;
            return;
        }
        appender->setLayout(layout);   // the appender owns the layout
        root.addAppender(appender);    // the root owns the appender
        s_appender = appender;
        s_logReady = true;
    } catch (...) {
        s_logReady = false;
    }
}

void LogInfo(std::string message)
{
    if (!s_logReady)
        return;
    try {
        log4cpp::Category::getRoot().info(message);
    } catch (...) {
        // A message that cannot be written is lost.
    }
}

void DebugTrace(const char* fmt, ...)
{
    if (!fmt)
        return;
    va_list args;
    va_start(args, fmt);
    va_list measure;
    va_copy(measure, args);
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0) {
        va_end(args);
        return;
    }
    char* buf = new (std::nothrow) char[(size_t)len + 1];
    if (!buf) {
        va_end(args);
        return;   // no memory for the line: it is dropped
    }
    vsnprintf(buf, (size_t)len + 1, fmt, args);
    va_end(args);
    std::string text;
    try {
        text.assign(buf, (size_t)len);
        text += "\n";
    } catch (...) {
        delete[] buf;
        return;
    }
    delete[] buf;
    OutputDebugStringA(text.c_str());
}
