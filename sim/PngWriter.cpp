/*
 * Encodes one-bit printer rows as a greyscale PNG in memory and can write the result to disk. The
 * pixel rows are inverted and given a filter byte, wrapped in a zlib stream of uncompressed
 * blocks, and placed between the header and end chunks. Two checksums are involved: Adler-32 over
 * the raw rows inside the zlib stream, and CRC-32 over each chunk.
 */
#include "sim/PngWriter.h"

#include <windows.h>

namespace pngw {

namespace {

struct CrcTable {
    uint32_t v[256];
    CrcTable()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[n] = c;
        }
    }
};

const uint32_t* crcTable()
{
    static const CrcTable table;  // built once, thread-safe
    return table.v;
}

// Most significant byte first, as PNG and zlib need: 300 (0x012C) is written 00 00 01 2C.
void put32(std::string& s, uint32_t v)
{
    s += (char)(v >> 24);
    s += (char)(v >> 16);
    s += (char)(v >> 8);
    s += (char)v;
}

// The length counts the data alone, while the CRC covers the four type letters as well, so the two
// are joined before the sum.
void chunk(std::string& out, const char* type, const std::string& data)
{
    put32(out, (uint32_t)data.size());
    std::string body(type, 4);
    body += data;
    out += body;
    put32(out, Crc32(body.data(), body.size()));
}

}  // namespace

uint32_t Crc32(const void* data, size_t size, uint32_t previous)
{
    const uint32_t* t = crcTable();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Undoes the final inversion of an earlier result, so a sum can be continued over pieces by
    // passing the last value back in; 0 starts a new one.
    uint32_t c = previous ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t Adler32(const void* data, size_t size, uint32_t previous)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t a = previous & 0xFFFF, b = previous >> 16;
    for (size_t i = 0; i < size; ++i) {
        // Reducing at every byte keeps both sums below 65521, so each fits its 16-bit half of the
        // result and cannot overflow.
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

std::string ZlibStored(const std::string& raw)
{
    std::string z;
    z += (char)0x78;  // deflate, 32K window
    z += (char)0x01;  // no dictionary, fastest; (0x7801 % 31 == 0)
    size_t pos = 0;
    // The body runs at least once, so empty input still yields the final block that a deflate
    // stream must have.
    do {
        size_t n = raw.size() - pos;
        // A stored block's length field has 16 bits: 70000 bytes become blocks of 65535 and 4465,
        // with only the second marked last.
        if (n > 65535) n = 65535;
        bool last = pos + n == raw.size();
        z += (char)(last ? 1 : 0);  // BFINAL, BTYPE 00
        z += (char)(n & 0xFF);
        z += (char)(n >> 8);
        // The length is repeated as its one's complement, which decoders check against the first
        // copy.
        z += (char)(~n & 0xFF);
        z += (char)((~n >> 8) & 0xFF);
        z.append(raw, pos, n);
        pos += n;
    } while (pos < raw.size());
    put32(z, Adler32(raw.data(), raw.size()));
    return z;
}

std::string EncodePng1Bit(int width, int height, const uint8_t* rows, int rowBytes)
{
    if (width <= 0 || height <= 0 || !rows) return std::string();
    const int pngRow = (width + 7) / 8;
    if (rowBytes < pngRow) return std::string();
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, (uint32_t)width);
    put32(ihdr, (uint32_t)height);
    ihdr += (char)1;  // bit depth
    ihdr += (char)0;  // greyscale
    ihdr += (char)0;  // deflate
    ihdr += (char)0;  // adaptive filtering
    ihdr += (char)0;  // no interlace
    chunk(out, "IHDR", ihdr);

    // Greyscale 1 bit: 0 is black. Printer rows have 1 for black: invert.
    std::string raw;
    raw.reserve((size_t)height * (pngRow + 1));
    const int spare = pngRow * 8 - width;
    // Marks the real pixels of the last byte: width 10 takes 2 bytes with 6 spare bits, giving
    // mask 0xC0.
    const uint8_t lastMask = (uint8_t)(0xFF << spare);
    for (int y = 0; y < height; ++y) {
        raw += (char)0;  // filter: none
        const uint8_t* r = rows + (size_t)y * rowBytes;
        for (int i = 0; i < pngRow; ++i) {
            uint8_t v = (uint8_t)~r[i];
            // Spare bits are forced to 1, white, whatever the printer row holds there.
            if (i == pngRow - 1) v = (uint8_t)((v & lastMask) | (~lastMask & 0xFF));
            raw += (char)v;
        }
    }
    chunk(out, "IDAT", ZlibStored(raw));
    chunk(out, "IEND", std::string());
    return out;
}

bool WritePng1Bit(const std::string& path, int width, int height, const uint8_t* rows, int rowBytes)
{
    std::string png = EncodePng1Bit(width, height, rows, rowBytes);
    if (png.empty()) return false;
    // An existing file is replaced. Encoding comes first, so bad dimensions leave it untouched.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, png.data(), (DWORD)png.size(), &written, nullptr);
    CloseHandle(h);
    return ok && written == png.size();
}

}  // namespace pngw
