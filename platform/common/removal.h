// The proven removal by name, from operations both sides have: for a
// platform that cannot check and remove through one handle, or a name that
// is a link.
#pragma once

#include "platform/platform.h"

// RemoveFileIfUnchanged's promise, kept by name: the file is read, compared
// with `expected`, removed, and looked for again.
inline RemovalResult RemoveByNameIfUnchanged(const char *name, const FileIdentity &expected) {
    FileIdentity now = {};
    if (!ReadFileIdentity(name, &now))
        return GetLastError() == ERROR_FILE_NOT_FOUND ? FileGone : FileNotRemoved;
    if (!IsSameVersion(now, expected))
        return FileChanged;
    if (!DeleteFileA(name))
        return FileNotRemoved;
    return ReadFileIdentity(name, &now) && IsSameFile(now, expected) ? FileStillThere : FileRemoved;
}
