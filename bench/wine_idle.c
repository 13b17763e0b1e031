// A Windows program that does only what every run of the installer does
// besides its work: it starts, loads KERNEL32, USER32 and msvcrt, and shows
// a message box (which, under Wine without a display, returns at once). Its
// peak memory under Wine is Wine's own share of the installer's.
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
    (void)instance;
    (void)previous;
    (void)commandLine;
    (void)show;
    MessageBoxA(NULL, "idle", "idle", MB_OK);
    return 0;
}
