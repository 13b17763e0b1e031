// The two file-placement operations of the install run.
//
// Both work relative to the process's current directory, which they share:
// each one that changes it sets it back to HomeDir before it returns.
//
// An original is removed only when its copy is proven: right before the
// removal, the original must still be the file that was copied (identity,
// size, last write), and the target must be another file that still is the
// copy this run placed, of the original's size.
#include "installer/install.h"

#include "platform/platform.h"

#include "installer/bounded_text.h"
#include "installer/outcome.h"

#include <ctype.h>
#include <string.h>

char HomeDir[500];
char InstallRoot[500];
char WorkPath[500];
char *WorkPathTail = WorkPath;

namespace {

// What the removal of one original waits on: its identity when it was
// copied and the identity of its placed copy. The original's name follows
// each record in the batch buffer.
struct PendingRemoval {
    FileIdentity source;
    FileIdentity copy;
};

// Records of originals whose copies are in place, packed one after another
// (record, then name), removed together once their batch of copies is
// durable: one flush for a whole distribution of ordinary size, and memory
// that does not grow with the number of files.
alignas(PendingRemoval) char PendingRemovals[256 * 1024];
size_t PendingLength = 0;

// A name that a later step brings back to the top, and the copy this run
// placed under that name (ignoring case), if any.
struct RememberedPlacement {
    const char *name;
    bool placed;
    FileIdentity copy;
};

RememberedPlacement RememberedPlacements[4];

// The room the record of the original `name` takes in the batch buffer,
// rounded up so that the next record is aligned.
size_t PendingRecordSize(const char *name) {
    size_t size = sizeof(PendingRemoval) + strlen(name) + 1;
    return (size + alignof(PendingRemoval) - 1) & ~(alignof(PendingRemoval) - 1);
}

const char UnrepresentableName[] = "the name cannot be represented in this system's code page";
const char OntoItself[] = "it is the same file as its target";
const char ChangedWhileCopied[] = "it changed while it was copied";
const char AnotherFilePlaced[] = "another file of that name was placed there";
const char StillThere[] = "it was still there after its removal";

bool SameNameIgnoringCase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

RememberedPlacement *RememberedPlacementFor(const char *name) {
    for (RememberedPlacement &slot : RememberedPlacements) {
        if (slot.name != nullptr && SameNameIgnoringCase(slot.name, name))
            return &slot;
    }
    return nullptr;
}

// Whether `name` ends in the extension of `pattern` ("*.lib" -> ".lib"),
// without regard to ASCII case. Windows also matches a pattern against a
// file's 8.3 alias, which makes "*.lib" find "notes.library"; such a match
// is not the file the pattern means.
bool HasPatternExtension(const char *name, const char *pattern) {
    const char *extension = strrchr(pattern, '.');
    if (extension == nullptr)
        return true;
    size_t nameLength = strlen(name);
    size_t extensionLength = strlen(extension);
    return nameLength >= extensionLength &&
           SameNameIgnoringCase(name + nameLength - extensionLength, extension);
}

// Whether a search that delivered nothing (more) simply ran out of
// matches, rather than failing.
bool IsNoMatch(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES;
}

bool IsDirectory(const NameMatch &match) {
    return (match.found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A match is placed only when it is a file named as the pattern means;
// directories are passed over without a report.
bool IsFileToPlace(const NameMatch &match, const char *pattern) {
    return !IsDirectory(match) && HasPatternExtension(match.found.cFileName, pattern);
}

// Why the original, of identity `original`, must stay although its copy
// `target` was placed, or nullptr when it may be removed. Checked right
// before the removal.
const char *ReasonToKeepOriginal(const FileIdentity &original, const char *target,
                                 const PendingRemoval &pending) {
    if (!IsSameVersion(original, pending.source))
        return ChangedWhileCopied;
    FileIdentity placed;
    if (!ReadFileIdentity(target, &placed))
        return LastErrorText();
    if (IsSameFile(placed, original))
        return OntoItself;
    if (!IsSameVersion(placed, pending.copy) || placed.size != original.size)
        return AnotherFilePlaced;
    return nullptr;
}

// Whether the file `name` is still the file of identity `original`.
bool IsStillThere(const char *name, const FileIdentity &original) {
    FileIdentity now;
    return ReadFileIdentity(name, &now) && IsSameFile(now, original);
}

// Removes the original `name` once its copy is proven, and checks that it
// is gone: a platform may report success for a removal that did not happen.
void RemoveOriginal(const char *name, const char *target, const PendingRemoval &pending,
                    const char *subdirName) {
    FileIdentity original;
    if (!ReadFileIdentity(name, &original)) {
        // An original that is gone already needs no removal.
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            NoteProblem(NotRemoved, name, subdirName, LastErrorText());
        return;
    }
    const char *reason = ReasonToKeepOriginal(original, target, pending);
    if (reason == nullptr && !DeleteFileA(name))
        reason = LastErrorText();
    else if (reason == nullptr && IsStillThere(name, original))
        reason = StillThere;
    if (reason != nullptr)
        NoteProblem(NotRemoved, name, subdirName, reason);
}

// Makes the pending copies durable, then removes their originals. The
// target directory is WorkPath up to WorkPathTail.
void RemovePendingOriginals(const char *subdirName) {
    if (PendingLength == 0)
        return;
    *WorkPathTail = '\0';
    bool durable = FlushCopiedBatch(WorkPath) != FALSE;
    const char *flushFailure = durable ? nullptr : LastErrorText();
    size_t room = sizeof WorkPath - static_cast<size_t>(WorkPathTail - WorkPath);
    for (size_t offset = 0; offset < PendingLength;) {
        const auto *pending = reinterpret_cast<const PendingRemoval *>(PendingRemovals + offset);
        const char *name = PendingRemovals + offset + sizeof(PendingRemoval);
        if (!durable)
            NoteProblem(NotRemoved, name, subdirName, flushFailure);
        else if (!PutText(WorkPathTail, room, name)) // it fitted when it was copied
            NoteProblem(NotRemoved, name, subdirName, PathTooLong);
        else
            RemoveOriginal(name, WorkPath, *pending, subdirName);
        offset += PendingRecordSize(name);
    }
    PendingLength = 0;
}

// Queues the original `name` for removal with the rest of its batch.
void QueueRemoval(const char *name, const PendingRemoval &pending, const char *subdirName) {
    size_t recordSize = PendingRecordSize(name);
    if (PendingLength + recordSize > sizeof PendingRemovals)
        RemovePendingOriginals(subdirName);
    memcpy(PendingRemovals + PendingLength, &pending, sizeof pending);
    memcpy(PendingRemovals + PendingLength + sizeof pending, name, strlen(name) + 1);
    PendingLength += recordSize;
}

// Copies one match of a sweep to WorkPath, whose directory part ends at
// WorkPathTail, and queues its original for removal.
void CopyMatch(const char *name, bool targetFits, const char *subdirName) {
    size_t room = sizeof WorkPath - static_cast<size_t>(WorkPathTail - WorkPath);
    if (!targetFits || !PutText(WorkPathTail, room, name)) {
        NoteProblem(NotCopied, name, subdirName, PathTooLong);
        return;
    }
    PendingRemoval pending;
    switch (PlaceFileCopy(name, WorkPath, &pending.source, &pending.copy)) {
    case CopyPlaced:
        break;
    case CopyFailed:
        NoteProblem(NotCopied, name, subdirName, LastErrorText());
        return;
    case CopyOntoItself:
        NoteProblem(NotCopied, name, subdirName, OntoItself);
        return;
    case CopySourceChanged:
        NoteProblem(NotCopied, name, subdirName, ChangedWhileCopied);
        return;
    }
    if (RememberedPlacement *slot = RememberedPlacementFor(name)) {
        slot->placed = true;
        slot->copy = pending.copy;
    }
    QueueRemoval(name, pending, subdirName);
}

// WorkPath = InstallRoot + `subdir`; false when it does not fit.
bool ComposeSubdirPath(const char *subdir) {
    return PutText(WorkPath, sizeof WorkPath, InstallRoot) &&
           AppendText(WorkPath, sizeof WorkPath, subdir);
}

// Whether `name` in the current directory already is the file `path`: the
// subdirectory is the install root itself, through a link.
bool IsAlreadyThere(const char *name, const char *path) {
    FileIdentity here, there;
    return ReadFileIdentity(name, &here) && ReadFileIdentity(path, &there) &&
           IsSameFile(here, there);
}

// Moves `name` from the current directory (the subdirectory) to
// InstallRoot; the move refuses a file of that name already there.
void MoveBackToRoot(const char *name, const char *subdirName) {
    bool targetFits = PutText(WorkPath, sizeof WorkPath, InstallRoot) &&
                      AppendText(WorkPath, sizeof WorkPath, ZV_SEPARATOR) &&
                      AppendText(WorkPath, sizeof WorkPath, name);
    if (!targetFits)
        NoteProblem(NotMovedBack, name, subdirName, PathTooLong);
    else if (!IsAlreadyThere(name, WorkPath) && !MoveFileA(name, WorkPath))
        NoteProblem(NotMovedBack, name, subdirName, LastErrorText());
}

// Whether `match` is the file to bring back: the copy this run placed under
// that name, or when it placed none, the first file that matches.
bool IsFileToReturn(const NameMatch &match, const char *name,
                    const RememberedPlacement *remembered) {
    bool isThatFile =
        !IsDirectory(match) && match.exact && SameNameIgnoringCase(match.found.cFileName, name);
    if (!isThatFile)
        return false;
    if (remembered == nullptr || !remembered->placed)
        return true;
    FileIdentity identity;
    return ReadFileIdentity(match.found.cFileName, &identity) &&
           IsSameFile(identity, remembered->copy);
}

} // namespace

void RememberPlacementsOf(const char *name) {
    for (RememberedPlacement &slot : RememberedPlacements) {
        if (slot.name == nullptr) {
            slot.name = name;
            return;
        }
    }
}

void SweepToSubdir(const char *pattern, const char *subdir) {
    const char *subdirName = subdir + 1;
    bool targetFits = ComposeSubdirPath(subdir);
    if (targetFits) {
        if (!SetCurrentDirectoryA(WorkPath))
            CreateDirectoryA(WorkPath, nullptr);
        SetCurrentDirectoryA(HomeDir);
        targetFits = AppendText(WorkPath, sizeof WorkPath, ZV_SEPARATOR);
    }
    WorkPathTail = WorkPath + strlen(WorkPath);

    NameMatch match;
    HANDLE search = FindFirstName(pattern, &match);
    if (search == INVALID_HANDLE_VALUE) {
        if (!IsNoMatch(GetLastError()))
            NoteProblem(NotSearched, pattern, subdirName, LastErrorText());
        return;
    }
    do {
        if (!IsFileToPlace(match, pattern))
            continue;
        if (match.exact)
            CopyMatch(match.found.cFileName, targetFits, subdirName);
        else
            NoteProblem(NotCopied, match.found.cFileName, subdirName, UnrepresentableName);
    } while (FindNextName(search, &match));
    if (!IsNoMatch(GetLastError()))
        NoteProblem(NotSearched, pattern, subdirName, LastErrorText());
    FindClose(search);
    RemovePendingOriginals(subdirName);
}

void ReturnToRoot(const char *name, const char *subdir) {
    // Without its subdirectory there is nothing to return, and searching
    // the start directory instead could only find files already at the top.
    if (!ComposeSubdirPath(subdir) || !SetCurrentDirectoryA(WorkPath))
        return;
    const char *subdirName = subdir + 1;
    const RememberedPlacement *remembered = RememberedPlacementFor(name);
    NameMatch match;
    HANDLE search = FindFirstName(name, &match);
    if (search != INVALID_HANDLE_VALUE) {
        bool found = IsFileToReturn(match, name, remembered);
        while (!found && FindNextName(search, &match))
            found = IsFileToReturn(match, name, remembered);
        if (found)
            MoveBackToRoot(match.found.cFileName, subdirName);
        FindClose(search);
    } else if (!IsNoMatch(GetLastError())) {
        NoteProblem(NotMovedBack, name, subdirName, LastErrorText());
    }
    SetCurrentDirectoryA(HomeDir);
}
