// File and directory operations of our POSIX layer.
#include "platform/common/staging_name.h"
#include "platform/linux/layer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process's umask, read once: a copy's permission bits are set
// explicitly only when the umask would have changed them.
mode_t ProcessUmask() {
    static const mode_t mask = [] {
        mode_t current = umask(0);
        umask(current);
        return current;
    }();
    return mask;
}

// Writes the directory part of `path` (or "." when it has none) into
// `directory`; false when it does not fit.
bool DirectoryOf(const char *path, char *directory, size_t capacity) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return snprintf(directory, capacity, ".") < static_cast<int>(capacity);
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= capacity)
        return false;
    memcpy(directory, path, length);
    directory[length] = '\0';
    return true;
}

// The copy's data passes through this one buffer when the kernel cannot
// copy it: the program's state is fixed-size and process-wide, and a
// thread's stack may be small.
char CopyBuffer[128 * 1024];

// Closes `fd` without disturbing the errno that explains a failure.
void CloseKeepingErrno(int fd) {
    int savedErrno = errno;
    close(fd);
    errno = savedErrno;
}

// Removes `path` without disturbing the errno that explains a failure.
void UnlinkKeepingErrno(const char *path) {
    int savedErrno = errno;
    unlink(path);
    errno = savedErrno;
}

void IdentityFrom(const struct stat &status, FileIdentity *identity) {
    identity->volume = status.st_dev;
    identity->index = status.st_ino;
    identity->size = static_cast<unsigned long long>(status.st_size);
    identity->lastWrite = static_cast<unsigned long long>(status.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(status.st_mtim.tv_nsec);
}

bool IsSameVersion(const struct stat &a, const struct stat &b) {
    FileIdentity first, second;
    IdentityFrom(a, &first);
    IdentityFrom(b, &second);
    return ::IsSameVersion(first, second);
}

// Creates the staging file afresh, removing one a killed run left behind.
int CreateStagingFile(const char *staging, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = open(staging, flags, mode);
    if (fd < 0 && errno == EEXIST && unlink(staging) == 0)
        fd = open(staging, flags, mode);
    return fd;
}

// Copies the rest of `in` to `out` through the copy buffer.
bool CopyWithReadWrite(int in, int out) {
    for (;;) {
        ssize_t got = read(in, CopyBuffer, sizeof CopyBuffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t put = 0; put < got;) {
            ssize_t wrote = write(out, CopyBuffer + put, static_cast<size_t>(got - put));
            if (wrote < 0)
                return false;
            put += wrote;
        }
    }
}

// Copies `size` bytes with the kernel's help: block sharing where the file
// system offers it, else an in-kernel copy, else a plain loop. Every byte
// is read once.
bool CopyContents(int in, int out, off_t size) {
    static bool cloneUnavailable = false; // learnt once, not paid per file
    if (size == 0)
        return true;
    if (!cloneUnavailable) {
        if (ioctl(out, FICLONE, in) == 0)
            return true;
        if (errno != EOPNOTSUPP && errno != EXDEV && errno != EINVAL && errno != ENOTTY)
            return false;
        cloneUnavailable = true;
    }
    off_t copied = 0;
    while (copied < size) {
        ssize_t step =
            copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - copied), 0);
        if (step < 0) {
            bool kernelCopyUnavailable =
                errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP;
            return copied == 0 && kernelCopyUnavailable && CopyWithReadWrite(in, out);
        }
        if (step == 0)
            break; // the source shrank since it was measured; the size check tells
        copied += step;
    }
    return true;
}

// Fills the open staging file (named or anonymous) from `in`, gives it the
// source's permission bits and times, and checks that it holds exactly the
// source as it was measured; `copy` receives the staging file's status.
// CopyFailed leaves the reason in errno.
CopyResult FillStagingFile(int in, int out, const struct stat &source, struct stat *copy) {
    mode_t permissions = source.st_mode & 07777;
    if (!CopyContents(in, out, source.st_size))
        return CopyFailed;
    if ((permissions & ProcessUmask()) != 0 && fchmod(out, permissions) != 0)
        return CopyFailed;
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(out, times) != 0)
        return CopyFailed;
    struct stat sourceNow;
    if (fstat(in, &sourceNow) != 0 || fstat(out, copy) != 0)
        return CopyFailed;
    if (copy->st_size != source.st_size || !IsSameVersion(sourceNow, source))
        return CopySourceChanged;
    return CopyPlaced;
}

// Puts the complete staging file in place under `destination`. A
// destination that is replaced loses its old bytes only once the new ones
// are on stable storage.
bool PublishStagingFile(int out, const char *staging, const char *destination, bool failIfExists) {
    if (renameat2(AT_FDCWD, staging, AT_FDCWD, destination, RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST && failIfExists)
        return false;
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS)
        return false;
    if (failIfExists) { // the file system has no refusing rename: a new link refuses
        if (link(staging, destination) != 0)
            return false;
        return unlink(staging) == 0;
    }
    if (fdatasync(out) != 0)
        return false;
    return rename(staging, destination) == 0;
}

// Closes the copy `out` and gives the copy's final result; a failed close
// fails the copy. A named staging file of a copy that is not placed is
// removed. CopyFailed leaves the reason in errno.
CopyResult FinishCopy(int out, CopyResult result, const char *staging) {
    if (result == CopyPlaced)
        return close(out) == 0 ? CopyPlaced : CopyFailed;
    CloseKeepingErrno(out);
    if (staging != nullptr)
        UnlinkKeepingErrno(staging);
    return result;
}

// Copies the open regular file `in` to `destination` through a named
// staging file, for file systems without anonymous files.
CopyResult CopyThroughStagingName(int in, const struct stat &source, const char *destination,
                                  bool failIfExists, struct stat *copy) {
    char staging[PATH_MAX];
    if (!StagingNameFor(destination, '/', staging, sizeof staging)) {
        errno = ENAMETOOLONG;
        return CopyFailed;
    }
    int out = CreateStagingFile(staging, source.st_mode & 07777);
    if (out < 0)
        return CopyFailed;
    CopyResult result = FillStagingFile(in, out, source, copy);
    if (result == CopyPlaced && !PublishStagingFile(out, staging, destination, failIfExists))
        result = CopyFailed;
    return FinishCopy(out, result, staging);
}

// An anonymous file gets its name through /proc; without /proc (some
// containers and chroots) copies go through named staging files instead.
bool CanLinkAnonymousFiles() {
    static const bool procMounted = access("/proc/self/fd", F_OK) == 0;
    return procMounted;
}

// Gives the anonymous file `out` the name `name`; fails with EEXIST when
// the name is taken.
bool LinkAnonymousFile(int out, const char *name) {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", out);
    return linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

// Puts the complete anonymous file `out` in place under `destination`. A
// destination that is replaced loses its old bytes only once the new ones
// are on stable storage, and is replaced by a rename from a staging name.
bool PublishAnonymousFile(int out, const char *destination, bool failIfExists) {
    if (LinkAnonymousFile(out, destination))
        return true;
    if (errno != EEXIST || failIfExists)
        return false;
    char staging[PATH_MAX];
    if (!StagingNameFor(destination, '/', staging, sizeof staging)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (fdatasync(out) != 0)
        return false;
    bool named = LinkAnonymousFile(out, staging) ||
                 (errno == EEXIST && unlink(staging) == 0 && LinkAnonymousFile(out, staging));
    if (!named)
        return false;
    if (rename(staging, destination) == 0)
        return true;
    UnlinkKeepingErrno(staging);
    return false;
}

// Copies the open regular file `in` to `destination` through an anonymous
// file in the destination's directory, so that the destination is replaced
// whole or not at all and a run killed halfway leaves nothing behind.
// `copy` receives the placed copy's status.
CopyResult CopyOpenFile(int in, const struct stat &source, const char *destination,
                        bool failIfExists, struct stat *copy) {
    if (!CanLinkAnonymousFiles())
        return CopyThroughStagingName(in, source, destination, failIfExists, copy);
    char directory[PATH_MAX];
    if (!DirectoryOf(destination, directory, sizeof directory)) {
        errno = ENAMETOOLONG;
        return CopyFailed;
    }
    int out = open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, source.st_mode & 07777);
    if (out < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        return CopyThroughStagingName(in, source, destination, failIfExists, copy);
    if (out < 0)
        return CopyFailed;
    CopyResult result = FillStagingFile(in, out, source, copy);
    if (result == CopyPlaced && !PublishAnonymousFile(out, destination, failIfExists))
        result = CopyFailed;
    return FinishCopy(out, result, nullptr);
}

// Why a file cannot be opened for copying: 0 when it is a regular file,
// else the Win32 code to fail with.
DWORD RefusalOf(const struct stat &status) {
    if (S_ISDIR(status.st_mode))
        return ERROR_ACCESS_DENIED;
    return S_ISREG(status.st_mode) ? 0 : ERROR_BAD_FILE_TYPE;
}

// Opens the regular file `name` for copying, after looking at it first so
// that a FIFO or device is never opened. Fills `opened` from the open file;
// -1 with the last error set when it cannot.
int OpenRegularFile(const char *name, struct stat *opened) {
    struct stat named;
    if (stat(name, &named) != 0) {
        FailWithErrno();
        return -1;
    }
    if (DWORD refusal = RefusalOf(named)) {
        FailWithCode(refusal);
        return -1;
    }
    int in = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
        FailWithErrno();
        return -1;
    }
    bool opens = fstat(in, opened) == 0;
    if (!opens)
        FailWithErrno();
    else if (opened->st_dev != named.st_dev || opened->st_ino != named.st_ino ||
             !S_ISREG(opened->st_mode))
        FailWithCode(ERROR_BAD_FILE_TYPE); // replaced while we looked
    else
        return in;
    close(in);
    return -1;
}

// Whether `destination` names the file of `source` itself (through a
// link, a bind mount or a second name).
bool IsTargetTheSource(const struct stat &source, const char *destination) {
    struct stat target;
    return stat(destination, &target) == 0 && target.st_dev == source.st_dev &&
           target.st_ino == source.st_ino;
}

// Moves `existingName` to `newName` on another file system: a durable copy
// that refuses an existing destination, then the source's removal.
BOOL MoveAcrossFileSystems(const char *existingName, const char *newName) {
    struct stat source;
    int in = OpenRegularFile(existingName, &source);
    if (in < 0)
        return FALSE;
    struct stat copy;
    CopyResult result = CopyOpenFile(in, source, newName, true, &copy);
    CloseKeepingErrno(in);
    if (result == CopyFailed)
        return errno == EEXIST ? FailWithCode(ERROR_ALREADY_EXISTS) : FailWithErrno();
    if (result != CopyPlaced)
        return FailWithCode(ERROR_FILE_CHANGED);
    char directory[PATH_MAX];
    if (!DirectoryOf(newName, directory, sizeof directory) || !FlushCopiedBatch(directory)) {
        DWORD reason = GetLastError();
        unlink(newName);
        return FailWithCode(reason);
    }
    return unlink(existingName) == 0 ? TRUE : FailWithErrno();
}

} // namespace

DWORD GetCurrentDirectoryA(DWORD length, LPSTR buffer) {
    char path[PATH_MAX];
    if (getcwd(path, sizeof path) == nullptr) {
        FailWithErrno();
        return 0;
    }
    DWORD needed = static_cast<DWORD>(strlen(path)) + 1;
    if (needed > length)
        return needed;
    memcpy(buffer, path, needed);
    return needed - 1;
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    return chdir(path) == 0 ? TRUE : FailWithErrno();
}

BOOL CreateDirectoryA(LPCSTR path, void * /*securityAttributes*/) {
    return mkdir(path, 0777) == 0 ? TRUE : FailWithErrno();
}

BOOL DeleteFileA(LPCSTR name) {
    if (unlink(name) == 0)
        return TRUE;
    return errno == EISDIR ? FailWithCode(ERROR_ACCESS_DENIED) : FailWithErrno();
}

BOOL MoveFileA(LPCSTR existingName, LPCSTR newName) {
    if (renameat2(AT_FDCWD, existingName, AT_FDCWD, newName, RENAME_NOREPLACE) == 0)
        return TRUE;
    if (errno == EXDEV)
        return MoveAcrossFileSystems(existingName, newName);
    if (errno != EINVAL && errno != ENOSYS)
        return FailWithErrno();
    // The file system has no refusing rename: a new link refuses instead.
    if (link(existingName, newName) != 0)
        return errno == EXDEV ? MoveAcrossFileSystems(existingName, newName) : FailWithErrno();
    return unlink(existingName) == 0 ? TRUE : FailWithErrno();
}

BOOL ReadFileIdentity(const char *path, FileIdentity *identity) {
    struct stat status;
    if (stat(path, &status) != 0)
        return FailWithErrno();
    IdentityFrom(status, identity);
    return TRUE;
}

CopyResult PlaceFileCopy(const char *existingName, const char *newName, FileIdentity *source,
                         FileIdentity *copy) {
    struct stat opened;
    int in = OpenRegularFile(existingName, &opened);
    if (in < 0)
        return CopyFailed;
    IdentityFrom(opened, source);
    CopyResult result = CopyOntoItself;
    if (!IsTargetTheSource(opened, newName)) {
        struct stat placed;
        result = CopyOpenFile(in, opened, newName, false, &placed);
        if (result == CopyFailed)
            FailWithErrno();
        else if (result == CopyPlaced)
            IdentityFrom(placed, copy);
    }
    close(in);
    return result;
}

BOOL FlushCopiedBatch(const char *targetDirectory) {
    int directory = open(targetDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return FailWithErrno();
    bool synced = syncfs(directory) == 0;
    CloseKeepingErrno(directory);
    return synced ? TRUE : FailWithErrno();
}

void RestrictDllSearch(void) {
    // There are no DLLs here.
}

BOOL CurrentDirectoryIsExact(const char * /*directory*/) {
    return TRUE; // names are bytes, given back as they are
}
