// The message box of our POSIX layer: a line on standard error. It has a
// file of its own, so that a test program can link a box of its own instead.
#include "platform/linux/win32/emulation.h"

#include <stdio.h>

int MessageBoxA(HWND /*owner*/, LPCSTR text, LPCSTR caption, UINT /*type*/) {
    fprintf(stderr, "%s: %s\n", caption, text);
    fflush(stderr);
    return IDOK;
}
