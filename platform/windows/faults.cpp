// Faults injected in process, on Windows: in a test build only
// (zorvalt-install-faulty), never in the shipped program. Where ZV_FAULTS
// holds a plan (platform/common/fault_plan.h), every function of the table
// (calls.h) is set by name to a wrapper here that counts the calls aimed
// at a planned path, fails the planned one with its Win32 error without
// making it, and otherwise makes the real call. Each call aimed at is
// recorded in the file ZV_FAULT_LOG names, if any.
//
// A call on an open handle is on the path the handle was opened by: the
// wrappers keep each open handle's full path, followed through renames,
// so that a fault is aimed at a file itself, whichever handle of it a call
// uses, as on Linux. Paths are compared as UTF-8 with "/" between names.
#include "platform/common/fault_plan.h"
#include "platform/windows/calls.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const size_t PathRoom = 640;
const size_t MostHandles = 256;

struct OpenHandle {
    HANDLE handle;
    char path[PathRoom];
};

// What the wrappers know, under one lock.
SRWLOCK Lock = SRWLOCK_INIT;
char Start[PathRoom]; // the start directory: the current one when the process starts
OpenHandle Opened[MostHandles];
HANDLE Log = INVALID_HANDLE_VALUE;

struct Locked {
    Locked() {
        AcquireSRWLockExclusive(&Lock);
    }
    ~Locked() {
        ReleaseSRWLockExclusive(&Lock);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// The full path of `path` (relative to the current directory where it is
// not absolute) as the plan compares it; empty where it does not fit.
void FullPath(const wchar_t *path, char (&full)[PathRoom]) {
    wchar_t wide[PathRoom];
    DWORD length = GetFullPathNameW(path, PathRoom, wide, nullptr);
    full[0] = '\0';
    if (length == 0 || length >= PathRoom ||
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, full, PathRoom, nullptr, nullptr) == 0) {
        full[0] = '\0';
        return;
    }
    for (char *c = full; *c != '\0'; ++c) {
        if (*c == '\\')
            *c = '/';
    }
    size_t end = strlen(full);
    if (end > 3 && full[end - 1] == '/')
        full[end - 1] = '\0';
}

// The directory of a search for the pattern `pattern`.
void SearchDirectory(const wchar_t *pattern, char (&full)[PathRoom]) {
    FullPath(pattern, full);
    char *last = strrchr(full, '/');
    if (last != nullptr)
        *last = '\0';
}

const char *PathOfHandle(HANDLE handle) {
    for (const OpenHandle &open : Opened) {
        if (open.handle == handle && handle != nullptr)
            return open.path;
    }
    return "";
}

void Remember(HANDLE handle, const char *path) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return;
    for (OpenHandle &open : Opened) {
        if (open.handle == nullptr || open.handle == handle) {
            open.handle = handle;
            snprintf(open.path, PathRoom, "%s", path);
            return;
        }
    }
}

void Forget(HANDLE handle) {
    for (OpenHandle &open : Opened) {
        if (open.handle == handle)
            open.handle = nullptr;
    }
}

// Gives every handle open as `from` the path `to`.
void Renamed(const char *from, const char *to) {
    for (OpenHandle &open : Opened) {
        if (open.handle != nullptr && strcmp(open.path, from) == 0)
            snprintf(open.path, PathRoom, "%s", to);
    }
}

// Counts a call of `call` on the full paths `path` and `otherPath` (or
// nullptr) and records it; the Win32 error to fail it with, or 0. Under
// the lock.
DWORD Planned(const char *call, const char *path, const char *otherPath = nullptr) {
    char note[1024];
    int error = PlannedError(call, path, otherPath, note, sizeof note);
    DWORD written = 0;
    if (note[0] != '\0' && Log != INVALID_HANDLE_VALUE)
        WriteFile(Log, note, static_cast<DWORD>(strlen(note)), &written, nullptr);
    return static_cast<DWORD>(error);
}

DWORD PlannedOnHandle(const char *call, HANDLE handle) {
    Locked locked;
    return Planned(call, PathOfHandle(handle));
}

DWORD PlannedOnPath(const char *call, const wchar_t *path, char (&full)[PathRoom]) {
    FullPath(path, full);
    Locked locked;
    return Planned(call, full);
}

// A failed call's result: `failed`, with `error` as the last error.
template <typename Result> Result Failing(DWORD error, Result failed) {
    SetLastError(error);
    return failed;
}

// The wrappers, in the table's order.

HANDLE WINAPI Create(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                     DWORD disposition, DWORD flags, HANDLE model) {
    char full[PathRoom];
    if (DWORD error = PlannedOnPath("CreateFileW", path, full))
        return Failing(error, INVALID_HANDLE_VALUE);
    HANDLE opened = CreateFileW(path, access, share, security, disposition, flags, model);
    Locked locked;
    Remember(opened, full);
    return opened;
}

BOOL WINAPI Read(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
    if (DWORD error = PlannedOnHandle("ReadFile", file))
        return Failing(error, FALSE);
    return ReadFile(file, buffer, size, got, overlapped);
}

BOOL WINAPI Write(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD put, LPOVERLAPPED overlapped) {
    if (DWORD error = PlannedOnHandle("WriteFile", file))
        return Failing(error, FALSE);
    return WriteFile(file, buffer, size, put, overlapped);
}

BOOL WINAPI Flush(HANDLE file) {
    if (DWORD error = PlannedOnHandle("FlushFileBuffers", file))
        return Failing(error, FALSE);
    return FlushFileBuffers(file);
}

// The handle is closed whatever the close reports, as on Linux: a failing
// close is made, and then reports the error.
BOOL WINAPI Close(HANDLE handle) {
    DWORD error = PlannedOnHandle("CloseHandle", handle);
    {
        Locked locked;
        Forget(handle);
    }
    BOOL closed = CloseHandle(handle);
    return error != 0 ? Failing(error, FALSE) : closed;
}

DWORD WINAPI FileType(HANDLE file) {
    if (DWORD error = PlannedOnHandle("GetFileType", file))
        return Failing(error, static_cast<DWORD>(FILE_TYPE_UNKNOWN));
    return GetFileType(file);
}

DWORD WINAPI Attributes(LPCWSTR path) {
    char full[PathRoom];
    if (DWORD error = PlannedOnPath("GetFileAttributesW", path, full))
        return Failing(error, INVALID_FILE_ATTRIBUTES);
    return GetFileAttributesW(path);
}

BOOL WINAPI Information(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    if (DWORD error = PlannedOnHandle("GetFileInformationByHandle", file))
        return Failing(error, FALSE);
    return GetFileInformationByHandle(file, information);
}

BOOL WINAPI InformationEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                          DWORD size) {
    if (DWORD error = PlannedOnHandle("GetFileInformationByHandleEx", file))
        return Failing(error, FALSE);
    return GetFileInformationByHandleEx(file, kind, information, size);
}

// A rename through the handle gives it its new path.
BOOL WINAPI SetInformation(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                           DWORD size) {
    if (DWORD error = PlannedOnHandle("SetFileInformationByHandle", file))
        return Failing(error, FALSE);
    BOOL set = SetFileInformationByHandle(file, kind, information, size);
    if (!set || kind != FileRenameInfo)
        return set;
    char renamed[PathRoom];
    FullPath(static_cast<FILE_RENAME_INFO *>(information)->FileName, renamed);
    Locked locked;
    Renamed(PathOfHandle(file), renamed);
    return set;
}

BOOL WINAPI Move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    char fromFull[PathRoom], toFull[PathRoom];
    FullPath(from, fromFull);
    FullPath(to, toFull);
    DWORD error = 0;
    {
        Locked locked;
        error = Planned("MoveFileExW", fromFull, toFull);
    }
    if (error != 0)
        return Failing(error, FALSE);
    BOOL moved = MoveFileExW(from, to, flags);
    Locked locked;
    if (moved)
        Renamed(fromFull, toFull);
    return moved;
}

// A search is on its directory.
HANDLE WINAPI FindFirst(LPCWSTR pattern, LPWIN32_FIND_DATAW found) {
    char directory[PathRoom];
    SearchDirectory(pattern, directory);
    DWORD error = 0;
    {
        Locked locked;
        error = Planned("FindFirstFileW", directory);
    }
    if (error != 0)
        return Failing(error, INVALID_HANDLE_VALUE);
    HANDLE search = FindFirstFileW(pattern, found);
    Locked locked;
    Remember(search, directory);
    return search;
}

BOOL WINAPI FindNext(HANDLE search, LPWIN32_FIND_DATAW found) {
    if (DWORD error = PlannedOnHandle("FindNextFileW", search))
        return Failing(error, FALSE);
    return FindNextFileW(search, found);
}

// Sets the function `name`, whose current pointer is `current`, to
// `wrapper`, which must have its type.
template <typename Call> void Wrap(const char *name, Call /*current*/, Call wrapper) {
    SetSystemCall(name, reinterpret_cast<AnySystemCall>(wrapper));
}

#define ZV_WRAP(name, wrapper) Wrap(#name, System.name, wrapper)

void WrapEveryCall() {
    ZV_WRAP(CreateFileW, Create);
    ZV_WRAP(ReadFile, Read);
    ZV_WRAP(WriteFile, Write);
    ZV_WRAP(FlushFileBuffers, Flush);
    ZV_WRAP(CloseHandle, Close);
    ZV_WRAP(GetFileType, FileType);
    ZV_WRAP(GetFileAttributesW, Attributes);
    ZV_WRAP(GetFileInformationByHandle, Information);
    ZV_WRAP(GetFileInformationByHandleEx, InformationEx);
    ZV_WRAP(SetFileInformationByHandle, SetInformation);
    ZV_WRAP(MoveFileExW, Move);
    ZV_WRAP(FindFirstFileW, FindFirst);
    ZV_WRAP(FindNextFileW, FindNext);
}

#undef ZV_WRAP

// Before WinMain: reads the plan and, where there is one, wraps every
// function. A plan that does not parse stops the program before it touches
// a file.
__attribute__((constructor)) void InjectPlannedFaults() {
    const char *plan = getenv("ZV_FAULTS");
    if (plan == nullptr || plan[0] == '\0')
        return;
    if (!ReadFaultPlan(plan))
        ExitProcess(3);
    FullPath(L".", Start);
    SetFaultStart(Start);
    const char *log = getenv("ZV_FAULT_LOG");
    if (log != nullptr && log[0] != '\0') {
        Log = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    WrapEveryCall();
}

} // namespace
