// Shows one message box without restricting where DLLs come from: the
// control that proves a planted DLL would be loaded by a program that does
// not restrict the search.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    MessageBoxA(nullptr, "A box without a restricted DLL search", "show_box.exe", MB_OK);
    return 0;
}
