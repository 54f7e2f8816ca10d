// The library's entry point.
#include <windows.h>
#include "api/Globals.h"

// Runs the library's load and unload steps; thread notifications are ignored, and loading reports
// success whatever ProcessAttach achieved.
BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID /*lpvReserved*/)
{
    switch (fdwReason) {
    case DLL_PROCESS_ATTACH:
        ProcessAttach(hinstDLL);
        break;
    case DLL_PROCESS_DETACH:
        ProcessDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
