// What a till program needs to drive nuvex_io_stdcall.dll: the exports as
// stdcall function pointers taken with GetProcAddress from a copy of the
// library that sits beside its own config.ini and "toppriority" file, the
// null-modem pairs of the run, code-page conversion, a generated logo bitmap
// and one sample receipt. Header only; shared by the demo host and the
// benchmarks that go through the library.
#pragma once
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace till {

typedef int(__stdcall* FnVoid)();
typedef void(__stdcall* FnVoidNoResult)();
typedef int(__stdcall* FnStr)(const char*);
typedef int(__stdcall* FnBuf)(char*);
typedef void(__stdcall* FnVersion)(char*);
typedef int(__stdcall* FnStrInt)(const char*, int);
typedef int(__stdcall* FnBalance)(unsigned, unsigned, unsigned);
typedef int(__stdcall* FnShowText)(int, int, int, const char*);
typedef int(__stdcall* FnProduct)(const char*, unsigned, int, int, const char*, int);

// COM numbers of pair i (0..2) from NUVEX_COM_PAIRS ("a:b,c:d,e:f"), end 0 the
// library's side, end 1 the device's; without the variable 200 + 2i + end.
inline int ComPort(int pair, int end)
{
    int a = 200 + 2 * pair, b = a + 1;
    char buf[256] = {0};
    if (GetEnvironmentVariableA("NUVEX_COM_PAIRS", buf, sizeof buf)) {
        const char* p = buf;
        for (int k = 0; k < pair && p; ++k) {
            p = std::strchr(p, ',');
            if (p) ++p;
        }
        if (!p || std::sscanf(p, "%d:%d", &a, &b) != 2) return -1;
    }
    return end == 0 ? a : b;
}

// UTF-8 text (as the sources are written) in the given code page (936 is what
// a till in the PRC hands to the library).
inline std::string FromUtf8(const std::string& utf8, UINT codePage = 936)
{
    if (utf8.empty()) return std::string();
    int wn = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), nullptr, 0);
    std::wstring w(wn, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), &w[0], wn);
    int n = WideCharToMultiByte(codePage, 0, w.data(), wn, nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(codePage, 0, w.data(), wn, &out[0], n, nullptr, nullptr);
    return out;
}

inline bool WriteFileBytes(const std::string& path, const std::string& bytes)
{
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(f, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
    CloseHandle(f);
    return ok && n == bytes.size();
}

inline std::string CurrentDir()
{
    char buf[MAX_PATH] = {0};
    DWORD n = GetCurrentDirectoryA(MAX_PATH, buf);
    std::string s(buf, n < MAX_PATH ? n : 0);
    if (!s.empty() && s.back() == '\\') s.pop_back();
    return s;
}

// The Unix path of a Windows path when running under wine (else the path).
inline std::string UnixPath(const std::string& windowsPath)
{
    typedef char*(__cdecl * FnUnix)(const WCHAR*);
    FnUnix fn = (FnUnix)GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    if (!fn) return windowsPath;
    std::wstring w(windowsPath.begin(), windowsPath.end());
    char* u = fn(w.c_str());
    if (!u) return windowsPath;
    std::string s(u);
    HeapFree(GetProcessHeap(), 0, u);
    return s;
}

// The Windows path of a Unix path under wine (else the path unchanged).
inline std::string WindowsPath(const std::string& unixPath)
{
    typedef WCHAR*(__cdecl * FnDos)(const char*);
    FnDos fn = (FnDos)GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name");
    if (!fn || unixPath.empty() || unixPath[0] != '/') return unixPath;
    WCHAR* w = fn(unixPath.c_str());
    if (!w) return unixPath;
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, w, -1, &s[0], n, nullptr, nullptr);
    HeapFree(GetProcessHeap(), 0, w);
    return s;
}

// The built library named by the environment variable NUVEX_DLL (a Unix or
// Windows path), as a Windows path; empty when it is not set.
inline std::string DllFromEnvironment()
{
    char buf[MAX_PATH] = {0};
    if (!GetEnvironmentVariableA("NUVEX_DLL", buf, sizeof buf)) return std::string();
    return WindowsPath(buf);
}

inline double Ms(const LARGE_INTEGER& a, const LARGE_INTEGER& b)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return (double)(b.QuadPart - a.QuadPart) * 1000.0 / (double)f.QuadPart;
}
inline LARGE_INTEGER Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

// A shop logo as a 1-bit Windows bitmap file (palette index 0 black), drawn
// with GDI: a framed badge with a scale pan, the shop's name and a tag line.
inline bool WriteLogoBmp(const std::string& path, int w = 400, int h = 136)
{
    struct {
        BITMAPINFOHEADER hdr;
        RGBQUAD colors[2];
    } info;
    std::memset(&info, 0, sizeof info);
    info.hdr.biSize = sizeof(BITMAPINFOHEADER);
    info.hdr.biWidth = w;
    info.hdr.biHeight = h;  // bottom-up, as in the file
    info.hdr.biPlanes = 1;
    info.hdr.biBitCount = 1;
    info.hdr.biCompression = BI_RGB;
    info.hdr.biXPelsPerMeter = info.hdr.biYPelsPerMeter = 7992;  // 203 dpi
    info.hdr.biClrUsed = info.hdr.biClrImportant = 2;
    info.colors[1].rgbRed = info.colors[1].rgbGreen = info.colors[1].rgbBlue = 0xFF;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateDIBSection(dc, (BITMAPINFO*)&info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dc || !bmp || !bits) {
        if (bmp) DeleteObject(bmp);
        if (dc) DeleteDC(dc);
        return false;
    }
    HGDIOBJ oldBmp = SelectObject(dc, bmp);
    PatBlt(dc, 0, 0, w, h, WHITENESS);
    HPEN pen = CreatePen(PS_SOLID, 5, RGB(0, 0, 0));
    HPEN thin = CreatePen(PS_SOLID, 3, RGB(0, 0, 0));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    RoundRect(dc, 3, 3, w - 3, h - 3, 36, 36);
    // A scale: post, beam and two pans.
    SelectObject(dc, thin);
    int cx = 70;
    MoveToEx(dc, cx, 30, nullptr);
    LineTo(dc, cx, 106);
    MoveToEx(dc, cx - 40, 40, nullptr);
    LineTo(dc, cx + 40, 40);
    MoveToEx(dc, cx - 22, 108, nullptr);
    LineTo(dc, cx + 22, 108);
    SelectObject(dc, GetStockObject(BLACK_BRUSH));
    Chord(dc, cx - 58, 48, cx - 18, 88, cx - 58, 68, cx - 18, 68);
    Chord(dc, cx + 18, 48, cx + 58, 88, cx + 18, 68, cx + 58, 68);
    Ellipse(dc, cx - 7, 24, cx + 7, 38);
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    MoveToEx(dc, cx - 40, 40, nullptr);
    LineTo(dc, cx - 52, 68);
    MoveToEx(dc, cx - 40, 40, nullptr);
    LineTo(dc, cx - 24, 68);
    MoveToEx(dc, cx + 40, 40, nullptr);
    LineTo(dc, cx + 24, 68);
    MoveToEx(dc, cx + 40, 40, nullptr);
    LineTo(dc, cx + 52, 68);
    // Name and tag line.
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    HFONT big = CreateFontA(-64, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                            NONANTIALIASED_QUALITY, DEFAULT_PITCH, "Arial");
    HFONT small = CreateFontA(-24, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                              CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH, "Arial");
    HGDIOBJ oldFont = SelectObject(dc, big);
    TextOutA(dc, 140, 14, "NUVEX", 5);
    SelectObject(dc, small);
    TextOutA(dc, 144, 90, "fresh market", 12);
    SelectObject(dc, oldFont);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(big);
    DeleteObject(small);
    DeleteObject(pen);
    DeleteObject(thin);
    GdiFlush();

    const int stride = ((w + 31) / 32) * 4;
    BITMAPFILEHEADER fh;
    std::memset(&fh, 0, sizeof fh);
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof info;
    fh.bfSize = fh.bfOffBits + (DWORD)stride * h;
    info.hdr.biSizeImage = (DWORD)stride * h;
    std::string file((const char*)&fh, sizeof fh);
    file.append((const char*)&info, sizeof info);
    file.append((const char*)bits, (size_t)stride * h);
    SelectObject(dc, oldBmp);
    DeleteObject(bmp);
    DeleteDC(dc);
    return WriteFileBytes(path, file);
}

// The library as a till loads it: a copy of the DLL in folder, beside the
// config.ini given and a "toppriority" file, so that this config.ini is the
// one it reads.
class Library {
public:
    ~Library() { unload(); }

    bool install(const std::string& folder, const std::string& dllSource, const std::string& ini)
    {
        folder_ = folder;
        CreateDirectoryA(folder.c_str(), nullptr);
        path_ = folder + "\\nuvex_io_stdcall.dll";
        if (!CopyFileA(dllSource.c_str(), path_.c_str(), FALSE)) {
            error_ = "cannot copy " + dllSource + " to " + path_;
            return false;
        }
        if (!WriteFileBytes(folder + "\\config.ini", ini) || !WriteFileBytes(folder + "\\toppriority", "")) {
            error_ = "cannot write config.ini or toppriority in " + folder;
            return false;
        }
        return true;
    }

    bool load()
    {
        module_ = LoadLibraryA(path_.c_str());
        if (!module_) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " (error %lu)", GetLastError());
            error_ = "LoadLibrary " + path_ + buf;
            return false;
        }
        bool ok = true;
        ok &= get(read_standard, "read_standard");
        ok &= get(send_tare, "send_tare");
        ok &= get(PrintText, "PrintText");
        ok &= get(PrintBitmap, "PrintBitmap");
        ok &= get(PrintJsonFmt, "PrintJsonFmt");
        ok &= get(PrintCommand, "PrintCommand");
        ok &= get(CutPaper, "CutPaper");
        ok &= get(OpenCashDrawerEx, "OpenCashDrawerEx");
        ok &= get(ShowProduct, "ShowProduct");
        ok &= get(ShowBalance, "ShowBalance");
        ok &= get(ShowDisplayText, "ShowDisplayText");
        ok &= get(ClearDisplayText, "ClearDisplayText");
        ok &= get(Version, "Version");
        ok &= get(ResetScale, "ResetScale");
        return ok;
    }

    // Unloads the library; returns how long FreeLibrary took (ms).
    DWORD unload()
    {
        if (!module_) return 0;
        DWORD t0 = GetTickCount();
        FreeLibrary(module_);
        module_ = nullptr;
        return GetTickCount() - t0;
    }

    const std::string& error() const { return error_; }
    const std::string& folder() const { return folder_; }

    FnBuf read_standard = nullptr;
    FnStr send_tare = nullptr;
    FnStrInt PrintText = nullptr;
    FnStr PrintBitmap = nullptr;
    FnStr PrintJsonFmt = nullptr;
    FnStrInt PrintCommand = nullptr;
    FnVoid CutPaper = nullptr;
    FnVoid OpenCashDrawerEx = nullptr;
    FnProduct ShowProduct = nullptr;
    FnBalance ShowBalance = nullptr;
    FnShowText ShowDisplayText = nullptr;
    FnVoid ClearDisplayText = nullptr;
    FnVersion Version = nullptr;
    FnVoidNoResult ResetScale = nullptr;

private:
    template <typename F>
    bool get(F& fn, const char* name)
    {
        fn = reinterpret_cast<F>(GetProcAddress(module_, name));
        if (!fn) error_ += std::string(error_.empty() ? "" : ", ") + "no export " + name;
        return fn != nullptr;
    }

    std::string folder_, path_, error_;
    HMODULE module_ = nullptr;
};

// "[CONFIG]" with the given lines, then "[DEBUG]" with its lines.
inline std::string Ini(const std::string& config, const std::string& debug = "MESSAGE=0\r\n")
{
    return "[CONFIG]\r\n" + config + "[DEBUG]\r\n" + debug;
}
inline std::string Key(const std::string& key, const std::string& value) { return key + "=" + value + "\r\n"; }
inline std::string Key(const std::string& key, int value) { return Key(key, std::to_string(value)); }

// One receipt through the print exports. Texts are written here in UTF-8 and
// handed over in code page 936, as a till in the PRC does. logoPath: a bitmap
// file for PrintBitmap. Returns the number of calls that did not answer 240;
// *firstBad, when given, receives a description of the first of them.
struct ReceiptLine {
    const char* text;  // UTF-8
    int fontSize;      // points
};

inline const char* ReceiptLayoutUtf8()
{
    // Every value is a string; positions and sizes in millimetres.
    return "{\"name\": \"payment\", \"size\": \"62, 30\", \"items\": ["
           "{\"type\": \"rect\", \"startpos\": \"0, 1\", \"endpos\": \"60, 29\"},"
           "{\"type\": \"text\", \"value\": \"应付 Total\", \"startpos\": \"3, 3\", \"size\": \"12\"},"
           "{\"type\": \"text\", \"value\": \"15.80\", \"startpos\": \"40, 3\", \"size\": \"12\"},"
           "{\"type\": \"text\", \"value\": \"实收 Cash\", \"startpos\": \"3, 11\", \"size\": \"10\"},"
           "{\"type\": \"text\", \"value\": \"20.00\", \"startpos\": \"42, 11\", \"size\": \"10\"},"
           "{\"type\": \"line\", \"startpos\": \"3, 18\", \"endpos\": \"57, 18\"},"
           "{\"type\": \"text\", \"value\": \"找零 Change\", \"startpos\": \"3, 20\", \"size\": \"10\"},"
           "{\"type\": \"text\", \"value\": \"4.20\", \"startpos\": \"44, 20\", \"size\": \"10\"}"
           "]}";
}

inline int PrintReceipt(const Library& lib, const std::string& logoPath, std::string* firstBad = nullptr)
{
    static const ReceiptLine head[] = {
        {"努维生鲜超市  NUVEX Market", 12},
        {"收银台 Till 02    No. 000123", 9},
        {"2026-12-26 13:14    收银员 Cashier: 李明", 9},
        {"--------------------------------------------", 9},
        {"苹果 Apples   1.234 kg x 12.80    15.80", 10},
        {"--------------------------------------------", 9},
    };
    static const ReceiptLine tail[] = {
        {"谢谢惠顾，欢迎再来！", 12},
        {"Thank you, please come again!", 10},
    };
    int bad = 0;
    auto check = [&](int r, const std::string& what) {
        if (r == 240) return;
        if (!bad && firstBad) *firstBad = what + " returned " + std::to_string(r);
        ++bad;
    };
    check(lib.PrintBitmap(logoPath.c_str()), "PrintBitmap");
    for (const ReceiptLine& l : head)
        check(lib.PrintText(FromUtf8(l.text).c_str(), l.fontSize), std::string("PrintText(") + l.text + ")");
    check(lib.PrintJsonFmt(FromUtf8(ReceiptLayoutUtf8()).c_str()), "PrintJsonFmt");
    for (const ReceiptLine& l : tail)
        check(lib.PrintText(FromUtf8(l.text).c_str(), l.fontSize), std::string("PrintText(") + l.text + ")");
    check(lib.CutPaper(), "CutPaper");
    check(lib.OpenCashDrawerEx(), "OpenCashDrawerEx");
    return bad;
}

// The drawer kick that ends the receipt: once it has arrived the whole job
// has (the printer thread sends the jobs in order).
inline const std::string& DrawerKick()
{
    static const std::string kick("\x1B\x70\x00\x14\x14", 5);
    return kick;
}

}  // namespace till
