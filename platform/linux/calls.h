// The system calls of our POSIX layer that take a path. Each takes a path
// under the start directory's name relative to the start directory itself,
// held open since its name was first read: a start directory that is
// renamed during a run (and another put under its old name) never has a
// file sent into another directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Holds the current directory, read as `name`, as the start directory;
// only the first call holds one.
void HoldStartDirectory(const char *name);

int OpenPath(const char *path, int flags, mode_t mode = 0);
int StatPath(const char *path, struct stat *status);  // follows a link
int LstatPath(const char *path, struct stat *status); // a link itself
int RenamePath(const char *from, const char *to, unsigned flags = 0);
int LinkPath(const char *from, const char *to); // a new name, refusing a taken one
int LinkOpenFile(int file, const char *to);     // a name for an open file, through /proc
int UnlinkPath(const char *path);
int MakeDirectory(const char *path, mode_t mode);
int ChangeDirectory(const char *path);
