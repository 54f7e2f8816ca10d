// The scale exports through the real library on the default stream scale
// (COMMMODE 1), with the stream scale simulator on the device end of pair 0:
// the weight record byte for byte, under- and overflow, tare and zero, a
// silent scale, closing and reopening.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include "TestSupport.h"
#include "dll_host.h"
#include "sim/ScaleSim.h"

using namespace dllhost;
using namespace testsupport;

namespace {

std::string Bytes(const char* p, size_t n) { return std::string(p, n); }

// The tests share one simulator and one loaded library, so the serial port stays open from test to
// test and only the simulator's values are reset in SetUp. The readings come through readUntil,
// which leaves the export's return code in result for the test to check.
class DllStreamScale : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The simulator is opened on end 1 and started before the library is fetched with end 0 in
        // its settings, so data is already flowing when the first reading opens the port.
        sim = new StreamSimScale();
        ASSERT_TRUE(sim->open(ComPort(0, 1)));
        sim->start(40);
        lib = &SharedLibrary::get("stream", Ini(Key("PRINTQUEUE", 0) + Key("COMMPORT_SCALE", ComPort(0, 0)) +
                                                Key("PARALLELPORT_PRINTER", "NUL9")));
    }
    // Only the simulator is deleted here; lib points to an object that SharedLibrary::get returned
    // by reference, so this class does not own it.
    static void TearDownTestSuite()
    {
        sim->stop();
        sim->close();
        delete sim;
        sim = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(lib->module());
        read = lib->fn<FnBuf>("read_standard");
        sim->setSilent(false);
        sim->setStatus(0x00);
        sim->setWeight(0);
        sim->setTare(0);
    }
    // Reads until the record's bytes from 1 on start with want (lines already
    // on their way may still carry earlier values); returns the last record
    // and the byte after it.
    std::string readUntil(const std::string& want, size_t size = 18, int tries = 20)
    {
        // Byte 0 is not compared, so callers check the flags themselves. An empty want accepts the
        // first reading that returns 240. If the tries run out, the last record is returned and
        // the caller's comparison shows the difference.
        std::string last;
        for (int i = 0; i < tries; ++i) {
            char rec[64];
            memset(rec, 'x', sizeof rec);
            result = read(rec);
            last = Bytes(rec, size + 1);
            if (result == 240 && last.substr(1, want.size()) == want) break;
        }
        return last;
    }
    static StreamSimScale* sim;
    static Library* lib;
    FnBuf read = nullptr;
    int result = 0;
};
StreamSimScale* DllStreamScale::sim = nullptr;
Library* DllStreamScale::lib = nullptr;

TEST_F(DllStreamScale, WeightRecordByteForByte)
{
    struct Case { unsigned char status; double weight, tare; std::string record; };
    // Layout: flag byte, 7-byte weight, "P", 8-byte tare, closing NUL, 18 in all. Status 0x02
    // gives flag 0x01 and status 0x01 gives flag 0x02; a positive tare adds 0x04, so status 0x02
    // with tare 1.5 gives 0x05, while tare -1.5 adds nothing. The literals are split after the hex
    // escape because it would otherwise swallow the digits that follow.
    const Case cases[] = {
        {0x02, 2.468, 0.0, std::string("\x01" "2.468\0\0" "P" "0.000\0\0\0" "\0", 18)},
        {0x02, 2.468, 1.5, std::string("\x05" "2.468\0\0" "P" "1.500\0\0\0" "\0", 18)},
        {0x01, 2.468, -1.5, std::string("\x02" "2.468\0\0" "P" "-1.500\0\0" "\0", 18)},
        {0x03, -0.005, 0.0, std::string("\x03" "-0.005\0" "P" "0.000\0\0\0" "\0", 18)},
        {0x00, 12.345, 0.0, std::string("\x00" "12.345\0" "P" "0.000\0\0\0" "\0", 18)},
    };
    for (const Case& c : cases) {
        // Status goes first because readUntil ignores the flag byte: neighbouring rows differ in
        // weight or tare, so a text match means the new status was already set.
        sim->setStatus(c.status);
        sim->setWeight(c.weight);
        sim->setTare(c.tare);
        std::string rec = readUntil(c.record.substr(1));
        EXPECT_EQ(240, result);
        EXPECT_EQ(c.record + "x", rec) << c.weight << " / " << c.tare;   // exactly 18 bytes written
    }
    // The ordinal reaches the same export.
    char rec[19];
    rec[18] = 'x';
    EXPECT_EQ(240, lib->ordinal<FnBuf>(30)(rec));
    EXPECT_EQ('x', rec[18]);
}

TEST_F(DllStreamScale, UnderAndOverflowShowAsText)
{
    struct Case { unsigned char status; std::string field; };
    // Neighbouring rows expect different fields, so a late record from the previous row cannot
    // match. With both bits set (0x18) underflow wins.
    const Case cases[] = {
        {0x10, std::string("UF\0\0\0\0\0", 7)},
        {0x08, std::string("OF\0\0\0\0\0", 7)},
        {0x18, std::string("UF\0\0\0\0\0", 7)},
        {0x00, std::string("1.000\0\0", 7)},
    };
    sim->setWeight(1.0);
    for (const Case& c : cases) {
        sim->setStatus(c.status);
        std::string rec = readUntil(c.field);
        EXPECT_EQ(240, result);
        EXPECT_EQ(c.field, rec.substr(1, 7)) << "status " << (int)c.status;
        EXPECT_EQ(0, rec[0] & 0x18);   // no price record: no flag bits
        EXPECT_EQ(std::string("P" "0.000\0\0\0", 9), rec.substr(8, 9));
    }
}

TEST_F(DllStreamScale, TareZeroAndPrices)
{
    auto tare = lib->fn<FnStr>("send_tare");
    auto tareByOrdinal = lib->ordinal<FnStr>(31);
    struct Case { const char* text; int result; };
    // Text that is no number, empty text and null are all accepted with 240; only a value too
    // large once scaled by 1000 is refused.
    const Case cases[] = {
        {"1.5", 240}, {"0.0015", 240}, {"-0.25", 240}, {"abc", 240}, {"", 240}, {nullptr, 240},
        {"3000000", 241},   // 3,000,000,000: outside the 32-bit range
        {"-1e10", 241},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, tare(c.text)) << (c.text ? c.text : "(null)");
        EXPECT_EQ(c.result, tareByOrdinal(c.text)) << (c.text ? c.text : "(null)");
    }
    EXPECT_EQ(240, lib->fn<FnVoid>("send_zero")());
    EXPECT_EQ(240, lib->fn<FnVoid>("clear_tare")());
    EXPECT_EQ(240, lib->fn<FnInt>("SendUnitPrice")(1234));
    EXPECT_EQ(240, lib->fn<FnIntStr>("SendUnitPriceAndText")(1234, "apple"));
    EXPECT_EQ(240, lib->fn<FnIntIntStr>("SendUnitPriceAndTareAndText")(1234, 5, "apple"));
    EXPECT_EQ(240, lib->fn<FnVoid>("ZeroResetPowerOn")());   // open by now
    EXPECT_EQ(241, lib->fn<FnVoid>("write_checksum")());
    EXPECT_EQ(240, lib->fn<FnInt>("showScaleUI")(1));
    EXPECT_EQ(3, lib->fn<FnVoid>("GetDecimalPointPositionOfScale")());
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(0u, lib->fn<FnErrMsg>("read_last_scale_error_message")(nullptr, 0));
    // The buffer starts full of 'x', so a NUL in buf[0] proves that an empty text was written and
    // terminated.
    EXPECT_EQ(0u, lib->fn<FnErrMsg>("read_last_scale_error_message")(buf, sizeof buf));
    EXPECT_EQ('\0', buf[0]);
}

TEST_F(DllStreamScale, SilentScaleGivesReadError)
{
    sim->setSilent(true);
    Sleep(200);
    char rec[18];
    int r = 240;
    // Lines sent before the silence may still be read as good records, so the loop goes on to the
    // first result other than 240.
    for (int i = 0; i < 10 && r == 240; ++i) {
        memset(rec, 'x', sizeof rec);
        r = read(rec);
    }
    EXPECT_EQ(242, r);
    // A failed reading clears the whole record; none of the 'x' filling survives.
    EXPECT_EQ(std::string(18, '\0'), Bytes(rec, 18));
    sim->setSilent(false);
    sim->setWeight(0.5);
    readUntil("0.500");
    EXPECT_EQ(240, result);
}

// Last: closes the port and opens it again.
TEST_F(DllStreamScale, ResetScaleClosesAndTheNextReadingReopens)
{
    auto zeroPowerOn = lib->fn<FnVoid>("ZeroResetPowerOn");
    // Any successful reading will do here; it makes sure the port is open even when this test runs
    // alone.
    readUntil("");
    EXPECT_EQ(240, zeroPowerOn());   // open
    Sleep(200);
    lib->fn<FnVoidNoResult>("ResetScale")();
    EXPECT_EQ(242, zeroPowerOn());   // closed: refused, not opened
    // The second refusal shows that the first call did not open the port as a side effect.
    EXPECT_EQ(242, zeroPowerOn());
    lib->ordinal<FnVoidNoResult>(15)();   // closed: nothing happens
    // SetUp left the weight at 0, so 0.250 can only come from a line sent after this point,
    // through the reopened port.
    sim->setWeight(0.25);
    readUntil("0.250");
    EXPECT_EQ(240, result);
    EXPECT_EQ(240, zeroPowerOn());   // open again
    Sleep(200);
}

}  // namespace
