#include "TestSupport.h"
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef DBG_PRINTEXCEPTION_C
#define DBG_PRINTEXCEPTION_C 0x40010006
#endif

namespace testsupport {

static DebugCapture* s_capture = nullptr;

DebugCapture::DebugCapture()
{
    s_capture = this;
    handle_ = AddVectoredExceptionHandler(1, &DebugCapture::handler);
}

DebugCapture::~DebugCapture()
{
    if (handle_)
        RemoveVectoredExceptionHandler(handle_);
    s_capture = nullptr;
}

LONG CALLBACK DebugCapture::handler(PEXCEPTION_POINTERS info)
{
    EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->ExceptionCode == DBG_PRINTEXCEPTION_C && rec->NumberParameters >= 2 && s_capture) {
        size_t len = (size_t)rec->ExceptionInformation[0];
        const char* text = (const char*)rec->ExceptionInformation[1];
        if (text) {
            std::string s(text, len ? len - 1 : 0);
            std::lock_guard<std::mutex> lock(s_capture->mutex_);
            s_capture->messages_.push_back(s);
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

std::vector<std::string> DebugCapture::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::string DebugCapture::all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (auto& m : messages_) s += m;
    return s;
}

bool DebugCapture::contains(const std::string& text) const
{
    return all().find(text) != std::string::npos;
}

bool DebugCapture::waitFor(const std::string& text, DWORD timeoutMs) const
{
    DWORD start = GetTickCount();
    for (;;) {
        if (contains(text)) return true;
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(5);
    }
}

void DebugCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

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
    return "\\\\.\\COM" + std::to_string(port);
}

bool WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
    return (bool)f;
}

std::string ReadTextFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RemoveFileIfAny(const std::string& path)
{
    DeleteFileA(path.c_str());
}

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

std::string UnixToWindowsPath(const std::string& unixPath)
{
    if (unixPath.size() > 1 && unixPath[1] == ':') return unixPath;
    std::string s = "Z:" + unixPath;
    for (auto& c : s)
        if (c == '/') c = '\\';
    return s;
}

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
    int stride = ((w * 24 + 31) / 32) * 4;
    std::string f = "BM";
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

}  // namespace testsupport
