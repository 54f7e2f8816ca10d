// Helpers shared by the test programs (they run under wine).
#pragma once
#include <windows.h>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Collects what the process writes to the Windows debug output
// (OutputDebugStringA), while it exists. One at a time.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    std::vector<std::string> messages() const;   // each OutputDebugStringA call, as passed
    std::string all() const;                     // everything, concatenated
    bool contains(const std::string& text) const;
    // Waits up to timeoutMs for a message containing text.
    bool waitFor(const std::string& text, DWORD timeoutMs) const;
    void clear();
private:
    static LONG CALLBACK handler(PEXCEPTION_POINTERS info);
    PVOID handle_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A DebugCapture that prints what it caught when it goes while the running
// test has failed: the library's trace beside a failed row of a table run in
// a child test.
class RowTrace : public DebugCapture {
public:
    ~RowTrace();
};

// COM port numbers of the null-modem pairs the harness made for this program.
// pair 0..2; end 0 is the library's side by convention, end 1 the device side.
// The harness links only COM 300-899; other numbers are ports that do not exist.
int ComPort(int pair, int end);
// "\\\\.\\COMn"
std::string ComPath(int port);
// Reads whatever is still waiting at either end of a pair (left by an
// earlier device or library, such as a child test run before) and drops it.
void DrainPair(int pair);
// Takes one of this program's COM ports away, as a USB serial adapter that
// is pulled out: a handle still open on it fails every transfer from then
// on, the name opens nothing, and what the other end of the pair sends is
// lost. RestorePort brings it back under the same name (a new device: a
// handle from before stays dead). Each returns once the harness has done it:
// "" then, else why not.
std::string RemovePort(int port);
std::string RestorePort(int port);

// Files and folders (Windows paths).
bool WriteTextFile(const std::string& path, const std::string& text);
std::string ReadTextFile(const std::string& path);
bool FileExists(const std::string& path);
void RemoveFileIfAny(const std::string& path);
void MakeDirs(const std::string& path);
std::string CurrentDir();          // the program's own working folder, no trailing backslash
std::string ExeFolder();           // the folder of the test program, with trailing backslash
std::string WindowsFolder();       // e.g. C:\windows
std::string UnixToWindowsPath(const std::string& unixPath);  // Z:\...

// The bytes given as numbers, e.g. B({0x1B, 0x69}).
std::string B(std::initializer_list<int> bytes);

// Writes a bottom-up 24-bit Windows bitmap file of w x h dots, black where
// black(x, y) is true, white elsewhere.
bool WriteBmp(const std::string& path, int w, int h, const std::function<bool(int, int)>& black);

// Small valid Windows bitmap files of the kinds a bitmap file may be (1, 4,
// 8, 16, 24 and 32 bits per dot, palettes, bit-field masks, the short
// 12-byte header, the long 108- and 124-byte headers, top-down rows) and
// 8-bit and 4-bit run-length encoded files; each with its name.
struct BmpSample {
    std::string name;
    std::string bytes;
};
std::vector<BmpSample> SampleBmpFiles();

// Windows bitmap files of every kind the system loader reads, each of the
// same picture of w x h dots (black where black(x, y)), so that each must
// print exactly that picture: 1, 4, 8, 16, 24 and 32 bits per dot; the
// short, 40-, 108- and 124-byte headers; bit-field masks; top-down rows;
// 8-bit and 4-bit run-length streams (runs, literal runs, position changes,
// rows and a picture ended early, a stream without its end-of-picture code,
// codes after the end of line that completes the last row, a code cut by
// the stream's length while the file holds the rest);
// a pixel offset of 0; a last row short of its padding; palette counts above
// what the depth can index (entries there or not) and counts on depths
// without a palette. Pick w so that some depths have padding to cut (50:
// 2 bytes at 24 and 8 bits, 3 at 4 bits).
std::vector<BmpSample> BitmapFileKinds(int w, int h, const std::function<bool(int, int)>& black);

// The picture the bitmap-kind tests draw in every kind: runs, single dots,
// varied dots, white stretches inside rows and at their ends, and white top
// rows, so that a run-length stream has every code. True for a black dot.
bool KindsPicture(int x, int y);

// Run-length files of 16 x 8 dots whose streams or headers the loader would
// draw wrongly or past the picture: runs, literal runs and position changes
// past a row's end or cut by the end of the file, position changes past the
// last row; a stream longer than the file without an end; top-down rows; no
// stream length; the wrong depth.
std::vector<BmpSample> MalformedRunLengthFiles();

// Run-length files of 256 x 2 dots, 4096 bytes each, whose stream is a
// literal run of the bottom row's first 255 dots (LongLiteralPicture), its
// padding byte and the end-of-picture code, followed by filler codes to the
// end of the file: "8 bits, 255-dot literal run" and "4 bits, 255-dot
// literal run". claimed is the stream length the header gives; 0 gives the
// bytes from the pixels to the end of the file. The 8-bit stream is made so
// that a loader that skips no padding after a 255-byte literal run reads its
// dots as codes, draws nothing more, passes the end code and reads on
// through the filler to the stream's length.
std::vector<BmpSample> LongLiteralRunFiles(uint32_t claimed);
bool LongLiteralPicture(int x, int y);

// A deterministic mutation of a bitmap file, driven by *seed (advanced):
// truncated, the pixel offset past the end, huge or negative dimensions,
// flipped header bits, a changed header size, bit depth, palette count or
// compression, or a few of these at once. *what names what was done.
std::string MutateBmp(const std::string& file, uint32_t* seed, std::string* what = nullptr);

// The real DLL built by this project (copied next to a test when needed).
std::string DllPath();

// Millisecond clock.
DWORD Now();

// Runs call on a thread of its own and gives it up to limitMs. When it has
// not returned by then, release() is run (it must make the call end) and the
// call is awaited, so that a test of a time bound never leaves a call behind.
struct TimedCall {
    bool returned = false;   // within limitMs
    DWORD tookMs = 0;        // until it returned, or limitMs
};
TimedCall CallWithin(DWORD limitMs, const std::function<void()>& call, const std::function<void()>& release);

// Runs this program again with only the test `filter` names (a disabled one
// included) and the environment variable envName set to envValue for it.
// Its output is collected and shown indented under "child <envValue>:", so
// that its closing line is not taken for this program's; a child that has
// not ended after timeoutMs is ended.
struct ChildResult {
    bool finished = false;   // ended by itself within timeoutMs
    DWORD exitCode = 1;
    std::string output;
    // Finished with exit code 0 after GoogleTest reported its one test passed
    // (a crash ends the child before that line).
    bool passed() const;
};
ChildResult RunChildTest(const std::string& filter, const char* envName, const std::string& envValue,
                         DWORD timeoutMs);

}  // namespace testsupport
