// What the install run reports: success, or the problems it met, file by file.
#pragma once

#include "platform/platform.h"

enum ProblemKind {
    NotCopied,             // the file stays at the top
    NotRemoved,            // the copy is in place, the original stays at the top too
    NotMovedBack,          // the file stays in the subdirectory
    NotRemovedAfterReturn, // copied back to the top, the original stays in the subdirectory too
    NotSearched,           // a search for a pattern ended in an error; `name` is the pattern
    NotConfirmed,          // moved by rename, but not found there as itself, or not made durable
    NotConfirmedBack,      // moved back by rename, but not made durable
    StagingLeft,           // a staging file an earlier run left stays in the subdirectory
    ProblemKindCount
};

// Room for a reason: the platform's text for an error (the last 64 bytes
// are for what a reason may add to it) or one of our own.
const size_t ReasonCapacity = 320;

// The reasons of the installer's own.
extern const char PathTooLong[];         // a target path does not fit its buffer
extern const char UnrepresentableName[]; // the name is not the one on disk
extern const char OntoItself[];          // the target is the original itself
extern const char ChangedWhileCopied[];  // the original changed since it was copied
extern const char AnotherFilePlaced[];   // the target no longer holds this run's copy
extern const char StillThere[];          // a removal the platform reported did not happen
extern const char InUse[];               // another program has the original open
extern const char NotRegularFile[];      // a FIFO, socket or device

// The reason a copy to `target` ended with `result`, which is neither
// CopyPlaced nor CopyWritten; `error` is the platform's error for
// CopyFailed and CopyFailedStagingLeft. In a buffer that the next call
// overwrites.
const char *CopyFailureReason(CopyResult result, DWORD error, const char *target);

// Records a problem with the file `name`. `subdirName` is the
// subdirectory's bare name ("INCLUDE"); `reason` is a short text.
void NoteProblem(ProblemKind kind, const char *name, const char *subdirName, const char *reason);

// The platform's text for the error `code`, in a buffer that the next
// call overwrites.
const char *ErrorText(DWORD code);

// The same for the calling thread's last error.
const char *LastErrorText();

bool InstallSucceeded();

// Forgets every problem noted, so that the next report starts anew (the
// unit tests note many reports in one process).
void ForgetProblems();

// The text of the final report: the success text, or the problems met.
const char *InstallOutcomeText();
