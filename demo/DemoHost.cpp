// A small host that loads the library as a point-of-sale application does
// (LoadLibrary, GetProcAddress) and shows what it finds.
#include <windows.h>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    std::string dll = argc > 1 ? argv[1] : "nuvex_io_stdcall.dll";
    HMODULE lib = LoadLibraryA(dll.c_str());
    if (!lib) {
        std::printf("cannot load %s (error %lu)\n", dll.c_str(), GetLastError());
        return 1;
    }
    char path[MAX_PATH] = {0};
    GetModuleFileNameA(lib, path, MAX_PATH);
    DWORD dummy = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &dummy);
    std::string version = "(none)";
    if (size) {
        std::string block(size, '\0');
        VS_FIXEDFILEINFO* info = nullptr;
        UINT len = 0;
        if (GetFileVersionInfoA(path, 0, size, &block[0]) &&
            VerQueryValueA(&block[0], "\\", (LPVOID*)&info, &len) && info) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%lu.%lu.%lu.%lu", HIWORD(info->dwProductVersionMS),
                          LOWORD(info->dwProductVersionMS), HIWORD(info->dwProductVersionLS),
                          LOWORD(info->dwProductVersionLS));
            version = buf;
        }
    }
    std::printf("loaded %s\nproduct version %s\n", path, version.c_str());
    FreeLibrary(lib);
    return 0;
}
