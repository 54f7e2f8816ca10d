// GDI memory bitmap: the surface on which text, layouts and bitmap files are
// rendered in printer dots and exported as raster rows (1 = black dot, most
// significant bit leftmost).
#pragma once
#include <windows.h>
#include <cstdint>

// The most of a Windows bitmap file that its headers, bit-field masks and
// palette can take: the file header, the longest info header, 256 colours.
const size_t kBitmapHeadBytes = 14 + 124 + 256 * 4;

// Where a Windows bitmap file's pixels lie, as its headers tell the system's
// image loader.
struct BitmapFileLayout {
    unsigned long long pixelOffset = 0;   // first byte of the rows or of the run-length stream
    unsigned long long streamLength = 0;  // run-length files: the stream's length in the header
    unsigned long long bytesInFile = 0;   // bytes of the file from the pixel offset to its end
    unsigned long long width = 0, height = 0;
    uint32_t bits = 0;
    bool runLength = false;  // 8-bit or 4-bit run-length rows
};

// Whether a Windows bitmap file's headers describe what the file holds, so
// that the system's image loader reads nothing past the file's end and
// draws what the file holds. head holds the file's first bytes
// (kBitmapHeadBytes, or the whole file when it is shorter), fileSize the
// size of the whole file. Taken: a 12-byte header with 1, 4, 8 or 24 bits
// per dot, or a 40-, 52-, 56-, 108- or 124-byte header with 1, 4, 8, 16, 24
// or 32 bits per dot, one plane, rows as they are (bit-field masks only with
// 16 or 32 bits) or run-length rows (8-bit with 8 bits, 4-bit with 4, bottom
// up, with the stream's length given), a width and a height of at least 1
// (the height may be negative for top-down rows). The loader reads as many
// palette entries as the header counts, at most 256 (the whole palette of
// the depth when it counts none); of these, the ones the depth can index
// must lie in the headers' bytes before the pixels, the others are not
// looked at (nor any entry of a 16-, 24- or 32-bit file). A pixel offset of
// 0 puts the pixels right after the entries the loader reads. The rows, each
// padded to 4 bytes, lie between the pixels and the end of the file; the last
// may lack its padding, which the loader does not read. A run-length stream
// lies between the pixels and the end of the file at the length its header
// gives (the loader reads on towards that length whenever it misses an end
// code, so a longer length would have it read past the file); it may end
// before the file does. The stream itself is checked apart
// (RunLengthStreamFits), on the bytes that layout, when given, says where to
// find.
bool BitmapFileHeadersFit(const void* head, size_t headLength, unsigned long long fileSize,
                          BitmapFileLayout* layout = nullptr);

// Whether a run-length stream of a file whose headers fit (layout) draws
// only inside its picture: no run, literal run or position change passes the
// end of a row or the last row, and none is cut by the end of the file.
// stream holds the stream's bytes that the file has, at most
// layout.streamLength of them. The stream ends where the loader stops
// reading it: at an end of picture, at the end of line that completes the
// last row (codes after it are not read), or at the end of its length, also
// where that length cuts a code while the file holds more bytes
// (layout.bytesInFile); the rows or dots it does not reach stay as the
// loader leaves them.
bool RunLengthStreamFits(const void* stream, size_t length, const BitmapFileLayout& layout);

class CMemBmp {
public:
    CMemBmp();                    // 1-bit surface
    explicit CMemBmp(int isColor);  // non-zero: colour surface compatible with the screen
    virtual ~CMemBmp();

    CMemBmp(const CMemBmp&) = delete;
    CMemBmp& operator=(const CMemBmp&) = delete;

    // Handles null, sizes 0, dpi 203, no margin, 1-bit; makes the memory DC.
    void Init();

    // Surface of width x height dots, painted white, with the default font.
    // Returns 1 (0 when the surface cannot be made).
    int Create(int width, int height);
    int CreateMM(uint16_t widthTenthMM, uint16_t heightTenthMM);
    int CreateMMW(uint16_t widthTenthMM, int heightDots);
    int CreateWMMH(int widthDots, uint16_t heightTenthMM);
    // Surface sized to the extent of a text in the current font (sides
    // swapped for 90 and 270 degrees).
    int CreateForText(const char* text, short rotation);

    // Fonts and text.
    int CreateDefaultFont();                  // re-creates the default font from the settings
    int SetFontSize(double width, double height);  // width 0: height in points; else both mm
    int SetFontFace(const char* face);
    int SetFontWeight(int weight);
    int SetCharSpacingMM(double mm);
    int GetTextFit(const char* text, SIZE* extent);  // characters fitting the printable width
    int GetTextExtent(const char* text, SIZE* extent);
    int DrawTextMM(short x, short y, const char* text, uint16_t length, short rotation, short width,
                   short height, short format);
    int DrawTextDots(int left, int top, int right, int bottom, const char* text, int format);

    // Lines, rectangles, dots (mm unless named otherwise).
    int DrawLineMM(short x1, short y1, short x2, short y2);
    int DrawLineDots(int x1, int y1, int x2, int y2);
    int RectangleMM(short x1, short y1, short x2, short y2);
    int FillRectDots(int x1, int y1, int x2, int y2);  // black
    int SetDot(int x, int y);                          // black

    // Bitmaps. LoadBitmapFile gives 0, and leaves no surface, when the file
    // is missing, fails the checks above, or does not load. A relative path
    // names a file from the current folder, for the checks and the loader
    // alike.
    int LoadBitmapFile(short x, short y, const char* path, short rotation);
    int DrawBitmap(int x, int y, const CMemBmp* source, short rotation, bool inMM);
    int SaveToFile(const char* path);  // writes the surface as a new Windows bitmap file

    int SetRotation(short angle);

    // Raster export; the buffers belong to the object (valid until the next
    // export or destruction).
    BYTE* GetBits();                  // height rows of rowStride bytes, 1 = black
    BYTE* GetMonoBits(int* length);   // height rows of monoRowBytes bytes, threshold 100

    // Unit conversions at the current dpi (signed, truncating); worked in 64
    // bits so that no position, however far off the surface, overflows.
    int TenthMMToDots(int v) const { return (int)(((long long)v * dpi + 127) / 254); }
    int MMToDots(int v) const { return (int)(((long long)v * 10 * dpi + 127) / 254); }

    HDC hdc;
    HBITMAP hBitmap;
    HGDIOBJ hOldBitmap;
    HGDIOBJ hOldFont;
    HFONT hFont;
    int32_t rowStride;
    int32_t monoRowBytes;
    int32_t width;
    int32_t height;
    BYTE* rasterBuffer;
    uint16_t dpi;
    uint16_t leftMarginDots;
    int32_t isColor;

private:
    void ReleaseSurface();
    // LoadBitmapFile once the file has passed the header check; loaded, when
    // given, is the file's picture already read (and is deleted here).
    int LoadCheckedFile(short x, short y, const char* path, short rotation, HBITMAP loaded = nullptr);
    int ReplaceFont(const LOGFONTA& lf);
};
