// The staging file's name, shared by both sides of the platform so that
// they leave the same trace.
#include "platform/platform.h"

#include <stdio.h>
#include <string.h>

const char StagingNamePattern[] = ".zorvalt-*.part";

// Builds the staging path in the destination's own directory, named by a hash of the final name
// alone, so one destination always gets the same staging name. False when snprintf fails or
// `capacity` truncates the result.
bool StagingNameFor(const char *destination, char separator, char *staging, size_t capacity) {
    const char *lastSeparator = strrchr(destination, separator);
    const char *name = lastSeparator != nullptr ? lastSeparator + 1 : destination;
    // Keeps the trailing separator; zero when `destination` has none, so the name goes in the
    // current directory.
    size_t directoryLength = static_cast<size_t>(name - destination);
    unsigned long long hash = 14695981039346656037ull; // FNV-1a
    for (const char *c = name; *c != '\0'; ++c)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    // %016llx always gives 16 lowercase hex digits, the exact form IsStagingFileName checks.
    int length = snprintf(staging, capacity, "%.*s.zorvalt-%016llx.part",
                          static_cast<int>(directoryLength), destination, hash);
    return length > 0 && static_cast<size_t>(length) < capacity;
}

bool IsStagingFileName(const char *name) {
    const char prefix[] = ".zorvalt-", suffix[] = ".part";
    const size_t hashLength = 16;
    // A valid name is exactly 9 + 16 + 5 = 30 characters long.
    if (strlen(name) != sizeof prefix - 1 + hashLength + sizeof suffix - 1 ||
        strncmp(name, prefix, sizeof prefix - 1) != 0 ||
        strcmp(name + sizeof prefix - 1 + hashLength, suffix) != 0)
        return false;
    for (size_t i = 0; i < hashLength; ++i) {
        char c = name[sizeof prefix - 1 + i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
