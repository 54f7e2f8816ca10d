// Writes a 1-bit image as a PNG file (greyscale, bit depth 1), with the
// image data in uncompressed ("stored") deflate blocks, so that no
// compression library is needed. For looking at what a printer was sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace pngw {

// CRC-32 as PNG uses it (polynomial EDB88320, initial and final inversion);
// pass a previous result to continue over more data.
uint32_t Crc32(const void* data, size_t size, uint32_t previous = 0);
// Adler-32 as zlib uses it; start with 1.
uint32_t Adler32(const void* data, size_t size, uint32_t previous = 1);
// A zlib stream (header 78 01, stored blocks of at most 65535 bytes,
// Adler-32 trailer) holding raw unchanged.
std::string ZlibStored(const std::string& raw);

// The whole PNG file of a width x height image given as rows of rowBytes
// bytes, most significant bit leftmost, 1 = black (printer convention).
// Empty when width or height is not positive or rowBytes is too small.
std::string EncodePng1Bit(int width, int height, const uint8_t* rows, int rowBytes);
bool WritePng1Bit(const std::string& path, int width, int height, const uint8_t* rows, int rowBytes);

}  // namespace pngw
