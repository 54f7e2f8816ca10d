/*
 * Support code for the tests: it captures debug output, finds ports, files and folders, builds BMP
 * pictures and damages copies of them, and times calls that may hang. Captured text comes from a
 * process-wide exception handler that passes it to the one current DebugCapture through s_capture.
 * BMP files are assembled as byte strings, low byte first, and MutateBmp draws every choice from
 * the caller's seed, so the same file and seed give the same damage again. Port numbers and the
 * library's path come from environment variables.
 */
#include "TestSupport.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef DBG_PRINTEXCEPTION_C
#define DBG_PRINTEXCEPTION_C 0x40010006
#endif

namespace testsupport {

// The handler is a static callback with no context argument, so it finds its object here. One
// capture at a time: a second one would take over the messages of the first.
static DebugCapture* s_capture = nullptr;

DebugCapture::DebugCapture()
{
    // Set before the handler is registered, so a message from another thread already finds its
    // target.
    s_capture = this;
    handle_ = AddVectoredExceptionHandler(1, &DebugCapture::handler);
}

DebugCapture::~DebugCapture()
{
    if (handle_)
        RemoveVectoredExceptionHandler(handle_);
    // Cleared only after the handler is removed; the handler also checks it for null before use.
    s_capture = nullptr;
}

// OutputDebugStringA raises this exception with two parameters, the text's length including its
// NUL and the text's address. The handler runs on the thread that wrote the message, hence the
// lock around the list.
LONG CALLBACK DebugCapture::handler(PEXCEPTION_POINTERS info)
{
    EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->ExceptionCode == DBG_PRINTEXCEPTION_C && rec->NumberParameters >= 2 && s_capture) {
        size_t len = (size_t)rec->ExceptionInformation[0];
        const char* text = (const char*)rec->ExceptionInformation[1];
        if (text) {
            // Drops the NUL from the count: "abc" arrives with length 4 and is stored as 3
            // characters. A length of 0 gives an empty string instead of wrapping round.
            std::string s(text, len ? len - 1 : 0);
            std::lock_guard<std::mutex> lock(s_capture->mutex_);
            s_capture->messages_.push_back(s);
        }
    }
    // The exception is only watched, never handled here, so other exceptions and the normal course
    // of debug output go on as without a capture.
    return EXCEPTION_CONTINUE_SEARCH;
}

std::vector<std::string> DebugCapture::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Joins the messages with nothing between them, so contains() also finds text that was written in
// several pieces.
std::string DebugCapture::all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (auto& m : messages_) s += m;
    return s;
}

bool DebugCapture::contains(const std::string& text) const
{
    // all() takes the lock itself; holding mutex_ here as well would lock a non-recursive mutex
    // twice.
    return all().find(text) != std::string::npos;
}

bool DebugCapture::waitFor(const std::string& text, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    for (;;) {
        // Looks before checking the time, so a timeout of 0 still gives one look.
        if (contains(text)) return true;
        // The unsigned difference stays right when the tick count wraps past zero.
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(5);
    }
}

void DebugCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

// Returns the port number at one end of a pair. With NUVEX_COM_PAIRS set to "20:21,30:31", pair 1
// end 0 gives 30 and any other end gives 31; a pair beyond the list gives -1. Without the
// variable, pair 1 end 1 gives 10 + 2 + 1 = 13.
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
            int a = 0, b = 0;
            sscanf(item.c_str(), "%d:%d", &a, &b);
            return end == 0 ? a : b;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
        ++idx;
    }
    return -1;
}

std::string ComPath(int port)
{
    // The device prefix is required for COM10 and above; the lower numbers accept it too.
    return "\\\\.\\COM" + std::to_string(port);
}

bool WriteTextFile(const std::string& path, const std::string& text)
{
    // Binary mode keeps the "\r\n" that callers write from becoming "\r\r\n".
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
    return (bool)f;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadTextFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path)
{
    // Also true for a folder.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RemoveFileIfAny(const std::string& path)
{
    DeleteFileA(path.c_str());
}

// Creates each parent as its separator is reached, then the whole path: "C:\a\b" makes "C:\a" and
// then "C:\a\b", while the bare "C:" is skipped. Results are ignored, since a folder that already
// exists makes the call fail too.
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

// Returned without a trailing backslash, so callers add "\\name" themselves; ExeFolder() keeps its
// backslash.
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

// Builds a string that may hold zero bytes, at which a plain literal would end.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes) s += (char)(unsigned char)b;
    return s;
}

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

bool WriteBmp(const std::string& path, int w, int h, const std::function<bool(int, int)>& black)
{
    // BMP rows are padded to a multiple of 4 bytes: for w = 37, (888 + 31) / 32 = 28 and 28 * 4 =
    // 112, which is 111 pixel bytes and one of padding.
    int stride = ((w * 24 + 31) / 32) * 4;
    std::string f = "BM";
    // Pixels start at byte 54, after the 14-byte file header and the 40-byte picture header. The
    // order of the writes below is the file's layout.
    Put32(f, 54 + (uint32_t)stride * h);
    Put32(f, 0);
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
    // A positive height means the bottom row is stored first.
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

struct BmpSpec {
    const char* name;
    int bits;
    int headerSize;        // 12, 40, 108 or 124
    uint32_t compression;  // 0 rows as they are, 1 run-length (8 bits), 3 bit-field masks
    bool topDown;
};

// Row bytes of a test picture: blocks of black (0) and white (FF) bytes.
std::string PictureRow(int y, size_t stride)
{
    std::string row(stride, '\0');
    // Blocks are 3 bytes wide and swap colour every two rows: bytes 0 to 2 are black in rows 0 and
    // 1, and white in rows 2 and 3. The padding bytes follow the same pattern.
    for (size_t x = 0; x < stride; ++x) row[x] = ((x / 3 + (size_t)y / 2) % 2) ? (char)0xFF : '\0';
    return row;
}

// Builds one file from its spec: file header, picture header, masks or palette, then pixels. The
// pixels are made first because the headers hold their size.
std::string BmpFileBytes(const BmpSpec& spec, int w, int h)
{
    const bool core = spec.headerSize == 12;
    const int colours = spec.bits <= 8 ? 1 << spec.bits : 0;
    // The 12-byte header goes with 3-byte palette entries; the longer ones use a fourth byte,
    // written as 0.
    const int entry = core ? 3 : 4;
    // Only after a 40-byte header are the masks a separate 12-byte block; the 108- and 124-byte
    // headers contain them.
    const int masks = (spec.compression == 3 && spec.headerSize == 40) ? 12 : 0;
    const size_t stride = (size_t)(((w * spec.bits + 31) / 32) * 4);

    std::string pixels;
    if (spec.compression == 1) {
        for (int y = 0; y < h; ++y) {
            // The run count is a single byte, so w must not exceed 255.
            pixels += (char)w;  // one run of the whole row
            pixels += (y % 2) ? '\0' : (char)0xFF;
            pixels += B({0, 0});  // end of line
        }
        pixels += B({0, 1});  // end of picture
    } else {
        for (int y = 0; y < h; ++y) pixels += PictureRow(y, stride);
    }

    // Must match exactly what is written below. The 8-bit file with the short header gives 14 + 12
    // + 0 + 256 * 3 = 794.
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
        // A negative height marks the top row as first: -23 is stored as FFFFFFE9.
        Put32(f, (uint32_t)(spec.topDown ? -h : h));
        Put16(f, 1);
        Put16(f, (uint16_t)spec.bits);
        Put32(f, spec.compression);
        Put32(f, (uint32_t)pixels.size());
        Put32(f, 2835);
        Put32(f, 2835);
        Put32(f, (uint32_t)colours);
        Put32(f, 0);
        const uint32_t r = spec.bits == 16 ? 0xF800 : 0xFF0000, g = spec.bits == 16 ? 0x07E0 : 0xFF00,
                       b = spec.bits == 16 ? 0x001F : 0xFF;
        // Adds 16 bytes of masks, 4 of colour space and 48 of zeros to the 40 already written,
        // which makes 108; the 16 more below make 124.
        if (spec.headerSize >= 108) {
            Put32(f, r);
            Put32(f, g);
            Put32(f, b);
            Put32(f, 0);
            Put32(f, 0x73524742);  // sRGB
            f += std::string(36 + 12, '\0');  // end points, gamma
            if (spec.headerSize == 124) f += std::string(16, '\0');  // intent, profile, reserved
        } else if (masks) {
            Put32(f, r);
            Put32(f, g);
            Put32(f, b);
        }
    }
    for (int i = 0; i < colours; ++i) {
        // An even grey ramp from 0 to 255: with 16 colours the step is 17, with 2 colours the
        // entries are 0 and 255.
        const uint8_t level = (uint8_t)(colours > 1 ? i * 255 / (colours - 1) : 0);
        f += (char)level;
        f += (char)level;
        f += (char)level;
        if (!core) f += '\0';
    }
    return f + pixels;
}

// Advances the caller's seed in place. The low 8 bits are dropped because in a generator of this
// kind they repeat after short periods, and callers take small remainders. Results are below 2^24.
uint32_t NextRandom(uint32_t* seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    return *seed >> 8;
}

void Set16(std::string& f, size_t at, uint32_t v)
{
    // Bytes past the end are skipped, since an earlier change may have cut the file inside its
    // headers.
    for (size_t i = 0; i < 2 && at + i < f.size(); ++i) f[at + i] = (char)(v >> (8 * i));
}

void Set32(std::string& f, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4 && at + i < f.size(); ++i) f[at + i] = (char)(v >> (8 * i));
}

uint32_t Get32(const std::string& f, size_t at)
{
    uint32_t v = 0;
    // Bytes past the end count as 0.
    for (size_t i = 0; i < 4 && at + i < f.size(); ++i) v |= (uint32_t)(uint8_t)f[at + i] << (8 * i);
    return v;
}

template <size_t N>
uint32_t Pick(const uint32_t (&values)[N], uint32_t* seed)
{
    return values[NextRandom(seed) % N];
}

// Makes one change, chosen by the seed, and appends a note of it to what. The number and order of
// the draws matter: changing either gives every existing seed a different result.
void MutateOnce(std::string& f, uint32_t* seed, std::string* what)
{
    // Header size and pixel offset are read from the current bytes, so after an earlier change
    // they may already be damaged.
    const bool core = Get32(f, 14) == 12;
    size_t headerEnd = Get32(f, 10);  // headers and palette: everything before the pixels
    // An unusable offset makes the whole file count as headers. It stays 0 only for an empty file,
    // which the loop in case 4 checks before taking a remainder.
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
        static const uint32_t sizes[] = {0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000, 1000000, 46341, 0xFFFFFC18, 0xFFFF};
        const uint32_t v = Pick(sizes, seed);
        const bool height = NextRandom(seed) % 2;
        snprintf(note, sizeof note, "%s %08X", height ? "height" : "width", (unsigned)v);
        // The short header has 16-bit dimensions at 18 and 20, so only the low half is stored:
        // 0x10000 becomes 0, although the note shows the full value.
        if (core) Set16(f, height ? 20 : 18, v);
        else Set32(f, height ? 22 : 18, v);
        break;
    }
    case 4: {  // flipped bits in the headers and the palette
        const int flips = 1 + (int)(NextRandom(seed) % 4);
        std::string n = "flipped";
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
        // In a file with the short header these bytes belong to the palette or the pixels, as do
        // those at 30 in the compression case.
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
    };
    std::vector<BmpSample> out;
    // A width of 37 leaves padding in the rows of every depth but 32 bits: 37 bytes become 40 at 8
    // bits, 74 become 76 at 16 bits.
    for (const BmpSpec& s : specs) out.push_back({s.name, BmpFileBytes(s, 37, 23)});
    return out;
}

std::string MutateBmp(const std::string& file, uint32_t* seed, std::string* what)
{
    std::string f = file;
    if (what) what->clear();
    // Mostly one change; now and then two or three at once.
    const uint32_t r = NextRandom(seed) % 8;
    // Of the eight values, 0 to 5 give one change, 6 gives two and 7 gives three.
    const int changes = r < 6 ? 1 : (int)r - 4;
    for (int i = 0; i < changes; ++i) MutateOnce(f, seed, what);
    return f;
}

// Empty when NUVEX_DLL is not set, which callers must check before loading.
std::string DllPath()
{
    char buf[MAX_PATH] = {0};
    if (!GetEnvironmentVariableA("NUVEX_DLL", buf, sizeof buf)) return std::string();
    return UnixToWindowsPath(buf);
}

DWORD Now()
{
    return GetTickCount();
}

namespace {
DWORD WINAPI RunCall(LPVOID p)
{
    (*static_cast<const std::function<void()>*>(p))();
    return 0;
}
}  // namespace

// Runs call on a thread of its own so that a hang can be measured. If it overruns limitMs, release
// must make it return, as the wait after it has no limit. If the thread cannot be created, the
// call is not run and the default result comes back.
TimedCall CallWithin(DWORD limitMs, const std::function<void()>& call, const std::function<void()>& release)
{
    TimedCall r;
    DWORD t0 = Now();
    HANDLE t = CreateThread(nullptr, 0, RunCall, const_cast<std::function<void()>*>(&call), 0, nullptr);
    if (!t) return r;
    r.returned = WaitForSingleObject(t, limitMs) == WAIT_OBJECT_0;
    // Taken before release(), so an overrun shows the time up to the limit and not the time needed
    // to free the call.
    r.tookMs = Now() - t0;
    if (!r.returned) {
        release();
        // The thread uses the caller's function object by address, so this must not return while
        // it still runs.
        WaitForSingleObject(t, INFINITE);
    }
    CloseHandle(t);
    return r;
}

}  // namespace testsupport
