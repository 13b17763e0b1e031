// The two file-placement operations of the install run.
//
// Both work relative to the process's current directory, which they share:
// each one that changes it sets it back to HomeDir before it returns.
//
// Every removal of a user's file goes through the one rule of removal.h.
#include "installer/install.h"

#include "platform/platform.h"

#include "installer/batch.h"
#include "installer/bounded_text.h"
#include "installer/outcome.h"
#include "installer/removal.h"

#include <ctype.h>
#include <string.h>

char HomeDir[500];
char InstallRoot[500];

namespace {

// Scratch space in which each target path is composed: during a sweep its
// target directory, ending in a separator, which the batch takes over.
char WorkPath[500];

// The names that a later step brings back to the top, and the files the
// sweeps placed under them.
Placement ReturnedPlacements[4];
size_t ReturnedCount = 0;

// Scratch memory of the copies the return step makes across file systems.
CopyScratch ReturnScratch;

bool SameNameIgnoringCase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

const Placement *PlacementFor(const char *name) {
    for (size_t i = 0; i < ReturnedCount; ++i) {
        if (SameNameIgnoringCase(ReturnedPlacements[i].name, name))
            return &ReturnedPlacements[i];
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

bool IsLink(const NameMatch &match) {
    return (match.found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A match is placed only when it is a file named as the pattern means;
// directories are passed over without a report.
bool IsFileToPlace(const NameMatch &match, const char *pattern) {
    return !IsDirectory(match) && HasPatternExtension(match.found.cFileName, pattern);
}

// WorkPath = InstallRoot + the separator + `subdir`: the one place that
// puts a separator before a subdirectory's name. False when it does not fit.
bool ComposeSubdirPath(const char *subdir) {
    return PutText(WorkPath, sizeof WorkPath, InstallRoot) &&
           AppendText(WorkPath, sizeof WorkPath, ZV_SEPARATOR) &&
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

// Removes the staging files an earlier run, killed while it copied, left
// in the directory WorkPath, and names each that stays: a copy never goes
// through one, but only this run can clear them away.
void RemoveLeftStagingFiles(const char *subdirName) {
    if (!SetCurrentDirectoryA(WorkPath))
        return; // a directory that cannot be entered holds nothing this run places
    NameMatch match;
    HANDLE search = FindFirstName(StagingNamePattern, &match);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const char *name = match.found.cFileName;
        if (IsDirectory(match) || !match.exact || !IsStagingFileName(name))
            continue;
        switch (RemoveStagingEntry(name)) {
        case FileRemoved:
        case FileGone:
            break;
        case FileStillThere:
            NoteProblem(StagingLeft, name, subdirName, StillThere);
            break;
        default:
            NoteProblem(StagingLeft, name, subdirName, LastErrorText());
            break;
        }
    } while (FindNextName(search, &match));
    FindClose(search);
}

// Whether `here` already is the file or directory `there`: a
// subdirectory that is the install root itself, through a link.
bool IsAlreadyThere(const char *here, const char *there) {
    FileIdentity hereIdentity, thereIdentity;
    return ReadFileIdentity(here, &hereIdentity) && ReadFileIdentity(there, &thereIdentity) &&
           IsSameFile(hereIdentity, thereIdentity);
}

// Brings `name` from the current directory (the subdirectory) to WorkPath,
// at the top, on another file system: a copy, whole and durable, that
// refuses a file of that name already there; then the original goes under
// the one rule that lets a user's file go. The platform's own move across
// file systems would remove it by name alone.
void CopyBackAcrossFileSystems(const char *name, const char *subdirName) {
    PendingRemoval pending = {};
    CopyResult result =
        PlaceFileCopy(name, WorkPath, KeepTarget, &ReturnScratch, &pending.source, &pending.copy);
    if (result != CopyPlaced) {
        NoteProblem(NotMovedBack, name, subdirName,
                    CopyFailureReason(result, GetLastError(), WorkPath));
        return;
    }
    if (!FlushPlacedBatch(InstallRoot))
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
    else if (IsAlreadyThere(name, WorkPath))
        return;
    else if (MoveFileExA(name, WorkPath, 0)) {
        if (!FlushPlacedBatch(InstallRoot))
            NoteProblem(NotConfirmedBack, name, subdirName, LastErrorText());
    } else if (GetLastError() == ERROR_NOT_SAME_DEVICE)
        CopyBackAcrossFileSystems(name, subdirName);
    else
        NoteProblem(NotMovedBack, name, subdirName, LastErrorText());
}

// Whether `match` is the file to bring back: the copy this run placed under
// that name, or when it placed none, the first file that matches. An error
// while identifying a match is kept in `identityError`.
bool IsFileToReturn(const NameMatch &match, const char *name, const Placement *remembered,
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
    return IsSameFile(identity, remembered->file);
}

// Searches the current directory (the subdirectory) for the file to bring
// back and moves it; reports what it could not do: a failed search, and
// when this run placed the file, its not being found.
void ReturnMatchOf(const char *name, const char *subdirName, const Placement *remembered) {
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

// Composes the sweep's target directory in WorkPath (ending in a
// separator), makes it when missing and clears it of staging files an
// earlier run left. Gives the reason of our own (`reason`) or the platform
// error (`error`) that keeps every file from being placed there.
void PrepareSweepTarget(const char *subdir, const char **reason, DWORD *error) {
    if (!ComposeSubdirPath(subdir)) {
        *reason = PathTooLong;
        return;
    }
    *error = PrepareTargetDirectory();
    if (*error == 0 && IsAlreadyThere(WorkPath, HomeDir))
        *reason = OntoItself; // a rename would do nothing, a copy would destroy the file
    else if (*error == 0)
        RemoveLeftStagingFiles(subdir);
    if (!AppendText(WorkPath, sizeof WorkPath, ZV_SEPARATOR))
        *reason = PathTooLong;
}

} // namespace

void RememberPlacementsOf(const char *name) {
    if (ReturnedCount < sizeof ReturnedPlacements / sizeof *ReturnedPlacements)
        ReturnedPlacements[ReturnedCount++] = {name, false, {}};
}

void SweepToSubdir(const char *pattern, const char *subdir) {
    const char *targetReason = nullptr;
    DWORD targetError = 0;
    PrepareSweepTarget(subdir, &targetReason, &targetError);
    // The search and every name below are relative to the start directory:
    // a search anywhere else would find other files.
    if (!SetCurrentDirectoryA(HomeDir)) {
        NoteProblem(NotSearched, pattern, subdir, LastErrorText());
        return;
    }

    NameMatch match;
    HANDLE search = FindFirstName(pattern, &match);
    if (search == INVALID_HANDLE_VALUE) {
        if (!IsNoMatch(GetLastError()))
            NoteProblem(NotSearched, pattern, subdir, LastErrorText());
        return;
    }
    BeginSweep(WorkPath, subdir, ReturnedPlacements, ReturnedCount);
    do {
        if (!IsFileToPlace(match, pattern))
            continue;
        const char *reason = !match.exact ? UnrepresentableName : targetReason;
        AddToSweep(match.found.cFileName, IsLink(match), reason,
                   reason == nullptr ? targetError : 0);
    } while (FindNextName(search, &match));
    DWORD searchError = GetLastError();
    FindClose(search);
    FinishSweep();
    if (!IsNoMatch(searchError))
        NoteProblem(NotSearched, pattern, subdir, ErrorText(searchError));
}

void ReturnToRoot(const char *name, const char *subdir) {
    const Placement *remembered = PlacementFor(name);
    bool placedThisRun = remembered != nullptr && remembered->placed;
    // Without its subdirectory there is nothing to return, and searching
    // the start directory instead could only find files already at the
    // top; but a file this run placed there stays there, and is named.
    if (!ComposeSubdirPath(subdir)) {
        if (placedThisRun)
            NoteProblem(NotMovedBack, name, subdir, PathTooLong);
        return;
    }
    if (!SetCurrentDirectoryA(WorkPath)) {
        if (placedThisRun)
            NoteProblem(NotMovedBack, name, subdir, LastErrorText());
        return;
    }
    ReturnMatchOf(name, subdir, remembered);
    SetCurrentDirectoryA(HomeDir);
}
