#include "class/scale/Dialog06/StreamModeScale.h"

#include "config/Log.h"
#include "config/Settings.h"

StreamModeScale::StreamModeScale() {}
StreamModeScale::~StreamModeScale() {}

int StreamModeScale::open()
{
    if (openPort() != 0) {
        LogMessage("Open Failed!");
        return -1;
    }
    LogMessage("Open successful!");
    startMonitor();
    return 0;
}

tagScaleData StreamModeScale::getScaleData()
{
    if (!g_bHV735ScaleFetchMode) {
        setCachedData(readStreamData());
    } else if (m_hMonitorThread == nullptr) {
        // Fetch mode without a monitor thread (open failed after the port
        // was opened): nothing is reading the scale, so no reading is good.
        tagScaleData failed = tagScaleData();
        failed.readError = 1;
        return failed;
    } else {
        // The monitor's reading, once it has taken one since this open.
        return getFetchedData();
    }
    return getCachedData();
}

int StreamModeScale::SendUP(int) { return 0; }
int StreamModeScale::SendUPAndText(int, const char*) { return 0; }
int StreamModeScale::SendUPAndTareAndText(int, int, const char*) { return 0; }
std::string StreamModeScale::getLastErrorMessage() { return std::string(); }
