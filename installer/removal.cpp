// The one rule that lets a user's file go.
#include "installer/removal.h"

#include "installer/outcome.h"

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
    switch (RemoveFileIfUnchanged(name, pending->source)) {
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
        Decide(pending, KeptForError, GetLastError());
        return;
    }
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
    case KeptPathTooLong:
        return PathTooLong;
    }
    return ErrorText(pending.error);
}
