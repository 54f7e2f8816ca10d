#include "class/scale/QT310ModeScale.h"

#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "class/scale/ReceiverReading.h"
#include "class/scale/driver/ScaleDriver.h"
#include "class/scale/driver/StringConvert.h"
#include "config/DecimalText.h"
#include "config/Log.h"
#include "config/Settings.h"

namespace {

const char kWindowClass[] = "Scale310MW";
const char kWindowTitle[] = "hihi";
const DWORD kReadyWaitMs = 5000;        // window made and the driver's reader started
const DWORD kWindowEndWaitMs = 3000;    // window thread leaving its loop after WM_CLOSE
const int kPowerOnZeroAttempts = 6;

// Registers the window class; an existing class of an earlier load of this
// code (another window procedure) is replaced.
bool RegisterScaleClass()
{
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = ScaleWndProc;
    wc.hInstance = nullptr;
    wc.hIcon = LoadIconA(nullptr, (LPCSTR)IDI_APPLICATION);
    wc.hIconSm = LoadIconA(nullptr, (LPCSTR)IDI_APPLICATION);
    wc.hCursor = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExA(&wc)) return true;
    if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    WNDCLASSEXA have = {};
    have.cbSize = sizeof have;
    if (GetClassInfoExA(nullptr, kWindowClass, &have) && have.lpfnWndProc != ScaleWndProc) {
        UnregisterClassA(kWindowClass, nullptr);
        RegisterClassExA(&wc);
    }
    return true;
}

// Decimal text (leading blanks, optional sign, '.' or ',' as the decimal
// point) up to the first other character; 0 when there is none.
double TextToDouble(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    for (;; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (digits < 18) {
                mantissa = mantissa * 10 + (*p - '0');
                ++digits;
                if (point) ++decimals;
            } else if (!point) {
                return negative ? -1e18 : 1e18;
            }
        } else if ((*p == '.' || *p == ',') && !point) {
            point = true;
        } else {
            break;
        }
    }
    double v = (double)mantissa;
    for (int i = 0; i < decimals; ++i) v /= 10.0;
    return negative ? -v : v;
}

}  // namespace

QT310ModeScale::QT310ModeScale()
    : m_bOpened(false), m_hWnd(nullptr), m_hWindowThread(nullptr), m_readyOk(false), m_windowState(kWindowNotBegun)
{
    memset(m_paramBlock, 0, sizeof m_paramBlock);
    m_hReadyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_hAckEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_hLoopEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

QT310ModeScale::~QT310ModeScale()
{
    if (m_hReadyEvent) CloseHandle(m_hReadyEvent);
    if (m_hAckEvent) CloseHandle(m_hAckEvent);
    if (m_hLoopEnded) CloseHandle(m_hLoopEnded);
    if (m_hWindowThread) CloseHandle(m_hWindowThread);
}

int32_t QT310ModeScale::textToThousandths(const char* text)
{
    if (!text) return 0;
    // Rounded to whole thousandths as "%.f" rounds, but a value exactly half
    // way ("1.2345") always away from zero, whatever the C runtime does. A
    // field has at most 8 characters, so its value in thousandths has at most
    // 4 decimals: the double is read as that decimal, not as its binary value.
    std::string buf = decimaltext::FormatNearest(TextToDouble(text) * 1000.0, 4, 0);
    long long v = strtoll(buf.c_str(), nullptr, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return (int32_t)v;
}

tagScaleData QT310ModeScale::getScaleData()
{
    tagScaleData d = {};
    // Only a well-formed frame the scale sent since this open, and recently,
    // is a reading; a closed driver, a silent scale or a malformed frame
    // give a failed one. A reading taken right after a command, while the
    // scale has just been paused, may wait for its next frame.
    VIREX_SCALE::tagDrvWeight rec = {};
    if (!m_bOpened || !VIREX_SCALE::getCurrentWeight(&rec, VIREX_SCALE::WEIGHT_FRAME_MAX_AGE_MS,
                                                     kCurrentFrameWaitMs)) {
        d.readError = 1;
        return d;
    }
    rec.weight[8] = 0;
    rec.tare[8] = 0;
    d.tare = textToThousandths(rec.tare);
    // Over or under range the driver does not check the weight item; one
    // that is no number (dashes, letters) reads 0 where the caller's record
    // shows the range. Elsewhere (COMMMODE 3 without READ_PRICE) that 0
    // would be taken for a weight: no reading.
    bool outOfRange = rec.overflow || rec.underflow;
    if (outOfRange && !IsSignedDecimalItem(rec.weight)) {
        if (!RecordShowsRange(g_iCommMode, g_bReadPrice)) {
            d = tagScaleData();
            d.readError = 1;
            return d;
        }
        d.weight = 0;
    } else {
        d.weight = textToThousandths(rec.weight);
    }
    d.overflow = rec.overflow;
    d.underflow = rec.underflow;
    d.statusA = rec.statusA;
    d.statusB = rec.statusB;
    return d;
}

bool QT310ModeScale::isOpen() { return m_bOpened; }

int QT310ModeScale::open() { return openWithBoardType(1); }

int QT310ModeScale::openWithBoardType(int adType)
{
    m_bOpened = false;
    if (VIREX_SCALE::waitsInterrupted()) return -1;
    VIREX_SCALE::setAdType(adType);
    if (VIREX_SCALE::openScale() != 0) return -1;

    destroyMsgWindow();   // a window of an earlier open that was not closed
    waitWindowThread();
    ResetEvent(m_hReadyEvent);
    ResetEvent(m_hLoopEnded);
    m_readyOk = false;
    InterlockedExchange(&m_windowState, kWindowNotBegun);
    m_hWindowThread = CreateThread(nullptr, 0, windowThread, this, 0, nullptr);
    if (!m_hWindowThread) {
        VIREX_SCALE::closeScale();
        return -1;
    }
    if (!VIREX_SCALE::waitUnlessInterrupted(m_hReadyEvent, kReadyWaitMs) || !m_readyOk) {
        DebugTrace("%s - window thread or reader did not start", "QT310ModeScale::open");
        VIREX_SCALE::closeScale();
        if (!VIREX_SCALE::waitsInterrupted() || !dropUnbegunWindowThread()) {
            destroyMsgWindow();
            waitWindowThread();
        }
        return -1;
    }

    if (g_bQT310ZeroResetOnStart) {
        for (int i = 0; i < kPowerOnZeroAttempts && !VIREX_SCALE::waitsInterrupted(); ++i) {
            ResetEvent(m_hAckEvent);   // an earlier answer does not count
            VIREX_SCALE::zeroPowerOn();
            if (VIREX_SCALE::waitUnlessInterrupted(m_hAckEvent, 1000)) break;
        }
    }
    m_bOpened = true;
    return 0;
}

void QT310ModeScale::close()
{
    VIREX_SCALE::closeScale();
    m_bOpened = false;
    destroyMsgWindow();
    waitWindowThread();
}

void QT310ModeScale::interruptWaits() { VIREX_SCALE::interruptWaits(); }

bool QT310ModeScale::dropUnbegunWindowThread()
{
    if (!m_hWindowThread ||
        InterlockedCompareExchange(&m_windowState, kWindowDropped, kWindowNotBegun) != kWindowNotBegun)
        return false;
    TerminateThread(m_hWindowThread, 0);
    CloseHandle(m_hWindowThread);
    m_hWindowThread = nullptr;
    return true;
}

void QT310ModeScale::waitWindowThread()
{
    if (!m_hWindowThread) return;
    // Inside the library's detach a thread cannot finish its exit; leaving
    // the loop is what counts.
    HANDLE waits[2] = {m_hWindowThread, m_hLoopEnded};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, kWindowEndWaitMs);
    if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 1)
        DebugTrace("%s - window thread did not end in time", "QT310ModeScale::close");
    CloseHandle(m_hWindowThread);
    m_hWindowThread = nullptr;
}

DWORD WINAPI QT310ModeScale::windowThread(LPVOID param)
{
    QT310ModeScale* scale = static_cast<QT310ModeScale*>(param);
    if (InterlockedCompareExchange(&scale->m_windowState, kWindowBegan, kWindowNotBegun) != kWindowNotBegun)
        return 0;   // given up by its open before it began
    scale->createMsgWindow();
    HWND own = scale->m_hWnd;
    if (own && VIREX_SCALE::startReadThread(own) == 0) {
        scale->m_readyOk = true;
        SetEvent(scale->m_hReadyEvent);
    } else {
        scale->m_readyOk = false;
        SetEvent(scale->m_hReadyEvent);
        if (!own) {
            SetEvent(scale->m_hLoopEnded);
            return 0;
        }
        DestroyWindow(own);
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    HWND expected = own;
    scale->m_hWnd.compare_exchange_strong(expected, nullptr);
    SetEvent(scale->m_hLoopEnded);
    return 0;
}

bool QT310ModeScale::createMsgWindow()
{
    destroyMsgWindow();
    m_hWnd = nullptr;
    if (!RegisterScaleClass()) return false;
    HWND h = CreateWindowExA(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr, nullptr,
                             nullptr, nullptr);
    if (!h) {
        // Without a desktop (a service, a session without display) only a
        // message-only window can be made; it serves the driver just as well.
        h = CreateWindowExA(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, HWND_MESSAGE,
                            nullptr, nullptr, nullptr);
    }
    if (!h) return false;
    ShowWindow(h, SW_HIDE);
    UpdateWindow(h);
    m_hWnd = h;
    return true;
}

bool QT310ModeScale::destroyMsgWindow()
{
    HWND h = m_hWnd;
    if (!h || !IsWindow(h)) return false;
    PostMessageA(h, WM_CLOSE, 0, 0);
    return true;
}

int QT310ModeScale::SendUP(int) { return -1; }
int QT310ModeScale::SendUPAndText(int, const char*) { return -1; }
int QT310ModeScale::SendUPAndTareAndText(int, int, const char*) { return -1; }

int QT310ModeScale::setTare(int tare) { return VIREX_SCALE::presetTare(tare); }
int QT310ModeScale::oneTouchTare() { return VIREX_SCALE::tare(); }
int QT310ModeScale::clearTare() { return setTare(0); }

int QT310ModeScale::zeroReset()
{
    DWORD t0 = GetTickCount();
    long r1 = VIREX_SCALE::presetTare(0);
    DWORD t1 = GetTickCount();
    DebugTrace("%s - send tare result: %ld - elapsed %ld msec", "QT310ModeScale::zeroReset", r1, (long)(t1 - t0));
    VIREX_SCALE::pause(300);
    long r2 = VIREX_SCALE::zero();
    DebugTrace("%s - zeroreset result: %ld - elapsed %ld msec", "QT310ModeScale::zeroReset", r2,
               (long)(GetTickCount() - t1));
    return (int)r2;
}

int QT310ModeScale::zeroResetPowerOn()
{
    ResetEvent(m_hAckEvent);   // an earlier answer does not count
    int r = VIREX_SCALE::zeroPowerOn();
    if (r != 0) return r;
    return VIREX_SCALE::waitUnlessInterrupted(m_hAckEvent, 1000) ? 0 : -1;
}

std::string QT310ModeScale::getLastErrorMessage() { return std::string(); }

int QT310ModeScale::writeSpec()
{
    if (g_bAutoWriteQT310Spec) VIREX_SCALE::requestParamBlock();
    return 0;
}

int QT310ModeScale::onSpecReceived(const char* paramBlock)
{
    return receiveSpec(paramBlock, g_strQT310SpecList, false);
}

bool QT310ModeScale::writeCheckSum() { return false; }

int QT310ModeScale::receiveSpec(const char* paramBlock, const std::string& list, bool fourBit)
{
    if (!paramBlock) return 0;
    memcpy(m_paramBlock, paramBlock, sizeof m_paramBlock);
    char work[40];
    memcpy(work, paramBlock + 1, sizeof work);
    mergeSpecList(list, work, fourBit);
    VIREX_SCALE::writeParamBlock(work);
    return 0;
}

bool QT310ModeScale::mergeSpecList(const std::string& list, char* block40, bool fourBit)
{
    if (!block40) return false;
    try {
        Json::Value root;
        Json::Reader reader;   // default features
        if (!reader.parse(list, root, true) || !root.isObject()) return false;
        const int positions = fourBit ? 40 : 20;
        const size_t width = fourBit ? 4 : 8;
        for (Json::Value::const_iterator it = root.begin(); it != root.end(); ++it) {
            int position = 0;
            StringToInt(it.name(), position);
            if (position < 0 || position >= positions) continue;
            const Json::Value& v = *it;
            if (!v.isString() && !v.isNull() && !v.isBool()) continue;
            std::string bits = v.asString();
            unsigned value = 0;
            if (bits.size() == width) {
                for (size_t i = 0; i < width; ++i)
                    if (bits[i] == '1') value |= 1u << (width - 1 - i);
            }
            if (fourBit) {
                // Values 10 to 15 go out as ':' to '?', which carry the value in
                // their low four bits.
                block40[position] = (char)(value + 0x30);
            } else {
                static const char hex[] = "0123456789ABCDEF";
                block40[2 * position] = hex[value >> 4];
                block40[2 * position + 1] = hex[value & 0x0F];
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

LRESULT CALLBACK ScaleWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    using namespace VIREX_SCALE;
    switch (message) {
    case WM_SCALE_PARAMBLOCK:
        try {
            if (g_pScale) g_pScale->onSpecReceived(reinterpret_cast<const char*>(wParam));
        } catch (...) {
        }
        releaseMessageData(message, wParam);
        return 0;
    case WM_SCALE_RESULT: {
        char result = (char)wParam;
        if (result == '0') {
            QT310ModeScale* scale = dynamic_cast<QT310ModeScale*>(g_pScale);
            if (scale) SetEvent(scale->ackEvent());
        } else if (g_bDebugMessage) {
            LogInfo(std::string("Error Result:") + result);
        }
        return 0;
    }
    case WM_SCALE_WEIGHT:
    case WM_SCALE_REPLY3:
    case WM_SCALE_REPLY8:
    case WM_SCALE_DRECORD:
    case WM_SCALE_DATASTATE:
        releaseMessageData(message, wParam);
        return 0;
    case WM_DESTROY: {
        // Driver messages still queued for this window carry copies to release.
        MSG m;
        while (PeekMessageA(&m, hWnd, WM_SCALE_BASE, WM_SCALE_DATASTATE, PM_REMOVE))
            releaseMessageData(m.message, m.wParam);
        PostQuitMessage(0);
        return DefWindowProcA(hWnd, message, wParam, lParam);
    }
    default:
        return DefWindowProcA(hWnd, message, wParam, lParam);
    }
}
