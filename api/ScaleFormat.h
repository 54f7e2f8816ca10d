#pragma once
// The fixed-width weight record of read_standard and the small conversions of
// the scale exports, as pure functions over plain values.

#include <stddef.h>
#include <stdint.h>
#include <string>
#include "class/scale/BaseScale.h"

// Status byte bits of the weight record.
enum {
    STD_STATUS_A = 0x01,
    STD_STATUS_B = 0x02,
    STD_TARE = 0x04,
    STD_UNDERFLOW = 0x08,   // only with READ_PRICE
    STD_OVERFLOW = 0x10     // only with READ_PRICE
};

// The weight record as it lies in the caller's buffer: ASCII texts,
// left-aligned, cut to their fields and followed by zero bytes when shorter.
// Without READ_PRICE only the first 18 bytes (up to and including d, then
// zero) are written.
#pragma pack(push, 1)
struct tagStandardRecord {
    unsigned char status;   // STD_ bits
    char weight[7];         // weight text, or "UF" / "OF"
    char p;                 // 'P'
    char tare[8];           // tare text
    char d;                 // zero; 'D' with READ_PRICE
    char unitPrice[6];      // with READ_PRICE
    char z;                 // 'Z' with READ_PRICE
    char totalPrice[7];     // with READ_PRICE
    char reserved[18];      // zero
};
#pragma pack(pop)

const size_t STD_RECORD_SIZE = 18;         // weight record without prices
const size_t STD_RECORD_PRICE_SIZE = 50;   // with READ_PRICE

// Layout of the weight record (offsets and field lengths).
enum {
    STD_OFS_STATUS = 0,
    STD_OFS_WEIGHT = 1, STD_LEN_WEIGHT = 7,
    STD_OFS_P = 8,
    STD_OFS_TARE = 9, STD_LEN_TARE = 8,
    STD_OFS_D = 17,
    STD_OFS_UNITPRICE = 18, STD_LEN_UNITPRICE = 6,
    STD_OFS_Z = 24,
    STD_OFS_TOTALPRICE = 25, STD_LEN_TOTALPRICE = 7
};

static_assert(sizeof(tagStandardRecord) == STD_RECORD_PRICE_SIZE, "weight record size");
static_assert(offsetof(tagStandardRecord, weight) == STD_OFS_WEIGHT, "weight offset");
static_assert(offsetof(tagStandardRecord, p) == STD_OFS_P, "P offset");
static_assert(offsetof(tagStandardRecord, tare) == STD_OFS_TARE, "tare offset");
static_assert(offsetof(tagStandardRecord, d) == STD_OFS_D, "D offset");
static_assert(offsetof(tagStandardRecord, unitPrice) == STD_OFS_UNITPRICE, "unit price offset");
static_assert(offsetof(tagStandardRecord, z) == STD_OFS_Z, "Z offset");
static_assert(offsetof(tagStandardRecord, totalPrice) == STD_OFS_TOTALPRICE, "total price offset");

// What shapes a record besides the reading itself.
struct tagRecordOptions {
    int decimals;        // GetDecimalPointPositionOfScale
    bool weightInGrams;  // IS_WEIGHT_G: whole numbers
    bool readPrice;      // READ_PRICE: 50 bytes with prices
    int commMode;        // COMMMODE as configured
};

size_t StandardRecordSize(bool readPrice);

// The status byte for a reading.
unsigned char StandardStatusByte(const tagScaleData& data, bool readPrice);

// Weight or tare text: the integer moved `decimals` places (single-precision
// division, "%.Nlf"), or "%d" when weightInGrams.
std::string FormatScaleValue(int32_t value, int decimals, bool weightInGrams);

// The scale types whose under- and overflow show as "UF" / "OF":
// CommModeShowsUnderOver (BaseScale.h), which the scales also ask.

// The scale types that send a unit price to the scale (the polling Dialog06
// scale and the scale-module service); the others take none.
bool CommModeSendsPrices(int commMode);

// Writes the whole record (StandardRecordSize bytes, zero-filled first).
void BuildStandardRecord(char* record, const tagScaleData& data, const tagRecordOptions& opt);

// The length of the decimal number at the start of text: blanks, an optional
// sign, digits with at most one decimal point (at least one digit), and an
// exponent when digits follow its 'e' (and sign); 0 when there is none.
size_t DecimalTextLength(const char* text);

// send_tare: the decimal number at the start of the text times 1000,
// truncated toward zero; 0 when the text starts with no number. False when
// the product lies outside the signed 32-bit range or the text is an
// infinity or not-a-number word ("inf", "nan").
bool TareTextToValue(const char* text, int32_t* value);

// send_tare's result for a scale operation result: 240 for 0, otherwise the
// scale's code in the upper bits and 241 in the low byte.
int TareResultCode(int scaleResult);

// read_last_scale_error_message: copies at most size-1 bytes of text and a
// terminating zero into buffer and returns the count copied; a null buffer
// gives the text's length and copies nothing.
unsigned CopyErrorText(const std::string& text, char* buffer, unsigned size);
