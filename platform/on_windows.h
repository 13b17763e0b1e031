// What the seam (platform.h) takes from Windows: the Win32 interface
// itself, and the measures and fields of our own operations there.
#pragma once

#include <windows.h>

// The separator between a directory and a name, as the platform writes it.
#define ZV_SEPARATOR "\\"
#define ZV_SEPARATOR_CHAR '\\'

// A copy between its two steps, on Windows: the source and the staging
// file, both open, and the attributes the copy keeps.
#define ZV_COPY_IN_PROGRESS_FIELDS                                                                 \
    HANDLE source, staging;                                                                        \
    DWORD attributes;

// Each chunk of a copy passes through this much of a thread's scratch memory.
const size_t CopyScratchBytes = size_t{64} * 1024;

// How many threads copy, remove and rename at once. Under Wine every file
// operation is a request to one server process, so more threads only queue
// there, and each thread costs Wine some 0.8 MB: three of each were as fast
// as four, measured.
const unsigned CopyThreadCount = 3;
const unsigned RemovalThreadCount = 3;
const unsigned MoveThreadCount = 3;
