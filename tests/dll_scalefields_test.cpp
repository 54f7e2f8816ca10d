// The number fields of the weight records through the real library, each
// table listing every form a healthy scale sends beside the forms that are
// refused, under both READ_PRICE values: the polling Dialog06 scale's record
// 02 (COMMMODE 0) and the scale-module service's weight record (COMMMODE 5,
// over a pipe). A price field of blanks is a scale that computes no price
// (it reads 0); a price field that would be read as another price fails the
// reading only where the prices are reported. The stream scale on a
// COMMMODE without a row of its own, over and under range with a dashed
// weight field: a good reading that shows the weight text (0.000) and the
// range bits with READ_PRICE 1; refused with READ_PRICE 0, whose record
// would show that 0.000 as a weight with nothing to tell the range.
//
// Each READ_PRICE value has a copy of the library of its own (the setting is
// read at load), loaded side by side and kept, each against its own device.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/ScaleModuleSim.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

const std::string kCommon = Key("PRINTQUEUE", 0) + Key("PARALLELPORT_PRINTER", "NUL9");

// read_standard into a buffer of 'x'; the result and the 50 bytes.
// What a reading must be, for one READ_PRICE value.
void ExpectReading(const Record& r, bool prices, bool good, const std::string& weight, const std::string& tare,
                   const std::string& unitPrice, const std::string& totalPrice)
{
    const size_t size = prices ? 50 : 18;
    if (!good) {
        EXPECT_EQ(242, r.result);
        EXPECT_EQ(std::string(size, '\0'), r.bytes.substr(0, size));   // nothing of an earlier reading
        return;
    }
    EXPECT_EQ(240, r.result);
    EXPECT_EQ(weight, r.weight());
    EXPECT_EQ('P', r.bytes[8]);
    EXPECT_EQ(tare, r.tare());
    if (prices) {
        EXPECT_EQ('D', r.bytes[17]);
        EXPECT_EQ(unitPrice, r.unitPrice());
        EXPECT_EQ('Z', r.bytes[24]);
        EXPECT_EQ(totalPrice, r.totalPrice());
        EXPECT_EQ(std::string(18, '\0'), r.bytes.substr(32, 18));
    } else {
        EXPECT_EQ('\0', r.bytes[17]);
        EXPECT_EQ(std::string(32, 'x'), r.bytes.substr(18));   // exactly 18 bytes written
    }
}

const bool kPriceValues[] = {false, true};

// The service's pipe for one READ_PRICE value; a setting holds at most 29
// characters.
std::string ModulePipe(bool prices)
{
    return "\\\\.\\pipe\\nvxfld" + std::to_string(prices ? 1 : 0) + std::to_string(GetCurrentProcessId());
}

// Every copy of the library this program uses, loaded together before any
// of them opens a port (a load while another copy's serial port and its
// monitor thread are open can hang in wine's loader), and kept loaded.
struct Libraries {
    Library* dialog06[2];   // by READ_PRICE
    Library* module[2];
    Library* unlistedStream[2];   // by READ_PRICE, one after the other on pair 2
};

const Libraries& AllLibraries()
{
    static Libraries* libs = [] {
        Libraries* l = new Libraries();
        for (bool prices : kPriceValues) {
            const int i = prices ? 1 : 0;
            const int pair = prices ? 1 : 0;
            l->dialog06[i] =
                new Library(prices ? "dialog06_prices" : "dialog06_noprices",
                            Ini(kCommon + Key("COMMMODE", 0) + Key("COMMPORT_SCALE", ComPort(pair, 0)) +
                                Key("READ_PRICE", i)));
            l->module[i] = new Library(prices ? "module_prices" : "module_noprices",
                                       Ini(kCommon + Key("COMMMODE", 5) + Key("SCALE_PORT_NAME", ModulePipe(prices)) +
                                           Key("READ_PRICE", i)));
        }
        for (bool prices : kPriceValues)
            l->unlistedStream[prices ? 1 : 0] =
                new Library(prices ? "stream_unlisted_prices" : "stream_unlisted_noprices",
                            Ini(kCommon + Key("COMMMODE", 7) + Key("COMMPORT_SCALE", ComPort(2, 0)) +
                                Key("READ_PRICE", prices ? 1 : 0)));
        for (Library* lib : {l->dialog06[0], l->dialog06[1], l->module[0], l->module[1], l->unlistedStream[0],
                             l->unlistedStream[1]})
            lib->load();
        return l;
    }();
    return *libs;
}

// ------------------------------------------------------------ COMMMODE 0: Dialog06 record 02

class DllDialog06Fields : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (bool prices : kPriceValues) {
            Scale& s = scale(prices);
            s.sim = new Dialog06SimScale();
            ASSERT_TRUE(s.sim->open(ComPort(prices ? 1 : 0, 1)));
            s.lib = AllLibraries().dialog06[prices ? 1 : 0];
            ASSERT_TRUE(s.lib->module());
        }
    }
    struct Scale {
        Dialog06SimScale* sim = nullptr;
        Library* lib = nullptr;
    };
    static Scale& scale(bool prices)
    {
        static Scale scales[2];
        return scales[prices ? 1 : 0];
    }
    void SetUp() override
    {
        for (bool prices : kPriceValues) ASSERT_TRUE(scale(prices).lib && scale(prices).lib->module());
    }
    // Both scales answer every poll with this record.
    static void answer(const std::string& record)
    {
        for (bool prices : kPriceValues) scale(prices).sim->setDefaultPollAnswer(scalesim::Framed(record));
    }
    // A good reading of another weight first, so that a refused record
    // cannot pass by handing that one out again.
    static void readGoodFirst()
    {
        answer(scalesim::WeightRecord(" 9876", "000111", "000222"));
        for (bool prices : kPriceValues) ASSERT_EQ(240, ReadRecord(*scale(prices).lib).result);
    }
};

TEST_F(DllDialog06Fields, PriceFields)
{
    enum { NO, YES };
    struct Row {
        const char* name;
        std::string unitPrice, totalPrice;   // 6 characters each
        int goodWithoutPrices, goodWithPrices;
        const char* unitShown;
        const char* totalShown;
    } rows[] = {
        {"digits", "001250", "001543", YES, YES, "1250", "1543"},
        {"all blank: no price computed", "      ", "      ", YES, YES, "0", "0"},
        {"blank unit price", "      ", "001543", YES, YES, "0", "1543"},
        {"blank total price", "001250", "      ", YES, YES, "1250", "0"},
        {"padded left", "  1250", "  1543", YES, YES, "1250", "1543"},
        {"padded right", "1250  ", "1543  ", YES, YES, "1250", "1543"},
        {"padded both sides", " 1250 ", "    7 ", YES, YES, "1250", "7"},
        {"zeros", "000000", "000000", YES, YES, "0", "0"},
        {"sign", "+01250", "    +0", YES, YES, "1250", "0"},
        {"six digits", "999999", "999999", YES, YES, "999999", "999999"},
        // Read short these would be another price: refused only where prices are reported.
        {"letter in the unit price", "0012x5", "001543", YES, NO, "", ""},
        {"flipped bit in the total price", "001250", "0015;3", YES, NO, "", ""},
        {"NUL in the unit price", std::string("0012\0" "0", 6), "001543", YES, NO, "", ""},
        {"decimal point", "12.50 ", "001543", YES, NO, "", ""},
        {"blank between digits", " 12 50", "001543", YES, NO, "", ""},
        {"dashes", "------", "------", YES, NO, "", ""},
        {"sign alone", "001250", "    - ", YES, NO, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(6u, row.unitPrice.size());
        ASSERT_EQ(6u, row.totalPrice.size());
        readGoodFirst();
        answer(scalesim::WeightRecord(" 1234", row.unitPrice, row.totalPrice));
        for (bool prices : kPriceValues) {
            SCOPED_TRACE(prices ? "READ_PRICE 1" : "READ_PRICE 0");
            bool good = (prices ? row.goodWithPrices : row.goodWithoutPrices) == YES;
            ExpectReading(ReadRecord(*scale(prices).lib), prices, good, "1.234", "0.000", row.unitShown, row.totalShown);
        }
    }
}

// The weight field is checked whatever READ_PRICE says, also with blank prices.
TEST_F(DllDialog06Fields, WeightField)
{
    struct Row {
        std::string weight;   // 5 characters
        bool good;
        const char* shown;
    } rows[] = {
        {" 1234", true, "1.234"}, {"1234 ", true, "1.234"}, {"01234", true, "1.234"}, {"  12 ", true, "0.012"},
        {"-0012", true, "-0.012"}, {"  -12", true, "-0.012"}, {"+0012", true, "0.012"}, {"    0", true, "0.000"},
        {" 1x34", false, ""}, {" 12;4", false, ""}, {"1.234", false, ""}, {"     ", false, ""}, {" - 12", false, ""},
        {" 1 2 ", false, ""}, {"-----", false, ""}, {std::string(" 12\0" "4", 5), false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("weight '" + row.weight + "'");
        ASSERT_EQ(5u, row.weight.size());
        readGoodFirst();
        answer(scalesim::WeightRecord(row.weight, "      ", "      "));
        for (bool prices : kPriceValues) {
            SCOPED_TRACE(prices ? "READ_PRICE 1" : "READ_PRICE 0");
            ExpectReading(ReadRecord(*scale(prices).lib), prices, row.good, row.shown, "0.000", "0", "0");
        }
    }
}

// ------------------------------------------------------------ COMMMODE 5: the scale-module service's record

class DllModuleFields : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (bool prices : kPriceValues) {
            Service& s = service(prices);
            s.sim = new modulesim::ScaleModuleSim();
            ASSERT_TRUE(s.sim->startPipe(ModulePipe(prices)));
            s.lib = AllLibraries().module[prices ? 1 : 0];
            ASSERT_TRUE(s.lib->module());
        }
    }
    struct Service {
        modulesim::ScaleModuleSim* sim = nullptr;
        Library* lib = nullptr;
    };
    static Service& service(bool prices)
    {
        static Service services[2];
        return services[prices ? 1 : 0];
    }
    void SetUp() override
    {
        for (bool prices : kPriceValues) ASSERT_TRUE(service(prices).lib && service(prices).lib->module());
    }
    static void answer(const modulesim::ModuleReading& r)
    {
        for (bool prices : kPriceValues)
            service(prices).sim->setDefaultAnswer(
                modulesim::KIND_WEIGHT, modulesim::Answer::Bytes(modulesim::Framed(modulesim::ModuleWeightRecord(r))));
    }
    static void readGoodFirst()
    {
        modulesim::ModuleReading r;
        r.weight = "9876";
        r.unitPrice = "111";
        r.totalPrice = "222";
        answer(r);
        for (bool prices : kPriceValues) ASSERT_EQ(240, ReadRecord(*service(prices).lib).result);
    }
};

TEST_F(DllModuleFields, NumberFields)
{
    enum { NO, YES };
    struct Row {
        const char* name;
        std::string weight, tare;             // 5 characters each
        std::string unitPrice, totalPrice;    // 6 characters each
        int goodWithoutPrices, goodWithPrices;
        const char* weightShown;
        const char* tareShown;
        const char* unitShown;
        const char* totalShown;
    } rows[] = {
        {"digits", "01234", "00150", "001250", "001543", YES, YES, "1.234", "0.150", "1250", "1543"},
        {"padded left", " 1234", "  150", "  1250", "  1543", YES, YES, "1.234", "0.150", "1250", "1543"},
        {"padded right", "1234 ", "150  ", "1250  ", "1543  ", YES, YES, "1.234", "0.150", "1250", "1543"},
        {"padded both sides", " 123 ", " 15  ", " 125  ", "   7  ", YES, YES, "0.123", "0.015", "125", "7"},
        {"all-blank prices", " 1234", "    0", "      ", "      ", YES, YES, "1.234", "0.000", "0", "0"},
        {"blank unit price", " 1234", "    0", "      ", "  1543", YES, YES, "1.234", "0.000", "0", "1543"},
        {"signs", " -123", "   -5", "    +0", "+00099", YES, YES, "-0.123", "-0.005", "0", "99"},
        // Price fields that would be read as another price.
        {"letter in the unit price", " 1234", "    0", "0012x5", "  1543", YES, NO, "1.234", "0.000", "", ""},
        {"dashed prices", " 1234", "    0", "------", "------", YES, NO, "1.234", "0.000", "", ""},
        {"blank between digits", " 1234", "    0", "  1250", " 15 43", YES, NO, "1.234", "0.000", "", ""},
        {"decimal point", " 1234", "    0", "12.500", "  1543", YES, NO, "1.234", "0.000", "", ""},
        // Weight and tare fields are checked whatever READ_PRICE says.
        {"letter in the weight", "12a45", "    0", "      ", "      ", NO, NO, "", "", "", ""},
        {"blank weight", "     ", "    0", "      ", "      ", NO, NO, "", "", "", ""},
        {"blank between weight digits", "0 123", "    0", "      ", "      ", NO, NO, "", "", "", ""},
        {"letter in the tare", " 1234", "7x000", "      ", "      ", NO, NO, "", "", "", ""},
        {"blank tare", " 1234", "     ", "      ", "      ", NO, NO, "", "", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        modulesim::ModuleReading r;
        r.weight = row.weight;
        r.tare = row.tare;
        r.unitPrice = row.unitPrice;
        r.totalPrice = row.totalPrice;
        ASSERT_EQ(40u, modulesim::ModuleWeightRecord(r).size());
        readGoodFirst();
        answer(r);
        for (bool prices : kPriceValues) {
            SCOPED_TRACE(prices ? "READ_PRICE 1" : "READ_PRICE 0");
            bool good = (prices ? row.goodWithPrices : row.goodWithoutPrices) == YES;
            ExpectReading(ReadRecord(*service(prices).lib), prices, good, row.weightShown, row.tareShown, row.unitShown,
                          row.totalShown);
        }
    }
}

// ------------------------------------------------------------ an unlisted COMMMODE: the stream scale

// COMMMODE 7 reads through the stream scale but shows the weight text, never
// "OF" or "UF". Over or under range with a dashed weight field the reading is
// good only with READ_PRICE 1, whose status byte carries the range bits
// (0x10 over, 0x08 under): weight 0.000. With READ_PRICE 0 nothing in the
// record would tell the till the range, so the reading is refused, and stays
// so while the scale sends it (a good reading came just before). In range
// the same field is refused under both values.
TEST(DllUnlistedModeRange, DashedWeightOverOrUnderRangeReadsGoodOnlyWithReadPrice)
{
    StreamSimScale sim;
    ASSERT_TRUE(sim.open(ComPort(2, 1)));
    auto line = [](unsigned char status, const char* weight) {
        return std::vector<std::string>{scalesim::StreamLine(status, weight, " 0.000")};
    };
    sim.setRepeating(line(0x02, " 1.500"));
    sim.start(100);   // 10 lines a second at 9600 baud
    struct Row {
        unsigned char status;
        const char* weight;
        bool goodWithPrices;
        unsigned char shownStatus;   // READ_PRICE 1
    } rows[] = {
        {0x0B, "------", true, 0x01 | 0x02 | 0x10},   // (0x0A would be the line's end, LF)
        {0x12, "------", true, 0x01 | 0x08},
        {0x08, "  OL  ", true, 0x10},
        {0x10, " -UL- ", true, 0x08},
        {0x18, "------", true, 0x18},
        {0x02, "------", false, 0},   // in range
    };
    for (bool prices : kPriceValues) {
        SCOPED_TRACE(prices ? "READ_PRICE 1" : "READ_PRICE 0");
        Library& lib = *AllLibraries().unlistedStream[prices ? 1 : 0];
        ASSERT_TRUE(lib.module());
        // A line already on its way when the scale changed may still be read:
        // each step reads until the scale's new line is the one read (10 s at most).
        auto readUntil = [&](const std::function<bool(const Record&)>& done) {
            Record r;
            DWORD t0 = GetTickCount();
            do {
                r = ReadRecord(lib);
            } while (!done(r) && GetTickCount() - t0 < 10000);
            return r;
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message() << "status " << (int)row.status << " '" << row.weight << "'");
            // A good reading first.
            sim.setRepeating(line(0x02, " 1.500"));
            Record r = readUntil([](const Record& x) { return x.result == 240 && x.weight() == "1.500"; });
            ASSERT_EQ("1.500", r.weight());
            const bool good = prices && row.goodWithPrices;
            sim.setRepeating(line(row.status, row.weight));
            // Then the changed line, and several reads after it: each the row's.
            r = readUntil([&](const Record& x) { return x.result != 240 || x.weight() != "1.500"; });
            for (int i = 0; i < 6; ++i) {
                if (i > 0) r = ReadRecord(lib);
                SCOPED_TRACE(::testing::Message() << "read " << (i + 1) << " after the change");
                if (good) {
                    EXPECT_EQ(240, r.result);
                    EXPECT_EQ("0.000", r.weight());
                    EXPECT_EQ(row.shownStatus, (unsigned char)r.bytes[0]);
                    EXPECT_EQ("0.000", r.tare());
                } else {
                    EXPECT_EQ(242, r.result);
                    EXPECT_EQ(std::string(prices ? 50 : 18, '\0'), r.bytes.substr(0, prices ? 50 : 18));
                }
            }
        }
        sim.setRepeating(line(0x02, " 2.250"));
        Record r = readUntil([](const Record& x) { return x.result == 240; });
        EXPECT_EQ(240, r.result);
        EXPECT_EQ("2.250", r.weight());
        // The port is free for the other copy.
        lib.fn<FnVoidNoResult>("ResetScale")();
    }
    sim.stop();
    sim.close();
}

}  // namespace
