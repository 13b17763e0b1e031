// What the files of our POSIX layer share among themselves, and with the
// port's entry point.
#pragma once

#include "platform/platform.h"

// Sets the last error to the Win32 code for the current errno and returns
// FALSE, so that a failing operation can end with `return FailWithErrno();`.
BOOL FailWithErrno(void);

// The same for the errno value `value`.
BOOL FailWithErrnoValue(int value);

// Sets the last error to `code` and returns FALSE.
BOOL FailWithCode(DWORD code);

// Records the program's arguments as the process's command line: they are
// joined with single spaces, as far as a Win32 command line may reach.
void RecordCommandLine(int argc, char **argv);
