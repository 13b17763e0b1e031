// The proven removal by name, from operations both sides have: for a
// platform that cannot check and remove through one handle, or a name that
// is a link.
#pragma once

#include "platform/platform.h"

// RemoveFileIfUnchanged's promise, kept by name: the file is read, compared
// with `expected`, removed, and looked for again. Only a look that finds
// nothing confirms the removal: after any other error the file may still be
// there, and the removal fails with that error.
inline RemovalResult RemoveByNameIfUnchanged(const char *name, const FileIdentity &expected) {
    FileIdentity now = {};
    if (!ReadFileIdentity(name, &now))
        return GetLastError() == ERROR_FILE_NOT_FOUND ? FileGone : FileNotRemoved;
    if (!IsSameVersion(now, expected))
        return FileChanged;
    if (!DeleteFileA(name))
        return FileNotRemoved;
    if (!ReadFileIdentity(name, &now))
        return GetLastError() == ERROR_FILE_NOT_FOUND ? FileRemoved : FileNotRemoved;
    return IsSameFile(now, expected) ? FileStillThere : FileRemoved;
}

// Removes the name `name`, a symbolic link whose file is gone, and makes
// sure that the name is gone, as RemoveByNameIfUnchanged does: a platform
// may report a removal that did not happen. The look is at the name
// itself, since following the link finds nothing either way. FileGone
// when there was no such name.
inline RemovalResult RemoveDanglingLink(const char *name) {
    if (!DeleteFileA(name))
        return GetLastError() == ERROR_FILE_NOT_FOUND ? FileGone : FileNotRemoved;
    if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES)
        return FileStillThere;
    return GetLastError() == ERROR_FILE_NOT_FOUND ? FileRemoved : FileNotRemoved;
}
