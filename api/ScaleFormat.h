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

// The scale types whose under- and overflow show as "UF" / "OF".
bool CommModeShowsUnderOver(int commMode);

// Writes the whole record (StandardRecordSize bytes, zero-filled first).
void BuildStandardRecord(char* record, const tagScaleData& data, const tagRecordOptions& opt);

// send_tare: the text as a decimal number times 1000, truncated toward zero.
// False when the product lies outside the signed 32-bit range (or is not a number).
bool TareTextToValue(const char* text, int32_t* value);

// send_tare's result for a scale operation result: 240 for 0, otherwise the
// scale's code in the upper bits and 241 in the low byte.
int TareResultCode(int scaleResult);

// read_last_scale_error_message: copies at most size-1 bytes of text and a
// terminating zero into buffer and returns the count copied; a null buffer
// gives the text's length and copies nothing.
unsigned CopyErrorText(const std::string& text, char* buffer, unsigned size);
