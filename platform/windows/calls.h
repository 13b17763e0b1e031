// The functions of Windows that this side calls: one table of those our
// own operations call, and those looked up at run time rather than
// imported.
//
// Our operations call Windows through the table System, in the manner of
// SQLite's aSyscall[] (os_win.c mirrors os_unix.c's): each function by
// name with its current pointer, kernel32's own unless a test build has
// set another by name (SetSystemCall), to make the Nth call on a path fail
// in process (faults.cpp). The shipped program pays one indirect call, as
// it pays for any imported function.
//
// The looked-up functions let the program import only what every Windows
// has by name: each is looked up once, by name, and kept; nullptr where
// this Windows lacks it.
#pragma once

#include "platform/platform.h"

// The table's rows: each function's name, result and parameters, as
// Windows declares it.
#define ZV_SYSTEM_CALLS(ROW)                                                                       \
    ROW(CreateFileW, HANDLE, (LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)) \
    ROW(ReadFile, BOOL, (HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED))                            \
    ROW(WriteFile, BOOL, (HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED))                          \
    ROW(FlushFileBuffers, BOOL, (HANDLE))                                                          \
    ROW(CloseHandle, BOOL, (HANDLE))                                                               \
    ROW(GetFileType, DWORD, (HANDLE))                                                              \
    ROW(GetFileAttributesW, DWORD, (LPCWSTR))                                                      \
    ROW(GetFileInformationByHandle, BOOL, (HANDLE, LPBY_HANDLE_FILE_INFORMATION))                  \
    ROW(GetFileInformationByHandleEx, BOOL, (HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD))    \
    ROW(SetFileInformationByHandle, BOOL, (HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD))      \
    ROW(MoveFileExW, BOOL, (LPCWSTR, LPCWSTR, DWORD))                                              \
    ROW(FindFirstFileW, HANDLE, (LPCWSTR, LPWIN32_FIND_DATAW))                                     \
    ROW(FindNextFileW, BOOL, (HANDLE, LPWIN32_FIND_DATAW))

// The current pointer of each function, by its name: System.CreateFileW(...).
struct SystemCalls {
// A declarator cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZV_POINTER(name, result, parameters) result(WINAPI *name) parameters;
    // NOLINTEND(bugprone-macro-parentheses)
    ZV_SYSTEM_CALLS(ZV_POINTER)
#undef ZV_POINTER
};
extern SystemCalls System;

// Any function's pointer, as the table's hook takes it.
typedef void (*AnySystemCall)(void);

// Sets the function `name` to `call`, which must have that function's
// type, or back to kernel32's own where `call` is nullptr. False when the
// table has no function of that name.
bool SetSystemCall(const char *name, AnySystemCall call);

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
