// Turns a recorded printer command stream back into a picture: the raster
// blocks (ESC V row blocks, GS v 0 images), the page frames (DC2 z) and the
// other commands the receipt and label printers are sent (reset, density,
// feed, cut, drawer kick, status requests, text), so that tests can check
// what a printer would have printed and a person can look at it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rasterdec {

// A 1-bit image: rows of packed bits, most significant bit leftmost,
// 1 = black. Rows narrower than the image are padded with white.
class RasterImage {
public:
    int width() const { return rowBytes_ * 8; }   // dots
    int rowBytes() const { return rowBytes_; }
    int rows() const { return rows_; }
    bool dot(int x, int y) const;                  // black?
    const uint8_t* row(int y) const { return &bits_[(size_t)y * rowBytes_]; }
    const std::vector<uint8_t>& bits() const { return bits_; }
    bool rowHasInk(int y) const;
    int inkInRow(int y) const;                     // black dots of a row
    long inkCount() const;                         // black dots of the image
    // Bounding box of the ink; false when the image is white.
    bool inkBox(int* left, int* top, int* right, int* bottom) const;

    // Building.
    void appendRows(const uint8_t* data, int bytesPerRow, int count);
    void appendBlankRows(int count);
    void clear() { rows_ = 0; rowBytes_ = 0; bits_.clear(); }

private:
    void widen(int rowBytes);
    int rowBytes_ = 0;
    int rows_ = 0;
    std::vector<uint8_t> bits_;
};

// One command found in the stream.
struct Command {
    std::string name;     // "ESC @", "ESC V", "GS v 0", "DC2 z 0", "text", "unknown", ...
    size_t offset = 0;    // where it starts in the stream
    size_t length = 0;    // its bytes, raster payload included
    std::vector<int> args;  // its numeric arguments (bytes after the command letters)
};

// One raster block (ESC V or GS v 0) and where its rows went in the image.
struct RasterBlock {
    enum Kind { EscV, GsV0 } kind = EscV;
    size_t offset = 0;       // offset of the header in the stream
    int mode = 0;            // GS v 0: m
    int bytesPerRow = 0;
    int rows = 0;            // rows declared by the header
    int rowsPresent = 0;     // rows actually in the stream (fewer when cut short)
    int firstRow = 0;        // first image row of the block
};

// A page frame DC2 z 0 W H ... DC2 z 1 0.
struct PageFrame {
    int widthBytes = 0;      // W
    int heightUnits = 0;     // H (8-row units, low byte only)
    int firstRow = 0;        // image rows inside the frame
    int rowCount = 0;
    bool closed = false;     // a page end followed
};

struct Options {
    // Bytes per row of ESC V blocks (the command does not say). 0: taken
    // from the stream: the candidate (the open page frame's W, W rounded up
    // to even, then any other) after whose rows the next command or the end
    // of the stream begins; readiness bytes (a lone DLE, as sent before every
    // job on a printer that stays open) are passed over there.
    int escVRowBytes = 0;
    // Add white rows for ESC J n paper feeds (n dots) to the image.
    bool feedRows = false;
};

struct Decoded {
    RasterImage image;
    std::vector<Command> commands;     // every command in stream order
    std::vector<RasterBlock> blocks;
    std::vector<PageFrame> pages;
    std::vector<int> cutRows;          // image row count at each cut
    std::string text;                  // printable text and LF / CR sent as text
    size_t unknownBytes = 0;           // bytes that were not a known command
    bool truncated = false;            // the stream ended inside a command
    int count(const std::string& commandName) const;
    // Names of the commands in order, joined by ", ".
    std::string names() const;
};

// Length of the command at p (avail bytes there), raster payload included;
// 0 when the command is not complete in avail bytes. Sets *name (may be
// null). escVRowBytes as in Options (0: ESC V is taken as its 4-byte header).
size_t CommandLength(const uint8_t* p, size_t avail, int escVRowBytes, std::string* name);

Decoded Decode(const std::string& stream, const Options& options = Options());
Decoded Decode(const void* data, size_t size, const Options& options = Options());

// The image as a PNG file (black on white), see PngWriter.h.
bool SavePng(const RasterImage& image, const std::string& path);

}  // namespace rasterdec
