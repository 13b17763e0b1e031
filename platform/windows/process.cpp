// The DLL search order and work on a few threads, on Windows.
#include "platform/platform.h"

namespace {

// The work RunInParallel shares among its threads: the next index to take.
struct SharedWork {
    size_t count;
    size_t next;
    void (*work)(void *context, size_t index, unsigned worker);
    void *context;
};

struct Worker {
    SharedWork *shared;
    unsigned number;
};

// A worker's stack holds a few paths and records; the bytes of copies are
// kept elsewhere.
const SIZE_T WorkerStackSize = 64 * 1024;
const unsigned MostWorkers = 16;

DWORD WINAPI TakeWork(void *argument) {
    const Worker &worker = *static_cast<const Worker *>(argument);
    SharedWork &shared = *worker.shared;
    for (;;) {
        size_t index = __atomic_fetch_add(&shared.next, 1, __ATOMIC_RELAXED);
        if (index >= shared.count)
            return 0;
        shared.work(shared.context, index, worker.number);
    }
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
    if (threads > MostWorkers)
        threads = MostWorkers;
    if (threads > count)
        threads = static_cast<unsigned>(count);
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
    if (startedCount == 0 && count > 0) { // no thread could be started: this one does it all
        workers[0] = {&shared, 0};
        TakeWork(&workers[0]);
    }
    if (startedCount > 0)
        WaitForMultipleObjects(startedCount, started, TRUE, INFINITE);
    for (DWORD i = 0; i < startedCount; ++i)
        CloseHandle(started[i]);
}
