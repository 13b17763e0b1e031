// The one rule that lets a user's file go.
#include "installer/removal.h"

#include "installer/outcome.h"

namespace {

// RemoveFileIfUnchanged's promise, kept by name, where the platform cannot
// hold the file for its removal: the file is read, compared with
// `expected`, removed, and looked for again. Only a look that finds nothing
// confirms the removal: after any other error the file may still be
// there, and the removal fails with that error.
RemovalResult RemoveByNameIfUnchanged(const char *name, const FileIdentity &expected) {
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
RemovalResult RemoveDanglingLink(const char *name) {
    if (!DeleteFileA(name))
        return GetLastError() == ERROR_FILE_NOT_FOUND ? FileGone : FileNotRemoved;
    if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES)
        return FileStillThere;
    return GetLastError() == ERROR_FILE_NOT_FOUND ? FileRemoved : FileNotRemoved;
}

// Records in `pending` what a removal came to.
void DecideRemoval(PendingRemoval *pending, RemovalResult result) {
    switch (result) {
    case FileRemoved:
        Decide(pending, Removed);
        return;
    case FileChanged:
        Decide(pending, KeptChanged);
        return;
    case FileGone:
        Decide(pending, AlreadyGone);
        return;
    case FileStillThere:
        Decide(pending, KeptStillThere);
        return;
    case FileInUse:
        Decide(pending, KeptInUse);
        return;
    case FileNotRemoved:
    case FileByNameOnly: // never left to decide: the rule removes such a file by name
        Decide(pending, KeptForError, GetLastError());
        return;
    }
}

} // namespace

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

void RemoveOriginal(const char *name, const char *target, PendingRemoval *pending) {
    DWORD error = 0;
    RemovalOutcome outcome = CheckPlacedCopy(target, *pending, &error);
    if (outcome != RemovalPending) {
        // An original that is gone already needs no removal, whatever
        // became of its copy.
        FileIdentity original;
        bool gone = !ReadFileIdentity(name, &original) && GetLastError() == ERROR_FILE_NOT_FOUND;
        Decide(pending, gone ? AlreadyGone : outcome, error);
        return;
    }
    RemovalResult result = RemoveFileIfUnchanged(name, pending->source);
    if (result == FileByNameOnly)
        result = RemoveByNameIfUnchanged(name, pending->source);
    DecideRemoval(pending, result);
}

void RemoveDanglingLinkTo(const char *name, const char *target, PendingRemoval *pending) {
    DWORD error = 0;
    RemovalOutcome outcome = CheckPlacedCopy(target, *pending, &error);
    if (outcome != RemovalPending) {
        Decide(pending, outcome, error);
        return;
    }
    RemovalResult result = RemoveDanglingLink(name);
    if (result != FileGone) // gone meanwhile: it stays AlreadyGone
        DecideRemoval(pending, result);
}

void KeepUndurable(PendingRemoval *pending, DWORD error) {
    Decide(pending, KeptForError, error);
}

void Decide(PendingRemoval *pending, RemovalOutcome outcome, DWORD error) {
    pending->outcome = outcome;
    pending->error = error;
}

bool IsKept(const PendingRemoval &pending) {
    return pending.outcome != Removed && pending.outcome != AlreadyGone;
}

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
    case KeptInUse:
        return InUse;
    }
    return ErrorText(pending.error);
}
