// The sweep: files of the start directory placed into one target
// directory, batch after batch. Within one file system a file is moved by
// one rename; where a rename cannot take it, it is copied, made durable and
// its original removed under the one removal rule. The I/O is spread over
// worker threads; the listing, every decision, the durability barrier and
// every report line stay with the calling thread, in listing order, so that
// a run gives the same tree and the same report however the threads run.
#pragma once

#include "platform/platform.h"

#include <stddef.h>

// A name that a later step brings back from the target directory, and the
// file the sweep placed under that name (ignoring case), if any.
struct Placement {
    const char *name;
    bool placed;
    FileIdentity file;
};

// Begins the sweep of files of the current directory into
// `targetDirectory` (ending in a separator), named `subdirName` in reports.
// The sweep notes in `watched` (`watchedCount` names) what it places under
// those names.
void BeginSweep(const char *targetDirectory, const char *subdirName, Placement *watched,
                size_t watchedCount);

// Adds the file `name` of the current directory to the sweep: to be
// placed (its content by a copy when it is a symbolic link), or with a
// `reason` (or a platform `error`) why it is not. A full batch is placed
// first.
void AddToSweep(const char *name, bool isLink, const char *reason, DWORD error);

// Places the files of the last batch, makes them durable, removes the
// originals of copies, and reports the files that are not in place.
void FinishSweep();
