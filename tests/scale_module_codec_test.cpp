// The scale-module records, built and decoded from bytes alone.
#include <gtest/gtest.h>
#include <windows.h>
#include <string>

#include "class/scale/Dialog06/Dialog06Scale.h"
#include "class/scale/ScaleErrorCode.h"
#include "class/scale/ScaleModuleScale.h"
#include "sim/ScaleModuleSim.h"

namespace {

const char EOT = 0x04, STX = 0x02, ETX = 0x03, ESC = 0x1B, DC1 = 0x11, DC2 = 0x12;

// Joins separate pieces so that digits can follow a control byte. In a single literal, "\x02"
// followed by "07" would be read as one long hex escape.
std::string S(std::initializer_list<std::string> parts)
{
    std::string r;
    for (const std::string& p : parts) r += p;
    return r;
}
std::string C(char c) { return std::string(1, c); }

// A 40-character weight record from its interpreted fields; the other
// positions hold `filler`.
std::string Record(const std::string& weight5, const std::string& tare5, char statusB, char statusA,
                   char over, char under, const std::string& up6, const std::string& tp6, char filler = ' ')
{
    // Everything not overwritten below keeps the filler: positions 4, 10, 16, 18 to 20, 22, 24, 26
    // and 33. Filling them with '7' shows whether the decoder reads a separator as part of a
    // number.
    std::string r(40, filler);
    r.replace(0, 4, "9999");
    // The field texts must have exactly the replaced width. A shorter or longer one would change
    // the record's length and shift the fields behind it, which the tests catch by asserting 40
    // characters.
    r.replace(5, 5, weight5);
    r.replace(11, 5, tare5);
    // Status B comes before status A in the record, the reverse of their order in tagScaleData.
    r[17] = statusB;
    r[21] = statusA;
    r[23] = over;
    r[25] = under;
    r.replace(27, 6, up6);
    r.replace(34, 6, tp6);
    return r;
}

struct WeightCase {
    const char* name;
    std::string record;
    tagScaleData expected;   // tare, weight, overflow, underflow, statusA, statusB, readError, unitPrice, totalPrice
};

// Every form of the record's fields that a service sends, under both
// READ_PRICE values: digits, blanks before or after them, a sign, all-blank
// price fields for a service that sends no price (they read 0).
TEST(ScaleModuleCodec, WeightRecordFields)
{
    // The flags read 0 only for the character '0'; 'X', 'N' and even a blank read 1. In the
    // simulator case the short texts "2500" and "980" are given without padding, so it also checks
    // that the simulator's record fits the decoder.
    const WeightCase cases[] = {
        {"plain", Record("01234", "00100", '0', '1', '0', '0', "001250", "001543"),
         {100, 1234, 0, 0, 1, 0, 0, 1250, 1543}},
        {"padded negative", Record(" -123", "   -5", '1', '0', '0', '0', "     0", "     0"),
         {-5, -123, 0, 0, 0, 1, 0, 0, 0}},
        {"padded left", Record(" 1234", "  100", '0', '1', '0', '0', "  1250", "  1543"),
         {100, 1234, 0, 0, 1, 0, 0, 1250, 1543}},
        {"padded right", Record("1234 ", "100  ", '0', '1', '0', '0', "1250  ", "1543  "),
         {100, 1234, 0, 0, 1, 0, 0, 1250, 1543}},
        {"padded both sides", Record(" 123 ", " 10  ", '0', '1', '0', '0', " 125  ", "   7  "),
         {10, 123, 0, 0, 1, 0, 0, 125, 7}},
        {"no prices", Record("01234", "00100", '0', '1', '0', '0', "      ", "      "),
         {100, 1234, 0, 0, 1, 0, 0, 0, 0}},
        {"no unit price", Record("01234", "00100", '0', '1', '0', '0', "      ", "001543"),
         {100, 1234, 0, 0, 1, 0, 0, 0, 1543}},
        {"signs", Record("+0012", "   +7", '0', '0', '0', '0', "  -100", "+00099"),
         {7, 12, 0, 0, 0, 0, 0, -100, 99}},
        {"any other flag character is 1", Record("00000", "00000", 'X', ' ', '1', 'N', "000000", "000000"),
         {0, 0, 1, 1, 1, 1, 0, 0, 0}},
        {"fillers are not read", Record("00010", "00002", '0', '1', '1', '0', "000003", "000004", '7'),
         {2, 10, 1, 0, 1, 0, 0, 3, 4}},
        {"simulator record", modulesim::ModuleWeightRecord({"2500", "150", '1', '1', '0', '1', "980", "2450"}),
         {150, 2500, 0, 1, 1, 1, 0, 980, 2450}},
    };
    for (const WeightCase& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT rather than EXPECT, because a record of the wrong length would make the checks
        // after it meaningless.
        ASSERT_EQ(40u, c.record.size());
        // The second argument says whether prices are reported. Records with blank price fields
        // must pass with true as well, since blanks there stand for 0.
        EXPECT_TRUE(ScaleModuleScale::isModuleWeightRecord(c.record, false));
        EXPECT_TRUE(ScaleModuleScale::isModuleWeightRecord(c.record, true));
        tagScaleData d = ScaleModuleScale::parseModuleWeightRecord(c.record);
        EXPECT_EQ(c.expected.weight, d.weight);
        EXPECT_EQ(c.expected.tare, d.tare);
        EXPECT_EQ(c.expected.overflow, d.overflow);
        EXPECT_EQ(c.expected.underflow, d.underflow);
        EXPECT_EQ(c.expected.statusA, d.statusA);
        EXPECT_EQ(c.expected.statusB, d.statusB);
        EXPECT_EQ(0, d.readError);
        EXPECT_EQ(c.expected.unitPrice, d.unitPrice);
        EXPECT_EQ(c.expected.totalPrice, d.totalPrice);
    }
}

// The decoder converts the fields without reporting an error for each of them, so a record is
// accepted or refused here beforehand. Length, mark and number fields are checked separately, each
// with the rest of the record intact.
TEST(ScaleModuleCodec, OnlyFortyCharactersWithTheMarkAreWeightRecords)
{
    std::string good = Record("01234", "00100", '0', '1', '0', '0', "001250", "001543");
    for (bool prices : {false, true}) {
        EXPECT_TRUE(ScaleModuleScale::isModuleWeightRecord(good, prices));
        EXPECT_FALSE(ScaleModuleScale::isModuleWeightRecord(good.substr(0, 39), prices));
        EXPECT_FALSE(ScaleModuleScale::isModuleWeightRecord(good + "0", prices));
        std::string marked = good;
        // Changes the mark from "9999" to "9998"; the length and the number fields stay valid, so
        // only the mark can cause the refusal.
        marked[3] = '8';
        EXPECT_FALSE(ScaleModuleScale::isModuleWeightRecord(marked, prices));
        EXPECT_FALSE(ScaleModuleScale::isModuleWeightRecord("", prices));
    }
    // Number fields that are no numbers (where a conversion would stop early
    // or find no digit). A weight or tare field makes the record no weight
    // record; a price field only where the prices are reported.
    struct Case {
        // The records with a NUL give the length explicitly, since the literal would otherwise end
        // at that NUL. They are also split behind "\0", because digits after it would be taken as
        // part of an octal escape.
        std::string record;
        bool priceField;   // the field that is no number is a price
    } cases[] = {
        {Record("12a45", "00100", '0', '1', '0', '0', "001250", "001543"), false},
        {Record("01234", "7x000", '0', '1', '0', '0', "001250", "001543"), false},
        {Record("  abc", "00100", '0', '1', '0', '0', "001250", "001543"), false},
        {Record("     ", "00100", '0', '1', '0', '0', "001250", "001543"), false},
        {Record("01234", "     ", '0', '1', '0', '0', "001250", "001543"), false},
        {Record("0 123", "00100", '0', '1', '0', '0', "001250", "001543"), false},
        {Record("0123-", "00100", '0', '1', '0', '0', "001250", "001543"), false},
        {Record("-----", "00100", '0', '1', '1', '0', "001250", "001543"), false},
        {Record(std::string("12\0" "45", 5), "00100", '0', '1', '0', '0', "001250", "001543"), false},
        {Record("01234", std::string("\0" "0009", 5), '0', '1', '0', '0', "001250", "001543"), false},
        {Record("01234", "00100", '0', '1', '0', '0', "12.500", "001543"), true},
        {Record("01234", "00100", '0', '1', '0', '0', "001250", "------"), true},
        {Record("01234", "00100", '0', '1', '0', '0', "0012x5", "001543"), true},
        {Record("01234", "00100", '0', '1', '0', '0', " 12 50", "001543"), true},
        {Record("01234", "00100", '0', '1', '0', '0', std::string("00\0" "123", 6), "001543"), true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(40u, c.record.size());
        // A bad price field is tolerated while prices are not reported, so here the expected
        // answer equals priceField. A bad weight or tare field is refused with either setting.
        EXPECT_EQ(c.priceField, ScaleModuleScale::isModuleWeightRecord(c.record, false)) << c.record;
        EXPECT_FALSE(ScaleModuleScale::isModuleWeightRecord(c.record, true)) << c.record;
    }
    // A short record decodes to a cleared reading instead of reading past its end.
    tagScaleData d = ScaleModuleScale::parseModuleWeightRecord("9999 1");
    EXPECT_EQ(0, d.weight);
}

// width is the length of the finished field and maxDigits the number of digits that may carry the
// value. With 6 and 5 the first character is always '0'.
struct FieldCase {
    long value;
    int width, maxDigits;
    const char* field;
    bool fits;
};

// The field is the magnitude cut to its last maxDigits digits and padded with zeros. 123456 with 6
// and 5 gives "023456" and fits = false, so a caller must look at fits before it sends the field.
// For the smallest long the magnitude 2147483648 is cut to 83648, which only works if the negation
// does not overflow.
TEST(ScaleModuleCodec, NumberFields)
{
    const FieldCase cases[] = {
        {0, 6, 5, "000000", true},
        {250, 6, 5, "000250", true},
        {-250, 6, 5, "000250", true},      // the magnitude goes out
        {99999, 6, 5, "099999", true},
        {123456, 6, 5, "023456", false},   // refused by the writers
        {1234, 4, 4, "1234", true},
        {12345, 4, 4, "2345", false},
        {-7, 4, 4, "0007", true},
        {-2147483647L - 1, 6, 5, "083648", false},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.value);
        // Starts from the opposite of the expected value, so the check fails if numberField leaves
        // the flag unwritten.
        bool fits = !c.fits;
        EXPECT_EQ(c.field, ScaleModuleScale::numberField(c.value, c.width, c.maxDigits, &fits));
        EXPECT_EQ(c.fits, fits);
    }
}

// The field has 13 bytes, filled up with blanks or cut. It counts bytes and not characters: the
// two GBK characters take four, and with 1B, 7F and the tab there are seven, so six blanks follow.
// Null is treated like an empty text.
TEST(ScaleModuleCodec, TextFields)
{
    EXPECT_EQ("             ", ScaleModuleScale::textField(""));
    EXPECT_EQ("             ", ScaleModuleScale::textField(nullptr));
    EXPECT_EQ("apple        ", ScaleModuleScale::textField("apple"));
    EXPECT_EQ("0123456789abc", ScaleModuleScale::textField("0123456789abcdefghij"));
    // Bytes of the text go out unchanged, GBK included.
    EXPECT_EQ("\xC6\xBB\xB9\xFB\x1B\x7F\t      ", ScaleModuleScale::textField("\xC6\xBB\xB9\xFB\x1B\x7F\t"));
}

TEST(ScaleModuleCodec, RecordsByteForByte)
{
    bool fits = false;
    EXPECT_EQ(S({C(EOT), C(STX), "07", C(ETX)}), ScaleModuleScale::buildTareRecord());
    EXPECT_EQ(S({C(EOT), C(STX), "06", C(ETX)}), ScaleModuleScale::buildZeroRecord());
    // Any nonzero argument counts as "show", including -1, and gives DC1; only 0 gives DC2.
    EXPECT_EQ(S({C(EOT), C(DC1)}), ScaleModuleScale::buildShowUiCommand(5));
    EXPECT_EQ(S({C(EOT), C(DC1)}), ScaleModuleScale::buildShowUiCommand(-1));
    EXPECT_EQ(S({C(EOT), C(DC2)}), ScaleModuleScale::buildShowUiCommand(0));

    std::string r01 = ScaleModuleScale::buildUnitPriceRecord(250, &fits);
    EXPECT_EQ(S({C(EOT), C(STX), "01", C(ESC), "000250", C(ESC), C(ETX)}), r01);
    EXPECT_TRUE(fits);
    // numberField would turn -250 into "000250" and call it fitting, so the record builder has to
    // refuse a negative price itself.
    ScaleModuleScale::buildUnitPriceRecord(-250, &fits);   // a negative price is refused
    EXPECT_FALSE(fits);
    EXPECT_EQ(13u, r01.size());
    // Both scale classes must build the same record 01. Null for the flag is allowed where the
    // caller does not need the answer.
    EXPECT_EQ(Dialog06Scale::buildUnitPriceRecord(1999, nullptr), ScaleModuleScale::buildUnitPriceRecord(1999, nullptr));

    std::string r03 = ScaleModuleScale::buildUnitPriceTareRecord(1250, 35, &fits);
    // Record 03 has no ESC between the last field and ETX, while record 01 does have one. The
    // length follows from that: 2 + 2 + 1 + 6 + 1 + 4 + 1 = 17.
    EXPECT_EQ(S({C(EOT), C(STX), "03", C(ESC), "001250", C(ESC), "0035", C(ETX)}), r03);
    EXPECT_EQ(17u, r03.size());
    EXPECT_TRUE(fits);

    std::string r04 = ScaleModuleScale::buildUnitPriceTextRecord(880, "Bananas", &fits);
    EXPECT_EQ(S({C(EOT), C(STX), "04", C(ESC), "000880", C(ESC), "Bananas      ", C(ETX)}), r04);
    EXPECT_EQ(26u, r04.size());
    EXPECT_TRUE(fits);

    std::string r05 = ScaleModuleScale::buildUnitPriceTareTextRecord(880, 12, "Pears from the south", &fits);
    // The text is cut after 13 characters, in the middle of a word, and fits stays true. Only the
    // numbers can make a record refused.
    EXPECT_EQ(S({C(EOT), C(STX), "05", C(ESC), "000880", C(ESC), "0012", C(ESC), "Pears from th", C(ETX)}), r05);
    EXPECT_EQ(31u, r05.size());
    EXPECT_TRUE(fits);
}

// The price field of records 01, 03, 04 and 05 carries six digits: 0 to
// 999999 fill it; seven digits and negative prices (no sign position) are
// refused, as are tares outside 0 to 9999.
TEST(ScaleModuleCodec, PriceAndTareFieldsOfEveryPriceRecord)
{
    // Null stands for a refused field. Price and tare are given apart, so a pair such as 880 and
    // 10000 can show a good price next to a refused tare.
    struct Case {
        int price, tare;
        const char* priceField;   // null: refused
        const char* tareField;
    } cases[] = {
        {0, 0, "000000", "0000"},
        {999999, 9999, "999999", "9999"},
        {123456, 35, "123456", "0035"},
        {100000, 1, "100000", "0001"},
        {1000000, 1, nullptr, nullptr},
        {2147483647, 1, nullptr, nullptr},
        {-1, 1, nullptr, nullptr},
        {-56, 1, nullptr, nullptr},
        {-2147483647 - 1, 1, nullptr, nullptr},
        {880, 10000, "000880", nullptr},
        {880, -5, "000880", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.price) + " / " + std::to_string(c.tare));
        bool fits = false;
        // Records 01 and 04 carry no tare and depend on the price alone; 03 and 05 need both. With
        // 880 and 10000 the first two must fit and the other two must not.
        const bool priceOk = c.priceField != nullptr, bothOk = priceOk && c.tareField != nullptr;
        std::string r01 = ScaleModuleScale::buildUnitPriceRecord(c.price, &fits);
        EXPECT_EQ(priceOk, fits);
        std::string r04 = ScaleModuleScale::buildUnitPriceTextRecord(c.price, "x", &fits);
        EXPECT_EQ(priceOk, fits);
        std::string r03 = ScaleModuleScale::buildUnitPriceTareRecord(c.price, c.tare, &fits);
        EXPECT_EQ(bothOk, fits);
        std::string r05 = ScaleModuleScale::buildUnitPriceTareTextRecord(c.price, c.tare, "x", &fits);
        EXPECT_EQ(bothOk, fits);
        if (priceOk) {
            // The price starts at index 5, behind EOT, STX, the two digits of the record number
            // and ESC. It is checked in records 03 and 05 even if their tare is refused, as one
            // bad field must not spoil the other.
            for (const std::string* r : {&r01, &r03, &r04, &r05}) EXPECT_EQ(c.priceField, r->substr(5, 6));
        }
        if (bothOk) {
            // The tare follows the price and its ESC, so it starts at 5 + 6 + 1 = 12.
            EXPECT_EQ(c.tareField, r03.substr(12, 4));
            EXPECT_EQ(c.tareField, r05.substr(12, 4));
        }
    }
}

// The constants are compared with explicit lengths, the number of bytes that belong to each frame.
// A changed byte in one of them would alter what goes over the line without any builder test
// noticing.
TEST(ScaleModuleCodec, FramesOfTheHost)
{
    EXPECT_EQ(S({C(EOT), "\x05"}), std::string(ScaleModuleScale::PollRequest, 2));
    EXPECT_EQ(S({C(EOT), C(STX), "08", C(ETX)}), std::string(ScaleModuleScale::StatusRequestRecord, 5));
    EXPECT_EQ(S({C(EOT), C(STX), "10", C(ESC), "00000000", C(ETX)}),
              std::string(ScaleModuleScale::HostAnswerRecord, 14));
    // The host's answer is the same for both scale classes.
    EXPECT_EQ(std::string(Dialog06Scale::HostAnswerRecord, 14), std::string(ScaleModuleScale::HostAnswerRecord, 14));
    EXPECT_EQ(S({C(EOT), C(STX), "8888", C(ETX)}), std::string(ScaleModuleScale::ModuleWeightRequest, 7));
}

// The test sets the time here before each call, so the 800 ms limit can be checked to the
// millisecond without waiting.
DWORD g_fakeTick = 0;
// Has the signature of GetTickCount, so it can be put in its place as the tick source.
DWORD WINAPI FakeTick() { return g_fakeTick; }

// One step of a sequence and not a case on its own: the result of a step depends on the statuses
// and times of the steps before it.
struct StatusCase {
    char s1, s2;
    DWORD tick;
    int code;
    bool restore;
};

// The not-stable rule with this class's own memory: a run of "20" statuses
// restores the reading for 800 ms after the run began.
TEST(ScaleModuleCodec, StatusRuleHasItsOwnMemory)
{
    ScaleModuleScale::setTickSource(&FakeTick);
    // Clears what earlier calls may have left, so that the first "20" below begins a run and does
    // not continue an old one.
    ScaleModuleScale::s_iLastStatus1 = ScaleModuleScale::s_iLastStatus2 = 0;
    // Gives the Dialog06 memory the values of a running "20". If the class read these globals, the
    // first step would count from tick 0 and look long expired; if it wrote them, the checks at
    // the end would fail.
    g_iLastStatus1 = '2';
    g_iLastStatus2 = '0';
    g_dwNotStableSince = 0;
    // The elapsed time is an unsigned difference, which stays right when the tick counter wraps:
    // 0x200 - 0xFFFFFF00 is 0x300, or 768 ms. The "21" in between ends the run. Without that, the
    // "20" at 0x1000 would be 4352 ms after the start and would not restore.
    const StatusCase cases[] = {
        {'2', '0', 0xFFFFFF00u, SCALE_ERR_NOT_STABLE, true},    // run begins (near the wrap-around)
        {'2', '0', 0x00000200u, SCALE_ERR_NOT_STABLE, true},    // 768 ms later
        {'2', '0', 0x00000221u, SCALE_ERR_NOT_STABLE, false},   // 801 ms
        {'2', '1', 0x00000300u, SCALE_ERR_NO_MOVEMENT, true},
        {'2', '0', 0x00001000u, SCALE_ERR_NOT_STABLE, true},    // a new run
        {'3', '2', 0x00001001u, SCALE_ERR_OVERLOAD, false},
        {'0', '0', 0x00001002u, SCALE_ERR_UNKNOWN, false},
        {'1', '1', 0x00001003u, SCALE_ERR_UNIT_PRICE, false},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(std::string(1, c.s1) + c.s2 + " at " + std::to_string(c.tick));
        g_fakeTick = c.tick;
        // Preset to the wrong answer, so a call that does not write the flag is noticed.
        bool restore = !c.restore;
        EXPECT_EQ(c.code, ScaleModuleScale::applyStatusRecord(c.s1, c.s2, &restore));
        EXPECT_EQ(c.restore, restore);
        // The statuses are stored after every call, also where nothing is restored, because the
        // next call compares with them to tell whether a run goes on.
        EXPECT_EQ(c.s1, ScaleModuleScale::s_iLastStatus1);
        EXPECT_EQ(c.s2, ScaleModuleScale::s_iLastStatus2);
    }
    // The Dialog06 scales' memory is untouched.
    EXPECT_EQ('2', g_iLastStatus1);
    EXPECT_EQ('0', g_iLastStatus2);
    EXPECT_EQ(0u, g_dwNotStableSince);
    // The tick source is shared by the whole class, so the fake clock must be taken out again or
    // later tests would run on a time that stands still.
    ScaleModuleScale::setTickSource(nullptr);
}

// Feeds the simulator's sorter with the frames the class really builds, so the two cannot drift
// apart unnoticed. The records 01, 03, 04 and 05 share their opening bytes EOT and STX and have to
// be told apart behind them.
TEST(ScaleModuleCodec, SimulatorFramesAreSortedByKind)
{
    using namespace modulesim;
    EXPECT_EQ(KIND_POLL, KindOf(std::string(ScaleModuleScale::PollRequest, 2)));
    EXPECT_EQ(KIND_WEIGHT, KindOf(std::string(ScaleModuleScale::ModuleWeightRequest, 7)));
    EXPECT_EQ(KIND_STATUS, KindOf(std::string(ScaleModuleScale::StatusRequestRecord, 5)));
    EXPECT_EQ(KIND_HOST_ANSWER, KindOf(std::string(ScaleModuleScale::HostAnswerRecord, 14)));
    EXPECT_EQ(KIND_TARE, KindOf(ScaleModuleScale::buildTareRecord()));
    EXPECT_EQ(KIND_ZERO, KindOf(ScaleModuleScale::buildZeroRecord()));
    EXPECT_EQ(KIND_UNIT_PRICE, KindOf(ScaleModuleScale::buildUnitPriceRecord(1, nullptr)));
    EXPECT_EQ(KIND_PRICE_TARE, KindOf(ScaleModuleScale::buildUnitPriceTareRecord(1, 1, nullptr)));
    // An empty text still gives a full field of 13 blanks, so the record keeps its normal length
    // and must be sorted like one with a text.
    EXPECT_EQ(KIND_PRICE_TEXT, KindOf(ScaleModuleScale::buildUnitPriceTextRecord(1, "", nullptr)));
    EXPECT_EQ(KIND_PRICE_TARE_TEXT, KindOf(ScaleModuleScale::buildUnitPriceTareTextRecord(1, 1, "", nullptr)));
    EXPECT_EQ(KIND_SHOW_UI, KindOf(ScaleModuleScale::buildShowUiCommand(0)));
}

}  // namespace
