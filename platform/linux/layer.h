// What the files of our POSIX layer share among themselves.
#pragma once

#include "platform/platform.h"

// Sets the last error to the Win32 code for the current errno and returns
// FALSE, so that a failing operation can end with `return FailWithErrno();`.
BOOL FailWithErrno(void);

// The same for the errno value `value`.
BOOL FailWithErrnoValue(int value);

// Sets the last error to `code` and returns FALSE.
BOOL FailWithCode(DWORD code);
