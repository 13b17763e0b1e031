// The install run: the directories recorded at start and the two
// file-placement operations that carry out the install steps.
#pragma once

// The process's current directory as read at start; every operation that
// changes the current directory returns to it.
extern char HomeDir[500];

// The root under which every target path is formed (the same text as
// HomeDir, in a role of its own).
extern char InstallRoot[500];

// Asks the sweeps to remember the copy they place under `name` (ignoring
// case), so that ReturnToRoot brings back exactly that file. Called before
// the first sweep, once for each name a later step returns.
void RememberPlacementsOf(const char *name);

// Moves (by copy, then delete) every file of HomeDir matching `pattern`
// into the subdirectory `subdir` ("INCLUDE") of InstallRoot, creating it
// when missing.
void SweepToSubdir(const char *pattern, const char *subdir);

// Moves the file of the subdirectory `subdir` of InstallRoot matching
// `name` back into InstallRoot: the copy a sweep of this run placed under
// that name, or when there is none, the first file that matches.
void ReturnToRoot(const char *name, const char *subdir);
