// The one rule that lets a user's file go, wherever it is removed: right
// before the removal, the target must be another file that still is the
// copy this run placed, of the original's size, and the original must
// still be the file that was copied (identity, size, last write). The
// copy is made durable before any of this.
#pragma once

#include "platform/platform.h"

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
    KeptInUse,         // another program has it open
};

// What the removal of one original waits on, and what became of it.
struct PendingRemoval {
    FileIdentity source; // the original as it was copied
    FileIdentity copy;   // its placed copy
    RemovalOutcome outcome;
    DWORD error; // for KeptForError
};

// Removes the original `name` once its copy at `target` is proven, and
// records the outcome in `pending`. Makes platform calls only, so that
// several threads may remove at once.
void RemoveOriginal(const char *name, const char *target, PendingRemoval *pending);

// Removes the original `name`, a link whose file this batch moved or
// removed first, once its copy at `target` is proven, and records the
// outcome in `pending`: the content is in place, as a copy of its own, and
// the link holds no bytes of its own.
void RemoveDanglingLinkTo(const char *name, const char *target, PendingRemoval *pending);

// Keeps the original of `pending`, whose copy could not be made durable
// (the platform's `error`).
void KeepUndurable(PendingRemoval *pending, DWORD error);

// Whether `target` still holds the copy that this run placed for
// `pending`: RemovalPending when it does, else why the original must stay
// (`error` receives a platform error).
RemovalOutcome CheckPlacedCopy(const char *target, const PendingRemoval &pending, DWORD *error);

void Decide(PendingRemoval *pending, RemovalOutcome outcome, DWORD error = 0);

// Whether the original stays where it was.
bool IsKept(const PendingRemoval &pending);

// Why the original stays, for the report.
const char *ReasonToStay(const PendingRemoval &pending);
