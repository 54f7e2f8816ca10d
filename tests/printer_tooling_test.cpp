// The printing test tools themselves: the PNG writer, the raster decoder and
// the printer simulator (over a pipe and over a null-modem pair), driven
// with plain Win32 calls so that they are checked apart from the printers.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/Config.h"
#include "config/Settings.h"
#include "printer/InstructPrint.h"
#include "sim/PngWriter.h"
#include "sim/PrinterSim.h"
#include "sim/RasterDecoder.h"

using namespace testsupport;

namespace {

// Reads four bytes, highest first, as PNG and the Adler-32 trailer store them. The casts to
// uint8_t keep bytes of 0x80 and above from being sign-extended into the higher ones. There is no
// range check here, so the four bytes must exist.
uint32_t be32(const std::string& s, size_t at)
{
    return ((uint32_t)(uint8_t)s[at] << 24) | ((uint32_t)(uint8_t)s[at + 1] << 16) |
           ((uint32_t)(uint8_t)s[at + 2] << 8) | (uint8_t)s[at + 3];
}

// Reads back a PNG written by the writer: checks the chunk CRCs, the zlib
// framing and Adler-32 of the stored blocks; returns the filtered raw rows.
struct PngInfo {
    // Set only when every check passed; otherwise error names the check that failed.
    bool ok = false;
    uint32_t width = 0, height = 0;
    int depth = 0, colour = 0;
    // The unpacked image data, in which every row starts with its filter byte.
    std::string raw;
    std::string error;
};

// Unpacks zlib data made of stored blocks and refuses compressed ones. On an error it returns what
// it had collected so far and sets *error. It never clears *error, so the caller has to pass an
// empty string.
std::string unstore(const std::string& z, std::string* error)
{
    std::string out;
    // The smallest stream has 2 header bytes and 4 checksum bytes. Read as one 16-bit number, the
    // header must be a multiple of 31: 0x78 0x01, for example, is 30721, or 31 times 991.
    if (z.size() < 6 || (uint8_t)z[0] != 0x78 || ((uint8_t)z[0] * 256 + (uint8_t)z[1]) % 31 != 0) {
        *error = "zlib header";
        return out;
    }
    size_t i = 2;
    for (;;) {
        // A stored block starts with five bytes: one for the flags, two for the length and two for
        // its complement.
        if (i + 5 > z.size()) {
            *error = "block header cut";
            return out;
        }
        int hdr = (uint8_t)z[i];
        // Bit 0 marks the last block and the next two bits give the type, 0 for stored. The
        // remaining bits are padding, so the only values accepted are 0 and 1.
        if ((hdr >> 1) != 0) {
            *error = "not a stored block";
            return out;
        }
        unsigned len = (uint8_t)z[i + 1] | ((uint8_t)z[i + 2] << 8);
        unsigned nlen = (uint8_t)z[i + 3] | ((uint8_t)z[i + 4] << 8);
        // The second length field must be the bitwise complement of the first: a length of 0x000A
        // goes with 0xFFF5.
        if ((len ^ 0xFFFF) != nlen) {
            *error = "LEN/NLEN";
            return out;
        }
        i += 5;
        // If the data ends early, append takes what is there and i then moves past the end. One of
        // the size checks that follow reports it.
        out.append(z, i, len);
        i += len;
        if (hdr & 1) break;
    }
    // The checksum must be the last four bytes exactly. The size is tested first, so be32 never
    // reads outside the string, and trailing bytes are reported under the same error.
    if (i + 4 != z.size() || be32(z, i) != pngw::Adler32(out.data(), out.size())) *error = "adler";
    return out;
}

// Walks the chunks from the signature to the end, collects the image data and unpacks it. It stops
// at the first damaged chunk and returns with ok still false.
PngInfo readPng(const std::string& png)
{
    PngInfo info;
    if (png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
        info.error = "signature";
        return info;
    }
    std::string idat;
    size_t i = 8;
    bool end = false;
    // A chunk has 12 bytes besides its data: length, type and CRC, four bytes each.
    while (i + 12 <= png.size()) {
        uint32_t len = be32(png, i);
        std::string type = png.substr(i + 4, 4);
        std::string data = png.substr(i + 8, len);
        uint32_t crc = be32(png, i + 8 + len);
        // The CRC covers the type and the data but not the length field, so it starts 4 bytes into
        // the chunk and runs over len + 4 bytes.
        if (crc != pngw::Crc32(png.data() + i + 4, len + 4)) {
            info.error = "crc of " + type;
            return info;
        }
        if (type == "IHDR") {
            info.width = be32(data, 0);
            info.height = be32(data, 4);
            info.depth = (uint8_t)data[8];
            info.colour = (uint8_t)data[9];
        } else if (type == "IDAT") {
            // The IDAT chunks together form one zlib stream, so their contents are joined before
            // unpacking.
            idat += data;
        } else if (type == "IEND") {
            end = true;
        }
        i += 12 + len;
    }
    // Bytes left over after the last whole chunk count as an error, as does a missing IEND.
    if (!end || i != png.size()) {
        info.error = "chunk layout";
        return info;
    }
    info.raw = unstore(idat, &info.error);
    info.ok = info.error.empty();
    return info;
}

}  // namespace

// ------------------------------------------------------------------ PNG

TEST(PngWriter, ChecksumsMatchKnownValues)
{
    // 0xCBF43926 is the usual check value of this CRC. For empty input the CRC is 0 while Adler-32
    // is 1, because its running sum starts at 1.
    EXPECT_EQ(0xCBF43926u, pngw::Crc32("123456789", 9));
    EXPECT_EQ(0u, pngw::Crc32("", 0));
    EXPECT_EQ(0x11E60398u, pngw::Adler32("Wikipedia", 9));
    EXPECT_EQ(1u, pngw::Adler32("", 0));
    // Continuing over a second part gives the checksum of the whole.
    EXPECT_EQ(pngw::Crc32("123456789", 9), pngw::Crc32("6789", 4, pngw::Crc32("12345", 5)));
    EXPECT_EQ(pngw::Adler32("Wikipedia", 9), pngw::Adler32("pedia", 5, pngw::Adler32("Wiki", 4)));
}

// The lengths sit around the limit of a stored block: 65535 bytes still fit in one, 65536 need a
// second, and 200000 need four. The empty input must also give a valid stream.
TEST(PngWriter, StoredBlocksHoldAnyLength)
{
    for (size_t n : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(200000)}) {
        std::string raw(n, '\0');
        // Adding i / 300 breaks the 256-byte repeat of i * 7, so a block that is lost, doubled or
        // out of place shows in the comparison.
        for (size_t i = 0; i < n; ++i) raw[i] = (char)(i * 7 + i / 300);
        std::string err;
        EXPECT_EQ(raw, unstore(pngw::ZlibStored(raw), &err)) << n;
        EXPECT_EQ("", err) << n;
    }
}

TEST(PngWriter, ImageRowsComeBackBlackOnWhite)
{
    // 10 dots wide, 3 rows of 3 bytes (one spare byte of padding per row).
    const uint8_t rows[] = {0x80, 0x40, 0xFF,   // dots 0 and 9 black
                            0xFF, 0xFF, 0x00,   // all black (pad bits set)
                            0x00, 0x00, 0xAA};  // white
    // Ten dots need 2 bytes, while the source rows are 3 bytes apart. The third byte of each row
    // must not reach the picture.
    std::string png = pngw::EncodePng1Bit(10, 3, rows, 3);
    PngInfo info = readPng(png);
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(10u, info.width);
    EXPECT_EQ(3u, info.height);
    EXPECT_EQ(1, info.depth);
    // One bit per dot with colour type 0, which is greyscale, so a set bit is white.
    EXPECT_EQ(0, info.colour);
    // Each row: filter 0, then 2 bytes, 0 = black, spare bits white.
    EXPECT_EQ(B({0, 0x7F, 0xBF, 0, 0x00, 0x3F, 0, 0xFF, 0xFF}), info.raw);

    // Unusable sizes are answered with an empty string.
    EXPECT_EQ("", pngw::EncodePng1Bit(0, 3, rows, 3));
    EXPECT_EQ("", pngw::EncodePng1Bit(10, 3, rows, 1));  // rows too short for the width
}

TEST(PngWriter, WritesAFile)
{
    std::vector<uint8_t> rows(72 * 100, 0);
    // One dot per row, 8 dots further right each time, starting over at the left after 72 rows.
    for (int y = 0; y < 100; ++y) rows[y * 72 + y % 72] = 0x80;
    std::string path = CurrentDir() + "\\diagonal.png";
    // Without an old file of that name, what is read back must come from this call.
    RemoveFileIfAny(path);
    ASSERT_TRUE(pngw::WritePng1Bit(path, 576, 100, rows.data(), 72));
    PngInfo info = readPng(ReadTextFile(path));
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(576u, info.width);
    // Each of the 100 rows holds 72 bytes of dots and one filter byte.
    EXPECT_EQ(100u * 73, info.raw.size());
}

// ------------------------------------------------------------------ decoder

TEST(RasterDecoder, CommandLengths)
{
    // A length of 0 means that the command is not complete yet, though its name may already be
    // known. For GS v 0 the length follows from the sizes in its header: 8 bytes plus 3 rows of 2
    // gives 14. A byte 0x10 not followed by 0x04 is a one-byte DLE, and text ends before the next
    // control byte.
    struct Case {
        std::string bytes;
        size_t length;
        const char* name;
    } cases[] = {
        {B({0x1B, 0x40}), 2, "ESC @"},
        {B({0x12, 0x7E, 0x6E}), 3, "DC2 ~"},
        {B({0x12, 0x3C, 0x01}), 3, "DC2 <"},
        {B({0x1B, 0x4A, 0x00}), 3, "ESC J"},
        {B({0x1B, 0x3D, 0x01}), 3, "ESC ="},
        {B({0x12, 0x7A, 0x00, 0x48, 0x05}), 5, "DC2 z 0"},
        {B({0x12, 0x7A, 0x01, 0x00}), 4, "DC2 z 1"},
        {B({0x1B, 0x69}), 2, "ESC i"},
        {B({0x1B, 0x70, 0x00, 0x14, 0x14}), 5, "ESC p"},
        {B({0x10, 0x04, 0x01}), 3, "DLE EOT"},
        {B({0x10, 0x1B}), 1, "DLE"},
        {B({0x12, 0x6D, 0x00, 0x40, 0x06}), 5, "DC2 m"},
        {B({0x12, 0x65, 0x01}), 3, "DC2 e"},
        {B({0xAA, 0x55}), 2, "AA 55"},
        {B({0x1D, 0x56, 0x31}), 3, "GS V"},
        {B({0x1D, 0x56, 0x42, 0x10}), 4, "GS V"},
        {B({0x1D, 0x0C}), 2, "GS FF"},
        {B({0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x03, 0x00, 1, 2, 3, 4, 5, 6}), 14, "GS v 0"},
        {B({0x0A}), 1, "LF"},
        {std::string("abc\x1B@"), 3, "text"},
        {B({0x1B, 0x7F}), 1, "unknown"},
        {B({0x07}), 1, "unknown"},
        // Not complete yet.
        {B({0x1B}), 0, "incomplete"},
        {B({0x12, 0x7A, 0x00, 0x48}), 0, "DC2 z 0"},
        {B({0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x03, 0x00, 1}), 0, "GS v 0"},
    };
    for (const Case& c : cases) {
        std::string name;
        size_t n = rasterdec::CommandLength((const uint8_t*)c.bytes.data(), c.bytes.size(), 0, &name);
        EXPECT_EQ(c.length, n) << c.name;
        EXPECT_EQ(c.name, name);
    }
    // ESC V gives its number of rows but not their width, so the third argument has to supply it.
    // Two rows of 2 bytes plus the 4-byte header make 8. At 3 bytes per row the command would need
    // 10, more than there is, so the result is 0. The name may be left out by passing null.
    std::string escv = B({0x1B, 0x56, 0x02, 0x00, 1, 2, 3, 4});
    EXPECT_EQ(8u, rasterdec::CommandLength((const uint8_t*)escv.data(), escv.size(), 2, nullptr));
    EXPECT_EQ(0u, rasterdec::CommandLength((const uint8_t*)escv.data(), escv.size(), 3, nullptr));
}

namespace {

// A stream as the receipt printers send a text line: page start, ESC V
// with rows of rowBytes, page end.
std::string framedImage(int w, int rowBytes, int rows, uint8_t fill)
{
    // The page start gives its height in units of 8 rows, rounded up: 34 rows give 5. The exact
    // number follows in the ESC V header, low byte first.
    std::string s = B({0x12, 0x7A, 0x00, w, (rows + 7) / 8});
    s += B({0x1B, 0x56, rows & 0xFF, rows >> 8});
    // Each row has one filled byte, one place further right than in the row above, so a wrong
    // guess at the row size would move the ink.
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < rowBytes; ++x) s += (char)(x == y % rowBytes ? fill : 0);
    s += B({0x12, 0x7A, 0x01, 0x00});
    return s;
}

}  // namespace

TEST(RasterDecoder, RowSizeOfEscVIsFoundFromTheStream)
{
    // w is the width given at the page start and rowBytes is what each row really takes. The pair
    // 57 and 58 shows that the two can differ, so the decoder cannot rely on the page width. A
    // single row must be enough to find the size.
    struct Case {
        int w, rowBytes, rows;
    } cases[] = {{72, 72, 34}, {57, 58, 20}, {57, 57, 20}, {54, 54, 3}, {72, 72, 1}};
    for (const Case& c : cases) {
        std::string s = B({0x1B, 0x40}) + framedImage(c.w, c.rowBytes, c.rows, 0x80) + B({0x1B, 0x69});
        rasterdec::Decoded d = rasterdec::Decode(s);
        ASSERT_EQ(1u, d.blocks.size());
        EXPECT_EQ(c.rowBytes, d.blocks[0].bytesPerRow) << c.w << "/" << c.rowBytes;
        EXPECT_EQ(c.rows, d.image.rows());
        EXPECT_EQ(c.rowBytes * 8, d.image.width());
        EXPECT_EQ("ESC @, DC2 z 0, ESC V, DC2 z 1, ESC i", d.names());
        ASSERT_EQ(1u, d.pages.size());
        EXPECT_TRUE(d.pages[0].closed);
        // The page keeps the width it was given, even where its rows are longer.
        EXPECT_EQ(c.w, d.pages[0].widthBytes);
        EXPECT_EQ(c.rows, d.pages[0].rowCount);
        EXPECT_FALSE(d.truncated);
        EXPECT_EQ(0u, d.unknownBytes);
        ASSERT_EQ(1u, d.cutRows.size());
        // A cut is recorded as the number of image rows before it, here the whole picture.
        EXPECT_EQ(c.rows, d.cutRows[0]);
        // Ink where it was put: dot 8 * (y % rowBytes) of every row.
        for (int y = 0; y < c.rows; ++y) {
            EXPECT_TRUE(d.image.dot(8 * (y % c.rowBytes), y)) << y;
            EXPECT_EQ(1, d.image.inkInRow(y));
        }
    }
}

TEST(RasterDecoder, ReadinessByteBetweenJobsKeepsTheRowSize)
{
    // Jobs on a printer that stays open: DLE, ESC = 1, then the framed image,
    // so that the page end of a job is followed by the next job's DLE.
    struct Case {
        int w, rowBytes;
        std::vector<int> rows;  // of each job
        std::string tail;       // after the last job
    } cases[] = {
        {72, 72, {5, 5, 5}, ""},  // 5 rows of 73 bytes would end on the next ESC = 1
        {72, 72, {1, 34, 7, 34}, B({0x10})},
        {57, 58, {20, 20, 3}, B({0x10, 0x1B, 0x69})},
        {58, 58, {5, 34}, ""},
        {80, 80, {34, 5, 5}, B({0x10, 0x10, 0x1B, 0x70, 0x00, 0x14, 0x14})},
    };
    // The first case is the hard one. Five rows of 73 bytes take 5 bytes more than five of 72: the
    // 4-byte page end and the DLE. That wrong size would end just before the next ESC = 1 and look
    // valid, so the decoder has to prefer 72.
    for (const Case& c : cases) {
        std::string s;
        for (int n : c.rows) s += B({0x10, 0x1B, 0x3D, 0x01}) + framedImage(c.w, c.rowBytes, n, 0x80);
        s += c.tail;
        rasterdec::Decoded d = rasterdec::Decode(s);
        SCOPED_TRACE(std::to_string(c.w) + " mm, " + d.names());
        ASSERT_EQ(c.rows.size(), d.blocks.size());
        ASSERT_EQ(c.rows.size(), d.pages.size());
        int total = 0;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(c.rowBytes, d.blocks[i].bytesPerRow) << "job " << i;
            EXPECT_EQ(c.rows[i], d.pages[i].rowCount) << "job " << i;
            EXPECT_TRUE(d.pages[i].closed) << "job " << i;
            total += c.rows[i];
        }
        // The images of all jobs stack into one picture, so its height is the sum of their rows.
        EXPECT_EQ(total, d.image.rows());
        EXPECT_EQ(8 * c.rowBytes, d.image.width());
        EXPECT_FALSE(d.truncated);
        EXPECT_EQ(0u, d.unknownBytes);
        EXPECT_EQ((int)c.rows.size(), d.count("ESC ="));
    }
}

TEST(RasterDecoder, BlocksOfDifferentWidthsStackUp)
{
    // The fill 0xFF sits in byte y of row y, so the ten rows form a diagonal of 8-dot bars.
    std::string s = framedImage(72, 72, 10, 0xFF);
    // Two rows of 2 bytes: the first has dots 0 to 3 black and the second dots 12 to 15.
    s += B({0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00, 0xF0, 0x00, 0x00, 0x0F});
    s += B({0x1B, 0x4A, 0x18});
    rasterdec::Options feeds;
    // With this option the paper feed ESC J 0x18 adds 24 blank rows to the picture, which makes 10
    // + 2 + 24 = 36.
    feeds.feedRows = true;
    rasterdec::Decoded d = rasterdec::Decode(s, feeds);
    ASSERT_EQ(2u, d.blocks.size());
    EXPECT_EQ(rasterdec::RasterBlock::GsV0, d.blocks[1].kind);
    EXPECT_EQ(2, d.blocks[1].bytesPerRow);
    EXPECT_EQ(10, d.blocks[1].firstRow);
    EXPECT_EQ(10 + 2 + 24, d.image.rows());
    // The picture is as wide as its widest block, and the narrow block starts at the left edge
    // with white to its right.
    EXPECT_EQ(576, d.image.width());
    EXPECT_TRUE(d.image.dot(0, 10));
    EXPECT_FALSE(d.image.dot(4, 10));
    EXPECT_TRUE(d.image.dot(15, 11));
    EXPECT_FALSE(d.image.rowHasInk(20));
    int l, t, r, b;
    ASSERT_TRUE(d.image.inkBox(&l, &t, &r, &b));
    EXPECT_EQ(0, l);
    EXPECT_EQ(0, t);
    // Both limits are inclusive. The last ink is in the second row of the narrow block, and the
    // blank feed rows below it do not stretch the box.
    EXPECT_EQ(11, b);
    EXPECT_EQ(79, r);  // row 9 holds 0xFF in byte 9: dots 72 to 79
}

TEST(RasterDecoder, ExplicitRowSizeTextAndOddBytes)
{
    std::string s = B({0x1B, 0x56, 0x02, 0x00, 0xFF, 0x00, 0x00, 0x01}) + "Hello\n" + B({0x07, 0x10});
    rasterdec::Options o;
    // Here no page commands surround the block, and the row size is given instead of being
    // searched for: 2 rows of 2 bytes.
    o.escVRowBytes = 2;
    rasterdec::Decoded d = rasterdec::Decode(s, o);
    EXPECT_EQ(2, d.image.rows());
    EXPECT_EQ(16, d.image.width());
    EXPECT_EQ("Hello\n", d.text);
    // The byte 0x07 belongs to no known command, so it is counted and stepped over, and decoding
    // goes on behind it. The DLE that ends the stream is a command of its own and is not counted
    // as unknown.
    EXPECT_EQ(1u, d.unknownBytes);
    EXPECT_EQ(1, d.count("DLE"));
    EXPECT_EQ("ESC V, text, LF, unknown, DLE", d.names());
}

TEST(RasterDecoder, StreamCutShortKeepsTheRowsThatCame)
{
    // The header promises 10 rows of 3 bytes, but only four full rows and one byte of the fifth
    // follow.
    std::string s = B({0x1D, 0x76, 0x30, 0x30, 0x03, 0x00, 0x0A, 0x00});
    s += std::string(3 * 4 + 1, '\x81');
    rasterdec::Decoded d = rasterdec::Decode(s);
    EXPECT_TRUE(d.truncated);
    ASSERT_EQ(1u, d.blocks.size());
    EXPECT_EQ(10, d.blocks[0].rows);
    // rows keeps the promised 10, while rowsPresent and the picture take only complete rows, so
    // the single byte of the fifth row is left out.
    EXPECT_EQ(4, d.blocks[0].rowsPresent);
    EXPECT_EQ(4, d.image.rows());

    // A page start needs 5 bytes. With only 3 the stream is reported as cut short, with no rows.
    rasterdec::Decoded half = rasterdec::Decode(B({0x12, 0x7A, 0x00}));
    EXPECT_TRUE(half.truncated);
    EXPECT_EQ(0, half.image.rows());
}

TEST(RasterDecoder, SavesAPng)
{
    rasterdec::Decoded d = rasterdec::Decode(framedImage(72, 72, 16, 0xFF));
    std::string path = CurrentDir() + "\\decoded.png";
    ASSERT_TRUE(rasterdec::SavePng(d.image, path));
    PngInfo info = readPng(ReadTextFile(path));
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(576u, info.width);
    EXPECT_EQ(16u, info.height);
    // An image without rows cannot be saved, and the failure comes back as false.
    rasterdec::RasterImage empty;
    EXPECT_FALSE(rasterdec::SavePng(empty, CurrentDir() + "\\empty.png"));
}

namespace {

// A 1-bit Windows bitmap file, bottom-up, palette index 0 black.
bool WriteMonoBmp(const std::string& path, int w, int h, bool (*black)(int x, int y))
{
    // Bitmap rows are padded to a multiple of 4 bytes: 64 dots take 8 bytes, and 10 dots take 4.
    const int stride = ((w + 31) / 32) * 4;
    // The pixels start after the 14-byte file header, the 40-byte info header and two palette
    // entries of 4 bytes, at byte 62.
    const uint32_t offBits = 14 + 40 + 8;
    std::string f;
    // The fields are written byte by byte, lowest first, which avoids the padding a struct could
    // have.
    auto put16 = [&](uint32_t v) { f += (char)(v & 0xFF); f += (char)((v >> 8) & 0xFF); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    f += "BM";
    // File size, a reserved zero and the pixel offset end the file header; the info header follows
    // with its own size, the width and the height. A positive height means that the bottom row
    // comes first, which is why the loop below counts down.
    for (uint32_t v : {offBits + (uint32_t)stride * h, 0u, offBits, 40u, (uint32_t)w, (uint32_t)h}) put32(v);
    // One plane, then one bit per dot.
    put16(1);
    put16(1);
    for (uint32_t v : {0u, (uint32_t)stride * h, 2835u, 2835u, 2u, 2u, 0x000000u, 0xFFFFFFu}) put32(v);
    for (int y = h - 1; y >= 0; --y) {
        // The row starts as zeros, which is black in this palette, so the loop sets the bits of
        // the white dots.
        std::string row(stride, '\0');
        for (int x = 0; x < w; ++x)
            if (!black(x, y)) row[x / 8] |= (char)(0x80 >> (x % 8));
        f += row;
    }
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(file, f.data(), (DWORD)f.size(), &n, nullptr);
    CloseHandle(file);
    // A write that stored fewer bytes than asked counts as a failure too.
    return ok && n == f.size();
}

// An instruction printer that counts what it handed to its port, so that a
// test can wait until the simulator holds all of it.
class CountedInstructPrint : public InstructPrint {
public:
    int writeData(const void* data, int length) override
    {
        int r = InstructPrint::writeData(data, length);
        // Only writes that succeeded add to the total, so sent can be compared with what the
        // simulator received.
        if (r && length > 0) sent += length;
        return r;
    }
    size_t sent = 0;
};

// These settings change how the rows come out, so each test starts from the defaults with no left
// margin. They are set after the reset so that it cannot undo them.
class RecordedReceipt : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettingsToDefaults();
        g_strDefaultFontFace = GetDefaultFontFace();
        iPaperLeftMargin = 0;
        g_iSplitBitmapDelay = 0;
    }
    void TearDown() override { ResetSettingsToDefaults(); }
};

}  // namespace

// Jobs that follow each other on a printer that stays open: every job after
// the first begins with the readiness byte DLE right after the page end of
// the job before. The row size of the ESC V blocks is found from the stream
// all the same, for text rows (padded to an even length) and bitmap rows.
TEST_F(RecordedReceipt, ConsecutiveJobsDecodeWithoutAGivenRowSize)
{
    const std::string bmp = CurrentDir() + "\\logo.bmp";
    // One dot in three is black along each row, so no row of the logo is blank and the ink check
    // in the middle of the image holds for bitmaps too.
    ASSERT_TRUE(WriteMonoBmp(bmp, 64, 40, [](int x, int y) { return (x + y) % 3 == 0; }));
    struct Case {
        int printerWidth;
        bool sii;
        int resetBeforeJob;
        const char* jobs;  // t: text line, s: split text of three lines, b: bitmap, c: cut, d: drawer, r: DLE alone
        // At a printer width of 57 the text rows are padded to 58 bytes while bitmap rows stay at
        // 57, so one stream mixes two row sizes.
        int textRowBytes, bitmapRowBytes;
        // t and b give one image each, s gives three, and the other letters none. "ttbttsttc"
        // makes 2 + 1 + 2 + 3 + 2 = 10.
        int images;
    } cases[] = {
        {72, true, 0, "tttttttttt", 72, 72, 10},  // a receipt of ten lines
        {72, true, 0, "ttbttsttc", 72, 72, 10},
        {57, true, 0, "tttbtttt", 58, 57, 8},
        {57, true, 0, "ttsbttc", 58, 57, 8},
        {58, true, 0, "ttttbttdc", 58, 58, 7},
        {80, true, 0, "tstbtrtc", 80, 80, 8},
        {80, true, 1, "tttbtt", 80, 80, 6},  // reset, ESC = 1 between the jobs
        {72, false, 0, "tttbtt", 72, 72, 6},  // no readiness byte at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.printerWidth) + " mm, jobs " + c.jobs + (c.sii ? "" : ", no SII") +
                     (c.resetBeforeJob ? ", reset" : ""));
        g_iPrinterWidth = c.printerWidth;
        g_bSIIWriteMSB = c.sii;
        // A new simulator per case, so its record holds the bytes of this case alone.
        PrinterSim sim;
        ASSERT_TRUE(sim.startPipe());
        CountedInstructPrint printer;
        ASSERT_EQ(1, printer.Open(sim.path().c_str()));
        printer.resetBeforeJob = c.resetBeforeJob;
        int line = 0;
        for (const char* j = c.jobs; *j; ++j) {
            const std::string text = "Item " + std::to_string(++line) + "  x2   12.50";
            switch (*j) {
            case 't':
                // Both text letters set the switch themselves, because it is a global that the job
                // before may have left the other way round.
                g_bSplitPrint = false;
                ASSERT_EQ(1, printer.PrintText(text.c_str(), 12));
                break;
            case 's':
                g_bSplitPrint = true;
                ASSERT_EQ(1, printer.PrintText("Total 25.00\nCash 30.00\nChange 5.00", 12));
                break;
            case 'b':
                ASSERT_EQ(1, printer.PrintBitmap(bmp.c_str()));
                break;
            case 'c':
                ASSERT_EQ(1, printer.CutPaper());
                break;
            case 'd':
                ASSERT_EQ(1, printer.OpenCashDrawer());
                break;
            case 'r':
                ASSERT_EQ(1, printer.IsReady());
                break;
            }
        }
        // The wait ends when as many bytes have arrived as the printer handed over. The equality
        // check after the close then shows that no more than that came.
        ASSERT_TRUE(sim.waitForSize(printer.sent, 10000));
        printer.Close();
        std::string s = sim.received();
        ASSERT_EQ(printer.sent, s.size());

        rasterdec::Decoded d = rasterdec::Decode(s);
        EXPECT_FALSE(d.truncated);
        EXPECT_EQ(0u, d.unknownBytes);
        // This printer sends its text lines as images, so the decoder must find no plain text.
        EXPECT_EQ("", d.text);
        ASSERT_EQ((size_t)c.images, d.pages.size());
        ASSERT_EQ((size_t)c.images, d.blocks.size());
        std::vector<int> rowBytes;  // of every image, in job order
        for (const char* j = c.jobs; *j; ++j) {
            if (*j == 't') rowBytes.push_back(c.textRowBytes);
            if (*j == 's') rowBytes.insert(rowBytes.end(), 3, c.textRowBytes);
            if (*j == 'b') rowBytes.push_back(c.bitmapRowBytes);
        }
        // Checks the test's own table: the images column has to agree with the letters of the job
        // string.
        ASSERT_EQ((size_t)c.images, rowBytes.size()) << "the table";
        int rows = 0;
        for (size_t i = 0; i < d.blocks.size(); ++i) {
            EXPECT_EQ(rowBytes[i], d.blocks[i].bytesPerRow) << "image " << i;
            EXPECT_EQ(c.printerWidth, d.pages[i].widthBytes) << "image " << i;
            EXPECT_TRUE(d.pages[i].closed) << "image " << i;
            EXPECT_EQ(d.blocks[i].rows, d.pages[i].rowCount) << "image " << i;
            // Each image starts where the one before ended, so rows runs along as the expected
            // first row.
            EXPECT_EQ(rows, d.blocks[i].firstRow) << "image " << i;
            // The middle row of a text line or of the logo must have ink.
            EXPECT_TRUE(d.image.rowHasInk(rows + d.blocks[i].rows / 2)) << "image " << i;
            rows += d.blocks[i].rows;
        }
        EXPECT_EQ(rows, d.image.rows());
        // Where the two row sizes differ the wider one decides: 58 bytes make the picture 464 dots
        // wide, bitmap rows included.
        EXPECT_EQ(8 * std::max(c.textRowBytes, c.bitmapRowBytes), d.image.width());
        // The same as with the row size given.
        rasterdec::Options o;
        o.escVRowBytes = c.textRowBytes;
        // One given size applies to all ESC V blocks of a stream, so the comparison makes sense
        // only where text and bitmap rows are equally long. The cases of width 57 are left out.
        if (c.textRowBytes == c.bitmapRowBytes) {
            EXPECT_EQ(rasterdec::Decode(s, o).image.bits(), d.image.bits());
        }
        int jobs = 0;
        for (const char* j = c.jobs; *j; ++j) jobs += *j == 't' || *j == 's' || *j == 'b';
        // Only the printing letters t, s and b count as jobs here, and each sends one ESC = when
        // SII is on. A split text is one job although it gives three images.
        EXPECT_EQ(c.sii ? jobs : 0, d.count("ESC ="));
        // Five of these commands do not depend on the number of jobs, and a reset before each job
        // adds one per job: "tttbtt" with reset gives 6 + 5 = 11.
        EXPECT_EQ(c.resetBeforeJob ? jobs + 5 : (c.sii ? 5 : 0), d.count("ESC @"));
    }
}

// ------------------------------------------------------------------ simulator

namespace {

// The printer's end, as plain overlapped Win32 I/O.
struct Client {
    HANDLE h = INVALID_HANDLE_VALUE;
    // The overlapped flag makes time-outs possible in transfer(). The end is opened without
    // sharing, so a second client cannot open it through the same handle state. The caller checks
    // h for success.
    explicit Client(const std::string& path)
    {
        h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~Client() { close(); }
    // May be called more than once, as the handle is marked invalid after closing. The destructor
    // relies on this.
    void close()
    {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    // Starts one read or write and waits up to timeoutMs for it. It returns true only when the
    // transfer completed; moved gets the byte count either way.
    bool transfer(bool write, void* data, DWORD n, DWORD timeoutMs, DWORD* moved = nullptr)
    {
        OVERLAPPED ov = {};
        // An overlapped operation needs a manual-reset event of its own, so that waiting on it
        // does not clear the signal.
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD got = 0;
        BOOL ok = write ? WriteFile(h, data, n, &got, &ov) : ReadFile(h, data, n, &got, &ov);
        bool done = ok != 0;
        // An error other than "pending" means that the transfer never started, and done stays
        // false.
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(ov.hEvent, timeoutMs) == WAIT_OBJECT_0) {
                done = GetOverlappedResult(h, &ov, &got, FALSE) != 0;
            } else {
                // The cancelled operation still uses ov and the caller's buffer until it has
                // ended. The last call waits for that end, since ov goes away when the function
                // returns.
                CancelIo(h);
                GetOverlappedResult(h, &ov, &got, TRUE);
            }
        }
        CloseHandle(ov.hEvent);
        if (moved) *moved = got;
        return done;
    }
    bool write(const std::string& s, DWORD timeoutMs = 1000)
    {
        return transfer(true, const_cast<char*>(s.data()), (DWORD)s.size(), timeoutMs);
    }
    std::string read(DWORD n, DWORD timeoutMs)
    {
        std::string buf(n, '\0');
        DWORD got = 0;
        // A read that failed or timed out gives an empty string, and a shorter answer is cut to
        // the bytes that came.
        if (!transfer(false, &buf[0], n, timeoutMs, &got)) got = 0;
        buf.resize(got);
        return buf;
    }
};

}  // namespace

// On a pipe each write must be recorded as one chunk whatever its size, even 100000 bytes. The
// transfer test of the USB printer depends on this.
TEST(PrinterSimPipe, RecordsEveryWriteWithItsSize)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe());
    ASSERT_TRUE(sim.chunksAreWrites());
    Client c(sim.path());
    ASSERT_NE(INVALID_HANDLE_VALUE, c.h) << GetLastError();
    std::string big(100000, '\x55');
    ASSERT_TRUE(c.write(B({0x1B, 0x40})));
    ASSERT_TRUE(c.write(std::string(1152, '\0')));
    ASSERT_TRUE(c.write(big, 5000));
    ASSERT_TRUE(sim.waitForSize(2 + 1152 + big.size(), 3000));
    EXPECT_EQ((std::vector<size_t>{2, 1152, big.size()}), sim.chunkSizes());
    EXPECT_EQ(B({0x1B, 0x40}), sim.received().substr(0, 2));
    EXPECT_EQ(1, sim.connections());
    // Clearing drops both the bytes and the chunk list.
    sim.clear();
    EXPECT_EQ(0u, sim.size());
    EXPECT_TRUE(sim.chunks().empty());
}

TEST(PrinterSimPipe, AnswersStatusRequestsAsConfigured)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe());
    Client c(sim.path());
    ASSERT_NE(INVALID_HANDLE_VALUE, c.h);

    // A request may hold two questions, and then the answers come back in the same order. Only the
    // matching answers change when the paper runs out: the second question of the pair still gets
    // 0x00.
    struct Case {
        PrinterSim::Status status;
        std::string request;
        std::string answer;  // empty: none
    } cases[] = {
        {PrinterSim::Status::Ready, B({0x10, 0x04, 0x01}), B({0x16})},
        {PrinterSim::Status::Ready, B({0x10, 0x04, 0x04}), B({0x12})},
        {PrinterSim::Status::Ready, B({0x12, 0x65, 0x01, 0x12, 0x65, 0x00}), B({0x00, 0x00})},
        {PrinterSim::Status::PaperOut, B({0x10, 0x04, 0x04}), B({0x72})},
        {PrinterSim::Status::PaperOut, B({0x12, 0x65, 0x01, 0x12, 0x65, 0x00}), B({0x01, 0x00})},
        {PrinterSim::Status::Silent, B({0x10, 0x04, 0x01}), ""},
        {PrinterSim::Status::Ready, B({0x10}), ""},  // the lone DLE of the receipt printers asks nothing
    };
    for (const Case& k : cases) {
        sim.setStatus(k.status);
        ASSERT_TRUE(c.write(k.request));
        // Asking for 8 bytes, more than any answer has, makes surplus bytes visible. Where no
        // answer is expected the whole wait is spent, so it is kept short.
        std::string got = c.read(8, k.answer.empty() ? 300 : 2000);
        EXPECT_EQ(k.answer, got) << (int)k.status << " " << k.request.size();
    }
    sim.clearReplies();
    sim.addReply("PING", "PONG");
    // The reply is found although other bytes come before the request in the same write.
    ASSERT_TRUE(c.write("xxPING"));
    EXPECT_EQ("PONG", c.read(4, 2000));
}

TEST(PrinterSimPipe, ClientCanCloseAndOpenAgain)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe());
    // The client is closed at the end of each round, so the next round needs a new connection. The
    // record runs on across connections, hence the growing size waited for and "abc" at the end.
    for (int i = 0; i < 3; ++i) {
        Client c(sim.path());
        ASSERT_NE(INVALID_HANDLE_VALUE, c.h) << "open " << i << " error " << GetLastError();
        ASSERT_TRUE(c.write(std::string(1, (char)('a' + i))));
        ASSERT_TRUE(sim.waitForSize(i + 1, 2000));
    }
    EXPECT_EQ("abc", sim.received());
    EXPECT_EQ(3, sim.connections());
}

TEST(PrinterSimPipe, StalledPrinterLetsWritesTimeOut)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startPipe());
    Client c(sim.path());
    ASSERT_NE(INVALID_HANDLE_VALUE, c.h);
    ASSERT_TRUE(c.write("x"));
    ASSERT_TRUE(sim.waitForSize(1, 2000));
    sim.setStalled(true);
    // The simulator's reader may be busy when the stall is set; the pause lets it stop before the
    // large write begins.
    Sleep(100);
    // More than the pipe holds cannot go through while nobody reads.
    std::string lot(1 << 20, '\x33');
    EXPECT_FALSE(c.write(lot, 300));
    sim.setStalled(false);
    EXPECT_TRUE(c.write("y", 3000));
    EXPECT_TRUE(sim.waitQuiet(100, 5000));
    // Part of the cancelled write may be in the record, so only the last byte is certain.
    EXPECT_EQ('y', sim.received().back());
}

// A serial line carries a stream without write limits, so this test compares the bytes and not the
// chunks.
TEST(PrinterSimSerial, RecordsAndAnswersOnANullModemPair)
{
    PrinterSim sim;
    ASSERT_TRUE(sim.startSerial(ComPort(0, 1)));
    EXPECT_FALSE(sim.chunksAreWrites());
    Client c(ComPath(ComPort(0, 0)));
    ASSERT_NE(INVALID_HANDLE_VALUE, c.h) << GetLastError();
    std::string payload = B({0x1B, 0x40, 0x12, 0x7E, 0x6E}) + std::string(3000, '\x5A');
    ASSERT_TRUE(c.write(payload, 5000));
    ASSERT_TRUE(sim.waitForSize(payload.size(), 5000));
    EXPECT_EQ(payload, sim.received());
    ASSERT_TRUE(c.write(B({0x10, 0x04, 0x01})));
    // No status was set, so this also shows that a new simulator answers as a printer that is
    // ready.
    EXPECT_EQ(B({0x16}), c.read(1, 3000));
    // The decoder finds the commands before and after the long run of 0x5A bytes, which it must
    // step over without losing its place.
    rasterdec::Decoded d = sim.decode();
    EXPECT_EQ(1, d.count("ESC @"));
    EXPECT_EQ(1, d.count("DC2 ~"));
    EXPECT_EQ(1, d.count("DLE EOT"));
}
