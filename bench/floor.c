// The benchmark's floor of a copy: the least work that leaves the
// installer's tree with the same durability where a move must copy. Run in
// a distribution directory, it copies every header and library but the two
// demo headers, which stay at the top, into INCLUDE and LIB (the same bytes,
// written once), syncs the file systems of INCLUDE and LIB once each, then
// removes the originals from 16 threads. It checks nothing beyond its own
// calls: no identities, no staging files, no times kept, so no installer
// that keeps its guarantees can beat it by much.
//
//   floor          (in the directory to sort; exit 0 when sorted, 1 on an error)
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

enum { RemovalThreads = 16, RemovalStack = 64 * 1024 };

static const char *const DemoHeaders[] = {"showcase.h", "plotdesk.h"};

// The names to remove, collected while copying; the removal threads take
// them in turn through NextRemoval.
static char **Originals;
static size_t OriginalCount;
static size_t NextRemoval;
static int RemovalFailed;

// The data passes through this buffer only where the kernel cannot copy it.
static char CopyBuffer[128 * 1024];

static int Fail(const char *what, const char *name) {
    fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
    return -1;
}

static int EndsWithIgnoringCase(const char *name, const char *suffix) {
    size_t length = strlen(name), suffixLength = strlen(suffix);
    return length > suffixLength && strcasecmp(name + length - suffixLength, suffix) == 0;
}

// "INCLUDE" or "LIB" for a header or library, NULL for any other name.
static const char *TargetDirectoryFor(const char *name) {
    if (EndsWithIgnoringCase(name, ".h"))
        return "INCLUDE";
    if (EndsWithIgnoringCase(name, ".lib"))
        return "LIB";
    return NULL;
}

static int IsRegularFile(const struct dirent *entry) {
    struct stat status;
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_REG;
    return fstatat(AT_FDCWD, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode);
}

static int KernelCannotCopy(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

static ssize_t CopyThroughBuffer(int in, int out) {
    ssize_t got = read(in, CopyBuffer, sizeof CopyBuffer);
    for (ssize_t written = 0; written < got;) {
        ssize_t now = write(out, CopyBuffer + written, (size_t)(got - written));
        if (now < 0)
            return -1;
        written += now;
    }
    return got;
}

// Copies `size` bytes from `in` to `out`: in the kernel where it can, else
// through CopyBuffer. A source that ends early is an error.
static int CopyBytes(int in, int out, off_t size) {
    int inKernel = 1;
    for (off_t done = 0; done < size;) {
        ssize_t copied = inKernel ? copy_file_range(in, NULL, out, NULL, (size_t)(size - done), 0)
                                  : CopyThroughBuffer(in, out);
        if (copied < 0 && inKernel && KernelCannotCopy(errno)) {
            inKernel = 0;
            continue;
        }
        if (copied <= 0) {
            errno = copied == 0 ? EIO : errno;
            return -1;
        }
        done += copied;
    }
    return 0;
}

// Writes the bytes of `name` into `directory`/`name`, with its permission bits.
static int CopyInto(const char *directory, const char *name) {
    char target[4096];
    struct stat status;
    if (snprintf(target, sizeof target, "%s/%s", directory, name) >= (int)sizeof target)
        return errno = ENAMETOOLONG, Fail("cannot name the copy of", name);
    int in = open(name, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Fail("cannot open", name);
    if (fstat(in, &status) != 0)
        return close(in), Fail("cannot read", name);
    int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 07777);
    if (out < 0)
        return close(in), Fail("cannot create", target);
    int copied = CopyBytes(in, out, status.st_size);
    if (copied != 0)
        Fail("cannot copy", name);
    if (close(out) != 0 && copied == 0)
        copied = Fail("cannot close", target);
    close(in);
    return copied;
}

static int Remember(const char *name) {
    static size_t capacity;
    if (OriginalCount == capacity) {
        capacity = capacity ? 2 * capacity : 1024;
        char **grown = realloc(Originals, capacity * sizeof *Originals);
        if (grown == NULL)
            return Fail("out of memory at", name);
        Originals = grown;
    }
    Originals[OriginalCount] = strdup(name);
    return Originals[OriginalCount++] ? 0 : Fail("out of memory at", name);
}

static int IsDemoHeader(const char *name) {
    for (size_t i = 0; i < sizeof DemoHeaders / sizeof *DemoHeaders; i++) {
        if (strcmp(name, DemoHeaders[i]) == 0)
            return 1;
    }
    return 0;
}

// Copies every header and library of the current directory; remembers
// each one copied.
static int CopyAll(void) {
    DIR *top = opendir(".");
    if (top == NULL)
        return Fail("cannot list", ".");
    int result = 0;
    for (struct dirent *entry; result == 0 && (errno = 0, entry = readdir(top)) != NULL;) {
        const char *directory = TargetDirectoryFor(entry->d_name);
        if (directory != NULL && IsRegularFile(entry) && !IsDemoHeader(entry->d_name))
            result = CopyInto(directory, entry->d_name) || Remember(entry->d_name) ? -1 : 0;
    }
    if (result == 0 && errno != 0)
        result = Fail("cannot list", ".");
    closedir(top);
    return result;
}

static void *RemoveOriginals(void *unused) {
    (void)unused;
    for (;;) {
        size_t index = __atomic_fetch_add(&NextRemoval, 1, __ATOMIC_RELAXED);
        if (index >= OriginalCount)
            return NULL;
        if (unlink(Originals[index]) != 0) {
            Fail("cannot remove", Originals[index]);
            __atomic_store_n(&RemovalFailed, 1, __ATOMIC_RELAXED);
        }
    }
}

static int RemoveAll(void) {
    pthread_t threads[RemovalThreads];
    pthread_attr_t attributes;
    int started = 0;
    if (pthread_attr_init(&attributes) == 0 &&
        pthread_attr_setstacksize(&attributes, RemovalStack) == 0) {
        while (started < RemovalThreads &&
               pthread_create(&threads[started], &attributes, RemoveOriginals, NULL) == 0)
            started++;
    }
    if (started == 0)
        RemoveOriginals(NULL);
    for (int i = 0; i < started; i++)
        pthread_join(threads[i], NULL);
    return RemovalFailed ? -1 : 0;
}

static int SyncFileSystemOf(const char *directory) {
    int opened = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0 || syncfs(opened) != 0)
        return Fail("cannot sync", directory);
    close(opened);
    return 0;
}

int main(void) {
    if ((mkdir("INCLUDE", 0777) != 0 && errno != EEXIST) ||
        (mkdir("LIB", 0777) != 0 && errno != EEXIST))
        return Fail("cannot create", "INCLUDE or LIB"), 1;
    if (CopyAll() != 0)
        return 1;
    struct stat include, lib;
    if (stat("INCLUDE", &include) != 0 || stat("LIB", &lib) != 0)
        return Fail("cannot look at", "INCLUDE or LIB"), 1;
    if (SyncFileSystemOf("INCLUDE") != 0 ||
        (lib.st_dev != include.st_dev && SyncFileSystemOf("LIB") != 0))
        return 1;
    return RemoveAll() == 0 ? 0 : 1;
}
