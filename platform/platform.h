// The one header that knows which operating system is underneath.
//
// The core is written against the Win32 operations by their Win32 names. On
// Windows they are the real platform; everywhere else our own layer in
// linux/ supplies the same names with the behaviour the core relies on.
//
// Below them are the few operations of our own that both sides supply with
// one promise each: the faithful search, the whole-or-nothing copy, file
// identities, durability of a batch and the DLL search order.
#pragma once

#include <stddef.h>

#if defined(_WIN32)
#include <windows.h>

// The separator between a directory and a name, as the platform writes it.
#define ZV_SEPARATOR "\\"
#define ZV_SEPARATOR_CHAR '\\'
#else
#include "platform/linux/win32.h"

#define ZV_SEPARATOR "/"
#define ZV_SEPARATOR_CHAR '/'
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

// Copies the regular file `existingName` to `newName`, whole or not at all:
// the bytes go into a staging file in the target directory, which gets the
// source's modification time (and on POSIX what a move keeps: owner and
// group where the process may set them, permission bits never wider than
// the source's, extended attributes), is checked to hold exactly the
// source's size, and only then takes the new name in one step. A replaced
// target's old bytes go only once the new ones are on stable storage. On
// any other result the target is as it was and no staging file is left
// (but for CopyFailedStagingLeft, which StagingNameFor names); a staging
// file a killed run left is replaced by the next copy to that name.
// Anything that is not a regular file is refused without being opened.
//
// On CopyPlaced, `source` holds the source's identity as it was copied and
// `copy` the identity of the placed copy.
CopyResult PlaceFileCopy(const char *existingName, const char *newName, CopyTarget target,
                         FileIdentity *source, FileIdentity *copy);

// Makes every copy placed in `targetDirectory` durable, before the sources
// of a batch of copies are removed. Each platform pays for durability where
// it is cheapest: Windows flushes each copy as it is placed, POSIX syncs
// the file system once per batch. Nonzero on success; on failure the last
// error says why.
BOOL FlushCopiedBatch(const char *targetDirectory);
