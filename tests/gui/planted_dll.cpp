// A DLL planted beside a program under a system DLL's name (uxtheme.dll):
// when it is loaded it leaves a marker file, at the path that the
// environment variable ZV_PLANTED_MARKER names, and then refuses to load,
// so that the real DLL serves in its place.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    char marker[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("ZV_PLANTED_MARKER", marker, sizeof marker);
    if (length > 0 && length < sizeof marker) {
        HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    return FALSE;
}
