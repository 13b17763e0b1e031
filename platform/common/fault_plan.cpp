// The plan of a test build's faults (fault_plan.h).
#include "platform/common/fault_plan.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct PlannedFault {
    char call[48];
    char path[600];
    unsigned long when; // 0: count only
    bool onward;        // the Nth call and every later one
    int error;
    unsigned long seen; // calls on the path so far
};

PlannedFault Plan[8];
size_t PlanSize = 0;
char Start[600];

// `full` as the plan names it: relative to the start directory where it is
// under it.
const char *FromStart(const char *full) {
    size_t length = strlen(Start);
    if (strcmp(full, Start) == 0)
        return ".";
    if (strncmp(full, Start, length) == 0 && full[length] == '/')
        return full + length + 1;
    return full;
}

// Reads one fault, "CALL PATH WHEN ERROR", from `text`, which ends at `end`.
bool ReadFault(const char *text, const char *end, PlannedFault *fault) {
    char when[24], error[24];
    char line[sizeof fault->call + sizeof fault->path + 64];
    size_t length = static_cast<size_t>(end - text);
    if (length >= sizeof line)
        return false;
    memcpy(line, text, length);
    line[length] = '\0';
    *fault = {};
    if (sscanf(line, " %47s %599s %23s %23s", fault->call, fault->path, when, error) != 4)
        return false;
    char *errorEnd = nullptr;
    fault->error = static_cast<int>(strtol(error, &errorEnd, 10));
    char *after = nullptr;
    fault->when = strtoul(when, &after, 10);
    fault->onward = *after == '+';
    bool whenRead = after != when && (*after == '\0' || (fault->onward && after[1] == '\0'));
    return whenRead && errorEnd != error && *errorEnd == '\0';
}

// A fault whose path is "*" is aimed at every call of its name, on
// whichever file the call is made: a call that only the first of several
// threads makes cannot be aimed at one file.
bool IsAimedAt(const PlannedFault &fault, const char *call, const char *path) {
    if (strcmp(fault.call, call) != 0)
        return false;
    if (strcmp(fault.path, "*") == 0)
        return true;
    return path != nullptr && strcmp(fault.path, FromStart(path)) == 0;
}

} // namespace

bool ReadFaultPlan(const char *text) {
    PlanSize = 0;
    while (*text != '\0' && PlanSize < sizeof Plan / sizeof *Plan) {
        const char *end = strchr(text, ';');
        if (end == nullptr)
            end = text + strlen(text);
        if (!ReadFault(text, end, &Plan[PlanSize])) {
            PlanSize = 0;
            return false;
        }
        ++PlanSize;
        text = *end == ';' ? end + 1 : end;
    }
    return *text == '\0';
}

bool FaultsArePlanned() {
    return PlanSize > 0;
}

void SetFaultStart(const char *start) {
    snprintf(Start, sizeof Start, "%s", start);
}

int PlannedError(const char *call, const char *path, const char *otherPath, char *note,
                 size_t capacity) {
    note[0] = '\0';
    int error = 0;
    for (size_t i = 0; i < PlanSize; ++i) {
        PlannedFault &fault = Plan[i];
        if (!IsAimedAt(fault, call, path) && !IsAimedAt(fault, call, otherPath))
            continue;
        ++fault.seen;
        bool fails = fault.when != 0 &&
                     (fault.seen == fault.when || (fault.onward && fault.seen > fault.when));
        if (fails && error == 0)
            error = fault.error;
        size_t used = strlen(note);
        if (fails)
            snprintf(note + used, capacity - used, "%s %s %lu failed %d\n", call, fault.path,
                     fault.seen, fault.error);
        else
            snprintf(note + used, capacity - used, "%s %s %lu\n", call, fault.path, fault.seen);
    }
    return error;
}
