// Faults injected in process, on Linux: in a test build only
// (zorvalt-install-faulty), never in the shipped program. Where ZV_FAULTS
// holds a plan (platform/common/fault_plan.h), every call of the table
// (calls.h) is set by name to a wrapper here that counts the calls aimed
// at a planned path, fails the planned one with its errno without making
// it, and otherwise makes the real call. Each call aimed at is recorded in
// the file ZV_FAULT_LOG names, if any.
//
// A call on an open file is on the path the file was opened by, as
// strace's -P reads a descriptor's path: the wrappers keep each open
// descriptor's path, followed through renames and links. That aims a
// fault at a file itself, whichever open of it a call uses, rather than
// only at the call that opened it. An anonymous file has its directory's
// path and "/" until it is linked under a name.
#include "platform/common/fault_plan.h"
#include "platform/linux/calls.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const size_t PathRoom = 640;
const int MostFiles = 1024;

// What the wrappers know, under one lock.
pthread_mutex_t Lock = PTHREAD_MUTEX_INITIALIZER;
char Start[PathRoom];             // the start directory: the current one when the process starts
char Current[PathRoom];           // the current directory, followed through chdir and fchdir
char Opened[MostFiles][PathRoom]; // the path of each open descriptor
int Log = -1;

struct Locked {
    Locked() {
        pthread_mutex_lock(&Lock);
    }
    ~Locked() {
        pthread_mutex_unlock(&Lock);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// Writes the full path of `path`, relative to `directory` where it is not
// absolute, into `full`, without "." names; empty where it does not fit.
void Join(const char *directory, const char *path, char (&full)[PathRoom]) {
    char joined[2 * PathRoom];
    snprintf(joined, sizeof joined, "%s/%s", path[0] == '/' ? "" : directory, path);
    size_t used = 0;
    char *rest = nullptr;
    for (char *name = strtok_r(joined, "/", &rest); name != nullptr;
         name = strtok_r(nullptr, "/", &rest)) {
        if (strcmp(name, ".") == 0)
            continue;
        int wrote = snprintf(full + used, PathRoom - used, "/%s", name);
        if (wrote < 0 || static_cast<size_t>(wrote) >= PathRoom - used) {
            full[0] = '\0';
            return;
        }
        used += static_cast<size_t>(wrote);
    }
    if (used == 0)
        snprintf(full, PathRoom, "/");
}

const char *PathOfFile(int file) {
    return file >= 0 && file < MostFiles ? Opened[file] : "";
}

// The directory a path given with `directory` is relative to.
const char *Base(int directory) {
    return directory == AT_FDCWD ? Current : PathOfFile(directory);
}

void Remember(int file, const char *path) {
    if (file >= 0 && file < MostFiles)
        snprintf(Opened[file], PathRoom, "%s", path);
}

// Counts a call of `call` on the full paths `path` and `otherPath` (or
// nullptr) and records it; the errno to fail it with, or 0. Under the lock.
int Planned(const char *call, const char *path, const char *otherPath = nullptr) {
    char note[1024];
    int error = PlannedError(call, path, otherPath, note, sizeof note);
    if (note[0] != '\0' && Log >= 0 && write(Log, note, strlen(note)) < 0)
        return error; // a record that cannot be written is missed by the test that reads it
    return error;
}

int PlannedOnFile(const char *call, int file, int otherFile = -1) {
    Locked locked;
    return Planned(call, PathOfFile(file), otherFile >= 0 ? PathOfFile(otherFile) : nullptr);
}

int PlannedAt(const char *call, int directory, const char *path, char (&full)[PathRoom]) {
    Locked locked;
    Join(Base(directory), path, full);
    return Planned(call, full);
}

int PlannedAt(const char *call, int directory, const char *path) {
    char full[PathRoom];
    return PlannedAt(call, directory, path, full);
}

// A failed call's result: -1 (or `failed`), with `error` in errno.
template <typename Result = int> Result Failing(int error, Result failed = -1) {
    errno = error;
    return failed;
}

// Gives every descriptor open as `from` the path `to`.
void Renamed(const char *from, const char *to) {
    for (char(&path)[PathRoom] : Opened) {
        if (strcmp(path, from) == 0)
            snprintf(path, PathRoom, "%s", to);
    }
}

// The wrappers, in the table's order.

// NOLINTNEXTLINE(cert-dcl50-cpp): as variadic as the call it stands for
int Open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = (flags & O_CREAT) != 0 ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    char full[PathRoom];
    if (int error = PlannedAt("open", AT_FDCWD, path, full))
        return Failing(error);
    int file = open(path, flags, mode);
    Locked locked;
    Remember(file, full);
    return file;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): as variadic as the call it stands for
int Openat(int directory, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    bool takesMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    mode_t mode = takesMode ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    char full[PathRoom];
    if (int error = PlannedAt("openat", directory, path, full))
        return Failing(error);
    int file = openat(directory, path, flags, mode);
    Locked locked;
    if ((flags & O_TMPFILE) == O_TMPFILE)
        strncat(full, "/", PathRoom - strlen(full) - 1); // anonymous, in that directory
    Remember(file, full);
    return file;
}

int Fstatat(int directory, const char *path, struct stat *status, int flags) {
    if (int error = PlannedAt("fstatat", directory, path))
        return Failing(error);
    return fstatat(directory, path, status, flags);
}

int Fstat(int file, struct stat *status) {
    if (int error = PlannedOnFile("fstat", file))
        return Failing(error);
    return fstat(file, status);
}

int Access(const char *path, int mode) {
    if (int error = PlannedAt("access", AT_FDCWD, path))
        return Failing(error);
    return access(path, mode);
}

// A rename or link on the paths `from` and `to` (full), counted as one
// call; 0, or the errno to fail it with.
int PlannedOnTwo(const char *call, int fromDirectory, const char *from, int toDirectory,
                 const char *to, char (&fromFull)[PathRoom], char (&toFull)[PathRoom]) {
    Locked locked;
    Join(Base(fromDirectory), from, fromFull);
    Join(Base(toDirectory), to, toFull);
    return Planned(call, fromFull, toFull);
}

int Rename(const char *from, const char *to) {
    char fromFull[PathRoom], toFull[PathRoom];
    if (int error = PlannedOnTwo("rename", AT_FDCWD, from, AT_FDCWD, to, fromFull, toFull))
        return Failing(error);
    int renamed = rename(from, to);
    Locked locked;
    if (renamed == 0)
        Renamed(fromFull, toFull);
    return renamed;
}

int Renameat2(int fromDirectory, const char *from, int toDirectory, const char *to,
              unsigned flags) {
    char fromFull[PathRoom], toFull[PathRoom];
    if (int error =
            PlannedOnTwo("renameat2", fromDirectory, from, toDirectory, to, fromFull, toFull))
        return Failing(error);
    int renamed = renameat2(fromDirectory, from, toDirectory, to, flags);
    Locked locked;
    if (renamed == 0)
        Renamed(fromFull, toFull);
    return renamed;
}

// A link to an open file (through /proc) is on that file's path, and
// gives that file the new name.
int Linkat(int fromDirectory, const char *from, int toDirectory, const char *to, int flags) {
    const char self[] = "/proc/self/fd/";
    int linked = -1;
    if (strncmp(from, self, sizeof self - 1) == 0)
        linked = static_cast<int>(strtol(from + sizeof self - 1, nullptr, 10));
    char fromFull[PathRoom], toFull[PathRoom];
    int error = 0;
    {
        Locked locked;
        if (linked >= 0)
            snprintf(fromFull, PathRoom, "%s", PathOfFile(linked));
        else
            Join(Base(fromDirectory), from, fromFull);
        Join(Base(toDirectory), to, toFull);
        error = Planned("linkat", fromFull, toFull);
    }
    if (error != 0)
        return Failing(error);
    int result = linkat(fromDirectory, from, toDirectory, to, flags);
    Locked locked;
    if (result == 0 && linked >= 0)
        Remember(linked, toFull);
    return result;
}

int Unlink(const char *path) {
    if (int error = PlannedAt("unlink", AT_FDCWD, path))
        return Failing(error);
    return unlink(path);
}

int Unlinkat(int directory, const char *path, int flags) {
    if (int error = PlannedAt("unlinkat", directory, path))
        return Failing(error);
    return unlinkat(directory, path, flags);
}

int Mkdir(const char *path, mode_t mode) {
    if (int error = PlannedAt("mkdir", AT_FDCWD, path))
        return Failing(error);
    return mkdir(path, mode);
}

int Mkdirat(int directory, const char *path, mode_t mode) {
    if (int error = PlannedAt("mkdirat", directory, path))
        return Failing(error);
    return mkdirat(directory, path, mode);
}

int Chdir(const char *path) {
    char full[PathRoom];
    if (int error = PlannedAt("chdir", AT_FDCWD, path, full))
        return Failing(error);
    int changed = chdir(path);
    Locked locked;
    if (changed == 0)
        snprintf(Current, PathRoom, "%s", full);
    return changed;
}

int Fchdir(int directory) {
    if (int error = PlannedOnFile("fchdir", directory))
        return Failing(error);
    int changed = fchdir(directory);
    Locked locked;
    if (changed == 0)
        snprintf(Current, PathRoom, "%s", PathOfFile(directory));
    return changed;
}

char *Getcwd(char *buffer, size_t size) {
    if (int error = PlannedAt("getcwd", AT_FDCWD, "."))
        return Failing<char *>(error, nullptr);
    return getcwd(buffer, size);
}

DIR *Opendir(const char *path) {
    char full[PathRoom];
    if (int error = PlannedAt("opendir", AT_FDCWD, path, full))
        return Failing<DIR *>(error, nullptr);
    DIR *stream = opendir(path);
    Locked locked;
    if (stream != nullptr)
        Remember(dirfd(stream), full);
    return stream;
}

struct dirent *Readdir(DIR *stream) {
    if (int error = PlannedOnFile("readdir", dirfd(stream)))
        return Failing<struct dirent *>(error, nullptr);
    return readdir(stream);
}

// Linux releases a descriptor whatever its close reports: a failing close
// is made, and then reports the error.
int Close(int file) {
    int error = PlannedOnFile("close", file);
    {
        Locked locked;
        Remember(file, "");
    }
    int closed = close(file);
    return error != 0 ? Failing(error) : closed;
}

ssize_t Read(int file, void *buffer, size_t size) {
    if (int error = PlannedOnFile("read", file))
        return Failing<ssize_t>(error);
    return read(file, buffer, size);
}

ssize_t Write(int file, const void *buffer, size_t size) {
    if (int error = PlannedOnFile("write", file))
        return Failing<ssize_t>(error);
    return write(file, buffer, size);
}

// The layer's one request, FICLONE, takes a descriptor.
// NOLINTNEXTLINE(cert-dcl50-cpp): as variadic as the call it stands for
int Ioctl(int file, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    int argument = va_arg(arguments, int);
    va_end(arguments);
    if (int error = PlannedOnFile("ioctl", file))
        return Failing(error);
    return ioctl(file, request, argument);
}

ssize_t CopyFileRange(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t size,
                      unsigned flags) {
    if (int error = PlannedOnFile("copy_file_range", in, out))
        return Failing<ssize_t>(error);
    return copy_file_range(in, inOffset, out, outOffset, size, flags);
}

ssize_t Flistxattr(int file, char *names, size_t size) {
    if (int error = PlannedOnFile("flistxattr", file))
        return Failing<ssize_t>(error);
    return flistxattr(file, names, size);
}

ssize_t Fgetxattr(int file, const char *name, void *value, size_t size) {
    if (int error = PlannedOnFile("fgetxattr", file))
        return Failing<ssize_t>(error);
    return fgetxattr(file, name, value, size);
}

int Fsetxattr(int file, const char *name, const void *value, size_t size, int flags) {
    if (int error = PlannedOnFile("fsetxattr", file))
        return Failing(error);
    return fsetxattr(file, name, value, size, flags);
}

int Fremovexattr(int file, const char *name) {
    if (int error = PlannedOnFile("fremovexattr", file))
        return Failing(error);
    return fremovexattr(file, name);
}

int Futimens(int file, const struct timespec *times) {
    if (int error = PlannedOnFile("futimens", file))
        return Failing(error);
    return futimens(file, times);
}

int Fchown(int file, uid_t owner, gid_t group) {
    if (int error = PlannedOnFile("fchown", file))
        return Failing(error);
    return fchown(file, owner, group);
}

int Fchmod(int file, mode_t mode) {
    if (int error = PlannedOnFile("fchmod", file))
        return Failing(error);
    return fchmod(file, mode);
}

int Ftruncate(int file, off_t length) {
    if (int error = PlannedOnFile("ftruncate", file))
        return Failing(error);
    return ftruncate(file, length);
}

int Fdatasync(int file) {
    if (int error = PlannedOnFile("fdatasync", file))
        return Failing(error);
    return fdatasync(file);
}

// The layer's requests: F_GETLEASE takes nothing, F_SETLEASE a number.
// NOLINTNEXTLINE(cert-dcl50-cpp): as variadic as the call it stands for
int Fcntl(int file, int command, ...) {
    if (int error = PlannedOnFile("fcntl", file))
        return Failing(error);
    if (command == F_GETLEASE)
        return fcntl(file, command);
    va_list arguments;
    va_start(arguments, command);
    int argument = va_arg(arguments, int);
    va_end(arguments);
    return fcntl(file, command, argument);
}

int Syncfs(int file) {
    if (int error = PlannedOnFile("syncfs", file))
        return Failing(error);
    return syncfs(file);
}

// Sets the call `name`, whose current pointer is `current`, to `wrapper`,
// which must have its type.
template <typename Call> void Wrap(const char *name, Call /*current*/, Call wrapper) {
    SetSystemCall(name, reinterpret_cast<AnySystemCall>(wrapper));
}

#define ZV_WRAP(name, wrapper) Wrap(#name, System.name, wrapper)

void WrapEveryCall() {
    ZV_WRAP(open, Open);
    ZV_WRAP(openat, Openat);
    ZV_WRAP(fstatat, Fstatat);
    ZV_WRAP(fstat, Fstat);
    ZV_WRAP(access, Access);
    ZV_WRAP(rename, Rename);
    ZV_WRAP(renameat2, Renameat2);
    ZV_WRAP(linkat, Linkat);
    ZV_WRAP(unlink, Unlink);
    ZV_WRAP(unlinkat, Unlinkat);
    ZV_WRAP(mkdir, Mkdir);
    ZV_WRAP(mkdirat, Mkdirat);
    ZV_WRAP(chdir, Chdir);
    ZV_WRAP(fchdir, Fchdir);
    ZV_WRAP(getcwd, Getcwd);
    ZV_WRAP(opendir, Opendir);
    ZV_WRAP(readdir, Readdir);
    ZV_WRAP(close, Close);
    ZV_WRAP(read, Read);
    ZV_WRAP(write, Write);
    ZV_WRAP(ioctl, Ioctl);
    ZV_WRAP(copy_file_range, CopyFileRange);
    ZV_WRAP(flistxattr, Flistxattr);
    ZV_WRAP(fgetxattr, Fgetxattr);
    ZV_WRAP(fsetxattr, Fsetxattr);
    ZV_WRAP(fremovexattr, Fremovexattr);
    ZV_WRAP(futimens, Futimens);
    ZV_WRAP(fchown, Fchown);
    ZV_WRAP(fchmod, Fchmod);
    ZV_WRAP(ftruncate, Ftruncate);
    ZV_WRAP(fdatasync, Fdatasync);
    ZV_WRAP(fcntl, Fcntl);
    ZV_WRAP(syncfs, Syncfs);
}

#undef ZV_WRAP

// Before main: reads the plan and, where there is one, wraps every call.
// A plan that does not parse stops the program before it touches a file.
__attribute__((constructor)) void InjectPlannedFaults() {
    const char *plan = getenv("ZV_FAULTS");
    if (plan == nullptr || plan[0] == '\0')
        return;
    if (!ReadFaultPlan(plan)) {
        fprintf(stderr, "zorvalt-install-faulty: ZV_FAULTS does not parse: %s\n", plan);
        _exit(3);
    }
    if (getcwd(Start, sizeof Start) == nullptr) {
        fprintf(stderr, "zorvalt-install-faulty: the start directory cannot be read\n");
        _exit(3);
    }
    snprintf(Current, PathRoom, "%s", Start);
    SetFaultStart(Start);
    const char *log = getenv("ZV_FAULT_LOG");
    if (log != nullptr && log[0] != '\0')
        Log = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    WrapEveryCall();
}

} // namespace
