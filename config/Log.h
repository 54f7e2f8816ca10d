// The rolling log file (log4cpp) and the Windows debug trace.
#pragma once
#include <string>
#include <stdio.h>
#include "config/Settings.h"

// Sets up the log file "ZANLogs/<name>.log" under the current working
// directory (rolled at 10 MiB, 10 backups, appended). Never throws: when the
// folder or the file cannot be made, logging stays off. A later call replaces
// the earlier set-up.
void InitLog(const std::string& name);

// Writes one message at INFO to the log; does nothing while no log is set up.
// Callers test g_bDebugMessage first (LogMessage does).
void LogInfo(std::string message);

// Logs one message when logging is on (DEBUG/MESSAGE); a fixed text is made
// into a string only then.
inline void LogMessage(const std::string& message)
{
    if (g_bDebugMessage) LogInfo(message);
}
inline void LogMessage(const char* message)
{
    if (g_bDebugMessage) LogInfo(message);
}

// Formats one value into a buffer of N characters (a longer text is cut to
// N - 1 characters) and logs it when logging is on.
template <size_t N, typename T>
void LogMessage(const char* fmt, T value)
{
    if (!g_bDebugMessage) return;
    char buf[N];
    snprintf(buf, sizeof buf, fmt, value);
    LogInfo(buf);
}

// printf-style text plus "\n" to the Windows debug output, in one piece.
void DebugTrace(const char* fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
