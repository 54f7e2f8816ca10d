/*
 * Gives test programs their Windows helpers: capture of debug output, serial port lookup and
 * draining, file access, bitmap files and time limits on calls and child processes. The capture
 * listens for the exception behind OutputDebugStringA and finds its one live object through a
 * file-wide pointer guarded by nothing but the order of set-up and tear-down; the messages
 * themselves are under a mutex. Bitmaps are built as byte strings from small descriptions, and
 * MutateBmp damages such strings in a way that a seed repeats. RunChildTest starts this same
 * program again with a test filter and an environment variable, reading its output through a pipe
 * while a watcher thread enforces the limit.
 */
#include "TestSupport.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef DBG_PRINTEXCEPTION_C
// The exception code OutputDebugStringA raises, supplied for headers that do not define it.
#define DBG_PRINTEXCEPTION_C 0x40010006
#endif

namespace testsupport {

// Windows passes no context to a vectored handler, so the static handler finds its object here.
// There is one slot: two captures must not be alive at once, as the second takes the slot over and
// whichever is destroyed first empties it.
static DebugCapture* s_capture = nullptr;

DebugCapture::DebugCapture()
{
    // Set before the handler is registered, so that output arriving straight after registration
    // already has an object to go to.
    s_capture = this;
    // The nonzero first argument puts this handler ahead of the vectored handlers registered
    // before it.
    handle_ = AddVectoredExceptionHandler(1, &DebugCapture::handler);
}

DebugCapture::~DebugCapture()
{
    // The handler goes first and the pointer is cleared after it, the reverse of the constructor's
    // order.
    if (handle_)
        RemoveVectoredExceptionHandler(handle_);
    s_capture = nullptr;
}

// Prints the captured text while the object still holds it, and only on failure. HasFailure covers
// the whole current test, so once one row has failed, the later rows of that test print their
// output too.
RowTrace::~RowTrace()
{
    if (::testing::Test::HasFailure())
        printf("debug output of the row:\n%s\n", all().c_str());
}

// Runs on whichever thread wrote the debug output, inside that thread's OutputDebugStringA call;
// this is why the message list needs its lock.
LONG CALLBACK DebugCapture::handler(PEXCEPTION_POINTERS info)
{
    EXCEPTION_RECORD* rec = info->ExceptionRecord;
    // Other exceptions pass through here as well, so code and parameter count are checked before
    // the parameters are read as a length and a pointer.
    if (rec->ExceptionCode == DBG_PRINTEXCEPTION_C && rec->NumberParameters >= 2 && s_capture) {
        size_t len = (size_t)rec->ExceptionInformation[0];
        const char* text = (const char*)rec->ExceptionInformation[1];
        if (text) {
            // The reported length counts the terminating zero: "abc" arrives as 4 and is stored
            // with 3 characters. A length of 0 gives an empty message instead of wrapping around.
            std::string s(text, len ? len - 1 : 0);
            std::lock_guard<std::mutex> lock(s_capture->mutex_);
            s_capture->messages_.push_back(s);
        }
    }
    // The exception is only observed. Passing it on lets OutputDebugStringA's own handling finish
    // the call, and leaves real faults to their usual handlers.
    return EXCEPTION_CONTINUE_SEARCH;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on writing.
std::vector<std::string> DebugCapture::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::string DebugCapture::all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    // Messages are joined without a separator, so contains() also finds a text that was written in
    // two pieces.
    for (auto& m : messages_) s += m;
    return s;
}

bool DebugCapture::contains(const std::string& text) const
{
    return all().find(text) != std::string::npos;
}

// Polls about every 5 ms and holds the lock only while it looks, so writers are not blocked. The
// text is looked for before the clock, so a timeout of 0 still checks once, and text captured
// before the call counts; call clear() first to wait for new output.
bool DebugCapture::waitFor(const std::string& text, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    for (;;) {
        if (contains(text)) return true;
        // The unsigned difference stays right when the tick count wraps around to 0.
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(5);
    }
}

void DebugCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

// Finds the port number of one end of a null-modem pair. The list has the form "a:b,a:b": with
// "20:21,30:31", pair 1 and end 0 give 30. Pairs count from 0, and an end other than 0 means the
// second number.
int ComPort(int pair, int end)
{
    char buf[256] = {0};
    if (!GetEnvironmentVariableA("NUVEX_COM_PAIRS", buf, sizeof buf)) {
        // Run outside the harness: a fixed default block.
        return 10 + pair * 2 + end;
    }
    std::string s(buf);
    int idx = 0;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (idx == pair) {
            // An item that does not parse leaves the missing number at 0.
            int a = 0, b = 0;
            sscanf(item.c_str(), "%d:%d", &a, &b);
            return end == 0 ? a : b;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
        ++idx;
    }
    // The list has fewer pairs than asked for.
    return -1;
}

std::string ComPath(int port)
{
    // The device prefix is required for port numbers above 9; a plain "COM12" does not open. It
    // works for the low numbers as well.
    return "\\\\.\\COM" + std::to_string(port);
}

// Empties both ends of a pair so that bytes left by one test are not read by the next. Closing the
// handle at the end of each round frees the port for the code under test, since serial ports are
// opened without sharing.
void DrainPair(int pair)
{
    for (int end = 0; end < 2; ++end) {
        HANDLE h = CreateFileA(ComPath(ComPort(pair, end)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        // A port that is absent or still open elsewhere is passed over without a report.
        if (h == INVALID_HANDLE_VALUE) continue;
        // This combination makes a read return at once with whatever has arrived, or wait up to 50
        // ms for a first byte, so bytes still on their way through the pair are caught too.
        COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, 50, 0, 0};
        SetCommTimeouts(h, &t);
        char buf[256];
        DWORD n = 0;
        // Stops at the first read that brings nothing. The bound of 20 reads, at most 5120 bytes,
        // keeps a peer that never stops sending from holding the test here.
        for (int i = 0; i < 20 && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0; ++i) {
        }
        PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
        CloseHandle(h);
    }
}

bool WriteTextFile(const std::string& path, const std::string& text)
{
    // Binary mode keeps the text byte for byte. Text mode would turn the "\n" of "\r\n" into a
    // second "\r\n" pair's worth of bytes and would damage the bitmaps, which are written through
    // here too.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
    return (bool)f;
}

// A missing file and an empty one both give an empty string; use FileExists to tell them apart.
std::string ReadTextFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path)
{
    // Any attributes count, so a folder is reported as existing too.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RemoveFileIfAny(const std::string& path)
{
    DeleteFileA(path.c_str());
}

// Creates a folder together with its missing parents. For "C:\a\b" the first separator is skipped
// because "C:" is a drive, the second creates "C:\a", and the call after the loop creates the
// whole path. Folders that already exist make the call fail, which is ignored, so callers learn of
// a real failure only when they use the folder.
void MakeDirs(const std::string& path)
{
    std::string cur;
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if ((c == '\\' || c == '/') && !cur.empty() && cur.back() != ':')
            CreateDirectoryA(cur.c_str(), nullptr);
        cur += c;
    }
    CreateDirectoryA(cur.c_str(), nullptr);
}

// Returns the folder without a trailing backslash, so callers add "\\name" themselves. This
// matters in a drive's root, which Windows reports as "C:\".
std::string CurrentDir()
{
    char buf[MAX_PATH] = {0};
    GetCurrentDirectoryA(MAX_PATH, buf);
    std::string s(buf);
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return s;
}

std::string ExeFolder()
{
    char buf[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, buf, MAX_PATH);
    std::string s(buf);
    size_t p = s.find_last_of('\\');
    // The backslash is kept here, unlike in CurrentDir, so a file name can be appended directly.
    return p == std::string::npos ? std::string() : s.substr(0, p + 1);
}

std::string WindowsFolder()
{
    char buf[MAX_PATH] = {0};
    GetWindowsDirectoryA(buf, MAX_PATH);
    return buf;
}

// Wine shows the Unix root as drive Z:, so "/tmp/a.dll" becomes "Z:\tmp\a.dll". A path that
// already has a drive letter comes back unchanged.
std::string UnixToWindowsPath(const std::string& unixPath)
{
    if (unixPath.size() > 1 && unixPath[1] == ':') return unixPath;
    std::string s = "Z:" + unixPath;
    for (auto& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Builds a string from byte values. Zero bytes are kept, whereas a string made from a literal
// would end at the first one; the run-length codes below are full of them.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes) s += (char)(unsigned char)b;
    return s;
}

// Low byte first, as bitmap files store their numbers: 0x1234 is appended as 34 12.
static void Put16(std::string& s, uint16_t v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8);
}

static void Put32(std::string& s, uint32_t v)
{
    Put16(s, (uint16_t)(v & 0xFFFF));
    Put16(s, (uint16_t)(v >> 16));
}

// Writes an uncompressed 24-bit bitmap. The callback gets x and y counted from the top left corner
// and returns true for a black dot; w and h must be positive.
bool WriteBmp(const std::string& path, int w, int h, const std::function<bool(int, int)>& black)
{
    // Rows are padded to a multiple of 4 bytes: 10 dots take 30 bytes, and (240 + 31) / 32 * 4
    // gives 32.
    int stride = ((w * 24 + 31) / 32) * 4;
    std::string f = "BM";
    Put32(f, 54 + (uint32_t)stride * h);
    Put32(f, 0);
    // Pixels start after the 14-byte file header and the 40-byte picture header; 24-bit rows need
    // no palette.
    Put32(f, 54);
    Put32(f, 40);
    Put32(f, (uint32_t)w);
    Put32(f, (uint32_t)h);
    Put16(f, 1);
    Put16(f, 24);
    Put32(f, 0);
    Put32(f, (uint32_t)stride * h);
    Put32(f, 2835);
    Put32(f, 2835);
    Put32(f, 0);
    Put32(f, 0);
    // A positive height means the bottom row is stored first, hence the downward loop.
    for (int y = h - 1; y >= 0; --y) {
        std::string row((size_t)stride, '\0');
        for (int x = 0; x < w; ++x) {
            char c = black(x, y) ? 0 : (char)0xFF;
            row[(size_t)x * 3] = row[(size_t)x * 3 + 1] = row[(size_t)x * 3 + 2] = c;
        }
        f += row;
    }
    return WriteTextFile(path, f);
}

namespace {

// Describes one file of SampleBmpFiles; BmpFileBytes turns it into bytes. The fields must fit
// together: run-length needs its matching depth and a header that has a compression field, which
// the 12-byte one lacks.
struct BmpSpec {
    const char* name;
    int bits;
    int headerSize;        // 12, 40, 108 or 124
    uint32_t compression;  // 0 rows as they are, 1 and 2 run-length (8 and 4 bits), 3 bit-field masks
    bool topDown;
};

// Row bytes of a test picture: blocks of black (0) and white (FF) bytes.
std::string PictureRow(int y, size_t stride)
{
    std::string row(stride, '\0');
    // Blocks are 3 bytes wide and 2 rows high: row 0 starts 00 00 00 FF FF FF, row 2 starts with
    // FF. The pattern runs on through the padding bytes, so those are not all zero.
    for (size_t x = 0; x < stride; ++x) row[x] = ((x / 3 + (size_t)y / 2) % 2) ? (char)0xFF : '\0';
    return row;
}

// Puts together headers, palette and pixels of one sample. The pixels are made first, because both
// the file size and the picture size in the headers depend on their length.
std::string BmpFileBytes(const BmpSpec& spec, int w, int h)
{
    // The 12-byte header has 16-bit dimensions, no compression or palette count, and palette
    // entries of 3 bytes instead of 4.
    const bool core = spec.headerSize == 12;
    const int colours = spec.bits <= 8 ? 1 << spec.bits : 0;
    const int entry = core ? 3 : 4;
    // Only the 40-byte header is followed by separate masks, three of 4 bytes. The longer headers
    // have the masks inside them.
    const int masks = (spec.compression == 3 && spec.headerSize == 40) ? 12 : 0;
    const size_t stride = (size_t)(((w * spec.bits + 31) / 32) * 4);

    std::string pixels;
    if (spec.compression == 1 || spec.compression == 2) {
        for (int y = 0; y < h; ++y) {
            // The count is a single byte, so w may be at most 255 here.
            pixels += (char)w;  // one run of the whole row
            pixels += (y % 2) ? '\0' : (char)0xFF;
            pixels += B({0, 0});  // end of line
        }
        pixels += B({0, 1});  // end of picture
    } else {
        for (int y = 0; y < h; ++y) pixels += PictureRow(y, stride);
    }

    // For 8 bits with a 40-byte header: 14 + 40 + 0 + 256 * 4 = 1078.
    const uint32_t offBits = 14 + (uint32_t)spec.headerSize + (uint32_t)masks + (uint32_t)(colours * entry);
    std::string f = "BM";
    Put32(f, offBits + (uint32_t)pixels.size());
    Put32(f, 0);
    Put32(f, offBits);
    Put32(f, (uint32_t)spec.headerSize);
    if (core) {
        Put16(f, (uint16_t)w);
        Put16(f, (uint16_t)h);
        Put16(f, 1);
        Put16(f, (uint16_t)spec.bits);
    } else {
        Put32(f, (uint32_t)w);
        // A negative height marks rows stored from the top down. The pixel rows themselves are
        // written in the same order either way.
        Put32(f, (uint32_t)(spec.topDown ? -h : h));
        Put16(f, 1);
        Put16(f, (uint16_t)spec.bits);
        Put32(f, spec.compression);
        Put32(f, (uint32_t)pixels.size());
        Put32(f, 2835);
        Put32(f, 2835);
        Put32(f, (uint32_t)colours);
        Put32(f, 0);
        // At 16 bits the masks divide a dot into 5 bits of red, 6 of green and 5 of blue; deeper
        // pictures have 8 bits for each.
        const uint32_t r = spec.bits == 16 ? 0xF800 : 0xFF0000, g = spec.bits == 16 ? 0x07E0 : 0xFF00,
                       b = spec.bits == 16 ? 0x001F : 0xFF;
        if (spec.headerSize >= 108) {
            Put32(f, r);
            Put32(f, g);
            Put32(f, b);
            Put32(f, 0);
            Put32(f, 0x73524742);  // sRGB
            // Fills the header up to its declared size: 40 + 16 for four masks + 4 for the colour
            // space + 48 = 108. The longest header adds 16 more.
            f += std::string(36 + 12, '\0');  // end points, gamma
            if (spec.headerSize == 124) f += std::string(16, '\0');  // intent, profile, reserved
        } else if (masks) {
            Put32(f, r);
            Put32(f, g);
            Put32(f, b);
        }
    }
    for (int i = 0; i < colours; ++i) {
        // A grey ramp from black to white: 2 colours give 0 and 255, 16 colours go up in steps of
        // 17.
        const uint8_t level = (uint8_t)(colours > 1 ? i * 255 / (colours - 1) : 0);
        f += (char)level;
        f += (char)level;
        f += (char)level;
        if (!core) f += '\0';
    }
    return f + pixels;
}

// A small repeatable generator: the same starting seed gives the same sequence, so a file that
// makes a test fail can be made again from its seed.
uint32_t NextRandom(uint32_t* seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    // The low bits of such a sequence repeat after very few steps, and callers take remainders by
    // small numbers, so the lowest 8 are dropped.
    return *seed >> 8;
}

// Overwrites bytes in place and never makes the file longer; what falls past the end is dropped.
// An earlier change may have cut the file to less than its headers.
void Set16(std::string& f, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 2 && at + i < f.size(); ++i) f[at + i] = (char)(v >> (8 * i));
}

void Set32(std::string& f, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4 && at + i < f.size(); ++i) f[at + i] = (char)(v >> (8 * i));
}

// Bytes past the end read as 0, so even an empty file can be asked for its header size.
uint32_t Get32(const std::string& f, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < f.size(); ++i) v |= (uint32_t)(uint8_t)f[at + i] << (8 * i);
    return v;
}

template <size_t N>
uint32_t Pick(const uint32_t (&values)[N], uint32_t* seed)
{
    return values[NextRandom(seed) % N];
}

// Applies one randomly chosen change to the file and adds a short description to what, if given.
// It must cope with any input, an empty file included, since MutateBmp calls it again on files
// that are already damaged.
void MutateOnce(std::string& f, uint32_t* seed, std::string* what)
{
    // Decides which field offsets are used below. It is read from the file as it is now, so an
    // earlier change of the header size affects where a later change lands.
    const bool core = Get32(f, 14) == 12;
    size_t headerEnd = Get32(f, 10);  // headers and palette: everything before the pixels
    // An offset of zero or beyond the file does not mark the end of the headers, so the whole file
    // counts as headers. This also keeps the positions picked below inside the file.
    if (headerEnd == 0 || headerEnd > f.size()) headerEnd = f.size();
    char note[96];
    switch (NextRandom(seed) % 10) {
    case 0: {  // cut anywhere
        const size_t keep = f.empty() ? 0 : NextRandom(seed) % f.size();
        snprintf(note, sizeof note, "cut to %u bytes", (unsigned)keep);
        f.resize(keep);
        break;
    }
    case 1: {  // the pixel data cut short by a few bytes
        const size_t cut = 1 + NextRandom(seed) % 64;
        const size_t keep = f.size() > cut ? f.size() - cut : 0;
        snprintf(note, sizeof note, "pixels cut to %u bytes", (unsigned)keep);
        f.resize(keep);
        break;
    }
    case 2: {  // pixel offset at or past the end
        static const uint32_t past[] = {0, 1, 1000, 100000, 0x7FFFFFFF, 0xFFFFFFF0};
        const uint32_t v = (uint32_t)f.size() + Pick(past, seed);
        snprintf(note, sizeof note, "pixel offset %u", (unsigned)v);
        Set32(f, 10, v);
        break;
    }
    case 3: {  // huge or negative dimensions
        // Read as signed numbers, 0xFFFFFC18 is -1000 and 0x80000000 has no positive counterpart.
        // 46341 is the smallest number whose square no longer fits in 31 bits.
        static const uint32_t sizes[] = {0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000, 1000000, 46341, 0xFFFFFC18, 0xFFFF};
        const uint32_t v = Pick(sizes, seed);
        const bool height = NextRandom(seed) % 2;
        snprintf(note, sizeof note, "%s %08X", height ? "height" : "width", (unsigned)v);
        // The short header has 16-bit dimensions at 18 and 20, so only the low half of the value
        // is stored there: 0x10000 becomes 0. The others have 32-bit ones at 18 and 22.
        if (core) Set16(f, height ? 20 : 18, v);
        else Set32(f, height ? 22 : 18, v);
        break;
    }
    case 4: {  // flipped bits in the headers and the palette
        const int flips = 1 + (int)(NextRandom(seed) % 4);
        std::string n = "flipped";
        // The check of headerEnd keeps the remainder below from dividing by zero when the file is
        // empty.
        for (int i = 0; i < flips && headerEnd > 0; ++i) {
            const size_t at = NextRandom(seed) % headerEnd;
            const int bit = (int)(NextRandom(seed) % 8);
            f[at] = (char)(f[at] ^ (1 << bit));
            n += " " + std::to_string(at) + "." + std::to_string(bit);
        }
        snprintf(note, sizeof note, "%s", n.c_str());
        break;
    }
    case 5: {  // header size
        // None of these is a header size that the builders here write (12, 40, 108 or 124);
        // several lie one beside such a size.
        static const uint32_t sizes[] = {0, 1, 11, 13, 39, 41, 52, 56, 64, 100, 125, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
        const uint32_t v = Pick(sizes, seed);
        snprintf(note, sizeof note, "header size %u", (unsigned)v);
        Set32(f, 14, v);
        break;
    }
    case 6: {  // bit depth
        static const uint32_t depths[] = {0, 1, 2, 4, 8, 15, 16, 24, 32, 33, 48, 64, 0xFFFF};
        const uint32_t v = Pick(depths, seed);
        snprintf(note, sizeof note, "bit depth %u", (unsigned)v);
        Set16(f, core ? 24 : 28, v);
        break;
    }
    case 7: {  // palette count
        static const uint32_t counts[] = {1, 3, 255, 256, 257, 0x10000, 0x40000000, 0xFFFFFFFF};
        const uint32_t v = Pick(counts, seed);
        snprintf(note, sizeof note, "palette count %u", (unsigned)v);
        // This is the palette count of the longer headers. In a file with the 12-byte header the
        // same position is already in the palette or the pixels.
        Set32(f, 46, v);
        break;
    }
    case 8: {  // flipped bits anywhere, mostly in the pixels
        const size_t at = f.empty() ? 0 : NextRandom(seed) % f.size();
        const int bit = (int)(NextRandom(seed) % 8);
        if (!f.empty()) f[at] = (char)(f[at] ^ (1 << bit));
        snprintf(note, sizeof note, "flipped %u.%d", (unsigned)at, bit);
        break;
    }
    default: {  // compression
        static const uint32_t kinds[] = {1, 2, 3, 4, 5, 6, 11, 0xFFFFFFFF};
        const uint32_t v = Pick(kinds, seed);
        snprintf(note, sizeof note, "compression %u", (unsigned)v);
        Set32(f, 30, v);
        break;
    }
    }
    if (what) *what += (what->empty() ? "" : ", ") + std::string(note);
}

}  // namespace

std::vector<BmpSample> SampleBmpFiles()
{
    static const BmpSpec specs[] = {
        {"1 bit", 1, 40, 0, false},          {"4 bits", 4, 40, 0, false},
        {"8 bits", 8, 40, 0, false},         {"16 bits", 16, 40, 0, false},
        {"24 bits", 24, 40, 0, false},       {"32 bits", 32, 40, 0, false},
        {"16 bits, masks", 16, 40, 3, false}, {"32 bits, masks", 32, 40, 3, false},
        {"24 bits, top-down", 24, 40, 0, true}, {"short header, 24 bits", 24, 12, 0, false},
        {"short header, 8 bits", 8, 12, 0, false}, {"108-byte header", 24, 108, 0, false},
        {"124-byte header, masks", 32, 124, 3, false}, {"run-length, 8 bits", 8, 40, 1, false},
        {"run-length, 4 bits", 4, 40, 2, false},
    };
    std::vector<BmpSample> out;
    // 37 dots do not fill whole bytes at 1 or 4 bits, and 24-bit rows of 111 bytes get one byte of
    // padding, so partly used bytes and row padding both occur. The width also fits the one-byte
    // run count.
    for (const BmpSpec& s : specs) out.push_back({s.name, BmpFileBytes(s, 37, 23)});
    return out;
}

namespace {

// How one file of BitmapFileKinds is written.
struct Kind {
    std::string name;
    int bits = 24;
    int header = 40;           // 12, 40, 108 or 124
    uint32_t compression = 0;  // 0, 1 (8-bit run-length), 2 (4-bit run-length), 3 (masks)
    bool topDown = false;
    bool offsetZero = false;   // pixel offset field 0
    int cutLastRow = 0;        // bytes of the file's last row's padding left out
    // 64 bits wide, so that a palette count of FFFFFFFF stays distinct from the -1 that means
    // unset.
    int64_t clrUsed = -1;      // the header's palette count (-1: 0)
    int entries = -1;          // palette entries written (-1: all the depth has)
    // Run-length: 0 end of picture early, 1 end of line after the last row, 2 no end code, 3 codes after the
    // end of line that completes the last row, 4 a code cut by the stream's length, the file holding the rest.
    int rleForm = 0;
};

// Counts the palette entries really written. The header's count is set apart from it by clrUsed,
// which lets a kind claim more entries than it holds.
int KindEntries(const Kind& k)
{
    if (k.entries >= 0) return k.entries;
    return k.bits <= 8 ? 1 << k.bits : 0;
}

// Pixel value of a dot: palette index 1 black, 0 white (so that what a
// run-length stream leaves undrawn is white); colours as the depth has them.
uint32_t DotValue(const Kind& k, bool black)
{
    if (k.bits <= 8) return black ? 1 : 0;
    if (black) return 0;
    // White at 16 bits is 5-5-5 without masks, which leaves the top bit unused, and 5-6-5 with
    // them, which uses all 16 bits.
    if (k.bits == 16) return k.compression == 3 ? 0xFFFF : 0x7FFF;
    return 0xFFFFFF;
}

// Packs one picture row, y counted from the top, into file bytes. The row starts out as zeros, so
// the smaller depths only need to set bits and the padding stays zero.
std::string PackedRow(const Kind& k, int w, int y, const std::function<bool(int, int)>& black)
{
    const size_t stride = (size_t)(((w * k.bits + 31) / 32) * 4);
    std::string row(stride, '\0');
    for (int x = 0; x < w; ++x) {
        const uint32_t v = DotValue(k, black(x, y));
        switch (k.bits) {
        // The leftmost dot is the highest bit: x = 10 sets 0x20 in byte 1. At 4 bits, likewise,
        // the even dot takes the high half of the byte.
        case 1: if (v) row[(size_t)x / 8] |= (char)(0x80 >> (x % 8)); break;
        case 4: row[(size_t)x / 2] |= (char)(x % 2 ? v : v << 4); break;
        case 8: row[(size_t)x] = (char)v; break;
        case 16: row[(size_t)x * 2] = (char)v; row[(size_t)x * 2 + 1] = (char)(v >> 8); break;
        default:
            // The fourth byte of a 32-bit dot carries no colour and stays 0.
            for (int i = 0; i < k.bits / 8; ++i) row[(size_t)x * (k.bits / 8) + i] = (char)(i < 3 ? v >> (8 * i) : 0);
        }
    }
    return row;
}

// A run-length stream of the picture: runs of three or more equal dots,
// literal runs of varied ones, a position change over four or more white
// dots inside a row, white row ends left undrawn, and after the last row
// with ink the form's ending.
std::string RunLengthStream(const Kind& k, int w, int h, const std::function<bool(int, int)>& black)
{
    const bool four = k.bits == 4;
    auto ink = [&](int x, int row) { return black(x, h - 1 - row); };  // the stream runs bottom-up
    // Stays -1 for an all-white picture; the forms that stop at the last inked row then write no
    // rows at all.
    int lastInkRow = -1;
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x)
            if (ink(x, row)) lastInkRow = row;
    std::string s;
    auto code = [&](int a, int b) { s += (char)a; s += (char)b; };
    // These two forms end every row with an end-of-line code, including the white rows at the top
    // of the picture.
    const bool allRows = k.rleForm == 1 || k.rleForm == 3;
    for (int row = 0; row < h; ++row) {
        if (!allRows && row > lastInkRow) break;
        auto runAt = [&](int at) {
            // Counts equal dots from a position on, up to the 255 that the one-byte run count can
            // hold.
            int n = 1;
            while (at + n < w && n < 255 && ink(at + n, row) == ink(at, row)) ++n;
            return n;
        };
        auto whiteAt = [&](int at) {
            int n = 0;
            while (at + n < w && !ink(at + n, row)) ++n;
            return n;
        };
        int x = 0;
        while (x < w) {
            const int white = whiteAt(x);
            // Tested before the position change, so white at the end of a row is left undrawn
            // rather than skipped over by a code.
            if (x + white == w) break;  // the rest of the row stays white
            if (white >= 4) {
                const int dx = std::min(white, 255);
                // The codes 0 2 move the drawing position by the two bytes that follow, here dx to
                // the right and no rows up. Stretches above 255 take several turns of the loop.
                code(0, 2);
                code(dx, 0);
                x += dx;
                continue;
            }
            // Varied dots up to the next run of three, white stretch of four
            // or white row end.
            int n = 0;
            while (x + n < w && n < 254) {
                const int at = x + n;
                if (runAt(at) >= 3 || whiteAt(at) >= 4 || at + whiteAt(at) == w) break;
                ++n;
            }
            // After a zero byte the counts 0, 1 and 2 mean end of line, end of picture and
            // position change, so a literal run needs at least 3 dots. Shorter pieces are written
            // as plain runs, one for each group of equal dots.
            if (n < 3) {
                const int same = std::min(runAt(x), 255);
                const int v = ink(x, row) ? 1 : 0;
                // At 4 bits the second byte holds two dots drawn in turn, so the index is put in
                // both halves: black is 0x11.
                code(same, four ? (v << 4 | v) : v);
                x += same;
                continue;
            }
            code(0, n);
            std::string data;
            for (int i = 0; i < n; ++i) {
                const int v = ink(x + i, row) ? 1 : 0;
                if (four) {
                    if (i % 2 == 0) data += (char)(v << 4);
                    else data.back() = (char)(data.back() | v);
                } else {
                    data += (char)v;
                }
            }
            // Literal data must fill an even number of bytes, or the next code would be read one
            // byte off. Five 4-bit dots take 3 bytes and one of padding.
            if (data.size() % 2) data += '\0';
            s += data;
            x += n;
        }
        // Form 0 goes straight from the last inked dot to the end-of-picture code, without ending
        // that line.
        if (k.rleForm == 0 && row == lastInkRow) break;
        code(0, 0);
        if (k.rleForm == 4 && row == lastInkRow) break;
    }
    const int blackValue = four ? 0x11 : 1;
    if (k.rleForm == 3) {
        // Read on, these would draw past the picture: a run, a literal run
        // and a position change.
        code(3, blackValue);
        // A literal run of three black dots: two bytes at 4 bits, three and a padding byte at 8
        // bits.
        code(0, 3);
        s += four ? B({0x11, 0x10}) : B({1, 1, 1, 0});
        code(0, 2);
        code(1, 1);
    }
    if (k.rleForm == 4) {
        // Black dots on a white row, of which the stream's length holds only
        // the count (KindFile leaves the rest out of the length).
        code(5, blackValue);
    }
    if (k.rleForm != 2) code(0, 1);
    return s;
}

// Bytes at the end of a kind's run-length stream that its header's stream
// length leaves out.
size_t BytesPastTheStreamLength(const Kind& k)
{
    // The tail of form 4 is 5, the black value, 0 and 1. The declared length ends after the 5,
    // which leaves 3 bytes outside it.
    return k.rleForm == 4 ? 3 : 0;
}

// Builds one file from its description. Unlike BmpFileBytes it draws a given picture, and all
// valid ways of storing it should come out as that same picture, so a test can compare them with
// one expected result.
std::string KindFile(const Kind& k, int w, int h, const std::function<bool(int, int)>& black)
{
    const bool core = k.header == 12;
    const int entries = KindEntries(k);
    const int entry = core ? 3 : 4;
    const int masks = (k.compression == 3 && k.header == 40) ? 12 : 0;
    std::string pixels;
    if (k.compression == 1 || k.compression == 2) {
        pixels = RunLengthStream(k, w, h, black);
    } else {
        // The callback counts rows from the top, so a bottom-up file asks for them in reverse. The
        // stored order thus agrees with the sign of the height written below.
        for (int i = 0; i < h; ++i) pixels += PackedRow(k, w, k.topDown ? i : h - 1 - i, black);
        // Takes bytes off the end of the file only, which may be the picture's top or bottom row.
        // cutLastRow must not exceed the row's padding, or dots would be lost.
        pixels.resize(pixels.size() - (size_t)k.cutLastRow);
    }
    const uint32_t offBits = 14 + (uint32_t)k.header + (uint32_t)masks + (uint32_t)(entries * entry);
    std::string f = "BM";
    Put32(f, offBits + (uint32_t)pixels.size());
    Put32(f, 0);
    // Only the header field becomes 0; the pixels still follow directly after the headers and the
    // palette.
    Put32(f, k.offsetZero ? 0 : offBits);
    Put32(f, (uint32_t)k.header);
    if (core) {
        Put16(f, (uint16_t)w);
        Put16(f, (uint16_t)h);
        Put16(f, 1);
        Put16(f, (uint16_t)k.bits);
    } else {
        Put32(f, (uint32_t)w);
        Put32(f, (uint32_t)(k.topDown ? -h : h));
        Put16(f, 1);
        Put16(f, (uint16_t)k.bits);
        Put32(f, k.compression);
        // The stream length is shortened for form 4, while the file size above counts all the
        // bytes.
        Put32(f, (uint32_t)(pixels.size() - BytesPastTheStreamLength(k)));
        Put32(f, 2835);
        Put32(f, 2835);
        Put32(f, k.clrUsed < 0 ? 0 : (uint32_t)k.clrUsed);
        Put32(f, 0);
        const uint32_t r = k.bits == 16 ? 0xF800 : 0xFF0000, g = k.bits == 16 ? 0x07E0 : 0xFF00,
                       b = k.bits == 16 ? 0x001F : 0xFF;
        if (k.header >= 108) {
            Put32(f, r);
            Put32(f, g);
            Put32(f, b);
            Put32(f, 0);
            Put32(f, 0x73524742);  // sRGB
            f += std::string(36 + 12, '\0');
            if (k.header == 124) f += std::string(16, '\0');
        } else if (masks) {
            Put32(f, r);
            Put32(f, g);
            Put32(f, b);
        }
    }
    for (int i = 0; i < entries; ++i) {
        // Entries from 2 on are grey and no dot uses them, so a reader that takes the wrong index
        // or misplaces the palette shows it in the picture.
        const char level = i == 0 ? (char)0xFF : i == 1 ? '\0' : (char)0x80;  // 0 white, 1 black
        f += level;
        f += level;
        f += level;
        if (!core) f += '\0';
    }
    return f + pixels;
}

}  // namespace

// A picture whose rows lead to different run-length codes. Rows 0 to 2 are white and can be left
// out of a stream; every fifth row alternates dots and, from a width of 30 on, gives a literal run
// of 29 with padding; the bars are runs with gaps long enough for position changes.
bool KindsPicture(int x, int y)
{
    if (y < 3) return false;
    if (y >= 26) return x < 40;
    if (y % 5 == 0) return x % 2 == 0 && x < 30;
    return (x >= 5 && x < 12) || (x >= 20 && x < 23) || x == 30 || x >= 44;
}

std::vector<BmpSample> BitmapFileKinds(int w, int h, const std::function<bool(int, int)>& black)
{
    std::vector<Kind> kinds;
    auto add = [&](const std::string& name, int bits) {
        Kind k;
        k.name = name;
        k.bits = bits;
        kinds.push_back(k);
        // The pointer is good only until the next add, since the vector may move its elements. Set
        // the fields of one kind before adding another.
        return &kinds.back();
    };
    add("1 bit", 1);
    add("4 bits", 4);
    add("8 bits", 8);
    add("16 bits", 16);
    add("24 bits", 24);
    add("32 bits", 32);
    add("16 bits, masks", 16)->compression = 3;
    add("32 bits, masks", 32)->compression = 3;
    add("1 bit, top-down", 1)->topDown = true;
    add("8 bits, top-down", 8)->topDown = true;
    add("24 bits, top-down", 24)->topDown = true;
    add("short header, 1 bit", 1)->header = 12;
    add("short header, 4 bits", 4)->header = 12;
    add("short header, 8 bits", 8)->header = 12;
    add("short header, 24 bits", 24)->header = 12;
    add("108-byte header, 24 bits", 24)->header = 108;
    add("108-byte header, 8 bits", 8)->header = 108;
    { Kind* k = add("108-byte header, 16 bits, masks", 16); k->header = 108; k->compression = 3; }
    { Kind* k = add("124-byte header, 32 bits, masks", 32); k->header = 124; k->compression = 3; }
    add("124-byte header, 4 bits", 4)->header = 124;
    add("run-length, 8 bits", 8)->compression = 1;
    add("run-length, 4 bits", 4)->compression = 2;
    { Kind* k = add("run-length, 8 bits, end of line after the last row", 8); k->compression = 1; k->rleForm = 1; }
    { Kind* k = add("run-length, 4 bits, end of line after the last row", 4); k->compression = 2; k->rleForm = 1; }
    { Kind* k = add("run-length, 8 bits, no end-of-picture code", 8); k->compression = 1; k->rleForm = 2; }
    { Kind* k = add("run-length, 8 bits, codes after the last row", 8); k->compression = 1; k->rleForm = 3; }
    { Kind* k = add("run-length, 4 bits, codes after the last row", 4); k->compression = 2; k->rleForm = 3; }
    { Kind* k = add("run-length, 8 bits, a code cut by the stream's length", 8); k->compression = 1; k->rleForm = 4; }
    { Kind* k = add("run-length, 4 bits, a code cut by the stream's length", 4); k->compression = 2; k->rleForm = 4; }
    { Kind* k = add("run-length, 8 bits, 124-byte header", 8); k->compression = 1; k->header = 124; }
    { Kind* k = add("run-length, 8 bits, 16 colours", 8); k->compression = 1; k->clrUsed = 16; k->entries = 16; }
    add("24 bits, pixel offset 0", 24)->offsetZero = true;
    add("8 bits, pixel offset 0", 8)->offsetZero = true;
    { Kind* k = add("8 bits, 16 colours, pixel offset 0", 8); k->offsetZero = true; k->clrUsed = 16; k->entries = 16; }
    { Kind* k = add("short header, 8 bits, pixel offset 0", 8); k->header = 12; k->offsetZero = true; }
    { Kind* k = add("32 bits, masks, pixel offset 0", 32); k->compression = 3; k->offsetZero = true; }
    { Kind* k = add("run-length, 4 bits, pixel offset 0", 4); k->compression = 2; k->offsetZero = true; }
    for (int bits : {1, 4, 8, 24}) {
        // Padding depends on the width: 37 dots at 24 bits use 111 of 112 bytes and give one file,
        // while at 1 bit they use 5 of 8 and give three. A depth whose rows need no padding adds
        // none.
        const int rowData = (w * bits + 7) / 8, pad = ((w * bits + 31) / 32) * 4 - rowData;
        for (int cut = 1; cut <= pad; ++cut) {
            const std::string name = std::to_string(bits) + (bits > 1 ? " bits" : " bit") + ", last row " +
                                     std::to_string(cut) + (cut > 1 ? " bytes" : " byte") + " short";
            add(name.c_str(), bits)->cutLastRow = cut;
        }
    }
    { Kind* k = add("24 bits, top-down, last row 2 bytes short", 24); k->topDown = true; k->cutLastRow = std::min(2, ((w * 24 + 31) / 32) * 4 - w * 3); }
    { Kind* k = add("1 bit, palette count 20, 2 entries", 1); k->clrUsed = 20; k->entries = 2; }
    { Kind* k = add("1 bit, palette count 20, 20 entries", 1); k->clrUsed = 20; k->entries = 20; }
    { Kind* k = add("4 bits, palette count 256, 16 entries", 4); k->clrUsed = 256; k->entries = 16; }
    { Kind* k = add("8 bits, palette count 300, 256 entries", 8); k->clrUsed = 300; k->entries = 256; }
    { Kind* k = add("8 bits, palette count 300, 300 entries", 8); k->clrUsed = 300; k->entries = 300; }
    { Kind* k = add("8 bits, palette count FFFFFFFF, 256 entries", 8); k->clrUsed = 0xFFFFFFFF; k->entries = 256; }
    { Kind* k = add("8 bits, palette count 2", 8); k->clrUsed = 2; k->entries = 2; }
    { Kind* k = add("16 bits, palette count 300, no entries", 16); k->clrUsed = 300; k->entries = 0; }
    { Kind* k = add("24 bits, palette count 2, no entries", 24); k->clrUsed = 2; k->entries = 0; }
    { Kind* k = add("24 bits, palette count 256, 256 entries", 24); k->clrUsed = 256; k->entries = 256; }
    { Kind* k = add("32 bits, masks, palette count 256, no entries", 32); k->compression = 3; k->clrUsed = 256; k->entries = 0; }
    { Kind* k = add("run-length, 8 bits, palette count 300, 256 entries", 8); k->compression = 1; k->clrUsed = 300; k->entries = 256; }
    std::vector<BmpSample> out;
    for (const Kind& k : kinds) out.push_back({k.name, KindFile(k, w, h, black)});
    return out;
}

std::vector<BmpSample> MalformedRunLengthFiles()
{
    // 16 x 8 dots, 8-bit (three-colour palette) or 4-bit rows; the stream
    // given as codes.
    auto file = [](int bits, const std::string& stream, int height = 8, int64_t length = -1) {
        std::string f = "BM";
        // The pixels follow 14 + 40 bytes of headers and a palette of three 4-byte entries: white,
        // black and grey.
        const uint32_t off = 14 + 40 + 12;
        Put32(f, off + (uint32_t)stream.size());
        Put32(f, 0);
        Put32(f, off);
        Put32(f, 40);
        Put32(f, 16);
        Put32(f, (uint32_t)height);
        Put16(f, 1);
        Put16(f, (uint16_t)bits);
        Put32(f, bits == 8 ? 1 : 2);
        // A length of -1 means the stream's true size. Other values are written as they are, so
        // the header can claim more bytes than the file has, or none.
        Put32(f, length < 0 ? (uint32_t)stream.size() : (uint32_t)length);
        Put32(f, 2835);
        Put32(f, 2835);
        Put32(f, 3);
        Put32(f, 0);
        Put32(f, 0x00FFFFFF);
        Put32(f, 0);
        Put32(f, 0x00808080);
        return f + stream;
    };
    // The end-of-picture code. The cases without it run into the end of the file.
    const std::string end = B({0, 1});
    return {
        {"run past the row's end", file(8, B({17, 1, 0, 0}) + end)},
        {"run from the row's end on", file(8, B({16, 1, 1, 0}) + end)},
        {"4 bits, run past the row's end", file(4, B({17, 0x11, 0, 0}) + end)},
        {"literal run past the row's end", file(8, B({10, 1, 0, 7, 1, 0, 1, 0, 1, 0, 1, 0}) + end)},
        {"4 bits, literal run past the row's end", file(4, B({12, 0x11, 0, 5, 0x10, 0x10, 0x10, 0}) + end)},
        {"literal run past the file's end", file(8, B({16, 1, 0, 0, 0, 8, 1, 0, 1}))},
        {"code cut by the file's end", file(8, B({16, 1, 0, 0, 16}))},
        {"position change cut by the file's end", file(8, B({16, 1, 0, 0, 0, 2, 3}))},
        {"stream longer than the file, no end", file(8, B({16, 1, 0, 0, 16, 1, 0, 0}), 8, 64)},
        {"stream longer than the file, ended inside it", file(8, B({16, 1, 0, 0}) + end, 8, 64)},
        {"4 bits, stream longer than the file, ended inside it", file(4, B({16, 0x11, 0, 0}) + end, 8, 7)},
        {"position change past the image", file(8, B({16, 1, 0, 0, 0, 2, 0, 7}) + end)},
        {"position change past the row's end", file(8, B({4, 1, 0, 2, 13, 0}) + end)},
        {"top-down", file(8, B({16, 1, 0, 0}) + end, -8)},
        {"no stream length", file(8, B({16, 1, 0, 0}) + end, 8, 0)},
        {"wrong depth", file(4, B({16, 1, 0, 0}) + end).replace(30, 4, B({1, 0, 0, 0}))},
    };
}

// The dots that LongLiteralRunFiles draws, also usable as the expected picture. The two must be
// changed together, as the fixed dots below match the palette indexes that the 8-bit file needs at
// those places.
bool LongLiteralPicture(int x, int y)
{
    if (y != 1 || x >= 255) return false;  // the top row and the bottom row's last dot stay undrawn
    // Dots 1 to 5 and 252 are white and 253 is black, so that the 8-bit stream can hold index 0 or
    // 2 for the former and 4 for the latter.
    if ((x >= 1 && x <= 5) || x == 252) return false;
    if (x == 253) return true;
    return x % 5 < 2 || (x >= 120 && x < 160);
}

std::vector<BmpSample> LongLiteralRunFiles(uint32_t claimed)
{
    const uint32_t kFileSize = 4096;
    auto file = [&](int bits) {
        // 8 bits: entries 0 and 2 white, 1 and 4 black. A loader that skips
        // no padding after the literal run reads its dots as codes, at the
        // row's end, and draws nothing of the picture wrong: dots 0-1 a run
        // that draws the row's last dot white; dots 2-5 a position change
        // by nothing (a loader that keeps only the runs it has closed keeps
        // this row); dots 6-251 runs past the row's end (each even dot a
        // non-zero index); dots 252-253 a literal code whose 4 dots cover
        // dot 254, the padding byte and the end code. The filler after the
        // end code is runs as well.
        const std::vector<uint32_t> palette =
            bits == 8 ? std::vector<uint32_t>{0xFFFFFF, 0, 0xFFFFFF, 0, 0} : std::vector<uint32_t>{0xFFFFFF, 0};
        // A literal run of 255 dots, the most that one count byte allows. The row is 256 wide, so
        // its last dot is not covered.
        std::string stream = B({0, 255});
        std::string data;
        for (int x = 0; x < 255; ++x) {
            // The stream starts with the bottom row, which is y = 1 in a picture of two rows.
            const bool black = LongLiteralPicture(x, 1);
            int v = black ? 1 : 0;
            if (bits == 8) {
                if (x == 2 || x == 4 || x == 5 || x == 252) v = 0;
                else if (x == 3) v = 2;
                else if (x == 253) v = 4;
                else if (x % 2 == 0 && x < 252) v = black ? 1 : 2;
                data += (char)v;
            } else if (x % 2 == 0) {
                data += (char)(v << 4);
            } else {
                data.back() = (char)(data.back() | v);
            }
        }
        // At 8 bits the 255 bytes need one of padding; at 4 bits the dots fill 128 bytes and need
        // none.
        if (data.size() % 2) data += '\0';
        stream += data + B({0, 1});
        // 74 at 8 bits and 62 at 4 bits. Both this and the stream are even, so filling in steps of
        // two bytes ends exactly at the file size.
        const uint32_t off = 14 + 40 + 4 * (uint32_t)palette.size();
        while (off + stream.size() < kFileSize) stream += B({1, 0});
        std::string f = "BM";
        Put32(f, kFileSize);
        Put32(f, 0);
        Put32(f, off);
        Put32(f, 40);
        Put32(f, 256);
        Put32(f, 2);
        Put16(f, 1);
        Put16(f, (uint16_t)bits);
        Put32(f, bits == 8 ? 1 : 2);
        // With claimed at 0 the header gives the true stream size, which includes the filler after
        // the end code.
        Put32(f, claimed ? claimed : (uint32_t)stream.size());
        Put32(f, 2835);
        Put32(f, 2835);
        Put32(f, (uint32_t)palette.size());
        Put32(f, 0);
        for (uint32_t c : palette) Put32(f, c);
        return f + stream;
    };
    return {{"8 bits, 255-dot literal run", file(8)}, {"4 bits, 255-dot literal run", file(4)}};
}

// Returns a damaged copy and leaves the input as it is. The seed is moved on, so repeated calls
// with the same variable give different files; what may be null, the seed may not.
std::string MutateBmp(const std::string& file, uint32_t* seed, std::string* what)
{
    std::string f = file;
    if (what) what->clear();
    // Mostly one change; now and then two or three at once.
    const uint32_t r = NextRandom(seed) % 8;
    // Values 0 to 5 give one change, 6 gives two and 7 gives three.
    const int changes = r < 6 ? 1 : (int)r - 4;
    for (int i = 0; i < changes; ++i) MutateOnce(f, seed, what);
    return f;
}

// Empty when NUVEX_DLL is not set, which callers have to check before loading. A Unix path is
// converted for use under Wine.
std::string DllPath()
{
    char buf[MAX_PATH] = {0};
    if (!GetEnvironmentVariableA("NUVEX_DLL", buf, sizeof buf)) return std::string();
    return UnixToWindowsPath(buf);
}

DWORD Now()
{
    // Milliseconds since Windows started, wrapping after about 49.7 days; compare times by
    // unsigned subtraction.
    return GetTickCount();
}

namespace {
DWORD WINAPI RunCall(LPVOID p)
{
    (*static_cast<const std::function<void()>*>(p))();
    return 0;
}
}  // namespace

// Runs the call on a thread of its own and reports whether it came back within the limit. If it
// did not, release is called and must make the call end, because the thread is then awaited
// without limit.
TimedCall CallWithin(DWORD limitMs, const std::function<void()>& call, const std::function<void()>& release)
{
    TimedCall r;
    DWORD t0 = Now();
    // The thread gets the address of the caller's function object, not a copy. That is sound
    // because this function does not return before the thread has ended.
    HANDLE t = CreateThread(nullptr, 0, RunCall, const_cast<std::function<void()>*>(&call), 0, nullptr);
    if (!t) return r;
    r.returned = WaitForSingleObject(t, limitMs) == WAIT_OBJECT_0;
    // Taken before release, so for a call that overran it shows about the limit and not the time
    // needed to end it.
    r.tookMs = Now() - t0;
    if (!r.returned) {
        release();
        WaitForSingleObject(t, INFINITE);
    }
    CloseHandle(t);
    return r;
}

namespace {

// Shared between RunChildTest and its watcher thread and kept on the former's stack, so the thread
// must have ended before that function returns. The flag is read only after that wait and needs no
// lock.
struct ChildWatch {
    HANDLE process;
    DWORD limitMs;
    bool ended;   // by the watcher, after limitMs
};

// Waits for the child and ends it once the limit has passed. If the child ends in time, the wait
// returns at once and the flag stays false.
DWORD WINAPI WatchChild(LPVOID param)
{
    ChildWatch* w = static_cast<ChildWatch*>(param);
    if (WaitForSingleObject(w->process, w->limitMs) == WAIT_TIMEOUT) {
        w->ended = true;
        TerminateProcess(w->process, 1);
    }
    return 0;
}

}  // namespace

bool ChildResult::passed() const
{
    // The exit code alone is not enough: a filter that matches no test, or a test that is skipped,
    // also ends with 0, but GoogleTest then reports 0 tests passed.
    return finished && exitCode == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos;
}

ChildResult RunChildTest(const std::string& filter, const char* envName, const std::string& envValue,
                         DWORD timeoutMs)
{
    ChildResult res;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return res;
    // Both ends were created inheritable; the child is to get only the one it writes to.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    // Disabled tests are allowed, so a child test can carry the DISABLED_ prefix and stay out of
    // ordinary runs.
    std::string cmd = std::string("\"") + exe + "\" --gtest_filter=" + filter + " --gtest_also_run_disabled_tests";
    // The child inherits a copy of this process's environment, so the variable is set just for the
    // start and removed right after it. Any value it had before is lost, and other threads see it
    // meanwhile.
    SetEnvironmentVariableA(envName, envValue.c_str());
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi;
    BOOL ok = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA(envName, nullptr);
    // While this process held a write end of its own, the read loop below would never see the end
    // of the pipe.
    CloseHandle(writeEnd);
    if (!ok) {
        res.output = "cannot start the child: " + std::to_string(GetLastError());
        CloseHandle(readEnd);
        return res;
    }
    // The pipe's write end is the child's only: reading ends when the child
    // ends, or is ended by the watcher after timeoutMs.
    ChildWatch watch{pi.hProcess, timeoutMs, false};
    HANDLE watcher = CreateThread(nullptr, 0, &WatchChild, &watch, 0, nullptr);
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) res.output.append(buf, n);
    // The output can end before the process does, and the exit code is valid only once it has
    // ended.
    WaitForSingleObject(pi.hProcess, INFINITE);
    if (watcher) {
        // The watcher uses both the process handle and the watch structure, so it is awaited
        // before either goes away.
        WaitForSingleObject(watcher, INFINITE);
        CloseHandle(watcher);
    }
    res.finished = !watch.ended;
    GetExitCodeProcess(pi.hProcess, &res.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);
    std::string shown;
    size_t pos = 0;
    while (pos < res.output.size()) {
        size_t nl = res.output.find('\n', pos);
        if (nl == std::string::npos) nl = res.output.size();
        // The prefix sets the child's lines apart, so that its GoogleTest result lines are not
        // taken for those of the parent.
        shown += "    | " + res.output.substr(pos, nl - pos) + "\n";
        pos = nl + 1;
    }
    printf("  child %s:\n%s", envValue.c_str(), shown.c_str());
    fflush(stdout);
    return res;
}

}  // namespace testsupport
