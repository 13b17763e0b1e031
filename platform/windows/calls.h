// The functions of Windows that this side looks up at run time rather than
// imports, so that the program imports only what every Windows has by
// name: each is looked up once, by name, and kept; nullptr where this
// Windows lacks it.
#pragma once

#include "platform/platform.h"

// NtQueryInformationFile (ntdll), the kernel's own query of a file's
// index, which asks nothing else. In every Windows NT.
struct IoStatus {
    void *statusOrPointer;
    ULONG_PTR information;
};
typedef LONG(WINAPI *QueryInformationFileFunction)(HANDLE, IoStatus *, void *, ULONG, int);
QueryInformationFileFunction QueryInformationFile();

// SetDefaultDllDirectories (kernel32), which Windows 7 without KB2533623
// lacks.
typedef BOOL(WINAPI *SetDefaultDllDirectoriesFunction)(DWORD);
SetDefaultDllDirectoriesFunction SetDefaultDllDirectories();
