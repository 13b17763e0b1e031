// Work on a few threads, and the DLL search order, which has nothing to
// restrict here: our own process operations on Linux.
#include "platform/common/parallel.h"
#include "platform/platform.h"

#include <pthread.h>

namespace {

void *TakeWork(void *argument) {
    TakeWorkUntilDone(*static_cast<const Worker *>(argument));
    return nullptr;
}

} // namespace

void RestrictDllSearch(void) {
    // There are no DLLs here.
}

void RunInParallel(size_t count, unsigned threads,
                   void (*work)(void *context, size_t index, unsigned worker), void *context) {
    SharedWork shared = {count, 0, work, context};
    threads = WorkersFor(count, threads);
    Worker workers[MostWorkers];
    pthread_t started[MostWorkers];
    unsigned startedCount = 0;
    pthread_attr_t attributes;
    if (threads > 0 && pthread_attr_init(&attributes) == 0) {
        if (pthread_attr_setstacksize(&attributes, WorkerStackSize) == 0) {
            for (; startedCount < threads; ++startedCount) {
                workers[startedCount] = {&shared, startedCount};
                if (pthread_create(&started[startedCount], &attributes, TakeWork,
                                   &workers[startedCount]) != 0)
                    break;
            }
        }
        pthread_attr_destroy(&attributes);
    }
    if (startedCount == 0)
        WorkAlone(shared);
    for (unsigned i = 0; i < startedCount; ++i)
        pthread_join(started[i], nullptr);
}
