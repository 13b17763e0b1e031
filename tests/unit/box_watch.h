// Windows: watches for the real message box while a call runs. A thread
// timer, which the box's own message loop dispatches, runs an inspection
// while the box is up and then presses OK. Without a display the box
// returns at once and nothing is seen.
#pragma once

#include <windows.h>

#include <string.h>

namespace box_watch {

inline void (*Inspection)() = nullptr;
inline bool BoxSeen = false;

inline BOOL CALLBACK PressOk(HWND window, LPARAM) {
    char className[16];
    if (GetClassNameA(window, className, sizeof className) > 0 &&
        strcmp(className, "#32770") == 0) { // the class of a message box
        PostMessageA(window, WM_COMMAND, IDOK, 0);
        BoxSeen = true;
    }
    return TRUE;
}

inline void CALLBACK InspectAndPressOk(HWND, UINT, UINT_PTR, DWORD) {
    if (!BoxSeen && Inspection != nullptr)
        Inspection();
    EnumThreadWindows(GetCurrentThreadId(), PressOk, 0);
}

// Runs `call`; true when it showed a box. `inspection` runs once while the
// box is up.
template <typename Call> bool ShowsABox(Call call, void (*inspection)() = nullptr) {
    Inspection = inspection;
    BoxSeen = false;
    UINT_PTR timer = SetTimer(nullptr, 0, 300, InspectAndPressOk);
    call();
    KillTimer(nullptr, timer);
    return BoxSeen;
}

// Whether boxes can be shown here: Wine without a display cannot.
inline bool CanShowBoxes() {
    return ShowsABox([] { MessageBoxA(nullptr, "Can a box be shown here?", "probe", MB_OK); });
}

} // namespace box_watch
