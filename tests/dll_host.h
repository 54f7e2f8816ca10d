// Loads the real library as a point-of-sale application does: a copy of the
// built DLL in a folder of the test's own, beside a config.ini and a
// "toppriority" file (so that this config.ini is the one the library reads),
// LoadLibrary, and the exports through GetProcAddress by name or by ordinal,
// called through stdcall function pointers.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include "TestSupport.h"

namespace dllhost {

typedef int(__stdcall* FnVoid)();
typedef void(__stdcall* FnVoidNoResult)();
typedef int(__stdcall* FnInt)(int);
typedef int(__stdcall* FnStr)(const char*);
typedef int(__stdcall* FnBuf)(char*);
typedef void(__stdcall* FnVersion)(char*);
typedef bool(__stdcall* FnBool)();
typedef int(__stdcall* FnStrInt)(const char*, int);
typedef int(__stdcall* FnIntStr)(int, const char*);
typedef int(__stdcall* FnIntIntStr)(int, int, const char*);
typedef unsigned(__stdcall* FnErrMsg)(char*, unsigned);
typedef int(__stdcall* FnBalance)(unsigned, unsigned, unsigned);
typedef int(__stdcall* FnShowText)(int, int, int, const char*);
typedef int(__stdcall* FnProduct)(const char*, unsigned, int, int, const char*, int);

class Library {
public:
    // folder: a sub-folder of the test's working folder; ini: the text of config.ini.
    Library(const std::string& folder, const std::string& ini)
    {
        dir_ = testsupport::CurrentDir() + "\\" + folder;
        testsupport::MakeDirs(dir_);
        path_ = dir_ + "\\nuvex_io_stdcall.dll";
        writeIni(ini);
        testsupport::WriteTextFile(dir_ + "\\toppriority", "");
    }
    ~Library() { unload(); }

    void writeIni(const std::string& ini) { testsupport::WriteTextFile(dir_ + "\\config.ini", ini); }

    bool load()
    {
        if (module_) return true;
        std::string src = testsupport::DllPath();
        if (src.empty() || !CopyFileA(src.c_str(), path_.c_str(), FALSE)) {
            ADD_FAILURE() << "cannot copy the library from '" << src << "' (NUVEX_DLL): " << GetLastError();
            fprintf(stderr, "cannot copy the library: %lu\n", GetLastError());
            return false;
        }
        module_ = LoadLibraryA(path_.c_str());
        if (!module_) {
            ADD_FAILURE() << "LoadLibrary failed: " << GetLastError();
            fprintf(stderr, "LoadLibrary failed: %lu\n", GetLastError());
        }
        return module_ != nullptr;
    }
    // Unloads and returns how long FreeLibrary took (ms).
    DWORD unload()
    {
        if (!module_) return 0;
        DWORD t0 = GetTickCount();
        FreeLibrary(module_);
        module_ = nullptr;
        return GetTickCount() - t0;
    }
    HMODULE module() const { return module_; }
    const std::string& dir() const { return dir_; }

    template <typename F>
    F fn(const char* name) const
    {
        FARPROC p = module_ ? GetProcAddress(module_, name) : nullptr;
        if (!p) ADD_FAILURE() << "no export " << name;
        return reinterpret_cast<F>(p);
    }
    template <typename F>
    F ordinal(int n) const
    {
        FARPROC p = module_ ? GetProcAddress(module_, MAKEINTRESOURCEA(n)) : nullptr;
        if (!p) ADD_FAILURE() << "no export with ordinal " << n;
        return reinterpret_cast<F>(p);
    }

private:
    std::string dir_, path_;
    HMODULE module_ = nullptr;
};

// One library for a whole test program, loaded by the first test that asks
// and left loaded until the program ends (as a till keeps it). Reloading
// within one process is avoided where serial ports were used: under wine a
// serial monitor thread ended by force at close or unload can leave the
// loader locked, and a later load then hangs.
class SharedLibrary {
public:
    static Library& get(const std::string& folder, const std::string& ini)
    {
        static Library* lib = nullptr;
        if (!lib) {
            lib = new Library(folder, ini);
            lib->load();
        }
        return *lib;
    }
};

// "[CONFIG]" followed by the given lines.
inline std::string Ini(const std::string& configLines, const std::string& debugLines = std::string())
{
    std::string s = "[CONFIG]\r\n" + configLines;
    if (!debugLines.empty()) s += "[DEBUG]\r\n" + debugLines;
    return s;
}

inline std::string Key(const std::string& key, const std::string& value)
{
    return key + "=" + value + "\r\n";
}
inline std::string Key(const std::string& key, int value)
{
    return Key(key, std::to_string(value));
}

// read_standard on a thread of its own, given up to limitMs; when it has not
// returned by then, release() must make it end (a test of a time bound never
// leaves a read inside the library).
struct TimedRead {
    int result = 0;
    DWORD tookMs = 0;
    bool returned = false;
};

inline TimedRead ReadWithin(FnBuf read, DWORD limitMs, const std::function<void()>& release)
{
    TimedRead r;
    char rec[64];
    testsupport::TimedCall c = testsupport::CallWithin(limitMs, [&] { r.result = read(rec); }, release);
    r.returned = c.returned;
    r.tookMs = c.tookMs;
    return r;
}

// One read_standard into a 50-byte record (the buffer filled with 'x'
// first, so that bytes the library leaves alone show), with its fields as
// texts up to their first NUL.
struct Record {
    int result = 0;
    std::string bytes;   // 50 bytes
    std::string text(size_t offset, size_t length) const
    {
        std::string f = bytes.substr(offset, length);
        return f.substr(0, f.find('\0'));
    }
    std::string weight() const { return text(1, 7); }
    std::string tare() const { return text(9, 8); }
    std::string unitPrice() const { return text(18, 6); }
    std::string totalPrice() const { return text(25, 7); }
    unsigned rangeBits() const { return (unsigned char)bytes[0] & 0x18u; }   // 0x10 over, 0x08 under
    std::string describe() const
    {
        char b[80];
        snprintf(b, sizeof b, "%d status 0x%02X weight '%s' tare '%s'", result, (unsigned char)bytes[0],
                 weight().c_str(), tare().c_str());
        return b;
    }
};

inline Record ReadRecord(Library& lib)
{
    char buf[64];
    memset(buf, 'x', sizeof buf);
    Record r;
    r.result = lib.fn<FnBuf>("read_standard")(buf);
    r.bytes.assign(buf, 50);
    return r;
}

}  // namespace dllhost
