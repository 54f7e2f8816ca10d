// Port-name parsing and byte-field cutting.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "ports/PortUtil.h"

TEST(ParsePortName, SplitsPrefixAndNumber)
{
    struct Case { const char* name; const char* prefix; int number; } cases[] = {
        {"COM4", "COM", 4},
        {"com12", "COM", 12},
        {"Com1024", "COM", 1024},
        {"LPT1", "LPT", 1},
        {"lpt2", "LPT", 2},
        {"LPT", "LPT", 0},
        {"COM", "COM", 0},
        {"COMX", "COM", 0},
        {"COM 7", "COM", 7},     // white space before the number is skipped
        {"COM-3", "COM", -3},    // a sign is taken
        {"COM3:", "COM", 3},     // reading stops at the first non-digit
        {"COM08", "COM", 8},
        {"USB001", "", 0},
        {"\\\\.\\COM3", "", 0},
        {"CO", "", 0},
        {"", "", 0},
        {"XCOM1", "", 0},
    };
    for (const auto& c : cases) {
        std::pair<std::string, int> r = ParsePortName(c.name);
        EXPECT_EQ(c.prefix, r.first) << '"' << c.name << '"';
        EXPECT_EQ(c.number, r.second) << '"' << c.name << '"';
    }
}

TEST(BytesToString, CutsFieldOrGivesEmpty)
{
    std::vector<char> bytes;
    for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>('A' + (i % 26)));
    bytes[36] = '\0';   // zero bytes are copied like any other

    struct Case { int offset, count; std::string expected; } cases[] = {
        {0, 0, ""},
        {0, 3, "ABC"},
        {35, 5, std::string("J\0LMN", 5)},
        {36, 5, ""},          // one beyond the end
        {40, 0, ""},
        {41, 0, ""},
        {0, 40, std::string(bytes.begin(), bytes.end())},
        {0, 41, ""},
        {-1, 1, ""},          // negative offsets and counts name nothing
        {-5, 5, ""},
        {10, -5, ""},
        {0x7fffffff, 0x7fffffff, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, BytesToString(bytes, c.offset, c.count))
            << "offset " << c.offset << " count " << c.count;
    }
    EXPECT_EQ("", BytesToString({}, 0, 1));
    EXPECT_EQ("", BytesToString({}, 0, 0));
}
