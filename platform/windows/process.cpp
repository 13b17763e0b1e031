// The DLL search order and work on a few threads, on Windows.
#include "platform/common/parallel.h"
#include "platform/platform.h"
#include "platform/windows/calls.h"

namespace {

// Thread entry. The argument points at a Worker slot in RunInParallel's array, which stays valid
// because RunInParallel waits for every thread it started before returning.
DWORD WINAPI TakeWork(void *argument) {
    TakeWorkUntilDone(*static_cast<const Worker *>(argument));
    return 0;
}

} // namespace

void RestrictDllSearch(void) {
    SetDefaultDllDirectoriesFunction restrict = SetDefaultDllDirectories();
    // When the lookup returns null, only the SetDllDirectoryA step below applies.
    if (restrict != nullptr)
        restrict(LOAD_LIBRARY_SEARCH_SYSTEM32);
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
        // A failed CreateThread stops starting more, so startedCount counts only the running
        // threads, and they share all the remaining work.
        if (started[startedCount] == nullptr)
            break;
    }
    // With no thread started, the caller takes every index itself, so the work still gets done.
    if (startedCount == 0)
        WorkAlone(shared);
    // The wait must come before returning, because `workers` and `shared` live on this stack while
    // the threads use them.
    if (startedCount > 0)
        WaitForMultipleObjects(startedCount, started, TRUE, INFINITE);
    for (DWORD i = 0; i < startedCount; ++i)
        System.CloseHandle(started[i]);
}
