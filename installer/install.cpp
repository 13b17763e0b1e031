// The two file-placement operations of the install run.
//
// Both work relative to the process's current directory, which they share:
// each one that changes it sets it back to HomeDir before it returns.
//
// One rule lets a user's file go, wherever it is removed: right before the
// removal, the file must still be the one that was copied (identity, size,
// last write), and the target must be another file that still is the copy
// this run placed, of the original's size, made durable first.
#include "installer/install.h"

#include "platform/common/staging_name.h"
#include "platform/platform.h"

#include "installer/bounded_text.h"
#include "installer/outcome.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

char HomeDir[500];
char InstallRoot[500];
char WorkPath[500];
char *WorkPathTail = WorkPath;

namespace {

// What became of an original whose copy was placed.
enum RemovalOutcome : unsigned char {
    RemovalPending,    // not decided yet
    Removed,           // proven and removed
    AlreadyGone,       // it was gone before its removal
    KeptForError,      // a platform error, in `error`, kept it
    KeptChanged,       // it changed since it was copied
    KeptOntoItself,    // its target is the original itself
    KeptAnotherPlaced, // the target no longer holds this run's copy
    KeptStillThere,    // the platform said it was removed, yet it is there
    KeptPathTooLong,   // its target's path does not fit
};

// What the removal of one original waits on: its identity when it was
// copied and the identity of its placed copy; then what became of it. The
// original's name follows each record in the batch buffer.
struct PendingRemoval {
    FileIdentity source;
    FileIdentity copy;
    RemovalOutcome outcome;
    DWORD error; // for KeptForError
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

PendingRemoval *PendingAt(size_t offset) {
    return reinterpret_cast<PendingRemoval *>(PendingRemovals + offset);
}

const char *PendingNameAt(size_t offset) {
    return PendingRemovals + offset + sizeof(PendingRemoval);
}

const char UnrepresentableName[] = "the name cannot be represented in this system's code page";
const char OntoItself[] = "it is the same file as its target";
const char ChangedWhileCopied[] = "it changed while it was copied";
const char AnotherFilePlaced[] = "another file of that name was placed there";
const char StillThere[] = "it was still there after its removal";
const char NotRegularFile[] = "not a regular file";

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

// The reason a copy to `target` ended with `result` (not CopyPlaced), from
// the last error where the platform gave one.
const char *CopyProblemText(CopyResult result, const char *target) {
    static char text[ReasonCapacity];
    switch (result) {
    case CopyPlaced:
    case CopyFailed:
        break;
    case CopyFailedStagingLeft: {
        // The staging file the copy could not remove is named, so that the
        // user can remove it.
        char staging[sizeof WorkPath + 32];
        const char *reason = LastErrorText();
        if (!StagingNameFor(target, ZV_SEPARATOR_CHAR, staging, sizeof staging))
            return reason;
        const char *stagingName = strrchr(staging, ZV_SEPARATOR_CHAR);
        snprintf(text, sizeof text, "%.*s; left behind: %.40s",
                 static_cast<int>(ReasonCapacity - 64), reason,
                 stagingName != nullptr ? stagingName + 1 : staging);
        return text;
    }
    case CopyOntoItself:
        return OntoItself;
    case CopySourceChanged:
        return ChangedWhileCopied;
    case CopyNotRegularFile:
        return NotRegularFile;
    }
    return LastErrorText();
}

// The reason a pending original stays.
const char *ReasonToStay(const PendingRemoval &pending) {
    switch (pending.outcome) {
    case RemovalPending:
    case Removed:
    case AlreadyGone:
    case KeptForError:
        break;
    case KeptChanged:
        return ChangedWhileCopied;
    case KeptOntoItself:
        return OntoItself;
    case KeptAnotherPlaced:
        return AnotherFilePlaced;
    case KeptStillThere:
        return StillThere;
    case KeptPathTooLong:
        return PathTooLong;
    }
    return ErrorText(pending.error);
}

bool IsKept(const PendingRemoval &pending) {
    return pending.outcome != Removed && pending.outcome != AlreadyGone;
}

void Decide(PendingRemoval *pending, RemovalOutcome outcome, DWORD error = 0) {
    pending->outcome = outcome;
    pending->error = error;
}

// Whether `target` still holds the copy this run placed for `pending`, of
// the size the original had when it was copied. Decides nothing when its
// identity cannot be read, and says so.
RemovalOutcome CheckPlacedCopy(const char *target, const PendingRemoval &pending, DWORD *error) {
    FileIdentity placed;
    if (!ReadFileIdentity(target, &placed)) {
        *error = GetLastError();
        return KeptForError;
    }
    if (IsSameFile(placed, pending.source))
        return KeptOntoItself;
    if (!IsSameVersion(placed, pending.copy) || placed.size != pending.source.size)
        return KeptAnotherPlaced;
    return RemovalPending;
}

// Whether the file `name` is still the file of identity `original`.
bool IsStillThere(const char *name, const FileIdentity &original) {
    FileIdentity now;
    return ReadFileIdentity(name, &now) && IsSameFile(now, original);
}

// Removes the original `name` once its copy at `target` is proven: right
// before the removal, the original must still be the file that was copied
// and the target must still hold this run's copy. Then checks that it is
// gone: a platform may report success for a removal that did not happen.
// The outcome goes into `pending`.
void RemoveOriginal(const char *name, const char *target, PendingRemoval *pending) {
    FileIdentity original;
    if (!ReadFileIdentity(name, &original)) {
        DWORD error = GetLastError();
        Decide(pending, error == ERROR_FILE_NOT_FOUND ? AlreadyGone : KeptForError, error);
        return;
    }
    if (!IsSameVersion(original, pending->source)) {
        Decide(pending, KeptChanged);
        return;
    }
    DWORD error = 0;
    RemovalOutcome outcome = CheckPlacedCopy(target, *pending, &error);
    if (outcome != RemovalPending) {
        Decide(pending, outcome, error);
        return;
    }
    if (!DeleteFileA(name))
        Decide(pending, KeptForError, GetLastError());
    else
        Decide(pending, IsStillThere(name, original) ? KeptStillThere : Removed);
}

// Writes the target path of the original `name` into `target`: the target
// directory (WorkPath up to WorkPathTail), then the name. False when it
// does not fit.
bool ComposeTargetPath(const char *name, char *target, size_t capacity) {
    size_t directoryLength = static_cast<size_t>(WorkPathTail - WorkPath);
    if (directoryLength >= capacity)
        return false;
    memcpy(target, WorkPath, directoryLength);
    return PutText(target + directoryLength, capacity - directoryLength, name);
}

// Whether an original of this batch that is the file `source` was removed.
bool BatchRemovedFile(const FileIdentity &source) {
    for (size_t offset = 0; offset < PendingLength;
         offset += PendingRecordSize(PendingNameAt(offset))) {
        const PendingRemoval &other = *PendingAt(offset);
        if (other.outcome == Removed && IsSameFile(other.source, source))
            return true;
    }
    return false;
}

// An original that was gone before its removal may be a link to another
// original of the batch that was removed first: its content is in place,
// as a copy of its own. The link is removed too once that copy is proven,
// rather than left dangling at the top; it holds no bytes of its own.
void RemoveLinkToRemovedOriginal(const char *name, PendingRemoval *pending) {
    char target[sizeof WorkPath];
    FileIdentity now;
    if (!BatchRemovedFile(pending->source) || !ComposeTargetPath(name, target, sizeof target) ||
        ReadFileIdentity(name, &now) || GetLastError() != ERROR_FILE_NOT_FOUND)
        return; // not such a link, or a file has taken its name since: it is not ours to remove
    DWORD error = 0;
    RemovalOutcome outcome = CheckPlacedCopy(target, *pending, &error);
    if (outcome != RemovalPending)
        Decide(pending, outcome, error);
    else if (DeleteFileA(name))
        Decide(pending, Removed);
    else if (GetLastError() != ERROR_FILE_NOT_FOUND)
        Decide(pending, KeptForError, GetLastError());
}

// Makes the pending copies durable, then removes their originals and
// reports, in the order they were copied, those that stay. The target
// directory is WorkPath up to WorkPathTail.
void RemovePendingOriginals(const char *subdirName) {
    if (PendingLength == 0)
        return;
    *WorkPathTail = '\0';
    DWORD flushError = FlushCopiedBatch(WorkPath) ? 0 : GetLastError();
    for (size_t offset = 0; offset < PendingLength;) {
        const char *name = PendingNameAt(offset);
        char target[sizeof WorkPath];
        if (flushError != 0)
            Decide(PendingAt(offset), KeptForError, flushError);
        else if (!ComposeTargetPath(name, target, sizeof target)) // it fitted when it was copied
            Decide(PendingAt(offset), KeptPathTooLong);
        else
            RemoveOriginal(name, target, PendingAt(offset));
        offset += PendingRecordSize(name);
    }
    for (size_t offset = 0; offset < PendingLength;
         offset += PendingRecordSize(PendingNameAt(offset))) {
        if (PendingAt(offset)->outcome == AlreadyGone)
            RemoveLinkToRemovedOriginal(PendingNameAt(offset), PendingAt(offset));
    }
    for (size_t offset = 0; offset < PendingLength;
         offset += PendingRecordSize(PendingNameAt(offset))) {
        if (IsKept(*PendingAt(offset)))
            NoteProblem(NotRemoved, PendingNameAt(offset), subdirName,
                        ReasonToStay(*PendingAt(offset)));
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
    PendingRemoval pending = {};
    CopyResult result =
        PlaceFileCopy(name, WorkPath, ReplaceTarget, &pending.source, &pending.copy);
    if (result != CopyPlaced) {
        NoteProblem(NotCopied, name, subdirName, CopyProblemText(result, WorkPath));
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

// Makes sure that the directory WorkPath exists, creating it when missing.
// Returns 0, or the error that keeps files from being placed there: the
// creation's, which explains it, rather than each copy's "not found". A
// name that exists already is tried as it is.
DWORD PrepareTargetDirectory() {
    if (SetCurrentDirectoryA(WorkPath) || CreateDirectoryA(WorkPath, nullptr))
        return 0;
    DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS ? 0 : error;
}

// Whether `name` in the current directory already is the file `path`: the
// subdirectory is the install root itself, through a link.
bool IsAlreadyThere(const char *name, const char *path) {
    FileIdentity here, there;
    return ReadFileIdentity(name, &here) && ReadFileIdentity(path, &there) &&
           IsSameFile(here, there);
}

// Brings `name` from the current directory (the subdirectory) to WorkPath,
// at the top, on another file system: a copy, whole and durable, that
// refuses a file of that name already there; then the original goes under
// the one rule that lets a user's file go. The platform's own move across
// file systems would remove it by name alone.
void CopyBackAcrossFileSystems(const char *name, const char *subdirName) {
    PendingRemoval pending = {};
    CopyResult result = PlaceFileCopy(name, WorkPath, KeepTarget, &pending.source, &pending.copy);
    if (result != CopyPlaced) {
        NoteProblem(NotMovedBack, name, subdirName, CopyProblemText(result, WorkPath));
        return;
    }
    if (!FlushCopiedBatch(InstallRoot))
        Decide(&pending, KeptForError, GetLastError());
    else
        RemoveOriginal(name, WorkPath, &pending);
    if (IsKept(pending))
        NoteProblem(NotRemovedAfterReturn, name, subdirName, ReasonToStay(pending));
}

// Moves `name` from the current directory (the subdirectory) to
// InstallRoot; the move refuses a file of that name already there.
void MoveBackToRoot(const char *name, const char *subdirName) {
    bool targetFits = PutText(WorkPath, sizeof WorkPath, InstallRoot) &&
                      AppendText(WorkPath, sizeof WorkPath, ZV_SEPARATOR) &&
                      AppendText(WorkPath, sizeof WorkPath, name);
    if (!targetFits)
        NoteProblem(NotMovedBack, name, subdirName, PathTooLong);
    else if (IsAlreadyThere(name, WorkPath) || MoveFileExA(name, WorkPath, 0))
        return;
    else if (GetLastError() == ERROR_NOT_SAME_DEVICE)
        CopyBackAcrossFileSystems(name, subdirName);
    else
        NoteProblem(NotMovedBack, name, subdirName, LastErrorText());
}

// Whether `match` is the file to bring back: the copy this run placed under
// that name, or when it placed none, the first file that matches. An error
// while identifying a match is kept in `identityError`.
bool IsFileToReturn(const NameMatch &match, const char *name, const RememberedPlacement *remembered,
                    DWORD *identityError) {
    bool isThatFile =
        !IsDirectory(match) && match.exact && SameNameIgnoringCase(match.found.cFileName, name);
    if (!isThatFile)
        return false;
    if (remembered == nullptr || !remembered->placed)
        return true;
    FileIdentity identity;
    if (!ReadFileIdentity(match.found.cFileName, &identity)) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            *identityError = GetLastError();
        return false;
    }
    return IsSameFile(identity, remembered->copy);
}

// Searches the current directory (the subdirectory) for the file to bring
// back and moves it; reports what it could not do: a failed search, and
// when this run placed the file, its not being found.
void ReturnMatchOf(const char *name, const char *subdirName,
                   const RememberedPlacement *remembered) {
    bool placedThisRun = remembered != nullptr && remembered->placed;
    NameMatch match;
    HANDLE search = FindFirstName(name, &match);
    DWORD identityError = ERROR_FILE_NOT_FOUND; // why this run's copy was not found
    bool found = false;
    if (search != INVALID_HANDLE_VALUE) {
        found = IsFileToReturn(match, name, remembered, &identityError);
        while (!found && FindNextName(search, &match))
            found = IsFileToReturn(match, name, remembered, &identityError);
    }
    DWORD searchError = found ? ERROR_SUCCESS : GetLastError();
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    if (found)
        MoveBackToRoot(match.found.cFileName, subdirName);
    else if (!IsNoMatch(searchError))
        NoteProblem(NotMovedBack, name, subdirName, ErrorText(searchError));
    else if (placedThisRun)
        NoteProblem(NotMovedBack, name, subdirName, ErrorText(identityError));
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
    DWORD targetError = 0;
    bool targetFits = ComposeSubdirPath(subdir);
    if (targetFits) {
        targetError = PrepareTargetDirectory();
        targetFits = AppendText(WorkPath, sizeof WorkPath, ZV_SEPARATOR);
    }
    WorkPathTail = WorkPath + strlen(WorkPath);
    // The search and every name below are relative to the start directory:
    // a search anywhere else would find other files.
    if (!SetCurrentDirectoryA(HomeDir)) {
        NoteProblem(NotSearched, pattern, subdirName, LastErrorText());
        return;
    }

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
        if (!match.exact)
            NoteProblem(NotCopied, match.found.cFileName, subdirName, UnrepresentableName);
        else if (targetError != 0)
            NoteProblem(NotCopied, match.found.cFileName, subdirName, ErrorText(targetError));
        else
            CopyMatch(match.found.cFileName, targetFits, subdirName);
    } while (FindNextName(search, &match));
    if (!IsNoMatch(GetLastError()))
        NoteProblem(NotSearched, pattern, subdirName, LastErrorText());
    FindClose(search);
    RemovePendingOriginals(subdirName);
}

void ReturnToRoot(const char *name, const char *subdir) {
    const char *subdirName = subdir + 1;
    const RememberedPlacement *remembered = RememberedPlacementFor(name);
    bool placedThisRun = remembered != nullptr && remembered->placed;
    // Without its subdirectory there is nothing to return, and searching
    // the start directory instead could only find files already at the
    // top; but a file this run placed there stays there, and is named.
    if (!ComposeSubdirPath(subdir)) {
        if (placedThisRun)
            NoteProblem(NotMovedBack, name, subdirName, PathTooLong);
        return;
    }
    if (!SetCurrentDirectoryA(WorkPath)) {
        if (placedThisRun)
            NoteProblem(NotMovedBack, name, subdirName, LastErrorText());
        return;
    }
    ReturnMatchOf(name, subdirName, remembered);
    SetCurrentDirectoryA(HomeDir);
}
