// The system calls of our POSIX layer: their table, and the calls that
// take a path, anchored at the start directory.
#include "platform/linux/calls.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

SystemCalls System = {
#define ZV_DEFAULT(name, result, parameters) ::name,
    ZV_SYSTEM_CALLS(ZV_DEFAULT)
#undef ZV_DEFAULT
};

// One flat test a row, so that the names stay out of the shipped program,
// which never sets a call and drops this function.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool SetSystemCall(const char *name, AnySystemCall call) {
    // A type in a cast cannot be put in parentheses.
    // NOLINTBEGIN(bugprone-macro-parentheses)
#define ZV_SET(entry, result, parameters)                                                          \
    if (strcmp(name, #entry) == 0) {                                                               \
        System.entry = call != nullptr ? reinterpret_cast<result(*) parameters>(call) : ::entry;   \
        return true;                                                                               \
    }
    // NOLINTEND(bugprone-macro-parentheses)
    ZV_SYSTEM_CALLS(ZV_SET)
#undef ZV_SET
    return false;
}

namespace {

int StartDirectory = -1;
char StartName[PATH_MAX];

// A path as the *at calls take it: a directory and a path relative to it.
struct AnchoredPath {
    int directory;
    const char *path;
};

// `path` relative to the start directory where it names a place under the
// start directory's name (or the start directory itself), else as it is.
AnchoredPath Anchor(const char *path) {
    if (StartDirectory < 0)
        return {AT_FDCWD, path};
    size_t length = strlen(StartName);
    if (strncmp(path, StartName, length) != 0)
        return {AT_FDCWD, path};
    if (path[length] == '\0')
        return {StartDirectory, "."};
    if (path[length] == '/')
        return {StartDirectory, path + length + 1};
    return {AT_FDCWD, path};
}

} // namespace

void HoldStartDirectory(const char *name) {
    if (StartDirectory >= 0 || strlen(name) >= sizeof StartName)
        return;
    // O_PATH: a directory that may be entered but not read is held too.
    int held = System.open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held < 0)
        return; // then paths are taken by their names
    strcpy(StartName, name);
    StartDirectory = held;
}

// Where a path is taken as it is, the plain call is made (so that a trace
// shows a removal of a source as unlink, and so on); an anchored path goes
// through the call's *at form.

int OpenPath(const char *path, int flags, mode_t mode) {
    AnchoredPath at = Anchor(path);
    return System.openat(at.directory, at.path, flags, mode);
}

int StatPath(const char *path, struct stat *status) {
    AnchoredPath at = Anchor(path);
    return System.fstatat(at.directory, at.path, status, 0);
}

int LstatPath(const char *path, struct stat *status) {
    AnchoredPath at = Anchor(path);
    return System.fstatat(at.directory, at.path, status, AT_SYMLINK_NOFOLLOW);
}

int RenamePath(const char *from, const char *to, unsigned flags) {
    AnchoredPath source = Anchor(from), target = Anchor(to);
    if (flags == 0 && source.directory == AT_FDCWD && target.directory == AT_FDCWD)
        return System.rename(from, to);
    return System.renameat2(source.directory, source.path, target.directory, target.path, flags);
}

int LinkPath(const char *from, const char *to) {
    AnchoredPath source = Anchor(from), target = Anchor(to);
    return System.linkat(source.directory, source.path, target.directory, target.path, 0);
}

int LinkOpenFile(int file, const char *to) {
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", file);
    AnchoredPath target = Anchor(to);
    return System.linkat(AT_FDCWD, self, target.directory, target.path, AT_SYMLINK_FOLLOW);
}

int UnlinkPath(const char *path) {
    AnchoredPath at = Anchor(path);
    return at.directory == AT_FDCWD ? System.unlink(path)
                                    : System.unlinkat(at.directory, at.path, 0);
}

int MakeDirectory(const char *path, mode_t mode) {
    AnchoredPath at = Anchor(path);
    return at.directory == AT_FDCWD ? System.mkdir(path, mode)
                                    : System.mkdirat(at.directory, at.path, mode);
}

int ChangeDirectory(const char *path) {
    AnchoredPath at = Anchor(path);
    if (at.directory == AT_FDCWD)
        return System.chdir(path);
    int directory = System.openat(at.directory, at.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return -1;
    int changed = System.fchdir(directory);
    System.close(directory);
    return changed;
}
