#include "display/LineDisplay.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "class/scale/Ascii.h"
#include "config/DecimalText.h"
#include "config/Settings.h"

// ---- view texts ----

namespace displaytext {

std::string FormatViewText(const char* format, int value)
{
    char buf[kViewTextBuffer];
    snprintf(buf, sizeof buf, format, value);
    return buf;
}

// Amounts, prices and weights are made into text by decimaltext, not by
// printf: a value exactly half way rounds away from zero on every C runtime.
std::string ViewText(const std::string& text)
{
    return text.substr(0, kViewTextBuffer - 1);
}

std::string TotalText(int total) { return ViewText("TOTAL:" + decimaltext::FormatUnits(total, 2, 2, 7)); }
std::string ReceivedText(int received) { return ViewText("RV:" + decimaltext::FormatUnits(received, 2, 2, 7)); }
std::string ChangeText(int change) { return ViewText("C:" + decimaltext::FormatUnits(change, 2, 2, 7)); }

std::string UnitPriceText(int unitPrice) { return ViewText("UP:" + decimaltext::FormatUnits(unitPrice, 2, 2, 7)); }

std::string QuantityText(const tagProductInfo& info)
{
    switch (info.priceType) {
    case 1: return FormatViewText("%5d pcs", (int)info.count);
    case 0: return ViewText(decimaltext::FormatUnits(info.count, 3, 3, 6) + " kg");
    default: return std::string();
    }
}

// The x87 unit keeps intermediates in extended precision, where for example
// 0.35 x 10 stays just below 3.5 and rounding half up would give 0.3: every
// step is stored as a double, so the rounding sees what the decimal value says.
double RawSubtotal(const tagProductInfo& info)
{
    int64_t product = (int64_t)info.unitPrice * (int64_t)info.count;
    volatile double x = 0.0;
    switch (info.priceType) {
    case 1:
        x = (double)product;
        x = x / 100.0;
        break;
    case 0:
        x = (double)product;
        x = x / 1000.0;
        x = x / 100.0;
        break;
    default:
        break;
    }
    return x;
}

double RoundSubtotal(double subtotal, int roundType)
{
    volatile double x = subtotal;
    switch (roundType) {
    case 1:
        x = x * 10.0;
        x = std::trunc(x);
        x = x / 10.0;
        break;
    case 2:
        x = std::trunc(x);
        break;
    case 3:
        x = x * 10.0;
        x = x + 0.5;
        x = std::trunc(x);
        x = x / 10.0;
        break;
    default:
        break;
    }
    return x;
}

// A subtotal stands for a decimal of at most five places (hundredths of the
// currency per kilogram times grams, / 1000 / 100; by count or rounded it has
// fewer): the text rounds that decimal, not the binary double, so 0.045 (just
// below it as a double) is the tie it means and shows 0.05.
const int kSubtotalPlaces = 5;

std::string SubtotalText(double subtotal)
{
    return ViewText("SUBTOTAL:" + decimaltext::FormatNearest(subtotal, kSubtotalPlaces, 2, 10));
}

int CursorPosition(int column, int line)
{
    if (column < 1 || column > 20 || (line != 1 && line != 2)) return -1;
    return 20 * (line - 1) + (column - 1);
}

size_t SendLength(size_t textLength, int column)
{
    size_t room = column >= 1 && column <= 20 ? (size_t)(21 - column) : 0;
    return textLength < room ? textLength : room;
}

size_t WholeCharacterLength(const char* text, size_t maxBytes)
{
    const UINT kCodePage = 936;
    size_t n = 0;
    while (text && n < maxBytes && text[n]) {
        if (IsDBCSLeadByteEx(kCodePage, (BYTE)text[n])) {
            if (n + 1 >= maxBytes || !text[n + 1]) break;
            n += 2;
        } else {
            n += 1;
        }
    }
    return n;
}

}  // namespace displaytext

// ---- commands ----

unsigned char LineDisplay::cmdInit[1] = {(unsigned char)Ascii::FS};
unsigned char LineDisplay::cmdClear[1] = {(unsigned char)Ascii::CR};
unsigned char LineDisplay::cmdCursor[2] = {(unsigned char)Ascii::DLE, 0};

// ---- LineDisplay ----

LineDisplay::LineDisplay()
    : cnComm(true, FILE_FLAG_OVERLAPPED),  // the cnComm part runs Init itself
      viewMode(0), total(0), received(0), change(0), clearBeforeView(0)
{
    memset(&product, 0, sizeof product);
}

LineDisplay::~LineDisplay() {}  // cnComm's destructor closes the port and its events

void LineDisplay::Close()
{
    // At unload a thread that was ended inside a display operation may still
    // own the lock: close anyway after a bounded wait.
    std::unique_lock<std::recursive_timed_mutex> lock(m_lock, std::defer_lock);
    lock.try_lock_for(std::chrono::milliseconds(1000));
    CloseIdle();
}

void LineDisplay::CloseIdle()
{
    if (handle == INVALID_HANDLE_VALUE) return;
    PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
    StopMonitor(100);
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

int LineDisplay::OpenDisplay()
{
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    try {
        int port = g_iCommPortLineDisplay;
        if (port < 1 || port > 1024) throw -1;
        SetPort(port);
        if (!Open()) throw -1;
        if (!Setup()) throw -1;
        if (!SetState(g_strCommParamLineDisplay.c_str())) throw -1;
        if (Write(cmdInit, sizeof cmdInit) == 0) throw -1;
        ClearDisplay();
        return 0;
    } catch (int e) {
        return e;
    }
}

int LineDisplay::ClearDisplay()
{
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    try {
        if (handle == INVALID_HANDLE_VALUE) {
            OpenDisplay();
            if (handle == INVALID_HANDLE_VALUE) return 0;  // no display: nothing to clear
        }
        if (Write(cmdClear, sizeof cmdClear) == 0) throw -1;
        return 0;
    } catch (int e) {
        return e;
    }
}

int LineDisplay::ShowText(int column, int line, const char* text)
{
    int position = displaytext::CursorPosition(column, line);
    if (position < 0) return -1;
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    try {
        cmdCursor[1] = (unsigned char)position;
        // Never look further than the rest of the line, and never send half
        // of a two-byte character: the display would pair its lead byte with
        // the next command's first byte.
        size_t length = displaytext::WholeCharacterLength(text, displaytext::SendLength(20, column));
        if (handle == INVALID_HANDLE_VALUE) {
            OpenDisplay();
            if (handle == INVALID_HANDLE_VALUE) throw -1;
        }
        if (Write(cmdCursor, sizeof cmdCursor) == 0) throw -1;
        if (length == 0) throw -1;  // a write of no byte counts as failure
        if (Write(text, (DWORD)length) == 0) throw -1;
        return 0;
    } catch (int e) {
        return e;
    }
}

int LineDisplay::ShowBalanceView()
{
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    ShowText(kTotalColumn, kTotalLine, displaytext::TotalText(total).c_str());
    ShowText(kReceivedColumn, kReceivedLine, displaytext::ReceivedText(received).c_str());
    return ShowText(kChangeColumn, kChangeLine, displaytext::ChangeText(change).c_str());
}

int LineDisplay::ShowProductView()
{
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    std::string unitPriceText = displaytext::UnitPriceText(product.unitPrice);
    std::string quantityText = displaytext::QuantityText(product);
    double subtotal = displaytext::RoundSubtotal(displaytext::RawSubtotal(product), product.roundType);
    std::string subtotalText = displaytext::SubtotalText(subtotal);
    ShowText(kQuantityColumn, kQuantityLine, quantityText.c_str());
    ShowText(kUnitPriceColumn, kUnitPriceLine, unitPriceText.c_str());
    return ShowText(kSubtotalColumn, kSubtotalLine, subtotalText.c_str());
}

void LineDisplay::SetProductInfo(tagProductInfo info)
{
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    product = info;
}

int LineDisplay::Refresh()
{
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    if (clearBeforeView) {
        clearBeforeView = 0;
        ClearDisplay();
    }
    switch (viewMode) {
    case 0: return ShowProductView();
    case 1: return ShowBalanceView();
    default: return viewMode;
    }
}

void LineDisplay::SetViewMode(int mode)
{
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    viewMode = mode;
}

void LineDisplay::SetClearBeforeView(bool clear)
{
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    clearBeforeView = clear ? 1 : 0;
}

void LineDisplay::SetBalance(int totalAmount, int receivedAmount, int changeAmount)
{
    std::lock_guard<std::recursive_timed_mutex> lock(m_lock);
    total = totalAmount;
    received = receivedAmount;
    change = changeAmount;
}
