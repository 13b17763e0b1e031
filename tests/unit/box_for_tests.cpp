// The POSIX unit tests' own message box (see box_for_tests.h).
#include "box_for_tests.h"

#include "platform/platform.h"

BoxRecord BoxesShown;

int MessageBoxA(HWND /*owner*/, LPCSTR text, LPCSTR /*caption*/, UINT /*type*/) {
    ++BoxesShown.shown;
    BoxesShown.lastText = text;
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("fnstcw %0" : "=m"(BoxesShown.x87Control));
    __asm__ volatile("fldcw %0" ::"m"(X87ControlLeftByBox));
#if defined(__x86_64__)
    __asm__ volatile("stmxcsr %0" : "=m"(BoxesShown.mxcsr));
    __asm__ volatile("ldmxcsr %0" ::"m"(MxcsrLeftByBox));
#endif
#endif
    return IDOK;
}
