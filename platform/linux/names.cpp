// Faithful names, on Linux: names are bytes, given back as they are.
#include "platform/common/utf8.h"
#include "platform/linux/win32/emulation.h"

BOOL CurrentDirectoryIsExact(const char * /*directory*/) {
    return TRUE; // names are bytes, given back as they are
}

HANDLE FindFirstName(const char *pattern, NameMatch *match) {
    match->exact = TRUE; // names are bytes, given back as they are
    return FindFirstFileA(pattern, &match->found);
}

BOOL FindNextName(HANDLE search, NameMatch *match) {
    return FindNextFileA(search, &match->found);
}

size_t CharacterStartAtOrBefore(const char *text, size_t position) {
    return Utf8CharacterStartAtOrBefore(text, position);
}
