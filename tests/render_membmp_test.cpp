// The GDI memory bitmap: sizes, unit conversions, fonts, drawing and the
// raster exports, checked on the exported rows.
#include <gtest/gtest.h>
#include <windows.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "config/Settings.h"
#include "printer/render/CMemBmp.h"

using namespace testsupport;

namespace {

// Reads string resource 14 as the default face name. LoadStringA returns the length without the
// terminator, or 0 on failure, so a missing resource gives an empty string. The cut at 29 bytes
// keeps the name under the 32 bytes of lfFaceName, terminator included, so a name read back from a
// LOGFONTA can equal it in full.
std::string DefaultFace()
{
    char buf[200] = {0};
    int n = LoadStringA(g_hInstance, 14, buf, sizeof buf);
    return std::string(buf, n > 0 ? n : 0).substr(0, 29);
}

// The fixture for tests that depend on the font settings. It resets them before and after each
// test, because some tests overwrite g_bDefaultFontBold or g_strDefaultFontFace and must not pass
// those values on. The tests declared with plain TEST get none of this.
class MemBmp : public ::testing::Test {
protected:
    // Returns a copy of the sample's bytes, because the list that holds the sample is a temporary
    // that ends with the loop.
    static std::string SampleFile(const std::string& name)
    {
        for (const BmpSample& s : SampleBmpFiles())
            if (s.name == name)
                return s.bytes;
        // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an
        // empty string.
        ADD_FAILURE() << "no sample " << name;
        return std::string();
    }
    void SetUp() override
    {
        ResetSettingsToDefaults();
        // Set after the reset, so that the face from the resource is the one in force when the
        // test body starts.
        g_strDefaultFontFace = DefaultFace();
    }
    void TearDown() override { ResetSettingsToDefaults(); }
};

// A test image: width x height, black where ink(x, y) says so, else white.
struct Image {
    int w, h;
    std::vector<uint8_t> black;  // row-major, top row first
    // Starts all white. The cast comes before the multiplication, so the product is worked out in
    // size_t and not in int.
    Image(int w_, int h_) : w(w_), h(h_), black((size_t)w_ * h_, 0) {}
    // Does no clipping: the rectangle must lie inside the image, or the write goes to the wrong
    // row or past the vector. Right and bottom are exclusive, so Fill(10, 5, 20, 15) blackens 10 x
    // 10 = 100 dots.
    void Fill(int x1, int y1, int x2, int y2)  // [x1,x2) x [y1,y2)
    {
        for (int y = y1; y < y2; ++y)
            for (int x = x1; x < x2; ++x)
                black[(size_t)y * w + x] = 1;
    }
};

// Low byte first, as bitmap files store their numbers: 0x1234 is appended as 34 12. Put32 builds
// on this by writing its low half first.
void Put16(std::string& s, uint16_t v) { s += (char)(v & 0xFF); s += (char)(v >> 8); }
void Put32(std::string& s, uint32_t v) { Put16(s, (uint16_t)(v & 0xFFFF)); Put16(s, (uint16_t)(v >> 16)); }

// Writes a bottom-up Windows bitmap file of 24 or 1 bits per dot.
bool WriteBmp(const std::string& path, const Image& img, int bits)
{
    // Rows are padded to a multiple of 4 bytes. For 40 dots at 24 bits that is (960 + 31) / 32 =
    // 30 groups of 4, or 120 bytes; at 1 bit it is (40 + 31) / 32 = 2 groups, or 8 bytes.
    int stride = bits == 24 ? ((img.w * 24 + 31) / 32) * 4 : ((img.w + 31) / 32) * 4;
    int palette = bits == 1 ? 8 : 0;
    // Pixels follow the 14-byte file header, the 40-byte info header and the palette, so they
    // start at 54 for 24 bits and at 62 for 1 bit with its two 4-byte entries.
    uint32_t off = 14 + 40 + palette;
    std::string f;
    f += "BM";
    Put32(f, off + (uint32_t)stride * img.h);
    Put32(f, 0);
    Put32(f, off);
    Put32(f, 40);
    Put32(f, (uint32_t)img.w);
    // A positive height means that the rows are stored bottom-up, which is why the loop below
    // starts with the last row of the image.
    Put32(f, (uint32_t)img.h);
    Put16(f, 1);
    Put16(f, (uint16_t)bits);
    Put32(f, 0);
    Put32(f, (uint32_t)stride * img.h);
    Put32(f, 2835);
    Put32(f, 2835);
    Put32(f, bits == 1 ? 2 : 0);
    Put32(f, 0);
    if (bits == 1) {
        Put32(f, 0x00000000);  // index 0 black
        Put32(f, 0x00FFFFFF);  // index 1 white
    }
    for (int y = img.h - 1; y >= 0; --y) {
        // Starts as zero bytes, which serves two ends: the padding is already in place, and at 1
        // bit each dot begins as index 0, black.
        std::string row((size_t)stride, '\0');
        for (int x = 0; x < img.w; ++x) {
            bool b = img.black[(size_t)y * img.w + x] != 0;
            if (bits == 24) {
                char c = b ? 0 : (char)0xFF;
                row[(size_t)x * 3] = row[(size_t)x * 3 + 1] = row[(size_t)x * 3 + 2] = c;
            } else if (!b) {
                // Only white dots set a bit, since index 1 is white here. This is the reverse of
                // the exports, where a set bit is black. Dot 10 sets 0x80 >> 2 = 0x20 in byte 1.
                row[(size_t)x / 8] |= (char)(0x80 >> (x % 8));
            }
        }
        f += row;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    BOOL ok = WriteFile(h, f.data(), (DWORD)f.size(), &n, nullptr);
    CloseHandle(h);
    // A short write counts as a failure too, so that no test goes on with a truncated bitmap.
    return ok && n == f.size();
}

// Reads dot (x, y) from packed rows, 1 = black.
bool Dot(const BYTE* bits, int stride, int x, int y)
{
    // The leftmost dot is the highest bit of its byte. Dot 9 is in byte 1 and is shifted down by 7
    // - 1 = 6, so 0x40 there gives 1.
    return (bits[(size_t)y * stride + x / 8] >> (7 - x % 8)) & 1;
}

// The set dots of a raster as a list of rows, each the list of black xs.
struct Raster {
    int w, h;
    // The xs of a row are in ascending order, because the constructor scans from left to right. A
    // row can therefore be compared directly with Span or with a row of another raster.
    std::vector<std::vector<int>> rows;
    // Copies the dots out of the buffer, so a Raster stays usable after the next export has
    // replaced that buffer. Only the first w dots of a row are read; padding bits never reach the
    // result.
    Raster(const BYTE* bits, int stride, int w_, int h_) : w(w_), h(h_), rows((size_t)h_)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (Dot(bits, stride, x, y))
                    rows[(size_t)y].push_back(x);
    }
    int Count() const
    {
        int n = 0;
        for (auto& r : rows)
            n += (int)r.size();
        return n;
    }
    // Bounding box of the ink; false when there is none.
    bool Box(int& x1, int& y1, int& x2, int& y2) const
    {
        // The start values lie outside any raster used here, so the first black dot replaces all
        // four. Without ink x2 stays -1, which is what the return value tests. The box is
        // inclusive: a dot at x2 or y2 is black.
        x1 = y1 = 1 << 30;
        x2 = y2 = -1;
        for (int y = 0; y < h; ++y)
            for (int x : rows[(size_t)y]) {
                x1 = std::min(x1, x); x2 = std::max(x2, x);
                y1 = std::min(y1, y); y2 = std::max(y2, y);
            }
        return x2 >= 0;
    }
};

// When b is less than a the result is empty.
std::vector<int> Span(int a, int b)  // a..b inclusive
{
    std::vector<int> v;
    for (int i = a; i <= b; ++i)
        v.push_back(i);
    return v;
}

// Reads the surface through GetBits, whose rows are rowStride bytes apart. The tests call it for
// surfaces made with isColor 0, where those rows already hold one bit per dot.
Raster Mono(CMemBmp& bmp)
{
    BYTE* bits = bmp.GetBits();
    return Raster(bits, bmp.rowStride, bmp.width, bmp.height);
}

// Reads the thresholded export of GetMonoBits, which works for both kinds of surface despite the
// name of this helper. Its rows are monoRowBytes apart, which can be less than rowStride: a 1-bit
// surface 17 dots wide has 3 bytes against 4. The length starts at -1 so that a call that leaves
// it unset is noticed.
Raster Colour(CMemBmp& bmp)
{
    int len = -1;
    BYTE* bits = bmp.GetMonoBits(&len);
    EXPECT_EQ(bmp.monoRowBytes * bmp.height, len);
    return Raster(bits, bmp.monoRowBytes, bmp.width, bmp.height);
}

// Describes the font by asking GDI about the handle, so the tests see what the font was created
// with and not what the object remembers. The structure stays zero if the handle is not valid.
LOGFONTA CurrentFont(CMemBmp& bmp)
{
    LOGFONTA lf;
    memset(&lf, 0, sizeof lf);
    GetObjectA(bmp.hFont, sizeof lf, &lf);
    return lf;
}

}  // namespace

// ---- sizes and units -----------------------------------------------------

TEST_F(MemBmp, FreshObject)
{
    CMemBmp bmp;
    // The device context exists before any surface does, while width and height stay 0 until
    // Create or a load.
    EXPECT_NE(nullptr, bmp.hdc);
    EXPECT_EQ(203, bmp.dpi);
    EXPECT_EQ(0, bmp.leftMarginDots);
    EXPECT_EQ(0, bmp.isColor);
    EXPECT_EQ(0, bmp.width);
    EXPECT_EQ(0, bmp.height);
    CMemBmp colour(1);
    EXPECT_NE(0, colour.isColor);
}

TEST_F(MemBmp, SurfaceSizesAndStrides)
{
    struct Case {
        // rowStride is the surface's own row size: 1-bit rows are padded to 2 bytes, so 100 dots
        // take 13 and become 14; colour rows hold 3 bytes per dot padded to 4, so 90 dots take 270
        // and become 272. monoRowBytes is the export's row size, whole bytes without further
        // padding: 90 dots give 12 for either kind.
        int isColor, w, h, rowStride, monoRowBytes;
    } cases[] = {
        {0, 576, 799, 72, 72}, {0, 100, 10, 14, 13}, {0, 8, 1, 2, 1},   {0, 16, 1, 2, 2},
        {0, 17, 1, 4, 3},      {1, 100, 10, 300, 13}, {1, 90, 5, 272, 12}, {1, 1, 1, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.isColor << " " << c.w);
        CMemBmp bmp(c.isColor);
        EXPECT_EQ(1, bmp.Create(c.w, c.h));
        EXPECT_EQ(c.w, bmp.width);
        EXPECT_EQ(c.h, bmp.height);
        EXPECT_EQ(c.rowStride, bmp.rowStride);
        EXPECT_EQ(c.monoRowBytes, bmp.monoRowBytes);
        EXPECT_NE(nullptr, bmp.hBitmap);
        // Create alone gives the object a font, so text can be drawn without a call to
        // SetFontSize.
        EXPECT_NE(nullptr, bmp.hFont);
        // A fresh surface is white: nothing exported as black.
        EXPECT_EQ(0, Colour(bmp).Count());
        if (!c.isColor) {
            EXPECT_EQ(0, Mono(bmp).Count());
        }
    }
}

TEST_F(MemBmp, MillimetreConversions)
{
    CMemBmp bmp;
    struct Case {
        // At 203 dpi the expected dots are v x 203 / 25.4 for millimetres and v x 203 / 254 for
        // tenths, plus a half, cut toward zero. 72 mm gives 575.43 + 0.5, so 575; 72 tenths give
        // 57.54 + 0.5, so 58. Below zero the cut goes the other way: -1 mm gives -7.99 + 0.5 =
        // -7.49, so -7, and -1 tenth gives 0.
        int v, tenthDots, mmDots;
    } cases[] = {{0, 0, 0}, {1, 1, 8}, {9, 7, 72}, {10, 8, 80}, {11, 9, 88}, {59, 47, 472},
                 {72, 58, 575}, {721, 576, 5762}, {1000, 799, 7992}, {-1, 0, -7}, {-10, -7, -79},
                 // far off the surface (a large margin): no overflow on the way
                 {2000000, 1598425, 15984252}, {-2000000, -1598424, -15984251}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.tenthDots, bmp.TenthMMToDots(c.v)) << c.v;
        EXPECT_EQ(c.mmDots, bmp.MMToDots(c.v)) << c.v;
    }
    // CreateMM takes both sides in tenths of a millimetre, so the expected sizes are those of the
    // 721 and 1000 rows in the table above.
    ASSERT_EQ(1, bmp.CreateMM(721, 1000));
    EXPECT_EQ(576, bmp.width);
    EXPECT_EQ(799, bmp.height);
    EXPECT_EQ(72, bmp.rowStride);
    EXPECT_EQ(72, bmp.monoRowBytes);

    CMemBmp w;
    // Here only the width is in tenths of a millimetre: 480 gives 383.6, rounded to 384. The
    // height is already in dots and stays 33.
    ASSERT_EQ(1, w.CreateMMW(480, 33));
    EXPECT_EQ(384, w.width);
    EXPECT_EQ(33, w.height);

    CMemBmp dense;  // conversions follow dpi
    // 254 dots per inch are exactly 10 per millimetre, so the results need no rounding. The value
    // is changed on a finished object, which shows that it is read at each conversion.
    dense.dpi = 254;
    EXPECT_EQ(10, dense.MMToDots(1));
    EXPECT_EQ(1, dense.TenthMMToDots(1));
}

// ---- fonts ---------------------------------------------------------------

TEST_F(MemBmp, DefaultFontComesFromTheSettings)
{
    for (bool bold : {false, true}) {
        // Set before the object is made, because the font is created from the settings as they
        // stand at that time.
        g_bDefaultFontBold = bold;
        CMemBmp bmp;
        bmp.Create(100, 10);
        LOGFONTA lf = CurrentFont(bmp);
        // Height and width 0 leave the size to GDI's font mapper until SetFontSize is called.
        EXPECT_EQ(0, lf.lfHeight);
        EXPECT_EQ(0, lf.lfWidth);
        EXPECT_EQ(bold ? 600 : 400, lf.lfWeight);
        EXPECT_EQ(DEFAULT_CHARSET, lf.lfCharSet);
        EXPECT_EQ(OUT_STROKE_PRECIS, lf.lfOutPrecision);
        EXPECT_EQ(CLIP_STROKE_PRECIS, lf.lfClipPrecision);
        EXPECT_EQ(DRAFT_QUALITY, lf.lfQuality);
        EXPECT_EQ(VARIABLE_PITCH, lf.lfPitchAndFamily);
        EXPECT_EQ(g_strDefaultFontFace, std::string(lf.lfFaceName));
        // The same name written out byte by byte. The check above follows the string resource on
        // both sides, so only this one notices when the resource changes.
        EXPECT_EQ(std::string("\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA"), std::string(lf.lfFaceName));
    }
    // An object made after the change takes the new face; the setting is not read only once per
    // process.
    g_strDefaultFontFace = "SimSun";
    CMemBmp bmp;
    bmp.Create(10, 10);
    EXPECT_EQ(std::string("SimSun"), CurrentFont(bmp).lfFaceName);
}

TEST_F(MemBmp, SetFontSizeInPointsOrMillimetres)
{
    struct Case {
        // The width selects the unit. With width 0 the height is in whole points and becomes a
        // negative lfHeight, GDI's character height: 12 x 203 / 72 = 33.8 gives -34, and 9.9 is
        // cut to 9 and gives -25 like 9. With any other width both values are millimetres and
        // lfHeight is positive, a cell height: 3 x 4 gives 24 x 32.
        double w, h;
        int lfWidth, lfHeight;
    } cases[] = {{0, 12, 0, -34}, {0, 9, 0, -25}, {0, 9.9, 0, -25}, {3, 4, 24, 32},
                 {1.5, 2.25, 12, 18}, {0, 0, 0, 0},
                 {std::nan(""), 4, 0, 32},  // a width that is not a number counts as non-zero
                 {0, -9, 0, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        CMemBmp bmp;
        bmp.Create(100, 100);
        EXPECT_EQ(1, bmp.SetFontSize(c.w, c.h));
        LOGFONTA lf = CurrentFont(bmp);
        EXPECT_EQ(c.lfWidth, lf.lfWidth);
        EXPECT_EQ(c.lfHeight, lf.lfHeight);
        EXPECT_EQ(g_strDefaultFontFace, std::string(lf.lfFaceName));  // face kept
        // The new font must also be the one selected into the device context, or text would still
        // be drawn and measured with the old one.
        EXPECT_EQ(bmp.hFont, (HFONT)GetCurrentObject(bmp.hdc, OBJ_FONT));
    }
}

TEST_F(MemBmp, TextFitsThePrintableWidth)
{
    CMemBmp bmp;
    bmp.Create(576, 100);
    // 24 points make the letters large enough for 100 of them to pass the limit. That limit is 416
    // dots, checked below, and not the 576 dots of the surface.
    bmp.SetFontSize(0, 24);
    std::string text(100, 'a');
    SIZE whole = {0, 0};
    int n = bmp.GetTextFit(text.c_str(), &whole);
    ASSERT_GT(n, 0);
    // Must stop the test here: the measurement of n + 1 characters below stays inside the string
    // only when n is less than 100.
    ASSERT_LT(n, 100);
    SIZE sz;
    GetTextExtentPoint32A(bmp.hdc, text.c_str(), 100, &sz);
    EXPECT_EQ(sz.cx, whole.cx);  // extent of the whole text
    EXPECT_EQ(sz.cy, whole.cy);
    GetTextExtentPoint32A(bmp.hdc, text.c_str(), n, &sz);
    // This check and the next pin n from both sides: n characters fit into 416 dots and one more
    // does not, so n is the largest count that fits.
    EXPECT_LE(sz.cx, 416);
    GetTextExtentPoint32A(bmp.hdc, text.c_str(), n + 1, &sz);
    EXPECT_GT(sz.cx, 416);

    SIZE small = {0, 0};
    EXPECT_EQ(3, bmp.GetTextFit("abc", &small));
    EXPECT_GT(small.cy, 0);
}

// ---- lines and rectangles ---------------------------------------------------

TEST_F(MemBmp, LineLandsOnTheExpectedDots)
{
    // Both kinds of surface must give the same dots. 9 mm is dot 72, 59 mm is dot 472 and 10 mm is
    // row 80; with the end point left out, 472 - 72 = 400 dots remain.
    for (int colour : {0, 1}) {
        SCOPED_TRACE(colour);
        CMemBmp bmp(colour);
        bmp.CreateMM(721, 300);
        // With the margin applied the line would start at 112 and not at 72.
        bmp.leftMarginDots = 40;  // lines take no margin
        EXPECT_EQ(1, bmp.DrawLineMM(9, 10, 59, 10));
        Raster r = colour ? Colour(bmp) : Mono(bmp);
        EXPECT_EQ(Span(72, 471), r.rows[80]);  // the end point is not drawn
        EXPECT_EQ(400, r.Count());
        if (!colour) {
            // The colour form's thresholded export agrees with the 1-bit one.
            Raster c = Colour(bmp);
            EXPECT_EQ(r.rows, c.rows);
        }
    }
}

TEST_F(MemBmp, VerticalLine)
{
    CMemBmp bmp;
    bmp.Create(100, 100);
    // 2 mm is column 16, and 1 to 5 mm are rows 8 to 40. As with a horizontal line the end point
    // is left out, which leaves 32 dots.
    bmp.DrawLineMM(2, 1, 2, 5);
    Raster r = Mono(bmp);
    EXPECT_EQ(32, r.Count());  // rows 8..39
    for (int y = 8; y < 40; ++y)
        EXPECT_EQ(std::vector<int>{16}, r.rows[(size_t)y]) << y;
}

TEST_F(MemBmp, RectangleIsAnOutline)
{
    CMemBmp bmp;
    bmp.Create(100, 100);
    // The last two values are the opposite corner, not a width and a height: 5 mm puts the right
    // edge at dot 40, whereas a width of 5 mm starting from 1 mm would put it at 48.
    EXPECT_EQ(1, bmp.RectangleMM(1, 1, 5, 4));
    Raster r = Mono(bmp);
    int x1, y1, x2, y2;
    ASSERT_TRUE(r.Box(x1, y1, x2, y2));
    EXPECT_EQ(8, x1);
    EXPECT_EQ(8, y1);
    EXPECT_EQ(40, x2);  // with world transforms on, both corners are drawn
    EXPECT_EQ(32, y2);
    EXPECT_EQ(Span(8, 40), r.rows[8]);
    EXPECT_EQ(Span(8, 40), r.rows[32]);
    for (int y = 9; y < 32; ++y)
        EXPECT_EQ((std::vector<int>{8, 40}), r.rows[(size_t)y]) << y;  // hollow
}

TEST_F(MemBmp, RotationIsResetAfterDrawing)
{
    CMemBmp bmp;
    bmp.Create(64, 32);
    // Turning to 90 and straight back must leave nothing behind. The line drawn next has to lie in
    // row 0 from dot 0, as on a surface that was never turned.
    EXPECT_EQ(1, bmp.SetRotation(90));
    EXPECT_EQ(1, bmp.SetRotation(0));
    bmp.DrawLineMM(0, 0, 2, 0);
    Raster r = Mono(bmp);
    EXPECT_EQ(Span(0, 15), r.rows[0]);
    EXPECT_EQ(16, r.Count());

    for (short angle : {90, 180, 270, 45}) {
        SCOPED_TRACE(angle);
        bmp.SetRotation(angle);
        XFORM xf;
        GetWorldTransform(bmp.hdc, &xf);
        POINT org;
        GetViewportOrgEx(bmp.hdc, &org);
        // A rotation is made of two parts, the world transform and the viewport origin, and both
        // have to match. On this 64 x 32 surface 90 degrees maps (x, y) to (y, 32 - x), so the
        // origin goes to the bottom-left corner; 180 gives (64 - x, 32 - y) and 270 gives (64 - y,
        // x). Any other angle, such as 45, must leave both parts neutral.
        switch (angle) {
        case 90:
            EXPECT_EQ(0, org.x); EXPECT_EQ(32, org.y);
            EXPECT_EQ(0, xf.eM11); EXPECT_EQ(-1, xf.eM12); EXPECT_EQ(1, xf.eM21); EXPECT_EQ(0, xf.eM22);
            break;
        case 180:
            EXPECT_EQ(64, org.x); EXPECT_EQ(32, org.y);
            EXPECT_EQ(-1, xf.eM11); EXPECT_EQ(0, xf.eM12); EXPECT_EQ(0, xf.eM21); EXPECT_EQ(-1, xf.eM22);
            break;
        case 270:
            EXPECT_EQ(64, org.x); EXPECT_EQ(0, org.y);
            EXPECT_EQ(0, xf.eM11); EXPECT_EQ(1, xf.eM12); EXPECT_EQ(-1, xf.eM21); EXPECT_EQ(0, xf.eM22);
            break;
        default:
            EXPECT_EQ(0, org.x); EXPECT_EQ(0, org.y);
            EXPECT_EQ(1, xf.eM11); EXPECT_EQ(0, xf.eM12); EXPECT_EQ(0, xf.eM21); EXPECT_EQ(1, xf.eM22);
            break;
        }
        // Goes back to the neutral state, so that the next angle is checked from there and not on
        // top of this one.
        bmp.SetRotation(0);
    }
}

// ---- text ------------------------------------------------------------------

TEST_F(MemBmp, TextInkLiesInItsRows)
{
    CMemBmp bmp;
    bmp.CreateMM(721, 300);  // 576 x 239
    bmp.SetFontSize(0, 24);
    SIZE ext;
    // Measures the line with the font in use. The limits below come from this extent, because the
    // exact dots depend on which font GDI picks for the face.
    bmp.GetTextFit("HELLO", &ext);
    ASSERT_GT(ext.cy, 40);
    bmp.leftMarginDots = 16;
    EXPECT_EQ(1, bmp.DrawTextMM(2, 10, "HELLO", 5, 0, 0, 0, 0));
    Raster r = Mono(bmp);
    int x1, y1, x2, y2;
    ASSERT_TRUE(r.Box(x1, y1, x2, y2));
    EXPECT_GE(x1, 16 + 16);       // margin plus 2 mm
    // The 10 dots leave room for the blank space that a font may put to the left of the first
    // letter.
    EXPECT_LE(x1, 16 + 16 + 10);
    EXPECT_LT(x2, 32 + ext.cx + 2);
    EXPECT_GE(y1, 80);            // 10 mm down
    EXPECT_LT(y2, 80 + ext.cy);
    EXPECT_GT(y2 - y1, ext.cy / 3);  // capitals fill a good part of the line
}

TEST_F(MemBmp, TextLengthLimitsWhatIsDrawn)
{
    // Two surfaces with the same font are compared with each other, so the test needs no knowledge
    // of the letter shapes.
    CMemBmp a, b;
    for (CMemBmp* p : {&a, &b}) {
        p->Create(400, 60);
        p->SetFontSize(0, 12);
    }
    a.DrawTextMM(0, 0, "WWWW", 2, 0, 0, 0, 0);
    b.DrawTextMM(0, 0, "WW", 2, 0, 0, 0, 0);
    Raster ra = Mono(a), rb = Mono(b);
    // Without this check two blank surfaces would pass the comparison below.
    EXPECT_GT(ra.Count(), 0);
    EXPECT_EQ(rb.rows, ra.rows);
}

TEST_F(MemBmp, TextIsClippedToItsRectangle)
{
    CMemBmp bmp;
    bmp.Create(400, 200);
    bmp.SetFontSize(0, 24);
    // The 5 and the 4 are the width and height of the text rectangle in millimetres. Eight wide
    // letters at 24 points are far larger than 40 x 32 dots, so without clipping the ink would go
    // past both limits. The other text tests pass 0 for both.
    bmp.DrawTextMM(0, 0, "WWWWWWWW", 8, 0, 5, 4, 0);  // 40 x 32 dots
    Raster r = Mono(bmp);
    int x1, y1, x2, y2;
    ASSERT_TRUE(r.Box(x1, y1, x2, y2));
    EXPECT_LT(x2, 40);
    EXPECT_LT(y2, 32);
}

TEST_F(MemBmp, SecondLineOfATextFallsBelowAOneLineSurface)
{
    // Only measures: its line height gives the two surfaces below room for exactly one line.
    CMemBmp probe;
    probe.Create(400, 10);
    probe.SetFontSize(0, 12);
    SIZE ext;
    probe.GetTextFit("A", &ext);

    CMemBmp one, two;
    for (CMemBmp* p : {&one, &two}) {
        p->Create(400, ext.cy);
        p->SetFontSize(0, 12);
    }
    one.DrawTextMM(0, 0, "AB", 2, 0, 0, 0, 0);
    // The length of 7 counts the line break: 2 + 1 + 4. The second line starts at row ext.cy, the
    // first row below the surface, so only the first line may leave ink. If the break were not
    // honoured, the letters W would show up in the first line and the rows would differ.
    two.DrawTextMM(0, 0, "AB\nWWWW", 7, 0, 0, 0, 0);
    Raster r1 = Mono(one), r2 = Mono(two);
    EXPECT_GT(r1.Count(), 0);
    EXPECT_EQ(r1.rows, r2.rows);
}

// ---- bitmaps -----------------------------------------------------------------

TEST_F(MemBmp, BitmapFileLoadsAtItsSize)
{
    Image img(40, 20);
    img.Fill(10, 5, 20, 15);  // a 10 x 10 black square
    for (int bits : {24, 1}) {
        SCOPED_TRACE(bits);
        std::string path = CurrentDir() + "\\square" + std::to_string(bits) + ".bmp";
        ASSERT_TRUE(WriteBmp(path, img, bits));
        for (int colour : {1, 0}) {
            SCOPED_TRACE(colour);
            CMemBmp bmp(colour);
            // No Create comes before this call: the load itself makes the surface and takes its
            // size from the file. Each file depth is tried on both kinds of surface.
            ASSERT_EQ(1, bmp.LoadBitmapFile(0, 0, path.c_str(), 0));
            EXPECT_EQ(40, bmp.width);
            EXPECT_EQ(20, bmp.height);
            Raster r = colour ? Colour(bmp) : Mono(bmp);
            EXPECT_EQ(100, r.Count());
            for (int y = 0; y < 20; ++y)
                EXPECT_EQ(y >= 5 && y < 15 ? Span(10, 19) : std::vector<int>(), r.rows[(size_t)y]) << y;
        }
    }
}

TEST_F(MemBmp, BitmapFileDrawnAtAnOffsetInMillimetres)
{
    Image img(16, 16);
    // The black part is 8 x 8 dots, so after a shift of 1 mm, 8 dots, it covers dots 8 to 15 in
    // both directions and all 64 dots remain visible. With the margin of 50 applied as well, it
    // would not start at dot 8.
    img.Fill(0, 0, 8, 8);
    std::string path = CurrentDir() + "\\corner.bmp";
    ASSERT_TRUE(WriteBmp(path, img, 24));
    CMemBmp bmp(1);
    bmp.leftMarginDots = 50;  // not applied when loading
    ASSERT_EQ(1, bmp.LoadBitmapFile(1, 1, path.c_str(), 0));
    Raster r = Colour(bmp);
    EXPECT_EQ(64, r.Count());
    EXPECT_EQ(Span(8, 15), r.rows[8]);
    EXPECT_EQ(Span(8, 15), r.rows[15]);
}

TEST_F(MemBmp, RotatedLoadSwapsTheSides)
{
    Image img(200, 100);
    img.Fill(0, 0, 200, 10);
    std::string path = CurrentDir() + "\\wide.bmp";
    ASSERT_TRUE(WriteBmp(path, img, 24));
    // A quarter turn swaps width and height, and a half turn, checked after the loop, keeps them.
    for (short angle : {90, 270}) {
        CMemBmp bmp(1);
        ASSERT_EQ(1, bmp.LoadBitmapFile(0, 0, path.c_str(), angle));
        EXPECT_EQ(100, bmp.width) << angle;
        EXPECT_EQ(200, bmp.height) << angle;
    }
    CMemBmp flat(1);
    ASSERT_EQ(1, flat.LoadBitmapFile(0, 0, path.c_str(), 180));
    EXPECT_EQ(200, flat.width);
    EXPECT_EQ(100, flat.height);
}

TEST_F(MemBmp, RotatedLoadTurnsTheImage)
{
    Image img(200, 100);
    img.Fill(0, 0, 10, 10);  // a 10 x 10 black square in the top-left corner
    std::string path = CurrentDir() + "\\corner200.bmp";
    ASSERT_TRUE(WriteBmp(path, img, 24));
    // The corner of the surface where the square must land, as the 20 x 20
    // block at (cx, cy): the rotation decides the corner; the exact dots of a
    // rotated blit are the graphics system's.
    struct Case {
        short angle;
        int w, h;    // surface
        int cx, cy;  // corner block
    } cases[] = {
        {0, 200, 100, 0, 0},      // unchanged
        {90, 100, 200, 0, 180},   // the top-left corner goes to the bottom-left
        {180, 200, 100, 180, 80}, // bottom-right
        {270, 100, 200, 80, 0},   // top-right
        {45, 200, 100, 0, 0},     // other angles draw unrotated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        for (int colour : {1, 0}) {
            SCOPED_TRACE(colour);
            CMemBmp bmp(colour);
            ASSERT_EQ(1, bmp.LoadBitmapFile(0, 0, path.c_str(), c.angle));
            ASSERT_EQ(c.w, bmp.width);
            ASSERT_EQ(c.h, bmp.height);
            Raster r = colour ? Colour(bmp) : Mono(bmp);
            int x1, y1, x2, y2;
            ASSERT_TRUE(r.Box(x1, y1, x2, y2));
            // The block is 20 dots wide although the square has only 10, which leaves room for a
            // rotated copy that lands a few dots off but still tells the four corners apart.
            EXPECT_GE(x1, c.cx);
            EXPECT_GE(y1, c.cy);
            EXPECT_LT(x2, c.cx + 20);
            EXPECT_LT(y2, c.cy + 20);
            // True for 45 and for 0. The second test is needed because 0 % 90 is 0 as well, and
            // without it the plain load would miss the exact check.
            if (c.angle % 90 || c.angle == 0) {
                EXPECT_EQ(0, x1);  // unrotated: the exact square
                EXPECT_EQ(0, y1);
                EXPECT_EQ(9, x2);
                EXPECT_EQ(9, y2);
                EXPECT_EQ(100, r.Count());
            }
            // Drawing afterwards is unrotated again, from the top-left corner.
            bmp.DrawLineMM(0, 5, 1, 5);
            Raster after = colour ? Colour(bmp) : Mono(bmp);
            // The line is 1 mm long in row 40, which is 5 mm down. None of the corner blocks
            // reaches dots 0 to 7 of that row, so it adds exactly 8 dots. The earlier raster can
            // still be used here because it holds its own copy.
            EXPECT_EQ(r.Count() + 8, after.Count());
            EXPECT_EQ(Span(0, 7), after.rows[40]);
        }
    }
}

TEST_F(MemBmp, UnloadableFileLeavesNoSurface)
{
    std::string junk = CurrentDir() + "\\junk.bmp";
    ASSERT_TRUE(WriteTextFile(junk, "not a bitmap at all"));
    // One file that cannot be opened and one that opens but is no bitmap; both must leave the
    // object as if nothing had been loaded.
    for (const std::string& path : {CurrentDir() + "\\missing.bmp", junk}) {
        CMemBmp bmp(1);
        EXPECT_EQ(0, bmp.LoadBitmapFile(0, 0, path.c_str(), 0));
        EXPECT_EQ(0, bmp.width);
        EXPECT_EQ(0, bmp.height);
        EXPECT_EQ(nullptr, bmp.hBitmap);
        int len = -1;
        // With no surface the export still returns a pointer that is not null. Callers have to go
        // by the length, which is 0, and not by the pointer.
        EXPECT_NE(nullptr, bmp.GetMonoBits(&len));
        EXPECT_EQ(0, len);
    }
}

// ---- bitmap file headers against the file's size -------------------------

namespace {

// The checks as the loader makes them: the headers, then a run-length
// stream on the bytes of it that the file holds.
bool Fits(const std::string& file)
{
    BitmapFileLayout layout;
    // Hands over at most kBitmapHeadBytes of the file but its full size separately, so the check
    // can judge where the pixels end without being given them.
    if (!BitmapFileHeadersFit(file.data(), std::min(file.size(), kBitmapHeadBytes), file.size(), &layout))
        return false;
    if (!layout.runLength)
        return true;
    // Reached only after the header check has passed, which refuses offsets at or past the end of
    // the file. The subtraction in the next line therefore cannot wrap around.
    const size_t at = (size_t)layout.pixelOffset;
    // Stops at the stream length from the header, so bytes that follow the stream in the file are
    // not handed over as part of it.
    const size_t n = (size_t)std::min<unsigned long long>(layout.streamLength, file.size() - at);
    return RunLengthStreamFits(file.data() + at, n, layout);
}

// Overwrites in place, low byte first, and leaves the length as it is. The string must already
// reach past at + 1, as the index is not checked. Set32At splits its value into two such halves:
// 0x12345678 is stored as 78 56 34 12.
void Set16At(std::string& f, size_t at, uint32_t v)
{
    f[at] = (char)v;
    f[at + 1] = (char)(v >> 8);
}

void Set32At(std::string& f, size_t at, uint32_t v)
{
    Set16At(f, at, v & 0xFFFF);
    Set16At(f, at + 2, v >> 16);
}

// Returns a reference into the caller's list, which must therefore outlive it. For an unknown name
// it records a failure and hands back the first sample, so the list must not be empty.
const BmpSample& SampleNamed(const std::vector<BmpSample>& samples, const std::string& name)
{
    for (const BmpSample& s : samples)
        if (s.name == name)
            return s;
    ADD_FAILURE() << "no sample " << name;
    return samples[0];
}

}  // namespace

TEST(BitmapHeaderCheck, EveryKindFits)
{
    for (const BmpSample& s : SampleBmpFiles())
        EXPECT_TRUE(Fits(s.bytes)) << s.name;
}

// Every kind loads again and again without damaging the process heap (a
// damaged heap crashes the printer thread later, somewhere else), and gives
// the same picture each time.
TEST(BitmapHeaderCheck, EveryKindLoadsWithoutDamagingTheHeap)
{
    for (const BmpSample& s : SampleBmpFiles()) {
        SCOPED_TRACE(s.name);
        const std::string path = CurrentDir() + "\\heapcheck.bmp";
        ASSERT_TRUE(WriteTextFile(path, s.bytes));
        std::string first;
        // Heap damage may show only after several loads, hence the repetition. The object is
        // destroyed at the end of each pass, so the check in the next pass covers the release of
        // the previous surface as well.
        for (int i = 0; i < 20; ++i) {
            CMemBmp bmp(1);
            ASSERT_EQ(1, bmp.LoadBitmapFile(0, 0, path.c_str(), 0)) << i;
            EXPECT_EQ(37, bmp.width);
            EXPECT_EQ(23, bmp.height);
            int len = 0;
            const BYTE* bits = bmp.GetMonoBits(&len);
            ASSERT_NE(nullptr, bits);
            const std::string rows((const char*)bits, (size_t)len);
            if (i == 0) first = rows;
            EXPECT_EQ(first, rows) << i;
            // With a null block HeapValidate walks the whole process heap, not just the memory
            // that the bitmap uses. The test stops at the first damage, which keeps the number of
            // the load in the message.
            ASSERT_TRUE(HeapValidate(GetProcessHeap(), 0, nullptr)) << "after load " << i;
        }
    }
}

TEST(BitmapHeaderCheck, HeadersThatDoNotMatchTheFile)
{
    const std::vector<BmpSample> samples = SampleBmpFiles();
    // 37 x 23 dots: 24-bit rows of 112 bytes, 8-bit rows of 40 with a palette
    // of 256 entries, 32-bit rows with three masks after the 40-byte header.
    const std::string rgb = SampleNamed(samples, "24 bits").bytes;      // pixels at 54
    const std::string indexed = SampleNamed(samples, "8 bits").bytes;   // pixels at 54 + 1024
    const std::string masked = SampleNamed(samples, "32 bits, masks").bytes;  // pixels at 66
    const std::string core = SampleNamed(samples, "short header, 24 bits").bytes;  // pixels at 26
    const std::string mono = SampleNamed(samples, "1 bit").bytes;  // 37 dots in rows of 8 bytes
    // Run-length streams of 23 rows of one run each, an end of picture last.
    const std::string rle8 = SampleNamed(samples, "run-length, 8 bits").bytes;  // stream at 54 + 1024
    const std::string rle4 = SampleNamed(samples, "run-length, 4 bits").bytes;  // stream at 54 + 64
    // The edits below rely on fixed offsets and sizes, so these are settled first. 37 dots at 24
    // bits take 111 bytes, padded to 112. A run-length stream has 4 bytes per row, a run and an
    // end of line, plus the 2 bytes that end the picture: 23 x 4 + 2 = 94.
    ASSERT_EQ(54u + 112 * 23, rgb.size());
    ASSERT_EQ(54u + 1024 + 40 * 23, indexed.size());
    ASSERT_EQ(54u + 1024 + 94, rle8.size());
    ASSERT_EQ(54u + 64 + 94, rle4.size());

    // One edit to a good sample per case. In the 40-byte form the offsets are: 2 file size, 10
    // pixel offset, 14 header size, 18 width, 22 height, 26 planes, 28 bit depth, 30 compression,
    // 34 stream length and 46 palette count. The short form has 16-bit fields: 18 width, 20 height
    // and 24 bit depth.
    struct Case {
        const char* what;
        // A reference to one of the strings above, which therefore have to stay in scope as long
        // as the table.
        const std::string& base;
        // Changes only the bytes it names. An edit that inserts or erases bytes before the pixels
        // has to set the pixel offset too, unless the case is about that mismatch.
        std::function<void(std::string&)> change;
        // The limit is the last byte that carries dots, not the last byte of the row. A 24-bit row
        // uses 111 of 112 bytes, so one byte may be cut but not two; a 1-bit row uses 5 of 8, so
        // three may be cut but not four. With pixel offset 0 the pixels follow the palette, so its
        // count matters: 20 entries in the 1-bit file move them to 54 + 80 = 134, and too few
        // bytes are left.
        bool fits;
    } cases[] = {
        {"unchanged", rgb, [](std::string&) {}, true},
        {"bytes after the rows", rgb, [](std::string& f) { f += "tail"; }, true},
        {"file size field wrong", rgb, [](std::string& f) { Set32At(f, 2, 7); }, true},  // not used
        {"last padding byte cut", rgb, [](std::string& f) { f.pop_back(); }, true},  // not read
        {"last row's data cut", rgb, [](std::string& f) { f.resize(f.size() - 2); }, false},
        {"1 bit, last padding cut", mono, [](std::string& f) { f.resize(f.size() - 3); }, true},  // 5 of 8 bytes used
        {"1 bit, last row's data cut", mono, [](std::string& f) { f.resize(f.size() - 4); }, false},
        {"a row cut", rgb, [](std::string& f) { f.resize(f.size() - 112); }, false},
        {"headers only", rgb, [](std::string& f) { f.resize(54); }, false},
        {"file header only", rgb, [](std::string& f) { f.resize(14); }, false},
        {"empty", rgb, [](std::string& f) { f.clear(); }, false},
        {"not BM", rgb, [](std::string& f) { f[0] = 'M'; }, false},
        {"pixel offset 0", rgb, [](std::string& f) { Set32At(f, 10, 0); }, true},  // pixels after the headers
        {"pixel offset 0, palette", indexed, [](std::string& f) { Set32At(f, 10, 0); }, true},
        {"pixel offset 0, short palette", indexed, [](std::string& f) { Set32At(f, 10, 0); Set32At(f, 46, 16); f.erase(54 + 64, 960); }, true},
        {"pixel offset 0, short header", core, [](std::string& f) { Set32At(f, 10, 0); }, true},
        {"pixel offset 0, masks", masked, [](std::string& f) { Set32At(f, 10, 0); }, true},
        {"pixel offset 0, counted entries absent", mono, [](std::string& f) { Set32At(f, 10, 0); Set32At(f, 46, 20); }, false},
        {"pixel offset inside the header", rgb, [](std::string& f) { Set32At(f, 10, 53); }, false},
        // Reads as a gap byte before the pixels and a last row without its
        // padding byte.
        {"pixel offset one further", rgb, [](std::string& f) { Set32At(f, 10, 55); }, true},
        {"pixel offset two further", rgb, [](std::string& f) { Set32At(f, 10, 56); }, false},
        {"pixel offset at the end", rgb, [](std::string& f) { Set32At(f, 10, (uint32_t)f.size()); }, false},
        {"pixel offset past the end", rgb, [](std::string& f) { Set32At(f, 10, 0xFFFFFFF0); }, false},
        {"gap before the pixels", rgb, [](std::string& f) { f.insert(54, 10, '\0'); Set32At(f, 10, 64); }, true},
        {"header size 0", rgb, [](std::string& f) { Set32At(f, 14, 0); }, false},
        {"header size 64", rgb, [](std::string& f) { Set32At(f, 14, 64); }, false},
        {"header size huge", rgb, [](std::string& f) { Set32At(f, 14, 0xFFFFFFFF); }, false},
        {"width 0", rgb, [](std::string& f) { Set32At(f, 18, 0); }, false},
        {"width negative", rgb, [](std::string& f) { Set32At(f, 18, (uint32_t)-37); }, false},
        {"width one more", rgb, [](std::string& f) { Set32At(f, 18, 38); }, false},  // rows of 116 bytes
        {"1 bit, width to the padding", mono, [](std::string& f) { Set32At(f, 18, 64); }, true},  // rows of 8 bytes
        {"1 bit, width past the padding", mono, [](std::string& f) { Set32At(f, 18, 65); }, false},
        {"width huge", rgb, [](std::string& f) { Set32At(f, 18, 0x7FFFFFFF); }, false},
        {"height 0", rgb, [](std::string& f) { Set32At(f, 22, 0); }, false},
        {"height one more", rgb, [](std::string& f) { Set32At(f, 22, 24); }, false},
        {"height top-down", rgb, [](std::string& f) { Set32At(f, 22, (uint32_t)-23); }, true},
        {"height most negative", rgb, [](std::string& f) { Set32At(f, 22, 0x80000000); }, false},
        {"height huge", rgb, [](std::string& f) { Set32At(f, 22, 0x10000); }, false},
        {"two planes", rgb, [](std::string& f) { Set16At(f, 26, 2); }, false},
        {"bit depth 0", rgb, [](std::string& f) { Set16At(f, 28, 0); }, false},
        {"bit depth 2", rgb, [](std::string& f) { Set16At(f, 28, 2); }, false},
        {"bit depth 33", rgb, [](std::string& f) { Set16At(f, 28, 33); }, false},
        {"bit depth 32 past the rows", rgb, [](std::string& f) { Set16At(f, 28, 32); }, false},
        {"bit depth 8 without a palette", rgb, [](std::string& f) { Set16At(f, 28, 8); }, false},
        {"run-length", indexed, [](std::string& f) { Set32At(f, 30, 1); }, false},
        {"embedded JPEG", rgb, [](std::string& f) { Set32At(f, 30, 4); }, false},
        {"embedded PNG", rgb, [](std::string& f) { Set32At(f, 30, 5); }, false},
        {"masks on 24 bits", rgb, [](std::string& f) { Set32At(f, 30, 3); }, false},
        {"masks cut", masked, [](std::string& f) { Set32At(f, 10, 62); f.erase(62, 4); }, false},
        {"masks unchanged", masked, [](std::string&) {}, true},
        {"palette of 256", indexed, [](std::string& f) { Set32At(f, 46, 256); }, true},
        {"palette of 257", indexed, [](std::string& f) { Set32At(f, 46, 257); }, true},  // 256 read
        {"palette of 300, all present", indexed, [](std::string& f) { Set32At(f, 46, 300); f.insert(54 + 1024, 176, '\x33'); Set32At(f, 10, 54 + 1200); }, true},
        {"palette of 3", indexed, [](std::string& f) { Set32At(f, 46, 3); }, true},  // the rest is a gap
        {"palette past the pixel offset", indexed, [](std::string& f) { Set32At(f, 10, 54 + 1020); }, false},
        {"palette huge", indexed, [](std::string& f) { Set32At(f, 46, 0xFFFFFFFF); }, true},
        {"palette of 20 on 1 bit, 2 present", mono, [](std::string& f) { Set32At(f, 46, 20); }, true},
        {"palette of 300 on 1 bit, 2 present", mono, [](std::string& f) { Set32At(f, 46, 300); }, true},
        {"palette of 20 on 1 bit, all present", mono, [](std::string& f) { Set32At(f, 46, 20); f.insert(62, 72, '\x33'); Set32At(f, 10, 134); }, true},
        {"palette on 1 bit over the pixels", mono, [](std::string& f) { Set32At(f, 46, 2); Set32At(f, 10, 58); }, false},
        {"palette on 24 bits", rgb, [](std::string& f) { Set32At(f, 46, 2); f.insert(54, 8, '\0'); Set32At(f, 10, 62); }, true},
        {"palette on 24 bits, absent", rgb, [](std::string& f) { Set32At(f, 46, 2); }, true},  // not looked at
        {"palette of 257 on 24 bits, absent", rgb, [](std::string& f) { Set32At(f, 46, 257); }, true},
        {"palette of 256 on 32 bits with masks, absent", masked, [](std::string& f) { Set32At(f, 46, 256); }, true},
        {"palette on 24 bits, pixel offset 0", rgb, [](std::string& f) { Set32At(f, 46, 2); f.insert(54, 8, '\0'); Set32At(f, 10, 0); }, true},
        {"run-length", rle8, [](std::string&) {}, true},
        {"run-length, bytes after the stream", rle8, [](std::string& f) { f += "tail"; }, true},
        {"run-length, stream length to the file's end", rle8, [](std::string& f) { f += "tail"; Set32At(f, 34, (uint32_t)f.size() - 1078); }, true},
        {"run-length, stream length shorter", rle8, [](std::string& f) { Set32At(f, 34, 90); }, true},  // ends after the last row
        {"run-length, stream length one past the file", rle8, [](std::string& f) { Set32At(f, 34, 95); }, false},
        {"run-length, stream length past the file", rle8, [](std::string& f) { Set32At(f, 34, 65536); }, false},
        {"run-length, stream length huge", rle8, [](std::string& f) { Set32At(f, 34, 0xFFFFFFFF); }, false},
        {"run-length, pixel offset 0, stream length past the file", rle8, [](std::string& f) { Set32At(f, 10, 0); Set32At(f, 34, 95); }, false},
        {"4 bits, run-length", rle4, [](std::string&) {}, true},
        {"4 bits, run-length, stream length to the file's end", rle4, [](std::string& f) { f += "tail"; Set32At(f, 34, (uint32_t)f.size() - 118); }, true},
        {"4 bits, run-length, stream length one past the file", rle4, [](std::string& f) { Set32At(f, 34, 95); }, false},
        {"short header", core, [](std::string&) {}, true},
        {"short header, width 0", core, [](std::string& f) { Set16At(f, 18, 0); }, false},
        {"short header, height huge", core, [](std::string& f) { Set16At(f, 20, 0xFFFF); }, false},
        {"short header, 32 bits", core, [](std::string& f) { Set16At(f, 24, 32); }, false},
        {"short header cut", core, [](std::string& f) { f.resize(20); }, false},
    };
    for (const Case& c : cases) {
        // Works on a copy, because several cases start from the same sample.
        std::string f = c.base;
        c.change(f);
        EXPECT_EQ(c.fits, Fits(f)) << c.what;
    }
    // Only the first bytes are looked at, never more than were given.
    EXPECT_FALSE(BitmapFileHeadersFit(rgb.data(), 40, rgb.size())) << "headers not all given";
    EXPECT_FALSE(BitmapFileHeadersFit(rgb.data(), rgb.size(), 100)) << "more bytes than the file";
    // The layout argument may be left out when only the answer matters. Null data of length 0 is
    // answered with false.
    EXPECT_FALSE(BitmapFileHeadersFit(nullptr, 0, 0));
}

TEST_F(MemBmp, FilesThatFailTheHeaderCheckAreNotLoaded)
{
    const std::string good = SampleFile("24 bits");
    struct Case {
        const char* name;
        // The patched fields are built with an explicit length of 4, since a plain literal would
        // end at its first zero byte. They are stored low byte first: the pixel offset becomes
        // 0x7FFFFFF0, far past the end of the file, and the height 0x00010000 = 65536 rows.
        std::string bytes;
    } cases[] = {
        {"cut.bmp", good.substr(0, good.size() - 2)},  // the last row's last dot
        {"offset.bmp", good.substr(0, 10) + std::string("\xF0\xFF\xFF\x7F", 4) + good.substr(14)},
        {"tall.bmp", good.substr(0, 22) + std::string("\x00\x00\x01\x00", 4) + good.substr(26)},
    };
    for (const Case& c : cases) {
        const std::string path = CurrentDir() + "\\" + c.name;
        ASSERT_TRUE(WriteTextFile(path, c.bytes));
        CMemBmp bmp(1);
        EXPECT_EQ(0, bmp.LoadBitmapFile(0, 0, path.c_str(), 0)) << c.name;
        EXPECT_EQ(nullptr, bmp.hBitmap) << c.name;
        EXPECT_EQ(0, bmp.height) << c.name;
    }
    // The good file loads, also while others read it.
    const std::string path = CurrentDir() + "\\good24.bmp";
    ASSERT_TRUE(WriteTextFile(path, good));
    // Held open across the load. The loader has to open the file in a way that accepts a second
    // reader, or it would fail with a sharing violation.
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    CMemBmp bmp(1);
    EXPECT_EQ(1, bmp.LoadBitmapFile(0, 0, path.c_str(), 0));
    EXPECT_EQ(37, bmp.width);
    EXPECT_EQ(23, bmp.height);
    CloseHandle(reader);
    // A path that names no file on a disk is not read.
    CMemBmp none(1);
    // NUL can be opened like a file but is a device, so a successful open is not enough for the
    // loader.
    EXPECT_EQ(0, none.LoadBitmapFile(0, 0, "NUL", 0));
}

TEST_F(MemBmp, DrawBitmapAndsOntoTheSurface)
{
    Image img(16, 8);
    img.Fill(0, 0, 4, 8);  // black left quarter
    std::string path = CurrentDir() + "\\bar.bmp";
    ASSERT_TRUE(WriteBmp(path, img, 24));
    CMemBmp src;
    ASSERT_EQ(1, src.LoadBitmapFile(0, 0, path.c_str(), 0));

    // The same place is given once in dots and once in millimetres, as 1 mm is 8 dots at 203 dpi.
    // Both passes must give the same picture.
    for (bool inMM : {false, true}) {
        SCOPED_TRACE(inMM);
        CMemBmp dst;
        dst.Create(80, 40);
        dst.DrawLineMM(0, 2, 10, 2);  // row 16, already black
        // DrawBitmap adds the margin to x, unlike DrawLineMM and LoadBitmapFile, so the bitmap
        // starts at dot 16.
        dst.leftMarginDots = 8;
        int x = inMM ? 1 : 8, y = inMM ? 1 : 8;
        EXPECT_NE(0, dst.DrawBitmap(x, y, &src, 0, inMM));
        Raster r = Mono(dst);
        // The source's black bar lands at x 16..19 (8 + margin 8), rows 8..15.
        for (int row = 8; row < 16; ++row)
            EXPECT_EQ(Span(16, 19), r.rows[(size_t)row]) << row;
        // The line stays black where the source's white dots went over it.
        EXPECT_EQ(Span(0, 79), r.rows[16]);
        // 4 x 8 dots of the bar and 80 of the line. The total also shows that the white part of
        // the source left no ink.
        EXPECT_EQ(32 + 80, r.Count());
    }
}

TEST_F(MemBmp, DrawBitmapWithoutSourceFails)
{
    CMemBmp dst;
    dst.Create(10, 10);
    EXPECT_EQ(0, dst.DrawBitmap(0, 0, nullptr, 0, false));
}

// ---- raster export -------------------------------------------------------------

TEST_F(MemBmp, MonoBitsThresholdAndBitOrder)
{
    CMemBmp bmp(1);
    bmp.Create(20, 3);
    // A dot is black when none of its three components is above 100. RGB(50, 0, 100) is still
    // black, while 101 in a single component makes a dot white; row 1 tries that for each
    // component in turn.
    struct Probe {
        int x, y;
        COLORREF c;
        bool black;
    } dots[] = {
        {0, 0, RGB(100, 100, 100), true},  {9, 0, RGB(0, 0, 0), true},      {19, 0, RGB(50, 0, 100), true},
        {1, 1, RGB(101, 0, 0), false},     {2, 1, RGB(0, 101, 0), false},   {3, 1, RGB(0, 0, 101), false},
        {7, 2, RGB(1, 2, 3), true},        {8, 2, RGB(200, 200, 200), false},
    };
    for (const Probe& d : dots)
        SetPixelV(bmp.hdc, d.x, d.y, d.c);
    int len = 0;
    BYTE* bits = bmp.GetMonoBits(&len);
    ASSERT_NE(nullptr, bits);
    // 20 dots need 2.5 bytes, so each exported row takes 3. They follow one another without the
    // 4-byte padding of the colour surface.
    ASSERT_EQ(9, len);  // 3 bytes x 3 rows
    for (const Probe& d : dots)
        EXPECT_EQ(d.black, Dot(bits, 3, d.x, d.y)) << d.x << "," << d.y;
    // Most significant bit leftmost; padding bits clear.
    EXPECT_EQ(0x80, bits[0]);
    EXPECT_EQ(0x40, bits[1]);
    // Dot 19 is the fourth dot of byte 2, and 0x80 >> 3 is 0x10.
    EXPECT_EQ(0x10, bits[2]);
    EXPECT_EQ(0x00, bits[3]);
    EXPECT_EQ(0x00, bits[4]);
    // Row 2 starts at byte 2 x 3 = 6, and dot 7 is the lowest bit of that byte.
    EXPECT_EQ(0x01, bits[6]);
    EXPECT_EQ(0x00, bits[7]);
}

TEST_F(MemBmp, MonoBitsOfARowNotAMultipleOfFourBytes)
{
    // 90 dots: the 24-bit rows read from the surface are 272 bytes, not 270;
    // each exported row is 12 bytes.
    CMemBmp bmp(1);
    ASSERT_EQ(1, bmp.Create(90, 6));
    // A diagonal and the right edge are marked. If rows were taken to be 270 bytes long, each one
    // would be read 2 bytes further off than the one before, and both marks would drift.
    for (int y = 0; y < 6; ++y) {
        SetPixelV(bmp.hdc, y, y, RGB(0, 0, 0));
        SetPixelV(bmp.hdc, 89, y, RGB(0, 0, 0));
    }
    int len = 0;
    BYTE* bits = bmp.GetMonoBits(&len);
    ASSERT_NE(nullptr, bits);
    ASSERT_EQ(72, len);
    Raster r(bits, 12, 90, 6);
    for (int y = 0; y < 6; ++y)
        EXPECT_EQ(std::vector<int>({y, 89}), r.rows[(size_t)y]) << y;
    for (int y = 0; y < 6; ++y)
        EXPECT_EQ(0x40, bits[(size_t)y * 12 + 11]) << y;  // dot 89 is bit 6 of byte 11
}

TEST_F(MemBmp, BitsOfAOneBitSurface)
{
    CMemBmp bmp;
    bmp.Create(20, 2);
    bmp.SetDot(0, 0);
    bmp.SetDot(9, 0);
    bmp.SetDot(19, 1);
    BYTE* bits = bmp.GetBits();
    ASSERT_NE(nullptr, bits);
    // 20 dots fill 3 bytes, and padding to 2 bytes makes 4. Row 1 therefore starts at byte 4.
    ASSERT_EQ(4, bmp.rowStride);
    EXPECT_EQ(0x80, bits[0]);
    EXPECT_EQ(0x40, bits[1]);
    // Only the upper four bits belong to the picture. The rest of the byte is padding, whose
    // content this test leaves open.
    EXPECT_EQ(0x00, bits[2] & 0xF0);  // dots 16..19 white
    EXPECT_EQ(0x00, bits[4]);
    EXPECT_EQ(0x10, bits[6] & 0xF0);  // dot 19 of row 1
}

TEST_F(MemBmp, EachExportReplacesTheLast)
{
    CMemBmp bmp(1);
    bmp.Create(16, 4);
    int len = 0;
    BYTE* first = bmp.GetMonoBits(&len);
    ASSERT_NE(nullptr, first);
    // Read before the next export, because that one replaces the buffer and this pointer must not
    // be used afterwards.
    EXPECT_EQ(0, first[0]);
    bmp.FillRectDots(0, 0, 16, 4);
    BYTE* second = bmp.GetMonoBits(&len);
    // 16 dots are 2 bytes per row without spare bits, so a surface filled completely gives 4 x 2
    // bytes of 0xFF.
    EXPECT_EQ(8, len);
    for (int i = 0; i < len; ++i)
        EXPECT_EQ(0xFF, second[i]);
    // The returned pointer is the object's own rasterBuffer and not a copy made for the caller.
    EXPECT_EQ(second, bmp.rasterBuffer);
}

TEST_F(MemBmp, SavedFileLoadsBack)
{
    CMemBmp bmp;
    bmp.Create(50, 30);
    bmp.RectangleMM(1, 1, 4, 3);
    std::string path = CurrentDir() + "\\saved.bmp";
    ASSERT_EQ(1, bmp.SaveToFile(path.c_str()));
    // The 1-bit surface is saved and then loaded into a colour one, so the comparison crosses both
    // surface kinds and both exports.
    CMemBmp back(1);
    ASSERT_EQ(1, back.LoadBitmapFile(0, 0, path.c_str(), 0));
    EXPECT_EQ(50, back.width);
    EXPECT_EQ(30, back.height);
    EXPECT_EQ(Mono(bmp).rows, Colour(back).rows);
}

TEST_F(MemBmp, ManySurfacesLeaveNoGdiObjectsBehind)
{
    DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    // 200 rounds make a leak of a single object per round stand out clearly against the 5 objects
    // allowed below. The rounds alternate between the two kinds of surface.
    for (int i = 0; i < 200; ++i) {
        CMemBmp bmp(i % 2);
        bmp.Create(100, 50);
        // Two size changes in a row, so that the font made by the first one has to be released as
        // well.
        bmp.SetFontSize(0, 12);
        bmp.SetFontSize(2, 3);
        bmp.DrawTextMM(0, 0, "abc", 3, 0, 0, 0, 0);
        bmp.Create(60, 20);  // a second Create replaces the surface
        int len;
        bmp.GetMonoBits(&len);
        bmp.GetBits();
    }
    DWORD after = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    // GetGuiResources returns 0 when it fails. If both counts are 0 there is nothing to compare.
    if (before != 0 || after != 0) {
        EXPECT_LE(after, before + 5);
    }
}

// ---- every kind of bitmap file the loader reads --------------------------

namespace {


}  // namespace

TEST_F(MemBmp, EveryKindOfFileLoadsAsItsPicture)
{
    const int w = 50, h = 30;
    // KindsPicture both draws the files and says which dots are expected, so each kind is held to
    // the same picture.
    for (const BmpSample& s : BitmapFileKinds(w, h, KindsPicture)) {
        SCOPED_TRACE(s.name);
        // The separate check has to accept what the loader reads. If the two disagree, this line
        // shows which side refused the file.
        EXPECT_TRUE(Fits(s.bytes));
        const std::string path = CurrentDir() + "\\kind.bmp";
        ASSERT_TRUE(WriteTextFile(path, s.bytes));
        for (int colour : {1, 0}) {
            CMemBmp bmp(colour);
            ASSERT_EQ(1, bmp.LoadBitmapFile(0, 0, path.c_str(), 0)) << colour;
            ASSERT_EQ(w, bmp.width);
            ASSERT_EQ(h, bmp.height);
            // wine's loader makes a top-down file's surface but draws none of
            // its rows into it (it hands the negative height on as the
            // source height): the size is checked, the dots are not.
            if (s.name.find("top-down") != std::string::npos) continue;
            Raster r = colour ? Colour(bmp) : Mono(bmp);
            for (int y = 0; y < h; ++y) {
                std::vector<int> want;
                for (int x = 0; x < w; ++x)
                    if (KindsPicture(x, y)) want.push_back(x);
                EXPECT_EQ(want, r.rows[(size_t)y]) << "row " << y << ", colour " << colour;
            }
        }
    }
}

TEST_F(MemBmp, MalformedRunLengthFilesAreRefused)
{
    for (const BmpSample& s : MalformedRunLengthFiles()) {
        SCOPED_TRACE(s.name);
        // The check and the loader are asked separately, so a bad stream must be refused on both
        // paths and must leave no bitmap handle.
        EXPECT_FALSE(Fits(s.bytes));
        const std::string path = CurrentDir() + "\\badrle.bmp";
        ASSERT_TRUE(WriteTextFile(path, s.bytes));
        CMemBmp bmp(1);
        EXPECT_EQ(0, bmp.LoadBitmapFile(0, 0, path.c_str(), 0));
        EXPECT_EQ(nullptr, bmp.hBitmap);
    }
}

// The stream check on its own: what a stream of 8-bit codes for a picture
// of 4 x 3 dots may hold, and where it ends.
TEST(RunLengthStreamCheck, StreamsThatStayInsideThePicture)
{
    // The fields that describe the picture. The two lengths are filled in for each case further
    // down.
    BitmapFileLayout eight;
    eight.runLength = true;
    eight.width = 4;
    eight.height = 3;
    eight.bits = 8;
    // A copy with the same size but two dots per byte, which changes how many bytes a literal run
    // takes: 3 dots fill 2 bytes here, against 3 and a padding byte at 8 bits.
    BitmapFileLayout four = eight;
    four.bits = 4;
    struct Case {
        const char* what;
        const BitmapFileLayout& layout;
        // Codes come in pairs. A count above 0 and a value draw a run; after a 0, 0 ends the line,
        // 1 ends the picture, 2 is followed by a move right and up, and 3 or more is a literal run
        // of that many dots, padded to an even number of bytes. So 4, 1, 0, 0 fills one row of 4
        // dots and goes to the next.
        std::string stream;
        long long length;  // the header's stream length; -1: the stream's own
        // It matters which limit ends the stream. When the header's length ends it, even in the
        // middle of a code, the stream fits. When the file ends first, it fits only if nothing
        // more was needed, as after the end of line that completes row 3. A run, literal run or
        // move that leaves the 4 x 3 picture before that point does not fit.
        bool fits;
    } cases[] = {
        {"three rows and an end", eight, B({4, 1, 0, 0, 4, 0, 0, 0, 4, 1, 0, 1}), -1, true},
        {"end of line after the last row", eight, B({4, 1, 0, 0, 4, 0, 0, 0, 4, 1, 0, 0, 0, 1}), -1, true},
        {"more ends of line after the last row", eight, B({0, 0, 0, 0, 0, 0, 0, 0}), -1, true},
        {"no end code, the stream's length ends it", eight, B({4, 1, 0, 0, 4, 0}), -1, true},
        {"picture ended early", eight, B({4, 1, 0, 1}), -1, true},
        {"empty rows", eight, B({0, 0, 0, 0, 2, 1, 0, 1}), -1, true},
        {"short rows", eight, B({1, 1, 0, 0, 3, 1, 0, 1}), -1, true},
        {"literal run", eight, B({0, 3, 1, 0, 1, 0, 1, 1, 0, 1}), -1, true},
        {"literal run of the whole row", eight, B({0, 4, 1, 0, 1, 0, 0, 1}), -1, true},
        {"literal run, padding byte past the end", eight, B({0, 3, 1, 0, 1}), -1, true},
        {"4 bits, literal run", four, B({0, 3, 0x10, 0x10, 1, 1, 0, 1}), -1, true},
        {"4 bits, literal run of the whole row", four, B({0, 4, 0x10, 0x10, 0, 1}), -1, true},
        {"position change to the row's end", eight, B({0, 2, 4, 0, 0, 0, 4, 1, 0, 1}), -1, true},
        {"position change to the last row", eight, B({1, 1, 0, 2, 2, 2, 1, 1, 0, 1}), -1, true},
        {"stream length shorter than the codes", eight, B({4, 1, 0, 0, 17, 1}), 4, true},
        {"file shorter than the stream length, last row drawn", eight, B({0, 0, 0, 0, 4, 1, 0, 0}), 100, true},
        {"empty stream of no length", eight, "", 0, true},
        {"run past the row's end", eight, B({5, 1, 0, 1}), -1, false},
        {"run after a whole row", eight, B({4, 1, 1, 1, 0, 1}), -1, false},
        {"4 bits, run past the row's end", four, B({5, 0x11, 0, 1}), -1, false},
        {"literal run past the row's end", eight, B({2, 1, 0, 3, 1, 0, 1, 0, 0, 1}), -1, false},
        // The loader reads nothing after the end of line that completes the
        // last row.
        {"run after the end of line that completes the last row", eight, B({0, 0, 0, 0, 0, 0, 1, 1}), -1, true},
        {"literal run after the end of line that completes the last row", eight, B({0, 0, 0, 0, 0, 0, 0, 3, 1, 1, 1, 0}), -1, true},
        {"codes after the last row's end of line, then an end", eight, B({4, 1, 0, 0, 4, 0, 0, 0, 4, 1, 0, 0, 9, 1, 0, 3, 1, 1, 1, 0, 0, 2, 9, 9, 0, 1}), -1, true},
        {"4 bits, codes after the last row's end of line", four, B({0, 0, 0, 0, 0, 0, 9, 0x11, 0, 6, 0x11, 0x11, 0x11, 0, 2}), -1, true},
        {"position change past the last row", eight, B({0, 2, 0, 3, 0, 1}), -1, false},
        {"position change past the row's end", eight, B({2, 1, 0, 2, 3, 0, 0, 1}), -1, false},
        {"position change after the end of line that completes the last row", eight, B({0, 0, 0, 0, 0, 0, 0, 2, 0, 0}), -1, true},
        {"literal run past the end", eight, B({0, 4, 1, 0}), -1, false},
        {"code cut by the end", eight, B({4, 1, 0}), -1, false},
        {"position change cut by the end", eight, B({0, 2, 1}), -1, false},
        {"file shorter than the stream length", eight, B({4, 1, 0, 0}), 100, false},
        // The stream's length cuts a code while the file holds the rest: the
        // loader stops at that length and reads none of it.
        {"run cut by the stream's length, the file holding the rest", eight, B({4, 1, 0, 0, 4, 1, 0, 1}), 5, true},
        {"literal run cut by the stream's length, the file holding the rest", eight, B({4, 1, 0, 0, 0, 4, 1, 0, 1, 0, 0, 1}), 7, true},
        {"position change cut by the stream's length, the file holding the rest", eight, B({4, 1, 0, 0, 0, 2, 1, 1, 0, 1}), 7, true},
        {"4 bits, literal run cut by the stream's length, the file holding the rest", four, B({4, 0x11, 0, 0, 0, 4, 0x10, 0x10, 0, 1}), 7, true},
        {"position change's code cut by the stream's length, the file holding the rest", eight, B({4, 1, 0, 0, 0, 2, 1, 1}), 5, true},
    };
    for (const Case& c : cases) {
        // A copy, since the cases share the two layouts and each needs its own lengths.
        BitmapFileLayout l = c.layout;
        l.bytesInFile = c.stream.size();  // the stream's bytes are the file's last
        l.streamLength = c.length < 0 ? c.stream.size() : (unsigned long long)c.length;
        // Hands over no more than the header's length, as Fits does. For a length of 5 on a stream
        // of 8 bytes, 5 are given while bytesInFile stays 8, and that difference tells a cut by
        // the header from a cut by the file.
        const size_t have = (size_t)std::min<unsigned long long>(c.stream.size(), l.streamLength);
        EXPECT_EQ(c.fits, RunLengthStreamFits(c.stream.data(), have, l)) << c.what;
    }
    BitmapFileLayout plain = eight;
    plain.runLength = false;
    // The two bytes are a valid end of picture, so it is the runLength flag alone that makes this
    // one fail.
    EXPECT_FALSE(RunLengthStreamFits("\0\1", 2, plain)) << "not a run-length file";
    // The layout is a run-length one here, so the refusal comes from the null pointer, even though
    // a length of 2 is claimed.
    EXPECT_FALSE(RunLengthStreamFits(nullptr, 2, eight));
}
