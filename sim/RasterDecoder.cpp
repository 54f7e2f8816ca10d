/*
 * Walks a recorded printer byte stream from front to back, cutting it into commands and gathering
 * the raster rows into one growing 1-bit image. Decode handles complete raster headers itself,
 * since it has to copy the rows and cope with a payload that ends early, and asks CommandLength
 * for the size and name of everything else. When no row size is given for ESC V, guessEscVRowBytes
 * tries candidates and looks for recognisable commands after the rows. Blocks, page frames and
 * cuts hold no pixels: they refer to the image by row index, so a decode adds rows only at the
 * bottom.
 */
#include "sim/RasterDecoder.h"
#include "sim/PngWriter.h"

#include <algorithm>

namespace rasterdec {

// ---------------------------------------------------------------- image

void RasterImage::widen(int rowBytes)
{
    // The image never gets narrower. Rows are packed back to back, so a new row size moves them
    // all: with 2 rows going from 3 to 4 bytes, row 1 moves from offset 3 to offset 4, and bytes 3
    // and 7 stay 0.
    if (rowBytes <= rowBytes_) return;
    std::vector<uint8_t> wider((size_t)rows_ * rowBytes, 0);
    for (int y = 0; y < rows_; ++y)
        std::copy(bits_.begin() + (size_t)y * rowBytes_, bits_.begin() + (size_t)(y + 1) * rowBytes_,
                  wider.begin() + (size_t)y * rowBytes);
    bits_.swap(wider);
    rowBytes_ = rowBytes;
}

void RasterImage::appendRows(const uint8_t* data, int bytesPerRow, int count)
{
    if (count <= 0 || bytesPerRow < 0) return;
    // Must run before start is taken, because it changes both the size of bits_ and the distance
    // between rows.
    widen(bytesPerRow);
    size_t start = bits_.size();
    bits_.resize(start + (size_t)count * rowBytes_, 0);
    for (int y = 0; y < count; ++y)
        std::copy(data + (size_t)y * bytesPerRow, data + (size_t)(y + 1) * bytesPerRow,
                  bits_.begin() + start + (size_t)y * rowBytes_);
    rows_ += count;
}

void RasterImage::appendBlankRows(int count)
{
    if (count <= 0) return;
    // Before any raster data rowBytes_ is 0, so this adds no bytes and only rows_ grows; widen
    // later allocates those rows as white.
    bits_.resize(bits_.size() + (size_t)count * rowBytes_, 0);
    rows_ += count;
}

bool RasterImage::dot(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width() || y >= rows_) return false;
    // For x = 10 this reads byte 1 of the row and shifts it right by 7 - 2 = 5.
    return (bits_[(size_t)y * rowBytes_ + x / 8] >> (7 - x % 8)) & 1;
}

static int popcount8(uint8_t b)
{
    int n = 0;
    // Each step clears the lowest set bit, so the loop runs once per black dot: 0x58, 0x50, 0x40,
    // 0 gives 3.
    for (; b; b &= (uint8_t)(b - 1)) ++n;
    return n;
}

int RasterImage::inkInRow(int y) const
{
    if (y < 0 || y >= rows_) return 0;
    int n = 0;
    for (int i = 0; i < rowBytes_; ++i) n += popcount8(bits_[(size_t)y * rowBytes_ + i]);
    return n;
}

bool RasterImage::rowHasInk(int y) const
{
    if (y < 0 || y >= rows_) return false;
    for (int i = 0; i < rowBytes_; ++i)
        if (bits_[(size_t)y * rowBytes_ + i]) return true;
    return false;
}

long RasterImage::inkCount() const
{
    long n = 0;
    for (uint8_t b : bits_) n += popcount8(b);
    return n;
}

bool RasterImage::inkBox(int* left, int* top, int* right, int* bottom) const
{
    // The starting values lie outside the image on the opposite side, so the first black dot
    // replaces them, and r stays -1 if there is none. The bounds are inclusive: a single dot at
    // (5, 2) gives 5, 2, 5, 2.
    int l = width(), t = rows_, r = -1, b = -1;
    for (int y = 0; y < rows_; ++y) {
        if (!rowHasInk(y)) continue;
        t = std::min(t, y);
        b = y;
        for (int x = 0; x < width(); ++x)
            if (dot(x, y)) {
                l = std::min(l, x);
                r = std::max(r, x);
            }
    }
    if (r < 0) return false;
    // Each output pointer may be null, and none is written when the image is white.
    if (left) *left = l;
    if (top) *top = t;
    if (right) *right = r;
    if (bottom) *bottom = b;
    return true;
}

// ---------------------------------------------------------------- commands

namespace {

// One table entry for a command whose size does not depend on its arguments. The length includes
// the two bytes matched here, so ESC J with its one argument has length 3.
struct Fixed {
    uint8_t lead;
    uint8_t second;
    size_t length;  // whole command
    const char* name;
};

// Commands of fixed length, by their first two bytes.
const Fixed kFixed[] = {
    {0x1B, 0x40, 2, "ESC @"},   {0x1B, 0x3D, 3, "ESC ="},  {0x1B, 0x4A, 3, "ESC J"},
    {0x1B, 0x69, 2, "ESC i"},   {0x1B, 0x6D, 2, "ESC m"},  {0x1B, 0x70, 5, "ESC p"},
    {0x1B, 0x64, 3, "ESC d"},   {0x1B, 0x61, 3, "ESC a"},  {0x1B, 0x21, 3, "ESC !"},
    {0x1B, 0x45, 3, "ESC E"},   {0x1B, 0x33, 3, "ESC 3"},  {0x1B, 0x32, 2, "ESC 2"},
    {0x1B, 0x2D, 3, "ESC -"},   {0x1B, 0x4D, 3, "ESC M"},  {0x1B, 0x74, 3, "ESC t"},
    {0x1B, 0x24, 4, "ESC $"},   {0x1D, 0x0C, 2, "GS FF"},  {0x1D, 0x21, 3, "GS !"},
    {0x1D, 0x4C, 4, "GS L"},    {0x1D, 0x57, 4, "GS W"},   {0x1D, 0x42, 3, "GS B"},
    {0x12, 0x7E, 3, "DC2 ~"},   {0x12, 0x3C, 3, "DC2 <"},  {0x12, 0x3E, 2, "DC2 >"},
    {0x12, 0x6D, 5, "DC2 m"},   {0x12, 0x65, 3, "DC2 e"},  {0x12, 0x2F, 3, "DC2 /"},
    {0x12, 0x70, 3, "DC2 p"},   {0x10, 0x04, 3, "DLE EOT"}, {0xAA, 0x55, 2, "AA 55"},
};

// Bytes from 0x80 up count as text, which keeps double-byte characters inside one run.
bool isTextByte(uint8_t b) { return b >= 0x20 && b != 0x7F; }

}  // namespace

// The result 0 asks for more bytes, while an unrecognised byte returns 1 so that the caller can
// step over it and try again at the next one. Most branches set the name before checking the
// length, so a command that is cut short can still be named.
size_t CommandLength(const uint8_t* p, size_t avail, int escVRowBytes, std::string* name)
{
    std::string dummy;
    std::string& nm = name ? *name : dummy;
    if (avail == 0) {
        nm.clear();
        return 0;
    }
    const uint8_t b = p[0];
    if (b == 0x0A) { nm = "LF"; return 1; }
    if (b == 0x0D) { nm = "CR"; return 1; }
    const bool lead = b == 0x1B || b == 0x1D || b == 0x12 || b == 0x10 || b == 0xAA;
    // Has to come before the lead-byte check, which would report a single byte as incomplete.
    if (b == 0x10 && avail == 1) { nm = "DLE"; return 1; }  // the lone readiness byte, last in a stream
    if (lead) {
        if (avail < 2) {
            nm = "incomplete";
            return 0;
        }
        const uint8_t c = p[1];
        if (b == 0x1B && c == 0x56) {  // ESC V nL nH rows
            nm = "ESC V";
            if (avail < 4) return 0;
            // Low byte first: 0x2C 0x01 is 300 rows, and at 48 bytes per row the command takes 4 +
            // 300 * 48 = 14404 bytes.
            size_t n = p[2] | (p[3] << 8);
            size_t len = 4 + n * (size_t)std::max(0, escVRowBytes);
            return avail < len ? 0 : len;
        }
        if (b == 0x1D && c == 0x76) {  // GS v 0 m xL xH yL yH rows
            nm = "GS v 0";
            if (avail < 8) return 0;
            // Only the lead byte is given up here, so the scan resumes at 0x76, which then reads
            // as text.
            if (p[2] != 0x30) {
                nm = "unknown";
                return 1;
            }
            size_t x = p[4] | (p[5] << 8), y = p[6] | (p[7] << 8);
            // The largest header gives 65535 * 65535 + 8 = 4294836233, which still fits a 32-bit
            // size_t.
            size_t len = 8 + x * y;
            return avail < len ? 0 : len;
        }
        if (b == 0x1D && c == 0x56) {  // GS V m [n]
            nm = "GS V";
            if (avail < 3) return 0;
            size_t len = (p[2] == 0x41 || p[2] == 0x42) ? 4 : 3;
            return avail < len ? 0 : len;
        }
        if (b == 0x12 && c == 0x7A) {  // DC2 z 0 W H / DC2 z 1 0
            if (avail < 3) {
                nm = "DC2 z";
                return 0;
            }
            if (p[2] == 0x00) { nm = "DC2 z 0"; return avail < 5 ? 0 : 5; }
            if (p[2] == 0x01) { nm = "DC2 z 1"; return avail < 4 ? 0 : 4; }
            nm = "unknown";
            return 1;
        }
        for (const Fixed& f : kFixed) {
            if (f.lead == b && f.second == c) {
                nm = f.name;
                return avail < f.length ? 0 : f.length;
            }
        }
        if (b == 0x10) { nm = "DLE"; return 1; }
        // 0xAA is the one lead byte that is also a text byte, so it falls through to the text test
        // below.
        if (b == 0xAA) {
            // not AA 55: a text byte (high half of a double-byte character)
        } else {
            nm = "unknown";
            return 1;
        }
    }
    if (isTextByte(b)) {
        // The run stops in front of AA 55, so 41 42 AA 55 gives a text of 2 bytes and then the
        // command. A 0xAA that is the last available byte stays in the text.
        size_t n = 0;
        while (n < avail && isTextByte(p[n]) && !(p[n] == 0xAA && n + 1 < avail && p[n + 1] == 0x55)) ++n;
        if (n == 0) n = 1;
        nm = "text";
        return n;
    }
    nm = "unknown";
    return 1;
}

namespace {

// Most readiness bytes (a lone DLE) taken in a row where a command may begin.
const int kMaxReadinessBytes = 8;

// Does a well-formed, known command (not text, not an unknown byte) start at
// p? At the end of the stream counts as yes. A lone DLE is the readiness
// request a receipt printer gets before every job, so it comes right after
// the page end of the job before: it is passed over, but it does not count
// as one of the depth commands, so a DLE byte among the rows is no evidence.
bool knownCommandAt(const uint8_t* p, size_t avail, int rowBytes, int depth)
{
    for (int dles = 0;; ++dles) {
        if (avail == 0) return true;
        std::string nm;
        // Uses the candidate row size for a following ESC V as well, so a run of such blocks has
        // to agree on one size.
        size_t len = CommandLength(p, avail, rowBytes, &nm);
        if (len == 0) return false;
        if (nm == "DLE" && len == 1) {
            if (dles >= kMaxReadinessBytes) return false;
            ++p;
            --avail;
            continue;
        }
        // Pixel bytes can easily look like these, so accepting them would let wrong row sizes
        // pass.
        if (nm == "text" || nm == "unknown" || nm == "DLE" || nm == "LF" || nm == "CR") return false;
        if (depth <= 1) return true;
        p += len;
        avail -= len;
        --depth;
        // The loop header raises this to 0, giving the next command a full allowance of readiness
        // bytes.
        dles = -1;
    }
}

int guessEscVRowBytes(const uint8_t* p, size_t avail, int pageWidth, int lastRowBytes)
{
    size_t n = p[2] | (p[3] << 8);
    // Zero rows say nothing about their size and would divide by zero at the end. Decode then
    // takes the command as its 4-byte header.
    if (n == 0) return 0;
    // Needs avail to be at least 4, or this would wrap around; Decode checks that before calling.
    size_t payload = avail - 4;
    auto fits = [&](int r) {
        if (r <= 0) return false;
        size_t end = n * (size_t)r;
        if (end > payload) return false;
        // Asks for two commands in a row, or the end of the stream, because pixels can match one
        // by chance. With n = 2, six rows bytes of 0xFF, then ESC i and ESC @, sizes 1 and 2 land
        // on 0xFF and fail, and 3 fits.
        return knownCommandAt(p + 4 + end, payload - end, r, 2);
    };
    std::vector<int> first;
    if (pageWidth > 0) {
        first.push_back(pageWidth);
        first.push_back(pageWidth + (pageWidth & 1));
    }
    if (lastRowBytes > 0) first.push_back(lastRowBytes);
    for (int r : first)
        if (fits(r)) return r;
    // Smallest first, so a size that merely uses up the stream does not win over a shorter one
    // with commands behind it.
    for (int r = 1; r <= 1024; ++r)
        if (fits(r)) return r;
    // Cut short: take what is there, with the most likely row size.
    for (int r : first) return r;
    return (int)std::max<size_t>(1, payload / n);
}

}  // namespace

int Decoded::count(const std::string& commandName) const
{
    int n = 0;
    for (const Command& c : commands) n += c.name == commandName;
    return n;
}

std::string Decoded::names() const
{
    std::string s;
    for (const Command& c : commands) {
        if (!s.empty()) s += ", ";
        s += c.name;
    }
    return s;
}

Decoded Decode(const std::string& stream, const Options& options)
{
    return Decode(stream.data(), stream.size(), options);
}

Decoded Decode(const void* data, size_t size, const Options& options)
{
    Decoded out;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t i = 0;
    // An index rather than a pointer, since adding a page may move the elements of the vector.
    int openPage = -1;  // index into out.pages
    int lastRowBytes = 0;
    while (i < size) {
        const uint8_t* q = p + i;
        size_t avail = size - i;
        Command cmd;
        cmd.offset = i;
        size_t len = 0;
        if (avail >= 4 && q[0] == 0x1B && q[1] == 0x56) {
            int n = q[2] | (q[3] << 8);
            int r = options.escVRowBytes > 0
                        ? options.escVRowBytes
                        : guessEscVRowBytes(q, avail, openPage >= 0 ? out.pages[openPage].widthBytes : 0,
                                            lastRowBytes);
            RasterBlock blk;
            blk.kind = RasterBlock::EscV;
            blk.offset = i;
            blk.bytesPerRow = r;
            blk.rows = n;
            blk.firstRow = out.image.rows();
            size_t want = 4 + (size_t)n * r;
            // Only whole rows are kept: 100 payload bytes at 48 per row give 2 rows, and the 4
            // bytes left over are consumed but not drawn.
            if (want > avail) {
                out.truncated = true;
                blk.rowsPresent = r > 0 ? (int)((avail - 4) / r) : 0;
                len = avail;
            } else {
                blk.rowsPresent = n;
                len = want;
            }
            out.image.appendRows(q + 4, r, blk.rowsPresent);
            if (r > 0) lastRowBytes = r;
            out.blocks.push_back(blk);
            cmd.name = "ESC V";
            cmd.args = {n};
        } else if (avail >= 8 && q[0] == 0x1D && q[1] == 0x76 && q[2] == 0x30) {
            int x = q[4] | (q[5] << 8), y = q[6] | (q[7] << 8);
            RasterBlock blk;
            blk.kind = RasterBlock::GsV0;
            blk.offset = i;
            blk.mode = q[3];
            blk.bytesPerRow = x;
            blk.rows = y;
            blk.firstRow = out.image.rows();
            size_t want = 8 + (size_t)x * y;
            if (want > avail) {
                out.truncated = true;
                blk.rowsPresent = x > 0 ? (int)((avail - 8) / x) : 0;
                len = avail;
            } else {
                blk.rowsPresent = y;
                len = want;
            }
            out.image.appendRows(q + 8, x, blk.rowsPresent);
            out.blocks.push_back(blk);
            cmd.name = "GS v 0";
            cmd.args = {q[3], x, y};
        } else {
            // A row size of 0 is enough, because an ESC V with a full header was handled above.
            len = CommandLength(q, avail, 0, &cmd.name);
            if (len == 0) {  // cut short at the end of the stream
                out.truncated = true;
                cmd.name = "incomplete";
                len = avail;
            }
            // Arguments start after the first two bytes, so DC2 z 0 W H gives {0, W, H}.
            for (size_t k = 2; k < len && cmd.name != "text" && cmd.name != "unknown"; ++k) cmd.args.push_back(q[k]);
            if (cmd.name == "DC2 z 0") {
                // A page start while another page is open fixes the row count of the old one but
                // leaves it marked as not closed.
                if (openPage >= 0) out.pages[openPage].rowCount = out.image.rows() - out.pages[openPage].firstRow;
                PageFrame pf;
                pf.widthBytes = q[3];
                pf.heightUnits = q[4];
                pf.firstRow = out.image.rows();
                out.pages.push_back(pf);
                openPage = (int)out.pages.size() - 1;
            } else if (cmd.name == "DC2 z 1") {
                if (openPage >= 0) {
                    out.pages[openPage].rowCount = out.image.rows() - out.pages[openPage].firstRow;
                    out.pages[openPage].closed = true;
                    openPage = -1;
                }
            } else if (cmd.name == "ESC J") {
                if (options.feedRows) out.image.appendBlankRows(q[2]);
            } else if (cmd.name == "ESC i" || cmd.name == "ESC m" || cmd.name == "GS V") {
                // Holds the number of rows so far: 240 means the cut falls between rows 239 and
                // 240.
                out.cutRows.push_back(out.image.rows());
            } else if (cmd.name == "text") {
                out.text.append(reinterpret_cast<const char*>(q), len);
            } else if (cmd.name == "LF") {
                out.text += '\n';
            } else if (cmd.name == "unknown") {
                out.unknownBytes += len;
            }
        }
        cmd.length = len;
        out.commands.push_back(cmd);
        // len is at least 1 on every path, as a 0 from CommandLength was replaced by avail, so the
        // loop always ends.
        i += len;
    }
    // A page still open at the end of the stream gets its row count too, with closed left false.
    if (openPage >= 0) out.pages[openPage].rowCount = out.image.rows() - out.pages[openPage].firstRow;
    return out;
}

bool SavePng(const RasterImage& image, const std::string& path)
{
    return pngw::WritePng1Bit(path, image.width(), image.rows(), image.bits().data(), image.rowBytes());
}

}  // namespace rasterdec
