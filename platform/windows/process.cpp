// The DLL search order and work on a few threads, on Windows.
#include "platform/common/parallel.h"
#include "platform/platform.h"

namespace {

DWORD WINAPI TakeWork(void *argument) {
    TakeWorkUntilDone(*static_cast<const Worker *>(argument));
    return 0;
}

} // namespace

void RestrictDllSearch(void) {
    // Resolved at run time: Windows 7 without KB2533623 lacks it.
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFunction)(DWORD);
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
    if (setDefaultDllDirectories != nullptr)
        setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Takes the current directory out of the search where the above is missing.
    SetDllDirectoryA("");
}

void RunInParallel(size_t count, unsigned threads,
                   void (*work)(void *context, size_t index, unsigned worker), void *context) {
    SharedWork shared = {count, 0, work, context};
    threads = WorkersFor(count, threads);
    Worker workers[MostWorkers];
    HANDLE started[MostWorkers];
    DWORD startedCount = 0;
    for (; startedCount < threads; ++startedCount) {
        workers[startedCount] = {&shared, startedCount};
        started[startedCount] =
            CreateThread(nullptr, WorkerStackSize, TakeWork, &workers[startedCount],
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (started[startedCount] == nullptr)
            break;
    }
    if (startedCount == 0)
        WorkAlone(shared);
    if (startedCount > 0)
        WaitForMultipleObjects(startedCount, started, TRUE, INFINITE);
    for (DWORD i = 0; i < startedCount; ++i)
        CloseHandle(started[i]);
}
