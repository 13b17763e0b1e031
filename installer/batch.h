// The batch of a sweep: files of the start directory copied into one
// target directory, then made durable together, then removed under the one
// removal rule. The I/O of copies and removals is spread over worker
// threads; the listing, every decision, the durability barrier and every
// report line stay with the calling thread, in listing order, so that a
// run gives the same tree and the same report however the threads run.
#pragma once

#include "platform/platform.h"

// Begins the sweep of files into `targetDirectory` (ending in a
// separator), named `subdirName` in reports. `placed` hears of every copy
// placed, in listing order.
void BeginSweep(const char *targetDirectory, const char *subdirName,
                void (*placed)(const char *name, const FileIdentity &copy));

// Adds the file `name` of the current directory to the sweep: to be
// copied, or with a `reason` (or a platform `error`) why it is not. A full
// batch is copied and removed first.
void AddToSweep(const char *name, const char *reason, DWORD error);

// Copies the files of the batch into the target directory, reporting
// those that are not copied.
void CopySweepBatch();

// Makes the batch's copies durable, removes their originals, reports those
// that stay, and empties the batch.
void RemoveSweepBatch();
