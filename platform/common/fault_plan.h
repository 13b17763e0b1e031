// The plan of a test build's faults, injected in process: which system
// call fails, on which path, at which of its calls, with which error. Each
// side's faults.cpp reads it from the environment, sets its table's calls
// by name (calls.h) and asks here, on each call, whether to fail it. Never
// in the shipped program.
//
// ZV_FAULTS holds one fault, or several separated by ";", each four fields
// separated by spaces:
//
//     CALL PATH WHEN ERROR
//
// CALL is the name of a call in the side's table (fdatasync, FlushFileBuffers);
// PATH the path the call is aimed at, relative to the start directory with
// "/" between names ("." for the start directory itself, "INCLUDE/alpha.h"),
// or absolute, or "*" for every call of that name, on any file; WHEN the
// number of the call on that path to fail, counted from 1 in the whole
// process, "N+" for the Nth and every later one, or 0 to fail none and only
// count them; ERROR the errno (POSIX) or Win32 error code (Windows) to fail
// it with, as a number. A call with a path and an open file, or two paths,
// is on each of them.
#pragma once

#include <stddef.h>

// Reads the plan from `text`; false, with nothing planned, when it does
// not parse.
bool ReadFaultPlan(const char *text);

// Whether the plan names any fault.
bool FaultsArePlanned();

// The full path of the start directory, with "/" between names, which the
// plan's relative paths are under. Kept.
void SetFaultStart(const char *start);

// Counts a call of `call` on the full paths `path` and `otherPath` (with
// "/" between names; `otherPath` may be nullptr) for each planned fault
// aimed at it, and gives the error to fail it with, or 0. Where it was aimed,
// `note` receives the line that records it ("fdatasync INCLUDE/x.part 1
// failed 5"), else "". Not thread-safe: each side calls it under its lock.
int PlannedError(const char *call, const char *path, const char *otherPath, char *note,
                 size_t capacity);
