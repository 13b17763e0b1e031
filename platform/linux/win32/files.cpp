// The Win32 file operations of our emulation: the current directory,
// directories, removal, attributes and the refusing rename by their Win32
// names. Paths go through the system calls of the Linux side (calls.h),
// which take them relative to the held start directory.
#include "platform/linux/calls.h"
#include "platform/linux/win32/emulation.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether `a` and `b` name the same file, without following links.
bool NameTheSameFile(const char *a, const char *b) {
    struct stat first, second;
    return LstatPath(a, &first) == 0 && LstatPath(b, &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace

DWORD GetCurrentDirectoryA(DWORD length, LPSTR buffer) {
    char path[PATH_MAX];
    if (System.getcwd(path, sizeof path) == nullptr) {
        FailWithErrno();
        return 0;
    }
    DWORD needed = static_cast<DWORD>(strlen(path)) + 1;
    if (needed > length)
        return needed;
    memcpy(buffer, path, needed);
    HoldStartDirectory(path);
    return needed - 1;
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    return ChangeDirectory(path) == 0 ? TRUE : FailWithErrno();
}

BOOL CreateDirectoryA(LPCSTR path, void * /*securityAttributes*/) {
    return MakeDirectory(path, 0777) == 0 ? TRUE : FailWithErrno();
}

BOOL DeleteFileA(LPCSTR name) {
    if (UnlinkPath(name) == 0)
        return TRUE;
    return errno == EISDIR ? FailWithCode(ERROR_ACCESS_DENIED) : FailWithErrno();
}

DWORD GetFileAttributesA(LPCSTR name) {
    struct stat status;
    if (LstatPath(name, &status) != 0) {
        FailWithErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISLNK(status.st_mode))
        return FILE_ATTRIBUTE_REPARSE_POINT;
    return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL MoveFileExA(LPCSTR existingName, LPCSTR newName, DWORD flags) {
    if (flags != 0)
        return FailWithCode(ERROR_INVALID_PARAMETER);
    if (RenamePath(existingName, newName, RENAME_NOREPLACE) == 0)
        return TRUE;
    if (errno != EINVAL && errno != ENOSYS)
        return FailWithErrno(); // EXDEV becomes ERROR_NOT_SAME_DEVICE
    // The file system has no refusing rename: a new link refuses instead,
    // and the old name goes only while it still names the same file.
    if (LinkPath(existingName, newName) != 0)
        return FailWithErrno();
    if (!NameTheSameFile(existingName, newName))
        return TRUE; // the old name was taken by another file meanwhile: it stays
    return UnlinkPath(existingName) == 0 ? TRUE : FailWithErrno();
}
