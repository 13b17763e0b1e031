// The one header that knows which operating system is underneath.
//
// The core is written against the Win32 operations by their Win32 names. On
// Windows they are the real platform; everywhere else our own layer in
// linux/ supplies the same names with the behaviour the core relies on.
//
// Below them are the few operations of our own that both sides supply with
// one promise each: the faithful search, the whole-or-nothing copy, file
// identities, the proven removal, durability of a batch, work on a few
// threads and the DLL search order.
#pragma once

#include <stddef.h>

#if defined(_WIN32)
#include "platform/on_windows.h"
#else
#include "platform/on_linux.h"
#endif

// Restricts where DLLs are loaded from to the system directory, so that a
// DLL planted beside the program or in the current directory never runs.
// Called first thing, before anything can load a DLL. Nothing to do where
// there are no DLLs.
void RestrictDllSearch(void);

// Whether `directory`, as GetCurrentDirectoryA gave it in the process code
// page, names exactly the process's current directory: a code page that
// lacks some of its characters gives a look-alike that may name another
// directory.
BOOL CurrentDirectoryIsExact(const char *directory);

// The greatest position of at most `position` in `text` at which a
// character of the process code page begins (or the text ends): cutting
// `text` there never splits a multibyte character.
size_t CharacterStartAtOrBefore(const char *text, size_t position);

// One match of a name search.
struct NameMatch {
    WIN32_FIND_DATAA found; // as FindFirstFileA fills it
    // FALSE when cFileName is not exactly the name on disk (the process code
    // page lacks some character of it, or it would read as a path): such a
    // name is only shown, never passed to a file operation.
    BOOL exact;
};

// FindFirstFileA and FindNextFileA over the current directory, with each
// name checked for being exact. The search ends with FindClose.
HANDLE FindFirstName(const char *pattern, NameMatch *match);
BOOL FindNextName(HANDLE search, NameMatch *match);

// What tells one file and one state of its contents from another.
struct FileIdentity {
    unsigned long long volume; // device; volume serial number on Windows
    unsigned long long index;  // inode; file index on Windows
    unsigned long long size;
    unsigned long long lastWrite; // in the platform's own units
};

// Reads the identity of the file `path`, following symbolic links.
// Nonzero on success; on failure the last error says why.
BOOL ReadFileIdentity(const char *path, FileIdentity *identity);

// The same file (volume and index), whatever its contents.
inline bool IsSameFile(const FileIdentity &a, const FileIdentity &b) {
    return a.volume == b.volume && a.index == b.index;
}

// The same file with the same size and last write.
inline bool IsSameVersion(const FileIdentity &a, const FileIdentity &b) {
    return IsSameFile(a, b) && a.size == b.size && a.lastWrite == b.lastWrite;
}

enum CopyResult {
    CopyPlaced,            // the copy is complete under its new name
    CopyWritten,           // the first step is done: FinishFileCopy takes it on
    CopyFailed,            // the last error says why
    CopyFailedStagingLeft, // as CopyFailed, and its staging file could not be removed
    CopyOntoItself,        // the new name is the existing file itself
    CopySourceChanged,     // the source changed size or contents while it was read
    CopyNotRegularFile,    // not a regular file (a FIFO, socket or device): never opened
};

// What a copy does with a file that already has the new name.
enum CopyTarget {
    ReplaceTarget, // replaces it whole
    KeepTarget,    // keeps it and fails with ERROR_ALREADY_EXISTS
};

// Room for a staging file's path: a target's (at most 499 bytes) and the
// hidden name that replaces its name.
const size_t StagingPathCapacity = 560;

// A copy between its two steps: its source is open, its bytes are in a
// staging file that is open too, whose name is kept here.
struct CopyInProgress {
    FileIdentity sourceIdentity; // as the source was opened
    CopyTarget target;
    char stagingName[StagingPathCapacity]; // a named staging file's path, where there is one
    ZV_COPY_IN_PROGRESS_FIELDS
};

// Scratch memory of one thread that copies: the bytes of a copy that the
// kernel cannot make itself, the names and values of extended attributes.
// Kept out of the thread's stack, which is small.
struct CopyScratch {
    char bytes[CopyScratchBytes];
};

// The name of the staging file for `destination` (in the same directory,
// given with `separator`): hidden, and the same for every run, so that a
// staging file left by a killed run is found and removed by the next run.
// Written into `staging`; false when it does not fit `capacity` bytes.
bool StagingNameFor(const char *destination, char separator, char *staging, size_t capacity);

// Whether `name` (no directory) is one that StagingNameFor gives.
bool IsStagingFileName(const char *name);

// A search pattern that finds every name StagingNameFor gives.
extern const char StagingNamePattern[];

// A copy of the regular file `existingName` to `newName`, whole or not at
// all, in two steps, so that a batch of copies can be written first and
// made durable and put in place after.
//
// WriteFileCopy opens the source, refusing anything that is not a regular
// file without opening it, and unless `newName` is that file itself,
// writes its bytes into a staging file in the target directory, which gets
// the source's modification time (and on POSIX what a move keeps: owner
// and group where the process may set them, permission bits never wider
// than the source's, extended attributes). CopyWritten hands the copy on in
// `copy`; any other result leaves nothing open and nothing behind.
//
// FinishFileCopy makes the written copy durable where the platform does so
// file by file (Windows), checks that it holds exactly the source as it
// was opened, and gives it the name `newName` in one step: a replaced
// target's old bytes go only once the new ones are on stable storage. On
// CopyPlaced, `source` holds the source's identity as it was copied and
// `placed` the identity of the placed copy; on any other result the target
// is as it was and no staging file is left (but for CopyFailedStagingLeft,
// which StagingNameFor names). It closes everything.
//
// A staging file a killed run left is replaced by the next copy to that
// name. CopyFailed and CopyFailedStagingLeft leave the reason in the last
// error of the calling thread.
CopyResult WriteFileCopy(const char *existingName, const char *newName, CopyTarget target,
                         CopyScratch *scratch, CopyInProgress *copy);
CopyResult FinishFileCopy(CopyInProgress *copy, const char *newName, FileIdentity *source,
                          FileIdentity *placed);

// Both steps of a copy at once.
inline CopyResult PlaceFileCopy(const char *existingName, const char *newName, CopyTarget target,
                                CopyScratch *scratch, FileIdentity *source, FileIdentity *placed) {
    CopyInProgress copy;
    CopyResult result = WriteFileCopy(existingName, newName, target, scratch, &copy);
    return result == CopyWritten ? FinishFileCopy(&copy, newName, source, placed) : result;
}

// What became of a move by rename.
enum MoveResult {
    Moved,             // the file is under its new name, confirmed there by its identity
    MoveNeedsCopy,     // a rename cannot take it there (another file system or volume, a
                       // refusal a copy may overcome, a link whose content is to be placed)
    MoveFailed,        // the last error says why; the file is where it was
    MoveOntoItself,    // the new name already is this file (a second name of it)
    MoveUnconfirmed,   // renamed, but its new name does not hold it now; the last error says
                       // why (ERROR_FILE_EXISTS: another file has taken that name since)
    MoveNotRegularFile // not a regular file (on Windows, a DOS device name): never opened
};

// Moves the regular file `existingName` of the current directory to
// `newName` by one rename that replaces a file of that name atomically:
// nothing is copied, and the file keeps everything it is (identity, owner,
// times, links). `moved` receives its identity, as it was listed and is
// now at `newName`. A symbolic link is not renamed (the content it leads
// to is what is placed, by a copy), nor is a name that already is the file
// at `newName`.
MoveResult MoveFileIntoPlace(const char *existingName, const char *newName, FileIdentity *moved);

// Makes durable every file placed in `targetDirectory` from the current
// directory, by rename or by copy, before the report counts on it and
// before the originals of copies are removed. Each platform pays for
// durability where it is cheapest: POSIX syncs the file system once, which
// a rename shares with its source; Windows flushes each copy before it is
// placed, and both directories here. Nonzero on success; on failure the
// last error says why.
BOOL FlushPlacedBatch(const char *targetDirectory);

enum RemovalResult {
    FileRemoved,    // it was the expected file, and it is gone
    FileChanged,    // it is not the expected file, or not as it was: it stays
    FileGone,       // there was no file of that name to remove
    FileStillThere, // the platform said it removed it, yet it is still there
    FileInUse,      // another program has it open: it stays
    FileNotRemoved, // the last error says why
    FileByNameOnly, // it cannot be held for its removal here (a link, a file system without
                    // leases): only a removal by name under the same proof can go
};

// Removes the file `name` only while it still is the file `expected` (the
// same identity, size and last write), and makes sure that it is gone: a
// platform may report a removal that did not happen.
RemovalResult RemoveFileIfUnchanged(const char *name, const FileIdentity &expected);

// Removes the entry `name` of the current directory, a staging file that a
// killed run left (or something put there under such a name), as the entry
// itself: a link, never the file it leads to. FileRemoved once it is
// confirmed gone, FileGone when there was none, else FileNotRemoved with
// the last error.
RemovalResult RemoveStagingEntry(const char *name);

// Calls `work(context, index, worker)` once for each index below `count`
// from up to `threads` threads started for it, and returns when every call
// has returned. `worker` (below `threads`) tells the threads apart, so that
// each can have scratch memory of its own. Each thread has a stack of a
// fixed, small size. The calling thread only waits, so that what it does
// itself and what the workers do never share a thread; where no thread can
// be started, it does the work alone.
void RunInParallel(size_t count, unsigned threads,
                   void (*work)(void *context, size_t index, unsigned worker), void *context);
