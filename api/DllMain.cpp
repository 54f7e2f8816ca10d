// The library's entry point.
#include <windows.h>
#include "api/Globals.h"
#include "config/Settings.h"

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved)
{
    switch (fdwReason) {
    case DLL_PROCESS_ATTACH:
        ProcessAttach(hinstDLL);
        break;
    case DLL_PROCESS_DETACH:
        // Not null when the process exits (null on FreeLibrary).
        g_bProcessExiting = lpvReserved != nullptr;
        ProcessDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
