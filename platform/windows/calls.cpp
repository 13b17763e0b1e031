// The functions of Windows that this side calls: their table, and those
// looked up at run time.
#include "platform/windows/calls.h"

#include <string.h>

SystemCalls System = {
#define ZV_DEFAULT(name, result, parameters) ::name,
    ZV_SYSTEM_CALLS(ZV_DEFAULT)
#undef ZV_DEFAULT
};

// One flat test a row, so that the names stay out of the shipped program,
// which never sets a call and drops this function.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool SetSystemCall(const char *name, AnySystemCall call) {
    // A type in a cast cannot be put in parentheses.
    // NOLINTBEGIN(bugprone-macro-parentheses)
#define ZV_SET(entry, result, parameters)                                                          \
    if (strcmp(name, #entry) == 0) {                                                               \
        System.entry =                                                                             \
            call != nullptr ? reinterpret_cast<result(WINAPI *) parameters>(call) : ::entry;       \
        return true;                                                                               \
    }
    // NOLINTEND(bugprone-macro-parentheses)
    ZV_SYSTEM_CALLS(ZV_SET)
#undef ZV_SET
    return false;
}

namespace {

// The function `name` of the loaded module `module`, looked up once and
// kept in `*kept`; threads may look it up together.
void *LookUp(const char *module, const char *name, void **kept) {
    void *found = __atomic_load_n(kept, __ATOMIC_RELAXED);
    if (found == nullptr) {
        found = reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(module), name));
        __atomic_store_n(kept, found, __ATOMIC_RELAXED);
    }
    return found;
}

void *QueryInformationFileEntry = nullptr;
void *SetDefaultDllDirectoriesEntry = nullptr;

} // namespace

QueryInformationFileFunction QueryInformationFile() {
    return reinterpret_cast<QueryInformationFileFunction>(
        LookUp("ntdll.dll", "NtQueryInformationFile", &QueryInformationFileEntry));
}

SetDefaultDllDirectoriesFunction SetDefaultDllDirectories() {
    return reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        LookUp("kernel32.dll", "SetDefaultDllDirectories", &SetDefaultDllDirectoriesEntry));
}
