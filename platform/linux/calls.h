// The system calls of our POSIX layer: one table of them, and the calls
// that take a path.
//
// Every system call of this side goes through the table System, in the
// manner of SQLite's aSyscall[]: each call by name with its current
// pointer, the C library's own unless a test build has set another by name
// (SetSystemCall), to make the Nth call on a path fail in process
// (faults.cpp). The shipped program pays one indirect call.
//
// The calls that take a path take it under the start directory's name
// relative to the start directory itself, held open since its name was
// first read: a start directory that is renamed during a run (and another
// put under its old name) never has a file sent into another directory.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// The table's rows: each call's name, result and parameters, as the C
// library declares it.
#define ZV_SYSTEM_CALLS(ROW)                                                                       \
    ROW(open, int, (const char *, int, ...))                                                       \
    ROW(openat, int, (int, const char *, int, ...))                                                \
    ROW(fstatat, int, (int, const char *, struct stat *, int))                                     \
    ROW(fstat, int, (int, struct stat *))                                                          \
    ROW(access, int, (const char *, int))                                                          \
    ROW(rename, int, (const char *, const char *))                                                 \
    ROW(renameat2, int, (int, const char *, int, const char *, unsigned))                          \
    ROW(linkat, int, (int, const char *, int, const char *, int))                                  \
    ROW(unlink, int, (const char *))                                                               \
    ROW(unlinkat, int, (int, const char *, int))                                                   \
    ROW(mkdir, int, (const char *, mode_t))                                                        \
    ROW(mkdirat, int, (int, const char *, mode_t))                                                 \
    ROW(chdir, int, (const char *))                                                                \
    ROW(fchdir, int, (int))                                                                        \
    ROW(getcwd, char *, (char *, size_t))                                                          \
    ROW(opendir, DIR *, (const char *))                                                            \
    ROW(readdir, struct dirent *, (DIR *))                                                         \
    ROW(close, int, (int))                                                                         \
    ROW(read, ssize_t, (int, void *, size_t))                                                      \
    ROW(write, ssize_t, (int, const void *, size_t))                                               \
    ROW(ioctl, int, (int, unsigned long, ...))                                                     \
    ROW(copy_file_range, ssize_t, (int, off64_t *, int, off64_t *, size_t, unsigned))              \
    ROW(flistxattr, ssize_t, (int, char *, size_t))                                                \
    ROW(fgetxattr, ssize_t, (int, const char *, void *, size_t))                                   \
    ROW(fsetxattr, int, (int, const char *, const void *, size_t, int))                            \
    ROW(fremovexattr, int, (int, const char *))                                                    \
    ROW(futimens, int, (int, const struct timespec *))                                             \
    ROW(fchown, int, (int, uid_t, gid_t))                                                          \
    ROW(fchmod, int, (int, mode_t))                                                                \
    ROW(ftruncate, int, (int, off_t))                                                              \
    ROW(fdatasync, int, (int))                                                                     \
    ROW(fcntl, int, (int, int, ...))                                                               \
    ROW(syncfs, int, (int))

// The current pointer of each call, by the call's name: System.rename(...).
struct SystemCalls {
// A declarator cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZV_POINTER(name, result, parameters) result(*name) parameters;
    // NOLINTEND(bugprone-macro-parentheses)
    ZV_SYSTEM_CALLS(ZV_POINTER)
#undef ZV_POINTER
};
extern SystemCalls System;

// Any call's pointer, as the table's hook takes it.
typedef void (*AnySystemCall)(void);

// Sets the call `name` to `call`, which must have that call's type, or
// back to the C library's own where `call` is nullptr. False when the
// table has no call of that name.
bool SetSystemCall(const char *name, AnySystemCall call);

// Holds the current directory, read as `name`, as the start directory;
// only the first call holds one.
void HoldStartDirectory(const char *name);

int OpenPath(const char *path, int flags, mode_t mode = 0);
int StatPath(const char *path, struct stat *status);  // follows a link
int LstatPath(const char *path, struct stat *status); // a link itself
int RenamePath(const char *from, const char *to, unsigned flags = 0);
int LinkPath(const char *from, const char *to); // a new name, refusing a taken one
int LinkOpenFile(int file, const char *to);     // a name for an open file, through /proc
int UnlinkPath(const char *path);
int MakeDirectory(const char *path, mode_t mode);
int ChangeDirectory(const char *path);
