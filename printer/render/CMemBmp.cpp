#include "printer/render/CMemBmp.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "config/Settings.h"

namespace {

// trunc() into an int without undefined behaviour for NaN or huge values.
int TruncToInt(double v)
{
    // NaN fails both comparisons below and would reach the cast, so it is answered first.
    if (std::isnan(v))
        return 0;
    if (v > 1e8)
        return 100000000;
    if (v < -1e8)
        return -100000000;
    return (int)std::trunc(v);
}

// Colour rows are counted at 24 bits per dot and padded to 4 bytes, 1-bit rows to 2 bytes as GDI
// device bitmaps are. A width of 10 gives 32 bytes in colour and 2 bytes in 1-bit.
int RowStrideFor(int width, bool color)
{
    return color ? ((width * 24 + 31) / 32) * 4 : ((width + 15) / 16) * 2;
}

LOGFONTA DefaultLogFont()
{
    LOGFONTA lf;
    memset(&lf, 0, sizeof lf);
    lf.lfHeight = 0;
    lf.lfWidth = 0;
    lf.lfWeight = g_bDefaultFontBold ? 600 : 400;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_STROKE_PRECIS;
    lf.lfClipPrecision = CLIP_STROKE_PRECIS;
    lf.lfQuality = DRAFT_QUALITY;
    lf.lfPitchAndFamily = VARIABLE_PITCH;
    // At most 29 bytes are copied into the zeroed 32-byte name, so it always ends in a zero byte.
    std::string face = g_strDefaultFontFace.substr(0, 29);
    memcpy(lf.lfFaceName, face.c_str(), face.size());
    return lf;
}

// Values are put together byte by byte, low byte first, so p needs no alignment.
uint32_t Le16(const BYTE* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t Le32(const BYTE* p) { return Le16(p) | Le16(p + 2) << 16; }

}  // namespace

bool BitmapFileHeadersFit(const void* data, size_t length, unsigned long long fileSize, BitmapFileLayout* layout)
{
    const BYTE* p = static_cast<const BYTE*>(data);
    const size_t kFileHeader = 14;
    if (!p || length > fileSize || length < kFileHeader + 4 || p[0] != 'B' || p[1] != 'M')
        return false;
    const unsigned long long offBits = Le32(p + 10);
    const uint32_t infoSize = Le32(p + 14);

    unsigned long long width = 0, height = 0, tableEnd = 0, loaderInfoEnd = 0, streamLength = 0;
    uint32_t bits = 0;
    bool runLength = false;
    if (infoSize == 12) {
        // The short header: 16-bit sizes, a palette of 3-byte entries.
        if (length < kFileHeader + 12)
            return false;
        width = Le16(p + 18);
        height = Le16(p + 20);
        bits = Le16(p + 24);
        if (Le16(p + 22) != 1 || (bits != 1 && bits != 4 && bits != 8 && bits != 24))
            return false;
        tableEnd = kFileHeader + 12 + (bits <= 8 ? (1u << bits) * 3 : 0);
        loaderInfoEnd = tableEnd;
    } else if (infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 108 || infoSize == 124) {
        if (length < kFileHeader + infoSize)
            return false;
        const int32_t w = (int32_t)Le32(p + 18);
        const int32_t h = (int32_t)Le32(p + 22);
        bits = Le16(p + 28);
        const uint32_t compression = Le32(p + 30);
        const uint32_t used = Le32(p + 46);
        if (Le16(p + 26) != 1)
            return false;
        if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return false;
        if (compression == BI_BITFIELDS) {
            if (bits != 16 && bits != 32)
                return false;
        } else if (compression == BI_RLE8 || compression == BI_RLE4) {
            // The loader draws nothing of a top-down stream, nor of one
            // whose length the header does not give.
            if (bits != (compression == BI_RLE8 ? 8u : 4u) || h < 0)
                return false;
            streamLength = Le32(p + 34);
            if (streamLength == 0)
                return false;
            runLength = true;
        } else if (compression != BI_RGB) {
            return false;  // embedded JPEG or PNG, or unknown
        }
        if (w < 1 || h == 0 || h == INT32_MIN)
            return false;
        width = (unsigned long long)w;
        height = (unsigned long long)(h < 0 ? -(long long)h : h);
        // The loader reads the counted entries, at most 256; only those the
        // depth can index colour the picture.
        const unsigned long long read = used ? (used < 256 ? used : 256) : (bits <= 8 ? 1u << bits : 0);
        const unsigned long long indexed = bits <= 8 ? (read < (1u << bits) ? read : 1u << bits) : 0;
        // The three masks follow the 40-byte header; longer headers hold them.
        const uint32_t masks = (compression == BI_BITFIELDS && infoSize == 40) ? 12 : 0;
        tableEnd = kFileHeader + infoSize + masks + indexed * 4;
        loaderInfoEnd = kFileHeader + infoSize + masks + read * 4;
    } else {
        return false;
    }
    if (width < 1 || height < 1)
        return false;
    // Headers and the palette that colours the picture read whole, and
    // before the pixels; without an offset the pixels follow the entries the
    // loader reads.
    const unsigned long long pixels = offBits ? offBits : loaderInfoEnd;
    if (tableEnd > length || pixels < tableEnd || pixels >= fileSize)
        return false;
    // Sizes the loader's own 32-bit arithmetic can hold.
    const unsigned long long rowBits = width * bits;
    if (rowBits > 0x7FFFFFFFull - 31)
        return false;
    const unsigned long long stride = (rowBits + 31) / 32 * 4;
    if (stride * height > 0x7FFFFFFFull)
        return false;
    // Rows padded to 4 bytes, all of them inside the file, but for the last
    // row's padding, which the loader does not read.
    if (!runLength && fileSize - pixels < stride * (height - 1) + (rowBits + 7) / 8)
        return false;
    // A run-length stream whose length passes the end of the file: the loader
    // reads towards that length wherever it misses an end code (the loader
    // on this platform misses the one after an 8-bit literal run of 255
    // dots), past the file and into whatever memory follows it.
    if (runLength && streamLength > fileSize - pixels)
        return false;
    if (layout) {
        layout->pixelOffset = pixels;
        layout->streamLength = streamLength;
        layout->bytesInFile = fileSize - pixels;
        layout->width = width;
        layout->height = height;
        layout->bits = bits;
        layout->runLength = runLength;
    }
    return true;
}

bool RunLengthStreamFits(const void* data, size_t length, const BitmapFileLayout& layout)
{
    if (!layout.runLength || (length > 0 && !data) || (layout.bits != 4 && layout.bits != 8))
        return false;
    const BYTE* s = static_cast<const BYTE*>(data);
    // The loader reads no byte past these when the file holds the whole
    // stream.
    const bool whole = length >= layout.streamLength;
    const unsigned long long n = whole ? layout.streamLength : length;
    // A code cut by the end of the stream: where the file holds more, it is
    // the stream's length that cuts it and the loader stops there, reading
    // none of it; where the file ends there, the file was cut short.
    const bool cutIsEnd = whole && layout.bytesInFile > layout.streamLength;
    const unsigned long long w = layout.width, h = layout.height;
    unsigned long long i = 0, x = 0, row = 0;  // row 0 is the first of the stream, the bottom one
    while (i < n) {
        if (n - i < 2)
            return cutIsEnd;
        const unsigned count = s[i], code = s[i + 1];
        i += 2;
        if (count > 0) {  // count dots of one colour
            if (row >= h || x + count > w)
                return false;
            x += count;
        } else if (code == 0) {  // end of the row
            x = 0;
            if (++row >= h)
                return true;  // the last row is complete: the loader reads no further
        } else if (code == 1) {  // end of the picture
            return true;
        } else if (code == 2) {  // move right and up by the next two bytes
            if (n - i < 2)
                return cutIsEnd;
            const unsigned dx = s[i], dy = s[i + 1];
            i += 2;
            if (row >= h || x + dx > w || row + dy >= h)
                return false;
            x += dx;
            row += dy;
        } else {  // code dots as they are, padded to a 2-byte boundary
            const unsigned long long bytes = (code * layout.bits + 7) / 8;
            if (n - i < bytes)
                return cutIsEnd;
            if (row >= h || x + code > w)
                return false;
            x += code;
            const unsigned long long padded = (bytes + 1) & ~1ull;
            i += padded < n - i ? padded : n - i;
        }
    }
    // Ended without an end-of-picture code: the loader stops here too when
    // these are all the bytes it reads.
    return whole;
}

CMemBmp::CMemBmp()
{
    Init();
}

CMemBmp::CMemBmp(int isColor_)
{
    Init();
    // Must follow Init, which sets the field to 0. Create reads it to choose the kind of bitmap.
    isColor = isColor_;
}

// Overwrites the handles without releasing them, so it is for an object that holds nothing yet.
void CMemBmp::Init()
{
    hdc = nullptr;
    hBitmap = nullptr;
    hOldBitmap = nullptr;
    hOldFont = nullptr;
    hFont = nullptr;
    rowStride = 0;
    monoRowBytes = 0;
    width = 0;
    height = 0;
    rasterBuffer = nullptr;
    dpi = 203;
    leftMarginDots = 0;
    isColor = 0;

    HDC screen = GetDC(nullptr);
    hdc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    // Without a DC the object stays empty: the drawing, font and export methods test hdc and give
    // 0 or null.
    if (!hdc)
        return;
    SetBkMode(hdc, TRANSPARENT);
    // SetWorldTransform, on which SetRotation depends, works only in the advanced graphics mode.
    SetGraphicsMode(hdc, GM_ADVANCED);
    SetMapMode(hdc, MM_TEXT);
    // With no brush, Rectangle draws just the outline and leaves what is inside it.
    SelectObject(hdc, GetStockObject(NULL_BRUSH));
}

// GDI objects are deselected before they are deleted, and the DC goes last because deselecting
// needs it. Without a DC nothing else was ever allocated.
CMemBmp::~CMemBmp()
{
    if (!hdc)
        return;
    free(rasterBuffer);
    rasterBuffer = nullptr;
    ReleaseSurface();
    if (hFont) {
        SelectObject(hdc, hOldFont);
        DeleteObject(hFont);
        hFont = nullptr;
        hOldFont = nullptr;
    }
    DeleteDC(hdc);
    hdc = nullptr;
}

// The DC's original bitmap is selected back first, since a bitmap still selected into a DC cannot
// be deleted. The font stays selected.
void CMemBmp::ReleaseSurface()
{
    if (hBitmap) {
        SelectObject(hdc, hOldBitmap);
        DeleteObject(hBitmap);
        hBitmap = nullptr;
        hOldBitmap = nullptr;
    }
    rowStride = monoRowBytes = width = height = 0;
}

// The new font is selected before the old one is deleted, so the DC never holds a deleted font. If
// it cannot be created, the current font stays in use.
int CMemBmp::ReplaceFont(const LOGFONTA& lf)
{
    if (!hdc)
        return 0;
    HFONT nf = CreateFontIndirectA(&lf);
    if (!nf)
        return 0;
    HGDIOBJ prev = SelectObject(hdc, nf);
    if (hFont)
        DeleteObject(hFont);
    else
        hOldFont = prev;
    hFont = nf;
    return 1;
}

// The old surface is released before the new one is tried, so a failure leaves the object with no
// surface and sizes of 0.
int CMemBmp::Create(int w, int h)
{
    if (!hdc)
        return 0;
    // A second Create replaces the surface rather than leaking it.
    ReleaseSurface();
    if (w < 0 || h < 0)
        return 0;

    HBITMAP bmp;
    if (isColor) {
        // The screen DC is used because a fresh memory DC holds a 1-bit bitmap, and a bitmap
        // compatible with it would be 1-bit too.
        HDC screen = GetDC(nullptr);
        bmp = CreateCompatibleBitmap(screen, w, h);
        ReleaseDC(nullptr, screen);
    } else {
        bmp = CreateBitmap(w, h, 1, 1, nullptr);
    }
    if (!bmp)
        return 0;

    rowStride = RowStrideFor(w, isColor != 0);
    // Export rows are padded only to whole bytes: a width of 17 gives 3 here but a rowStride of 4.
    monoRowBytes = w / 8 + ((w % 8) ? 1 : 0);
    width = w;
    height = h;
    hBitmap = bmp;
    hOldBitmap = SelectObject(hdc, hBitmap);
    // A new bitmap's contents are undefined, and the SRCAND copies used for images need white
    // underneath.
    PatBlt(hdc, 0, 0, w, h, WHITENESS);

    // Replaces any font set earlier, so size, face and weight have to be set after Create.
    CreateDefaultFont();
    return 1;
}

// A width of 800 tenths (80 mm) at 203 dpi is (800 * 203 + 127) / 254 = 639 dots.
int CMemBmp::CreateMM(uint16_t widthTenthMM, uint16_t heightTenthMM)
{
    return Create(TenthMMToDots(widthTenthMM), TenthMMToDots(heightTenthMM));
}

int CMemBmp::CreateMMW(uint16_t widthTenthMM, int heightDots)
{
    return Create(TenthMMToDots(widthTenthMM), heightDots);
}

int CMemBmp::CreateWMMH(int widthDots, uint16_t heightTenthMM)
{
    return Create(widthDots, TenthMMToDots(heightTenthMM));
}

int CMemBmp::CreateForText(const char* text, short rotation)
{
    if (!hdc)
        return 0;
    if (!text)
        text = "";
    SIZE sz = {0, 0};
    if (hFont) {
        GetTextExtentPoint32A(hdc, text, (int)strlen(text), &sz);
    } else {
        // Before the first font is set, the default one is selected just for measuring and then
        // removed again.
        LOGFONTA lf = DefaultLogFont();
        HFONT f = CreateFontIndirectA(&lf);
        HGDIOBJ prev = f ? SelectObject(hdc, f) : nullptr;
        GetTextExtentPoint32A(hdc, text, (int)strlen(text), &sz);
        if (f) {
            SelectObject(hdc, prev);
            DeleteObject(f);
        }
    }
    // A text of 100 x 20 dots turned by a quarter needs a surface of 20 x 100.
    if (rotation == 90 || rotation == 270)
        return Create(sz.cy, sz.cx);
    return Create(sz.cx, sz.cy);
}

int CMemBmp::CreateDefaultFont()
{
    return ReplaceFont(DefaultLogFont());
}

// Starts from the description of the font now selected and changes only its size, so face and
// weight carry over.
int CMemBmp::SetFontSize(double w, double h)
{
    if (!hdc)
        return 0;
    LOGFONTA lf;
    HGDIOBJ cur = GetCurrentObject(hdc, OBJ_FONT);
    if (!cur || GetObjectA(cur, sizeof lf, &lf) != (int)sizeof lf)
        return 0;
    if (w == 0) {
        // A negative height asks GDI for the character height without internal leading. 9 points
        // at 203 dpi give -25, and a width of 0 lets the font keep its own proportions.
        lf.lfHeight = -MulDiv(TruncToInt(h), dpi, 72);
        lf.lfWidth = 0;
    } else {
        // Millimetres are cut to whole tenths first: a width of 2 becomes 20 tenths and 16 dots, a
        // height of 3 becomes 24 dots.
        lf.lfWidth = TenthMMToDots(TruncToInt(w * 10));
        lf.lfHeight = TenthMMToDots(TruncToInt(h * 10));
    }
    ReplaceFont(lf);
    return 1;
}

int CMemBmp::SetFontFace(const char* face)
{
    if (!hdc || !face)
        return 0;
    LOGFONTA lf;
    HGDIOBJ cur = GetCurrentObject(hdc, OBJ_FONT);
    if (!cur || GetObjectA(cur, sizeof lf, &lf) != (int)sizeof lf)
        return 0;
    memset(lf.lfFaceName, 0, sizeof lf.lfFaceName);
    // Copies at most 31 bytes into the cleared name, so a longer face is cut and still terminated.
    strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
    return ReplaceFont(lf);
}

int CMemBmp::SetFontWeight(int weight)
{
    if (!hdc)
        return 0;
    LOGFONTA lf;
    HGDIOBJ cur = GetCurrentObject(hdc, OBJ_FONT);
    if (!cur || GetObjectA(cur, sizeof lf, &lf) != (int)sizeof lf)
        return 0;
    lf.lfWeight = weight;
    return ReplaceFont(lf);
}

// The spacing belongs to the DC, not the font, so it outlasts font changes and a new Create and
// also counts in text measurements. 0.5 mm at 203 dpi is 4 dots.
int CMemBmp::SetCharSpacingMM(double mm)
{
    if (!hdc)
        return 0;
    SetTextCharacterExtra(hdc, TenthMMToDots(TruncToInt(mm * 10)));
    return 1;
}

int CMemBmp::GetTextFit(const char* text, SIZE* extent)
{
    if (!hdc)
        return 0;
    if (!text)
        text = "";
    // Takes 9 mm and 11 mm off the surface width. At 203 dpi these are 72 and 88 dots, so a
    // surface of 576 dots leaves 416.
    int printable = width - ((int)dpi * 90 + 127) / 254 - ((int)dpi * 110 + 127) / 254;
    INT fit = 0;
    SIZE sz = {0, 0};
    if (!GetTextExtentExPointA(hdc, text, (int)strlen(text), printable, &fit, nullptr, &sz))
        fit = 0;
    // The extent is that of the whole text, not just of the part that fits.
    if (extent)
        *extent = sz;
    return fit;
}

int CMemBmp::GetTextExtent(const char* text, SIZE* extent)
{
    if (!hdc || !extent)
        return 0;
    if (!text)
        text = "";
    return GetTextExtentPoint32A(hdc, text, (int)strlen(text), extent) ? 1 : 0;
}

// Rotation is switched on for this call and back to 0 before returning, so the other drawing
// methods can count on an unrotated DC.
int CMemBmp::DrawTextMM(short x, short y, const char* text, uint16_t length, short rotation, short w,
                        short h, short format)
{
    if (!hdc)
        return 0;
    SetRotation(rotation);
    RECT rc;
    rc.left = (int)leftMarginDots + MMToDots(x);
    rc.top = MMToDots(y);
    // A width or height of 0 takes the full surface size, measured from the starting point, so the
    // box may reach past the edge, where GDI clips it.
    rc.right = rc.left + (w ? MMToDots(w) : width);
    rc.bottom = rc.top + (h ? MMToDots(h) : height);
    // length bounds the text, so it need not be terminated. Going through unsigned short keeps a
    // format with its top bit set from being sign-extended into higher flag bits.
    if (text && length)
        DrawTextA(hdc, text, length, &rc, (UINT)(unsigned short)format);
    SetRotation(0);
    return 1;
}

int CMemBmp::DrawTextDots(int left, int top, int right, int bottom, const char* text, int format)
{
    if (!hdc || !text)
        return 0;
    RECT rc = {left, top, right, bottom};
    DrawTextA(hdc, text, (int)strlen(text), &rc, (UINT)format);
    return 1;
}

// Unlike text and DrawBitmap, lines ignore leftMarginDots. GDI leaves out the end point itself; 10
// mm at 203 dpi is dot 80.
int CMemBmp::DrawLineMM(short x1, short y1, short x2, short y2)
{
    if (!hdc)
        return 0;
    MoveToEx(hdc, MMToDots(x1), MMToDots(y1), nullptr);
    LineTo(hdc, MMToDots(x2), MMToDots(y2));
    return 1;
}

int CMemBmp::DrawLineDots(int x1, int y1, int x2, int y2)
{
    if (!hdc)
        return 0;
    MoveToEx(hdc, x1, y1, nullptr);
    LineTo(hdc, x2, y2);
    return 1;
}

int CMemBmp::RectangleMM(short x1, short y1, short x2, short y2)
{
    if (!hdc)
        return 0;
    Rectangle(hdc, MMToDots(x1), MMToDots(y1), MMToDots(x2), MMToDots(y2));
    return 1;
}

// x2 and y2 are exclusive: from 10 to 20 fills ten columns. BLACKNESS needs no brush, so the empty
// brush set in Init does not matter.
int CMemBmp::FillRectDots(int x1, int y1, int x2, int y2)
{
    if (!hdc)
        return 0;
    return PatBlt(hdc, x1, y1, x2 - x1, y2 - y1, BLACKNESS) ? 1 : 0;
}

int CMemBmp::SetDot(int x, int y)
{
    if (!hdc)
        return 0;
    SetPixel(hdc, x, y, RGB(0, 0, 0));
    return 1;
}

namespace {

// Reads the run-length stream that layout places in the open file and walks
// it; false when it cannot be read.
bool RunLengthStreamInFileFits(HANDLE file, unsigned long long fileSize, const BitmapFileLayout& layout)
{
    const unsigned long long inFile = fileSize - layout.pixelOffset;
    const unsigned long long want = layout.streamLength < inFile ? layout.streamLength : inFile;
    if (want > 0x7FFFFFFFull)
        return false;
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)layout.pixelOffset;
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN))
        return false;
    BYTE* stream = (BYTE*)malloc(want ? (size_t)want : 1);
    if (!stream)
        return false;
    DWORD got = 0;
    const bool fits = ReadFile(file, stream, (DWORD)want, &got, nullptr) && got == want &&
                      RunLengthStreamFits(stream, (size_t)want, layout);
    free(stream);
    return fits;
}

// A file with the 12-byte header and 24 bits per dot, read into a DIB
// section of the same rows: the system's loader on this platform writes past
// the header it copies for such a file and damages the process heap. The
// rows are bottom-up (the short header has no sign) and the picture is what
// the loader would make of it. nullptr when the rows cannot be read.
HBITMAP LoadShortHeaderTrueColour(HANDLE file, unsigned long long fileSize, const BitmapFileLayout& layout)
{
    BITMAPINFO bi;
    memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = (LONG)layout.width;
    bi.bmiHeader.biHeight = (LONG)layout.height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP img = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!img || !bits) {
        if (img) DeleteObject(img);
        return nullptr;
    }
    const unsigned long long stride = (layout.width * 24 + 31) / 32 * 4;
    const unsigned long long have = fileSize - layout.pixelOffset;
    const DWORD want = (DWORD)(have < stride * layout.height ? have : stride * layout.height);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)layout.pixelOffset;
    DWORD got = 0;
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !ReadFile(file, bits, want, &got, nullptr) ||
        got != want) {
        DeleteObject(img);
        return nullptr;
    }
    GdiFlush();
    return img;
}

}  // namespace

int CMemBmp::LoadBitmapFile(short x, short y, const char* path, short rotation)
{
    if (!hdc || !path)
        return 0;
    // The checks and the loader read the same file: its full path, as the
    // path given names it from the current folder. The loader would look a
    // bare name up along a search path (the program's own folder first) and
    // might find another file of that name there.
    const DWORD need = GetFullPathNameA(path, 0, nullptr, nullptr);
    if (need == 0)
        return 0;
    std::string full(need, '\0');
    const DWORD got = GetFullPathNameA(path, need, &full[0], nullptr);
    if (got == 0 || got >= need)
        return 0;
    full.resize(got);
    // The file is held open, to be read but not changed by anyone else, until
    // the loader is done with it: what it loads is what was checked.
    HANDLE file = CreateFileA(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    int result = 0;
    LARGE_INTEGER size;
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) && size.QuadPart >= 0) {
        BYTE head[kBitmapHeadBytes];
        const DWORD want = (DWORD)(size.QuadPart < (LONGLONG)sizeof head ? size.QuadPart : (LONGLONG)sizeof head);
        DWORD got = 0;
        BitmapFileLayout layout;
        const unsigned long long fileSize = (unsigned long long)size.QuadPart;
        if (ReadFile(file, head, want, &got, nullptr) && got == want &&
            BitmapFileHeadersFit(head, got, fileSize, &layout) &&
            (!layout.runLength || RunLengthStreamInFileFits(file, fileSize, layout))) {
            if (Le32(head + 14) == 12 && layout.bits == 24) {
                HBITMAP img = LoadShortHeaderTrueColour(file, fileSize, layout);
                result = img ? LoadCheckedFile(x, y, full.c_str(), rotation, img) : 0;
            } else {
                result = LoadCheckedFile(x, y, full.c_str(), rotation);
            }
        }
    }
    CloseHandle(file);
    return result;
}

int CMemBmp::LoadCheckedFile(short x, short y, const char* path, short rotation, HBITMAP loaded)
{
    HANDLE img = loaded ? loaded
                        : LoadImageA(nullptr, path, IMAGE_BITMAP, 0, 0,
                                     LR_CREATEDIBSECTION | LR_DEFAULTSIZE | LR_LOADFROMFILE);
    if (!img)
        return 0;
    HDC tmp = CreateCompatibleDC(hdc);
    if (!tmp) {
        DeleteObject(img);
        return 0;
    }
    HGDIOBJ prev = SelectObject(tmp, img);
    BITMAP bm;
    memset(&bm, 0, sizeof bm);
    GetObjectA(img, sizeof bm, &bm);
    int w = bm.bmWidth;
    int h = bm.bmHeight < 0 ? -bm.bmHeight : bm.bmHeight;

    // A surface that cannot be made (no memory for it) leaves nothing loaded.
    int made = (rotation == 90 || rotation == 270) ? Create(h, w) : Create(w, h);
    if (made && (w <= 0 || h <= 0)) {
        ReleaseSurface();
        made = 0;
    }
    if (made) {
        SetRotation(rotation);
        BitBlt(hdc, MMToDots(x), MMToDots(y), w, h, tmp, 0, 0, SRCAND);
        SetRotation(0);
    }

    SelectObject(tmp, prev);
    DeleteDC(tmp);
    DeleteObject(img);
    return made ? 1 : 0;
}

// Combines with SRCAND: white source dots leave the target untouched, so overlapping images add
// their black instead of erasing. leftMarginDots is added after the conversion and applies to
// positions in dots as well.
int CMemBmp::DrawBitmap(int x, int y, const CMemBmp* source, short rotation, bool inMM)
{
    if (!hdc || !source || !source->hdc)
        return 0;
    if (inMM) {
        x = MMToDots(x);
        y = MMToDots(y);
    }
    SetRotation(rotation);
    BOOL ok = BitBlt(hdc, x + (int)leftMarginDots, y, (short)source->width, (short)source->height,
                     source->hdc, 0, 0, SRCAND);
    SetRotation(0);
    return ok ? 1 : 0;
}

// The transform turns about the origin and the viewport origin then shifts the result back onto
// the surface, so width and height must already be set. On a surface of 100 x 50, point (10, 20)
// lands at (20, 40) for 90, (90, 30) for 180 and (80, 10) for 270. Other angles mean no rotation.
int CMemBmp::SetRotation(short angle)
{
    if (!hdc)
        return 0;
    XFORM xf;
    memset(&xf, 0, sizeof xf);
    int ox = 0, oy = 0;
    switch (angle) {
    case 90:
        oy = height;
        xf.eM12 = -1;
        xf.eM21 = 1;
        break;
    case 180:
        ox = width;
        oy = height;
        xf.eM11 = -1;
        xf.eM22 = -1;
        break;
    case 270:
        ox = width;
        xf.eM12 = 1;
        xf.eM21 = -1;
        break;
    default:
        xf.eM11 = 1;
        xf.eM22 = 1;
        break;
    }
    SetViewportOrgEx(hdc, ox, oy, nullptr);
    SetWorldTransform(hdc, &xf);
    return 1;
}

// GDI's 1-bit surface stores white as 1, so each dot is flipped to give 1 for black. Only the
// first width bits of a row are flipped; with a width of 10 the last 6 of its 16 bits stay as
// read.
BYTE* CMemBmp::GetBits()
{
    if (!hdc)
        return nullptr;
    free(rasterBuffer);
    size_t size = (size_t)rowStride * (size_t)height;
    // An empty surface still gets one byte, so null is left to mean failure.
    rasterBuffer = (BYTE*)calloc(size ? size : 1, 1);
    if (!rasterBuffer)
        return nullptr;
    if (!hBitmap || size == 0)
        return rasterBuffer;
    GetBitmapBits(hBitmap, (LONG)size, rasterBuffer);
    for (int row = 0; row < height; ++row) {
        BYTE* p = rasterBuffer + (size_t)row * rowStride;
        for (int x = 0; x < width; ++x)
            p[x / 8] ^= (BYTE)(0x80 >> (x % 8));
    }
    return rasterBuffer;
}

// Goes through a 24-bit copy, so 1-bit and colour surfaces are judged by the same threshold. The
// buffer starts as zeros, which is white, and only black dots are set.
BYTE* CMemBmp::GetMonoBits(int* length)
{
    if (!hdc)
        return nullptr;
    free(rasterBuffer);
    size_t size = (size_t)monoRowBytes * (size_t)height;
    rasterBuffer = (BYTE*)calloc(size ? size : 1, 1);
    if (!rasterBuffer) {
        if (length)
            *length = 0;
        return nullptr;
    }
    if (hBitmap && size) {
        // Rows of a 24-bit DIB are padded to 4 bytes: 10 dots take 30 bytes and occupy 32.
        size_t stride = (size_t)(((width * 24 + 31) / 32) * 4);
        BYTE* scratch = (BYTE*)malloc(stride * (size_t)height);
        if (scratch) {
            BITMAPINFO bi;
            memset(&bi, 0, sizeof bi);
            bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            bi.bmiHeader.biWidth = width;
            // A negative height asks for the top row first, the order in which the raster is
            // filled.
            bi.bmiHeader.biHeight = -height;
            bi.bmiHeader.biPlanes = 1;
            bi.bmiHeader.biBitCount = 24;
            bi.bmiHeader.biCompression = BI_RGB;
            // The bitmap is read while not selected into the DC.
            SelectObject(hdc, hOldBitmap);
            int rows = GetDIBits(hdc, hBitmap, 0, (UINT)height, scratch, &bi, DIB_RGB_COLORS);
            SelectObject(hdc, hBitmap);
            if (rows > 0) {
                for (int row = 0; row < height; ++row) {
                    const BYTE* src = scratch + (size_t)row * stride;
                    BYTE* dst = rasterBuffer + (size_t)row * monoRowBytes;
                    for (int x = 0; x < width; ++x) {
                        const BYTE* px = src + (size_t)x * 3;
                        // All three channels must be at most 100: (100, 100, 100) is black, while
                        // a strong red such as (0, 0, 255) in blue, green, red order stays white.
                        if (px[0] <= 100 && px[1] <= 100 && px[2] <= 100)
                            dst[x / 8] |= (BYTE)(0x80 >> (x % 8));
                    }
                }
            }
            free(scratch);
        }
    }
    if (length)
        *length = (int)size;
    return rasterBuffer;
}

// Writes 24 bits per dot whatever the surface holds, so the file needs no palette.
int CMemBmp::SaveToFile(const char* path)
{
    if (!hdc || !hBitmap || !path || width <= 0 || height <= 0)
        return 0;
    size_t stride = (size_t)(((width * 24 + 31) / 32) * 4);
    std::vector<BYTE> pixels(stride * (size_t)height);
    BITMAPINFO bi;
    memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = height;  // bottom-up, as files usually are
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    // Deselected for the read, as GetDIBits requires, and selected back before the result is
    // tested so that a failure leaves the surface usable.
    SelectObject(hdc, hOldBitmap);
    int rows = GetDIBits(hdc, hBitmap, 0, (UINT)height, pixels.data(), &bi, DIB_RGB_COLORS);
    SelectObject(hdc, hBitmap);
    if (rows <= 0)
        return 0;

    BITMAPFILEHEADER fh;
    memset(&fh, 0, sizeof fh);
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    // A surface of 10 x 10 has rows of 32 bytes, giving 54 + 320 = 374.
    fh.bfSize = (DWORD)(fh.bfOffBits + pixels.size());
    bi.bmiHeader.biSizeImage = (DWORD)pixels.size();

    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    DWORD n = 0;
    // The parts are written in file order, and the first failed or short write stops the rest and
    // gives 0. The file itself is not removed then.
    BOOL ok = WriteFile(f, &fh, sizeof fh, &n, nullptr) && n == sizeof fh &&
              WriteFile(f, &bi.bmiHeader, sizeof bi.bmiHeader, &n, nullptr) && n == sizeof bi.bmiHeader &&
              WriteFile(f, pixels.data(), (DWORD)pixels.size(), &n, nullptr) && n == pixels.size();
    CloseHandle(f);
    return ok ? 1 : 0;
}
