// The JSON layout model: the number rule, the root tests, item rules and
// defaults, the errors that fail a layout, and drawing at the left margin.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "config/Settings.h"
#include "printer/render/CMemBmp.h"
#include "printer/render/LXCanvas.h"

using namespace testsupport;

namespace {

// Takes the face name from string resource 14 and keeps at most 29 characters. LoadStringA returns
// 0 if the string is not there, which gives an empty name.
std::string DefaultFace()
{
    char buf[200] = {0};
    int n = LoadStringA(g_hInstance, 14, buf, sizeof buf);
    return std::string(buf, n > 0 ? n : 0).substr(0, 29);
}

// Resets the settings around each test, so a test may change iPaperLeftMargin without restoring
// it.
class Layout : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_strDefaultFontFace = DefaultFace();
    }
    void TearDown() override { ResetSettingsToDefaults(); }
};

// Bitmap files are little-endian; the bytes are put out low one first, independent of how the
// machine stores them.
void Put16(std::string& s, uint16_t v) { s += (char)(v & 0xFF); s += (char)(v >> 8); }
void Put32(std::string& s, uint32_t v) { Put16(s, (uint16_t)(v & 0xFFFF)); Put16(s, (uint16_t)(v >> 16)); }

// A 24-bit bottom-up bitmap file, white with a black rectangle [x1,x2) x [y1,y2).
bool WriteBoxBmp(const std::string& path, int w, int h, int x1, int y1, int x2, int y2)
{
    // Rows are padded to a multiple of 4 bytes: 24 pixels need 72 and get 72, while 5 pixels need
    // 15 and get 16.
    int stride = ((w * 24 + 31) / 32) * 4;
    std::string f = "BM";
    // 54 is the 14-byte file header plus the 40-byte info header; it is also the offset of the
    // pixels, written two fields further on.
    Put32(f, 54 + (uint32_t)stride * h);
    Put32(f, 0);
    Put32(f, 54);
    Put32(f, 40);
    Put32(f, (uint32_t)w);
    // A positive height means that the bottom row comes first, which is why the loop below runs
    // from h - 1 down to 0.
    Put32(f, (uint32_t)h);
    Put16(f, 1);
    Put16(f, 24);
    // The last six info header fields, from compression to the important colours. Zero means
    // uncompressed and leaves the rest at defaults; these 24 bytes complete the 40.
    for (int i = 0; i < 6; ++i)
        Put32(f, 0);
    for (int y = h - 1; y >= 0; --y) {
        // Starts at zero, so the padding behind the last pixel is defined.
        std::string row((size_t)stride, '\0');
        for (int x = 0; x < w; ++x) {
            bool b = x >= x1 && x < x2 && y >= y1 && y < y2;
            for (int k = 0; k < 3; ++k)
                row[(size_t)x * 3 + k] = b ? 0 : (char)0xFF;
        }
        f += row;
    }
    HANDLE hf = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (hf == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    BOOL ok = WriteFile(hf, f.data(), (DWORD)f.size(), &n, nullptr);
    CloseHandle(hf);
    // A short write counts as a failure too, so no test goes on with half a file.
    return ok && n == f.size();
}

// The black dots of a 1-bit surface, row by row.
std::vector<std::vector<int>> Rows(CMemBmp& bmp)
{
    // The leftmost dot is the highest bit of a byte, and a set bit is black: dot 10 is in byte 1,
    // shifted down by 5. Each row's list is in ascending order, so it can be compared directly
    // with a Span.
    BYTE* bits = bmp.GetBits();
    std::vector<std::vector<int>> rows((size_t)bmp.height);
    for (int y = 0; y < bmp.height; ++y)
        for (int x = 0; x < bmp.width; ++x)
            if ((bits[(size_t)y * bmp.rowStride + x / 8] >> (7 - x % 8)) & 1)
                rows[(size_t)y].push_back(x);
    return rows;
}

// The tests use the total together with the expected rows: if both match, nothing was drawn
// elsewhere.
int Count(const std::vector<std::vector<int>>& rows)
{
    int n = 0;
    for (auto& r : rows)
        n += (int)r.size();
    return n;
}

// Both ends are included, so Span(72, 471) holds 400 dots.
std::vector<int> Span(int a, int b)
{
    std::vector<int> v;
    for (int i = a; i <= b; ++i)
        v.push_back(i);
    return v;
}

// A valid 60 by 40 mm root, so that the outcome depends on the items alone.
std::string WithItems(const std::string& items)
{
    return "{\"name\":\"t\",\"size\":\"60, 40\",\"items\":[" + items + "]}";
}

// The target sized the way the printers size it: the canvas in millimetres.
void SizeTarget(CMemBmp& bmp, const LXCanvas& c)
{
    // CreateMM takes tenths of a millimetre. Call this after ParseJson, which supplies the size,
    // and before Draw, which needs the surface.
    bmp.CreateMM((uint16_t)(c.width * 10), (uint16_t)(c.height * 10));
}

}  // namespace

// ---- the number rule -------------------------------------------------------

TEST(LayoutNumbers, ReadRule)
{
    // The rule is a number, then one non-blank character of any kind, then a second number. That
    // explains the odd rows: in "12 40" the 4 is taken as the separator and leaves 0, "9.5" gives
    // 9 and 5, "0x10" gives 0 and 10, and in "3mm" the second m stops the reading.
    struct Case {
        const char* text;
        int16_t a, b;  // with both starting at -99
    } cases[] = {
        {"12, 40", 12, 40},    {"12,40", 12, 40},       {"12", 12, -99},       {"9.5", 9, 5},
        {"12 40", 12, 0},      {" 7 , 8 ", 7, 8},       {"", -99, -99},        {"abc", -99, -99},
        {"true", -99, -99},    {"-3,-4", -3, -4},       {"+5;+6", 5, 6},        {"1,2,3", 1, 2},
        {"32767,-32768", 32767, -32768},                {"40000, 5", -99, -99}, {"5, 40000", 5, -99},
        {"5,", 5, -99},        {"5,x", 5, -99},         {"0x10", 0, 10},       {"3mm, 4mm", 3, -99},
    };
    for (const Case& c : cases) {
        // A start value that no case reads shows which numbers were left untouched. A number
        // beyond 16 bits counts as unreadable, and if it is the first, the second is not read
        // either.
        int16_t a = -99, b = -99;
        ReadLayoutNumbers(c.text, a, b);
        EXPECT_EQ(c.a, a) << "'" << c.text << "'";
        EXPECT_EQ(c.b, b) << "'" << c.text << "'";
    }
}

// ---- root tests ------------------------------------------------------------

TEST_F(Layout, RootTests)
{
    // A root needs a name and a size that are both strings. The size need not hold numbers: "x" is
    // accepted and gives 0, 0. Items may be missing, null or an array; other types fail the
    // layout. Comments in the JSON are allowed and unknown keys are ignored.
    struct Case {
        const char* json;
        bool ok;
        int16_t w, h;
        size_t items;
    } cases[] = {
        {"{\"name\":\"a\",\"size\":\"60, 40\"}", true, 60, 40, 0},
        {"{\"name\":\"a\",\"size\":\"60, 40\",\"items\":null}", true, 60, 40, 0},
        {"{\"name\":\"a\",\"size\":\"60, 40\",\"items\":[]}", true, 60, 40, 0},
        {"// label\n{\"name\":\"a\", /* mm */ \"size\":\"50,30\"}", true, 50, 30, 0},
        {"{\"name\":\"\",\"size\":\"x\"}", true, 0, 0, 0},
        {"{\"name\":\"a\",\"size\":\"60\",\"other\":5}", true, 60, 0, 0},
        {"{\"name\":\"a\",\"size\":60}", false, 0, 0, 0},
        {"{\"name\":\"a\",\"size\":[60,40]}", false, 0, 0, 0},
        {"{\"name\":\"a\"}", false, 0, 0, 0},
        {"{\"size\":\"60, 40\"}", false, 0, 0, 0},
        {"{\"name\":1,\"size\":\"60, 40\"}", false, 0, 0, 0},
        {"{\"name\":null,\"size\":\"60, 40\"}", false, 0, 0, 0},
        {"{\"name\":\"a\",\"size\":\"60, 40\",\"items\":{}}", false, 0, 0, 0},
        {"{\"name\":\"a\",\"size\":\"60, 40\",\"items\":\"x\"}", false, 0, 0, 0},
        {"[1,2]", false, 0, 0, 0},
        {"\"text\"", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"{\"name\":\"a\",\"size\":\"60, 40\"", false, 0, 0, 0},
        {"not json", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Parsing needs no surface, so the canvas gets none.
        LXCanvas canvas(nullptr);
        EXPECT_EQ(c.ok, canvas.ParseJson(c.json));
        EXPECT_EQ(c.w, canvas.width);
        EXPECT_EQ(c.h, canvas.height);
        EXPECT_EQ(c.items, canvas.items.size());
    }
}

TEST_F(Layout, FailedRootLeavesTheCanvasAsItWas)
{
    LXCanvas canvas(nullptr);
    ASSERT_TRUE(canvas.ParseJson(WithItems("{\"type\":\"line\"}")));
    // A wrong type inside the root, text that is not JSON, and a root that is no object: none may
    // disturb the layout already loaded.
    for (const char* bad : {"{\"name\":\"a\",\"size\":60}", "garbage", "[]"}) {
        EXPECT_FALSE(canvas.ParseJson(bad));
        EXPECT_EQ(60, canvas.width);
        EXPECT_EQ(40, canvas.height);
        EXPECT_EQ(1u, canvas.items.size());
    }
    // A good layout replaces the old one.
    ASSERT_TRUE(canvas.ParseJson("{\"name\":\"b\",\"size\":\"10,20\"}"));
    EXPECT_EQ(10, canvas.width);
    EXPECT_EQ(0u, canvas.items.size());
}

TEST_F(Layout, DeepNestingFailsWithoutThrowing)
{
    // The nesting hides under a key the layout does not use, and it still has to fail the whole
    // text.
    std::string deep = "{\"name\":\"a\",\"size\":\"1,1\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    LXCanvas canvas(nullptr);
    // Starts as true so that the check below passes only if ParseJson really returned false.
    bool ok = true;
    EXPECT_NO_THROW(ok = canvas.ParseJson(deep));
    EXPECT_FALSE(ok);
}

// ---- items -----------------------------------------------------------------

TEST_F(Layout, WhichElementsBecomeItems)
{
    // The type is compared exactly, so another case or a trailing blank makes it unknown. An
    // element that is unknown or no object is skipped without failing the layout, unlike a known
    // item with a value of the wrong type.
    struct Case {
        const char* element;
        const char* kind;  // nullptr: skipped
    } cases[] = {
        {"{\"type\":\"text\"}", "Text"},
        {"{\"type\":\"line\"}", "Line"},
        {"{\"type\":\"rect\"}", "Rect"},
        {"{\"type\":\"bmp\"}", "Bmp"},
        {"{\"type\":\"Text\"}", nullptr},
        {"{\"type\":\"LINE\"}", nullptr},
        {"{\"type\":\"circle\"}", nullptr},
        {"{\"type\":\"\"}", nullptr},
        {"{\"type\":\"text \"}", nullptr},
        {"{\"type\":1}", nullptr},
        {"{\"type\":null}", nullptr},
        {"{\"type\":[\"text\"]}", nullptr},
        {"{\"value\":\"no type\"}", nullptr},
        {"{}", nullptr},
        {"null", nullptr},
        {"\"text\"", nullptr},
        {"5", nullptr},
        {"[{\"type\":\"text\"}]", nullptr},
        {"true", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        LXCanvas canvas(nullptr);
        // The element between two good ones: the rest of the layout still counts.
        std::string json = WithItems(std::string("{\"type\":\"line\"},") + c.element + ",{\"type\":\"rect\"}");
        ASSERT_TRUE(canvas.ParseJson(json));
        // Two neighbours plus the element if it was taken; an accepted one must sit between them,
        // since items keep the order of the JSON.
        ASSERT_EQ(c.kind ? 3u : 2u, canvas.items.size());
        EXPECT_EQ("Line", canvas.items.front()->GetType());
        EXPECT_EQ("Rect", canvas.items.back()->GetType());
        if (c.kind) {
            EXPECT_EQ(c.kind, canvas.items[1]->GetType());
        }
    }
}

TEST_F(Layout, TextItemKeysAndDefaults)
{
    // One number in "size" is the height, with width 0; two are width and height. If the second is
    // zero or negative, the first becomes the height, so "12, -3" gives 0 and 12. The default
    // height of 9 holds only while the key is missing: a size that is present but unreadable gives
    // 0. Booleans are taken as the texts "true" and "false", null as an empty text.
    struct Case {
        const char* keys;
        const char* value;
        int16_t x, y, fontWidth, fontHeight;
    } cases[] = {
        {"", "", 0, 0, 0, 9},
        {",\"value\":\"Hello\",\"startpos\":\"3, 4\",\"size\":\"24\"", "Hello", 3, 4, 0, 24},
        {",\"size\":\"3, 4\"", "", 0, 0, 3, 4},
        {",\"size\":\"9.5\"", "", 0, 0, 9, 5},
        {",\"size\":\"12, 0\"", "", 0, 0, 0, 12},
        {",\"size\":\"12, -3\"", "", 0, 0, 0, 12},
        {",\"size\":\"\"", "", 0, 0, 0, 0},
        {",\"size\":null", "", 0, 0, 0, 0},
        {",\"size\":\"big\"", "", 0, 0, 0, 0},
        {",\"startpos\":\"5\"", "", 5, 0, 0, 9},
        {",\"startpos\":\"-2,7\"", "", -2, 7, 0, 9},
        {",\"startpos\":null", "", 0, 0, 0, 9},
        {",\"startpos\":true", "", 0, 0, 0, 9},
        {",\"value\":null", "", 0, 0, 0, 9},
        {",\"value\":true", "true", 0, 0, 0, 9},
        {",\"value\":false", "false", 0, 0, 0, 9},
        {",\"value\":\"a\\nb\"", "a\nb", 0, 0, 0, 9},
        {",\"other\":12,\"Value\":[1]", "", 0, 0, 0, 9},  // unknown keys are ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        LXCanvas canvas(nullptr);
        ASSERT_TRUE(canvas.ParseJson(WithItems(std::string("{\"type\":\"text\"") + c.keys + "}")));
        ASSERT_EQ(1u, canvas.items.size());
        LXText* t = dynamic_cast<LXText*>(canvas.items[0].get());
        // Stops here if the item is of another class, before the pointer is used.
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(c.value, t->value);
        EXPECT_EQ(c.x, t->x);
        EXPECT_EQ(c.y, t->y);
        EXPECT_EQ(c.fontWidth, t->fontWidth);
        EXPECT_EQ(c.fontHeight, t->fontHeight);
        EXPECT_EQ(&DrawTextItem, t->drawFunction);
    }
}

TEST_F(Layout, LineRectAndBmpItems)
{
    LXCanvas canvas(nullptr);
    // The last two items leave keys out: a rectangle without an end keeps 0, 0 as its second
    // corner, and a bitmap without a path gets an empty one.
    ASSERT_TRUE(canvas.ParseJson(WithItems(
        "{\"type\":\"line\",\"startpos\":\"1, 2\",\"endpos\":\"30, 4\"},"
        "{\"type\":\"rect\",\"startpos\":\"5,6\"},"
        "{\"type\":\"bmp\",\"startpos\":\"7, 8\",\"path\":\"C:\\\\logo.bmp\"},"
        "{\"type\":\"bmp\"}")));
    ASSERT_EQ(4u, canvas.items.size());
    LXLine* l = dynamic_cast<LXLine*>(canvas.items[0].get());
    LXRect* r = dynamic_cast<LXRect*>(canvas.items[1].get());
    LXBmp* b = dynamic_cast<LXBmp*>(canvas.items[2].get());
    LXBmp* b0 = dynamic_cast<LXBmp*>(canvas.items[3].get());
    ASSERT_TRUE(l && r && b && b0);
    EXPECT_EQ(1, l->x); EXPECT_EQ(2, l->y); EXPECT_EQ(30, l->x2); EXPECT_EQ(4, l->y2);
    EXPECT_EQ(5, r->x); EXPECT_EQ(6, r->y); EXPECT_EQ(0, r->x2); EXPECT_EQ(0, r->y2);
    EXPECT_EQ(7, b->x); EXPECT_EQ(8, b->y); EXPECT_EQ("C:\\logo.bmp", b->path);
    EXPECT_EQ(0, b0->x); EXPECT_EQ("", b0->path);
    EXPECT_EQ(&DrawLineItem, l->drawFunction);
    EXPECT_EQ(&DrawRectItem, r->drawFunction);
    EXPECT_EQ(&DrawBmpItem, b->drawFunction);
}

TEST_F(Layout, NonTextValuesFailTheLayout)
{
    // Numbers, arrays and objects in a key that the item reads fail the layout, whereas null and
    // booleans pass as text.
    const char* bad[] = {
        "{\"type\":\"text\",\"value\":12}",
        "{\"type\":\"text\",\"value\":1.5}",
        "{\"type\":\"text\",\"size\":9}",
        "{\"type\":\"text\",\"startpos\":[1,2]}",
        "{\"type\":\"line\",\"endpos\":{}}",
        "{\"type\":\"rect\",\"startpos\":3}",
        "{\"type\":\"bmp\",\"path\":{\"a\":1}}",
        "{\"type\":\"bmp\",\"startpos\":-1}",
    };
    for (const char* item : bad) {
        SCOPED_TRACE(item);
        LXCanvas canvas(nullptr);
        bool ok = true;
        // Items before the bad one are accepted and then thrown away with it.
        EXPECT_NO_THROW(ok = canvas.ParseJson(WithItems(std::string("{\"type\":\"line\"},") + item)));
        EXPECT_FALSE(ok);
        EXPECT_TRUE(canvas.items.empty());
    }
}

TEST_F(Layout, ClearEmptiesTheCanvas)
{
    LXCanvas canvas(nullptr);
    ASSERT_TRUE(canvas.ParseJson(WithItems("{\"type\":\"text\",\"value\":\"abc\"},{\"type\":\"bmp\",\"path\":\"p\"}")));
    EXPECT_EQ(2u, canvas.items.size());
    // Clear resets the size as well as the items, which is the state a new canvas has.
    canvas.Clear();
    EXPECT_EQ(0, canvas.width);
    EXPECT_EQ(0, canvas.height);
    EXPECT_TRUE(canvas.items.empty());
}

// ---- drawing ---------------------------------------------------------------

TEST_F(Layout, LineIsDrawnAtTheLeftMargin)
{
    ASSERT_EQ(9, iPaperLeftMargin);  // the default
    CMemBmp bmp;
    // The canvas keeps the address of a surface that has no size yet; it is sized from the parsed
    // layout and only then drawn on.
    LXCanvas canvas(&bmp);
    ASSERT_TRUE(canvas.ParseJson("{\"name\":\"l\",\"size\":\"72, 20\",\"items\":["
                                 "{\"type\":\"line\",\"startpos\":\"0, 10\",\"endpos\":\"50, 10\"}]}"));
    SizeTarget(bmp, canvas);
    // Lengths are rounded to the nearest dot at 203 dpi: 72 mm is 575.4 dots and becomes 575, 20
    // mm is 159.8 and becomes 160.
    ASSERT_EQ(575, bmp.width);
    ASSERT_EQ(160, bmp.height);
    EXPECT_TRUE(canvas.Draw());
    auto rows = Rows(bmp);
    // The dot at the end position, 472, is not drawn, so 50 mm gives exactly 400 dots.
    EXPECT_EQ(Span(72, 471), rows[80]);  // 9 mm .. 59 mm at 10 mm down
    EXPECT_EQ(400, Count(rows));
}

TEST_F(Layout, MarginIsTakenAtDrawingTime)
{
    CMemBmp bmp;
    LXCanvas canvas(&bmp);
    ASSERT_TRUE(canvas.ParseJson(WithItems("{\"type\":\"line\",\"startpos\":\"0, 1\",\"endpos\":\"10, 1\"}")));
    SizeTarget(bmp, canvas);
    // Changed after parsing and sizing on purpose: items must store positions without the margin.
    // With 2 mm the line starts at dot 16 instead of 72.
    iPaperLeftMargin = 2;
    canvas.Draw();
    auto rows = Rows(bmp);
    EXPECT_EQ(Span(16, 95), rows[8]);
    EXPECT_EQ(80, Count(rows));
}

TEST_F(Layout, RectangleOutlineAtTheMargin)
{
    iPaperLeftMargin = 1;
    CMemBmp bmp;
    LXCanvas canvas(&bmp);
    ASSERT_TRUE(canvas.ParseJson(WithItems("{\"type\":\"rect\",\"startpos\":\"1, 1\",\"endpos\":\"5, 4\"}")));
    SizeTarget(bmp, canvas);
    canvas.Draw();
    auto rows = Rows(bmp);
    // Margin and position add up to 2 mm, dot 16, and the right side is at 6 mm, dot 48. Unlike
    // the end of a line, the far edges of a rectangle are drawn.
    EXPECT_EQ(Span(16, 48), rows[8]);
    EXPECT_EQ(Span(16, 48), rows[32]);
    // Halfway down only the two sides are black: the rectangle is not filled.
    EXPECT_EQ((std::vector<int>{16, 48}), rows[20]);
    EXPECT_TRUE(rows[7].empty());
    EXPECT_TRUE(rows[33].empty());
}

TEST_F(Layout, TextIsDrawnBelowItsPositionAndRightOfTheMargin)
{
    CMemBmp bmp;
    LXCanvas canvas(&bmp);
    ASSERT_TRUE(canvas.ParseJson(WithItems("{\"type\":\"text\",\"value\":\"HELLO\",\"startpos\":\"2, 10\",\"size\":\"12\"}")));
    SizeTarget(bmp, canvas);  // 480 x 320 dots
    canvas.Draw();
    auto rows = Rows(bmp);
    ASSERT_GT(Count(rows), 0);
    // Larger than any dot on the surface, so the first row with ink replaces it.
    int top = -1, bottom = -1, left = 1 << 30;
    for (int y = 0; y < bmp.height; ++y)
        if (!rows[(size_t)y].empty()) {
            if (top < 0)
                top = y;
            bottom = y;
            left = std::min(left, rows[(size_t)y].front());
        }
    SIZE ext;
    // Sets the same font as the item's size "12", a height of 12 with width 0, so the measured
    // height is the one the text was drawn with. The dots were copied out before, so this cannot
    // affect them.
    bmp.SetFontSize(0, 12);
    bmp.GetTextFit("HELLO", &ext);
    EXPECT_GE(top, 80);
    EXPECT_LT(bottom, 80 + ext.cy);
    // 11 mm is dot 88; the bound after it leaves a few dots for the blank space in front of the H.
    EXPECT_GE(left, 88);  // 9 + 2 mm
    EXPECT_LT(left, 88 + 10);
}

TEST_F(Layout, TextSizeSetsTheFont)
{
    CMemBmp bmp;
    LXCanvas canvas(&bmp);
    ASSERT_TRUE(canvas.ParseJson(WithItems("{\"type\":\"text\",\"value\":\"a\",\"size\":\"3, 4\"}")));
    SizeTarget(bmp, canvas);
    canvas.Draw();
    LOGFONTA lf;
    // After Draw the surface still holds the item's font, so its size can be read back: 3 and 4
    // become 24 and 32, at 8 dots to the unit.
    GetObjectA(bmp.hFont, sizeof lf, &lf);
    EXPECT_EQ(24, lf.lfWidth);
    EXPECT_EQ(32, lf.lfHeight);
}

TEST_F(Layout, BitmapItemIsAndedAtTheMargin)
{
    std::string path = CurrentDir() + "\\box.bmp";
    ASSERT_TRUE(WriteBoxBmp(path, 24, 16, 0, 0, 8, 4));  // 8 x 4 black at the top-left
    // The path goes into JSON text, where each backslash has to be doubled.
    std::string escaped;
    for (char ch : path) {
        if (ch == '\\')
            escaped += '\\';
        escaped += ch;
    }
    CMemBmp bmp;
    LXCanvas canvas(&bmp);
    // The picture covers dots 80 to 103 and rows 8 to 23, so its white part lies across the line
    // in row 16. The third item names a file that is not there, which must neither draw anything
    // nor make Draw fail.
    ASSERT_TRUE(canvas.ParseJson(WithItems(
        "{\"type\":\"line\",\"startpos\":\"0, 2\",\"endpos\":\"20, 2\"},"
        "{\"type\":\"bmp\",\"startpos\":\"1, 1\",\"path\":\"" + escaped + "\"},"
        "{\"type\":\"bmp\",\"startpos\":\"1, 1\",\"path\":\"C:\\\\no\\\\such.bmp\"}")));
    SizeTarget(bmp, canvas);
    EXPECT_TRUE(canvas.Draw());
    auto rows = Rows(bmp);
    for (int y = 8; y < 12; ++y)
        EXPECT_EQ(Span(80, 87), rows[(size_t)y]) << y;  // (1 + 9) mm
    EXPECT_EQ(Span(72, 231), rows[16]);  // the line stays black under the white of the image
    // 8 by 4 dots of the box and 160 of the line, with nothing from the missing picture.
    EXPECT_EQ(32 + 160, Count(rows));
}

TEST_F(Layout, ItemsBeyondTheSurfaceAreClipped)
{
    CMemBmp bmp;
    LXCanvas canvas(&bmp);
    ASSERT_TRUE(canvas.ParseJson("{\"name\":\"a\",\"size\":\"10, 10\",\"items\":["
                                 "{\"type\":\"line\",\"startpos\":\"-100, 5\",\"endpos\":\"30000, 5\"},"
                                 "{\"type\":\"text\",\"value\":\"far\",\"startpos\":\"30000, 30000\"}]}"));
    SizeTarget(bmp, canvas);
    EXPECT_TRUE(canvas.Draw());
    auto rows = Rows(bmp);
    // The line runs far past both sides and fills the full 80 dots of the 10 mm surface.
    EXPECT_EQ(Span(0, 79), rows[40]);
    // The total equals that one row, so the text far outside left no dot.
    EXPECT_EQ(80, Count(rows));
}
