// Customer display: a character display of 2 lines of 20 columns on a serial
// port. Knows three one-byte commands (initialise, clear, cursor position) and
// two fixed screens: the balance view (total, received, change) and the
// product view (quantity, unit price, subtotal).
#pragma once
#include <windows.h>
#include <cstdint>
#include <mutex>
#include <string>
#include "class/scale/Dialog06/cnComm.h"

// The product line that ShowProduct hands to the display (by value).
struct tagProductInfo {
    char name[30];      // product name, zero-filled, at most 29 characters used
    int32_t unitPrice;  // hundredths: per kilogram (priceType 0) or per piece (1)
    int32_t priceType;  // 0 = sold by weight (count in grams), 1 = by count (pieces)
    int32_t count;      // grams or pieces
    char unit[32];      // unit text, zero-filled, at most 29 characters used
    int32_t roundType;  // subtotal rounding: 0 none, 1 truncate to 0.1, 2 truncate to 1, 3 half up to 0.1
};

// The texts of the two views, as pure functions (no port involved).
namespace displaytext {

// Size of the buffer every view text is formatted into, terminator included.
const size_t kViewTextBuffer = 30;

// printf-style format of one whole number into a buffer of kViewTextBuffer
// characters (a longer result is cut).
std::string FormatViewText(const char* format, int value);
// A text cut as that buffer cuts it.
std::string ViewText(const std::string& text);

// The money and weight texts are laid out as "%7.2f", "%6.3f" and "%10.2f"
// lay them out, but an exact tie always rounds away from zero.
// Balance view: "TOTAL:%7.2f", "RV:%7.2f", "C:%7.2f" of the hundredths / 100.0.
std::string TotalText(int total);
std::string ReceivedText(int received);
std::string ChangeText(int change);

// Product view.
std::string UnitPriceText(int unitPrice);              // "UP:%7.2f"
std::string QuantityText(const tagProductInfo& info);  // "%5d pcs", "%6.3f kg" or empty
// Subtotal in currency units before rounding: unitPrice x count formed in
// 64 bits, then / 100.0 (by count) or / 1000.0 / 100.0 (by weight); 0 for any
// other price type.
double RawSubtotal(const tagProductInfo& info);
// Rounding of a subtotal by roundType, on the double value.
double RoundSubtotal(double subtotal, int roundType);
std::string SubtotalText(double subtotal);             // "SUBTOTAL:%10.2f"

// Cursor position byte 20 x (line - 1) + (column - 1); -1 when column is
// outside 1..20 or line is not 1 or 2.
int CursorPosition(int column, int line);
// How many bytes of a text of textLength bytes go out from the column: the
// rest of the line at most (21 - column).
size_t SendLength(size_t textLength, int column);
// How many bytes of a text go out when at most maxBytes may: whole
// characters of code page 936 only, so a lead byte whose trail byte would be
// cut off (or is missing) is left out with it. Stops at the terminator.
size_t WholeCharacterLength(const char* text, size_t maxBytes);

}  // namespace displaytext

class LineDisplay : public cnComm {
public:
    LineDisplay();
    ~LineDisplay() override;
    // When open: purge the output side, stop the monitor (100 ms), close the
    // handle and mark the port closed. Nothing when closed.
    void Close() override;
    // The same close for a caller that knows no display operation runs (it
    // holds the display's device lock): the display's own lock is not waited
    // for, since only a thread ended inside an operation can still own it.
    void CloseIdle();

    // Opens and prepares the port (COMMPORT_LINEDISPLAY, COMMPARAM_LINEDISPLAY),
    // sends the initialise command and clears the display. 0 or -1.
    int OpenDisplay();
    // Opens the port when closed, then sends the clear command. 0 when it was
    // written and also 0 when the port cannot be opened; -1 when the write fails.
    int ClearDisplay();
    // Shows text from column (1..20) of line (1 or 2), cut to the rest of the
    // line and never inside a two-byte character. 0 or -1. A null text counts
    // as an empty one.
    int ShowText(int column, int line, const char* text);
    // The two screens; each returns the result of its last text.
    int ShowBalanceView();
    int ShowProductView();
    void SetProductInfo(tagProductInfo info);
    // Clears first when clearBeforeView is set (and resets it), then shows the
    // view that viewMode names; any other viewMode is returned as it is.
    int Refresh();

    // Small setters for the exports (the fields may also be written directly).
    void SetViewMode(int mode);
    void SetClearBeforeView(bool clear);
    void SetBalance(int totalAmount, int receivedAmount, int changeAmount);

    // Command bytes, filled at load from the Ascii constants.
    static unsigned char cmdInit[1];    // FS
    static unsigned char cmdClear[1];   // CR
    static unsigned char cmdCursor[2];  // DLE, position (written before each use)

    int32_t viewMode;         // 0 = product view, 1 = balance view
    tagProductInfo product;   // last product line handed over
    int32_t total;            // balance total, hundredths
    int32_t received;         // amount received, hundredths
    int32_t change;           // change, hundredths
    BYTE clearBeforeView;     // 1: Refresh clears before it shows the view

    // Screen places of the texts.
    static const int kTotalColumn = 8, kTotalLine = 1;
    static const int kReceivedColumn = 1, kReceivedLine = 2;
    static const int kChangeColumn = 12, kChangeLine = 2;
    static const int kQuantityColumn = 1, kQuantityLine = 1;
    static const int kUnitPriceColumn = 11, kUnitPriceLine = 1;
    static const int kSubtotalColumn = 2, kSubtotalLine = 2;

private:
    // One display operation at a time: the cursor command buffer is shared.
    std::recursive_timed_mutex m_lock;
};

// The one display object (defined with the library's other global devices).
extern LineDisplay g_LineDisplay;
