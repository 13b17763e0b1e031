// The functions of Windows looked up at run time.
#include "platform/windows/calls.h"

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
