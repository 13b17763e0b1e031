// Our own file operations on Linux: the move by rename, the
// whole-or-nothing copy, file identities, the proven removal and batch
// durability. The Windows side's files.cpp has the same helpers, by the
// same names, in the same order.
//
// Errors travel one way: a helper returns the errno of the call that
// failed (0 for success), or a CopyStatus that holds it, and only the
// exported operations set the last error from it.
#include "platform/linux/calls.h"
#include "platform/linux/win32/emulation.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace {

// How a step of a copy ended, and the errno that explains a failure.
struct CopyStatus {
    CopyResult result;
    int error;
};

const CopyStatus Placed = {CopyPlaced, 0};

CopyStatus Failed(int error) {
    return {CopyFailed, error};
}

// Sets the calling thread's last error for a copy that failed, and gives
// the copy's result.
CopyResult ResultOf(CopyStatus status) {
    if (status.result == CopyFailed || status.result == CopyFailedStagingLeft)
        FailWithErrnoValue(status.error);
    return status.result;
}

// The errno of a call that returns 0 on success and -1 on failure.
int ErrorOf(int returned) {
    return returned == 0 ? 0 : errno;
}

void IdentityFrom(const struct stat &status, FileIdentity *identity) {
    identity->volume = status.st_dev;
    identity->index = status.st_ino;
    identity->size = static_cast<unsigned long long>(status.st_size);
    identity->lastWrite = static_cast<unsigned long long>(status.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(status.st_mtim.tv_nsec);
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

// Opens the source of `copy`, the regular file `existingName`, after
// looking at it first so that a FIFO or device is never opened, and
// records what the copy keeps of it.
CopyStatus OpenSource(const char *existingName, CopyInProgress *copy) {
    struct stat named, opened;
    if (StatPath(existingName, &named) != 0)
        return Failed(errno);
    if (S_ISDIR(named.st_mode))
        return Failed(EACCES); // as Win32 refuses to open a directory as a file
    if (!S_ISREG(named.st_mode))
        return {CopyNotRegularFile, 0};
    copy->source = OpenPath(existingName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (copy->source < 0)
        return Failed(errno);
    CopyStatus status = Placed;
    if (System.fstat(copy->source, &opened) != 0)
        status = Failed(errno);
    else if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
             !S_ISREG(opened.st_mode))
        status = {CopyNotRegularFile, 0}; // replaced while we looked
    if (status.result != CopyPlaced) {
        System.close(copy->source);
        return status;
    }
    IdentityFrom(opened, &copy->sourceIdentity);
    copy->owner = opened.st_uid;
    copy->group = opened.st_gid;
    copy->mode = opened.st_mode & 07777;
    copy->lastAccess = opened.st_atim;
    return Placed;
}

// An anonymous file gets its name through /proc; without /proc (some
// containers and chroots) copies go through named staging files instead.
// Learnt once; copying threads may learn it together.
bool CanLinkAnonymousFiles() {
    static int procMounted = 0; // 0: not known yet, 1: mounted, 2: missing
    int known = __atomic_load_n(&procMounted, __ATOMIC_RELAXED);
    if (known == 0) {
        known = System.access("/proc/self/fd", F_OK) == 0 ? 1 : 2;
        __atomic_store_n(&procMounted, known, __ATOMIC_RELAXED);
    }
    return known == 1;
}

// A named staging file, which others can find, is readable by its owner
// only until it has the source's owner and permissions: a copy of a
// private file is never open to others.
const mode_t StagingMode = 0600;

// Creates a staging file for the copy to `newName`, new: an anonymous file
// in its directory, so that a run killed halfway leaves nothing behind, or
// where the file system or a missing /proc does not allow that, the hidden
// staging file beside it, never opened through an entry already there:
// such an entry (a killed run's, or planted) is removed as itself first.
CopyStatus CreateStagingFile(const char *newName, CopyInProgress *copy) {
    copy->stagingName[0] = '\0';
    copy->stagingIsNamed = !CanLinkAnonymousFiles();
    if (!copy->stagingIsNamed) {
        char directory[PATH_MAX];
        if (!DirectoryOf(newName, directory, sizeof directory))
            return Failed(ENAMETOOLONG);
        // Nobody can reach an anonymous file: it starts with the copy's
        // own permission bits, which then mostly need no change.
        copy->staging = OpenPath(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, copy->mode & 0777);
        if (copy->staging >= 0)
            return Placed;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return Failed(errno);
        copy->stagingIsNamed = true;
    }
    if (!StagingNameFor(newName, '/', copy->stagingName, sizeof copy->stagingName))
        return Failed(ENAMETOOLONG);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    copy->staging = OpenPath(copy->stagingName, flags, StagingMode);
    if (copy->staging < 0 && errno == EEXIST && UnlinkPath(copy->stagingName) == 0)
        copy->staging = OpenPath(copy->stagingName, flags, StagingMode);
    return copy->staging >= 0 ? Placed : Failed(errno);
}

// Copies the rest of `in` to `out` through the copying thread's scratch memory.
int CopyThroughScratch(int in, int out, CopyScratch *scratch) {
    for (;;) {
        ssize_t got = System.read(in, scratch->bytes, sizeof scratch->bytes);
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        for (ssize_t put = 0; put < got;) {
            ssize_t wrote = System.write(out, scratch->bytes + put, static_cast<size_t>(got - put));
            if (wrote < 0)
                return errno;
            put += wrote;
        }
    }
}

// Copies `size` bytes of `in` to `out` with the kernel's help: block
// sharing where the file system offers it, else an in-kernel copy, else a
// plain loop. Every byte is read once.
int CopyData(int in, int out, unsigned long long size, CopyScratch *scratch) {
    // Learnt once, not paid per file; copying threads may learn it together.
    static int cloneUnavailable = 0;
    if (size == 0)
        return 0;
    if (!__atomic_load_n(&cloneUnavailable, __ATOMIC_RELAXED)) {
        if (System.ioctl(out, FICLONE, in) == 0)
            return 0;
        if (errno != EOPNOTSUPP && errno != EXDEV && errno != EINVAL && errno != ENOTTY)
            return errno;
        __atomic_store_n(&cloneUnavailable, 1, __ATOMIC_RELAXED);
    }
    unsigned long long copied = 0;
    while (copied < size) {
        ssize_t step = System.copy_file_range(in, nullptr, out, nullptr,
                                              static_cast<size_t>(size - copied), 0);
        if (step < 0) {
            bool kernelCopyUnavailable =
                errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP;
            return copied == 0 && kernelCopyUnavailable ? CopyThroughScratch(in, out, scratch)
                                                        : errno;
        }
        if (step == 0)
            break; // the source shrank since it was measured; the size check tells
        copied += static_cast<unsigned long long>(step);
    }
    return 0;
}

const char AccessAclName[] = "system.posix_acl_access";

// The permissions of the owning group's entry of a POSIX ACL as the kernel
// stores it (a 4-byte version, then 8-byte entries: tag, permissions, id),
// or -1 when it has none.
int OwningGroupPermissions(const char *acl, size_t size) {
    const unsigned short owningGroupTag = 0x04;
    for (size_t at = 4; at + 8 <= size; at += 8) {
        unsigned short tag, permissions;
        memcpy(&tag, acl + at, sizeof tag);
        memcpy(&permissions, acl + at + 2, sizeof permissions);
        if (tag == owningGroupTag)
            return permissions & 07;
    }
    return -1;
}

// Copies the source's extended attributes, POSIX ACLs among them, where
// the target file system takes them; one it refuses is left out, as a move
// between file systems does. Narrows `mode` so that the copy is never
// wider than the source: an ACL that did not go across leaves the owning
// group its own entry's permissions, not the ACL's mask; and the copy
// keeps no ACL that the source lacks (one the target directory's default
// ACL gave it).
void CopyExtendedAttributes(int in, int out, mode_t *mode, CopyScratch *scratch) {
    const size_t capacity = sizeof scratch->bytes / 2;
    char *names = scratch->bytes;
    char *value = scratch->bytes + capacity;
    ssize_t listed = System.flistxattr(in, names, capacity);
    bool sourceHasAcl = false;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        const char *name = names + at;
        ssize_t size = System.fgetxattr(in, name, value, capacity);
        if (size < 0)
            continue;
        bool isAcl = strcmp(name, AccessAclName) == 0;
        sourceHasAcl = sourceHasAcl || isAcl;
        bool taken = System.fsetxattr(out, name, value, static_cast<size_t>(size), 0) == 0;
        int owningGroup =
            isAcl && !taken ? OwningGroupPermissions(value, static_cast<size_t>(size)) : -1;
        if (owningGroup >= 0)
            *mode &= static_cast<mode_t>(~S_IRWXG) | static_cast<mode_t>(owningGroup << 3);
    }
    if (!sourceHasAcl)
        System.fremovexattr(out, AccessAclName); // none there, or none possible: both fine
}

// Fills the staging file of `copy` from its source: its bytes, and its
// extended attributes where the target file system takes them.
CopyStatus FillStagingFile(CopyInProgress *copy, CopyScratch *scratch) {
    if (int error = CopyData(copy->source, copy->staging, copy->sourceIdentity.size, scratch))
        return Failed(error);
    mode_t mode = copy->mode;
    CopyExtendedAttributes(copy->source, copy->staging, &mode, scratch);
    copy->mode = mode;
    return Placed;
}

// Gives the filled staging file of `copy` what a move keeps of the source:
// its times, its owner and group where the process may set them, and its
// permission bits, never wider than the source's: the set-user-ID and
// set-group-ID bits only when both owner and group are kept, and the
// group's bits no wider than everyone's when the group is not kept. Only
// what differs is changed.
CopyStatus KeepWhatAMoveKeeps(CopyInProgress *copy) {
    const struct timespec lastWrite = {
        static_cast<time_t>(copy->sourceIdentity.lastWrite / 1000000000ull),
        static_cast<long>(copy->sourceIdentity.lastWrite % 1000000000ull)};
    const struct timespec times[2] = {copy->lastAccess, lastWrite};
    struct stat written;
    if (System.futimens(copy->staging, times) != 0 || System.fstat(copy->staging, &written) != 0)
        return Failed(errno);
    bool ownerDiffers = written.st_uid != copy->owner || written.st_gid != copy->group;
    bool ownerKept = !ownerDiffers || System.fchown(copy->staging, copy->owner, copy->group) == 0;
    bool groupKept = ownerKept || written.st_gid == copy->group ||
                     System.fchown(copy->staging, static_cast<uid_t>(-1), copy->group) == 0;
    mode_t mode = copy->mode;
    if (!ownerKept || !groupKept)
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (!groupKept)
        mode &= static_cast<mode_t>(~S_IRWXG) | ((mode & S_IRWXO) << 3);
    // A change of owner clears the set-id bits: the mode is set after it.
    if (!ownerDiffers && (written.st_mode & 07777) == mode)
        return Placed;
    return System.fchmod(copy->staging, mode) == 0 ? Placed : Failed(errno);
}

// Whether the staging file of `copy` holds exactly the source as it was
// opened; `placed` receives its identity. (Its bytes are made durable with
// the batch, by FlushPlacedBatch.)
CopyStatus CheckStagingFile(const CopyInProgress *copy, FileIdentity *placed) {
    struct stat sourceNow, written;
    if (System.fstat(copy->source, &sourceNow) != 0 || System.fstat(copy->staging, &written) != 0)
        return Failed(errno);
    FileIdentity now;
    IdentityFrom(sourceNow, &now);
    IdentityFrom(written, placed);
    if (placed->size != copy->sourceIdentity.size || !::IsSameVersion(now, copy->sourceIdentity))
        return {CopySourceChanged, 0};
    return Placed;
}

// Whether `newName` names the file `source` itself (through a link, a
// bind mount or a second name): copying onto it would destroy it.
bool IsTargetTheSource(const FileIdentity &source, const char *newName) {
    FileIdentity target = {};
    return ReadFileIdentity(newName, &target) && IsSameFile(target, source);
}

// Gives the staging file of `copy` the name `newName` without replacing a
// file there; EEXIST when one is.
int PlaceWithoutReplacing(CopyInProgress *copy, const char *newName) {
    if (!copy->stagingIsNamed)
        return ErrorOf(LinkOpenFile(copy->staging, newName));
    if (RenamePath(copy->stagingName, newName, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // The file system has no refusing rename: a new link refuses instead;
    // the staging name left is a second name of the placed copy, which the
    // next run removes.
    if (LinkPath(copy->stagingName, newName) != 0)
        return errno;
    UnlinkPath(copy->stagingName);
    return 0;
}

// Puts the staging file of `copy` in place of the file `newName` in one
// rename, once its new bytes are on stable storage: the replaced file's
// old bytes go only then. An anonymous file is given the staging name for it.
int ReplaceWith(CopyInProgress *copy, const char *newName) {
    if (System.fdatasync(copy->staging) != 0)
        return errno;
    if (!copy->stagingIsNamed) {
        if (!StagingNameFor(newName, '/', copy->stagingName, sizeof copy->stagingName))
            return ENAMETOOLONG;
        int error = ErrorOf(LinkOpenFile(copy->staging, copy->stagingName));
        if (error == EEXIST && UnlinkPath(copy->stagingName) == 0)
            error = ErrorOf(LinkOpenFile(copy->staging, copy->stagingName));
        if (error != 0) {
            copy->stagingName[0] = '\0'; // nothing of ours has that name
            return error;
        }
    }
    return ErrorOf(RenamePath(copy->stagingName, newName));
}

// Puts the checked staging file of `copy` in place under `newName`, in one
// step. A file there already is asked whether it is the source itself,
// then kept (KeepTarget) or replaced.
CopyStatus PlaceStagingFile(CopyInProgress *copy, const char *newName) {
    int error = PlaceWithoutReplacing(copy, newName);
    if (error == 0)
        return Placed;
    if (error != EEXIST || copy->target == KeepTarget)
        return Failed(error);
    if (IsTargetTheSource(copy->sourceIdentity, newName))
        return {CopyOntoItself, 0};
    error = ReplaceWith(copy, newName);
    return error == 0 ? Placed : Failed(error);
}

// Removes the staging file of `copy`, which is not placed: an anonymous one
// goes when it closes; a named one is removed, and where the name cannot be
// (a directory that only takes new names), its bytes are let go and the
// removal tried once more. False when a name still stays.
bool DiscardStagingFile(CopyInProgress *copy) {
    const char *name = copy->stagingName;
    if (name[0] == '\0' || UnlinkPath(name) == 0 || errno == ENOENT)
        return true;
    if (System.ftruncate(copy->staging, 0) != 0)
        return false;
    return UnlinkPath(name) == 0 || errno == ENOENT;
}

// Closes the staging file of `copy` and gives the copy's final status: a
// failed close fails a placed copy; one that is not placed is discarded.
CopyStatus CloseStagingFile(CopyInProgress *copy, CopyStatus status) {
    if (status.result == CopyPlaced)
        return System.close(copy->staging) == 0 ? Placed : Failed(errno);
    if (!DiscardStagingFile(copy) && status.result == CopyFailed)
        status.result = CopyFailedStagingLeft;
    System.close(copy->staging);
    return status;
}

// Whether a rename refused with `error` may still be placed by a copy: a
// target on another file system (EXDEV), or an original whose own entry may
// not change (immutable or append-only: EPERM; a start directory the user
// may not write: EACCES; on a read-only file system: EROFS; in use as a
// mount point: EBUSY). A copy places such a file, and the one removal rule
// then keeps the original and names it. Anything else (a full directory, a
// target that is a directory) refuses a copy as well.
bool CopyMayOvercome(int error) {
    return error == EXDEV || error == EPERM || error == EACCES || error == EROFS || error == EBUSY;
}

MoveResult MoveFailedWith(int error) {
    FailWithErrnoValue(error);
    return MoveFailed;
}

// Whether the file `name` is (still) the file of `identity`, without
// following a link: 0, or an errno; EEXIST when another file has the name.
int CheckIsFile(const char *name, const FileIdentity &identity) {
    struct stat now;
    if (LstatPath(name, &now) != 0)
        return errno;
    return now.st_dev == identity.volume && now.st_ino == identity.index ? 0 : EEXIST;
}

enum LeaseOutcome { LeaseTaken, LeaseRefusedInUse, LeaseUnavailable };

// Takes a write lease on the open original `file`: the kernel grants it
// only while no other descriptor or shared mapping of the file exists, and
// breaks it when another process opens the file. Where the process may not
// take leases (the file is another user's) or the file system has none,
// the removal goes on without one, as docs/guarantees.md says.
LeaseOutcome TakeWriteLease(int file) {
    // A broken lease is signalled with SIGIO, whose default action ends
    // the process; the break is read with F_GETLEASE instead.
    static int signalIgnored = 0;
    if (!__atomic_exchange_n(&signalIgnored, 1, __ATOMIC_RELAXED))
        signal(SIGIO, SIG_IGN);
    // A brief hold (a second name of the file being removed on another
    // thread of this run, a scanner) is waited out, for about two seconds.
    const long BoundMilliseconds = 2000;
    long waited = 0;
    for (long wait = 50;; wait *= 2) {
        if (System.fcntl(file, F_SETLEASE, F_WRLCK) == 0)
            return LeaseTaken;
        if (errno != EAGAIN && errno != EBUSY)
            return LeaseUnavailable;
        if (waited >= BoundMilliseconds)
            return LeaseRefusedInUse;
        wait = wait < BoundMilliseconds - waited ? wait : BoundMilliseconds - waited;
        const struct timespec pause = {0, wait * 1000000};
        nanosleep(&pause, nullptr);
        waited += wait;
    }
}

// Whether the lease on `file` is whole: a process that opened the file
// since it was taken breaks it.
bool LeaseHolds(int file) {
    return System.fcntl(file, F_GETLEASE) == F_WRLCK;
}

// Removes the original `name`, held open as `file` under a write lease,
// once the name is seen to still name it and the lease to be whole: no
// other process has the file open or mapped, nor opened it since. One that
// opens it by its name in the moment between that look and the removal
// (a few microseconds) gets the removed file; that moment is the limit
// docs/guarantees.md states.
RemovalResult RemoveLeasedFile(int file, const char *name, const FileIdentity &expected) {
    struct stat named;
    if (StatPath(name, &named) != 0 || named.st_dev != expected.volume ||
        named.st_ino != expected.index)
        return FileChanged; // the name was given to another file meanwhile
    if (!LeaseHolds(file))
        return FileInUse;
    if (UnlinkPath(name) != 0) {
        FailWithErrno();
        return FileNotRemoved;
    }
    FileIdentity now = {};
    if (ReadFileIdentity(name, &now))
        return IsSameFile(now, expected) ? FileStillThere : FileRemoved;
    return GetLastError() == ERROR_FILE_NOT_FOUND ? FileRemoved : FileNotRemoved;
}

} // namespace

MoveResult MoveFileIntoPlace(const char *existingName, const char *newName, FileIdentity *moved) {
    struct stat listed;
    if (LstatPath(existingName, &listed) != 0)
        return MoveFailedWith(errno);
    if (S_ISLNK(listed.st_mode))
        return MoveNeedsCopy; // its content is placed, and the link removed under the proof
    if (!S_ISREG(listed.st_mode))
        return MoveNotRegularFile;
    IdentityFrom(listed, moved);
    // A rename onto a second name of the same file does nothing and succeeds.
    if (listed.st_nlink > 1 && IsTargetTheSource(*moved, newName))
        return MoveOntoItself;
    if (RenamePath(existingName, newName) != 0) {
        int error = errno;
        return CopyMayOvercome(error) ? MoveNeedsCopy : MoveFailedWith(error);
    }
    if (int error = CheckIsFile(newName, *moved)) {
        FailWithErrnoValue(error);
        return MoveUnconfirmed;
    }
    return Moved;
}

BOOL ReadFileIdentity(const char *path, FileIdentity *identity) {
    struct stat status;
    if (StatPath(path, &status) != 0)
        return FailWithErrno();
    IdentityFrom(status, identity);
    return TRUE;
}

CopyResult WriteFileCopy(const char *existingName, const char *newName, CopyTarget target,
                         CopyScratch *scratch, CopyInProgress *copy) {
    copy->target = target;
    CopyStatus status = OpenSource(existingName, copy);
    if (status.result != CopyPlaced)
        return ResultOf(status);
    status = CreateStagingFile(newName, copy);
    if (status.result == CopyPlaced) {
        status = FillStagingFile(copy, scratch);
        if (status.result != CopyPlaced)
            status = CloseStagingFile(copy, status);
    }
    if (status.result != CopyPlaced) {
        System.close(copy->source);
        return ResultOf(status);
    }
    return CopyWritten;
}

CopyResult FinishFileCopy(CopyInProgress *copy, const char *newName, FileIdentity *source,
                          FileIdentity *placed) {
    CopyStatus status = KeepWhatAMoveKeeps(copy);
    if (status.result == CopyPlaced)
        status = CheckStagingFile(copy, placed);
    if (status.result == CopyPlaced)
        status = PlaceStagingFile(copy, newName);
    System.close(copy->source);
    status = CloseStagingFile(copy, status);
    if (status.result == CopyPlaced)
        *source = copy->sourceIdentity;
    return ResultOf(status);
}

RemovalResult RemoveFileIfUnchanged(const char *name, const FileIdentity &expected) {
    // A link is removed as the link: the file it leads to stays, whoever
    // has it open, and needs no lease.
    int original = OpenPath(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (original < 0 && errno == ENOENT)
        return FileGone;
    if (original < 0)
        return FileByNameOnly; // a link, or one that cannot be held
    struct stat opened;
    FileIdentity now;
    if (System.fstat(original, &opened) != 0) {
        FailWithErrno();
        System.close(original);
        return FileNotRemoved;
    }
    IdentityFrom(opened, &now);
    if (!::IsSameVersion(now, expected)) {
        System.close(original);
        return FileChanged;
    }
    RemovalResult result = FileNotRemoved;
    switch (TakeWriteLease(original)) {
    case LeaseTaken:
        result = RemoveLeasedFile(original, name, expected);
        System.fcntl(original, F_SETLEASE, F_UNLCK);
        break;
    case LeaseRefusedInUse:
        result = FileInUse;
        break;
    case LeaseUnavailable:
        result = FileByNameOnly;
        break;
    }
    System.close(original);
    return result;
}

RemovalResult RemoveStagingEntry(const char *name) {
    // unlink removes a link itself, never the file it leads to.
    if (UnlinkPath(name) != 0) {
        if (errno == ENOENT)
            return FileGone;
        FailWithErrno();
        return FileNotRemoved;
    }
    struct stat now;
    if (LstatPath(name, &now) == 0)
        return FileStillThere;
    if (errno == ENOENT)
        return FileRemoved;
    FailWithErrno();
    return FileNotRemoved;
}

BOOL FlushPlacedBatch(const char *targetDirectory) {
    int directory = OpenPath(targetDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0 && errno == EACCES) {
        sync(); // a directory that may not be read: every file system, then
        return TRUE;
    }
    if (directory < 0)
        return FailWithErrno();
    int error = ErrorOf(System.syncfs(directory));
    System.close(directory);
    return error == 0 ? TRUE : FailWithErrnoValue(error);
}
