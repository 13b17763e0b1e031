// What both sides' RunInParallel share: the work, the workers, and the
// loop each worker runs.
#pragma once

#include <stddef.h>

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
const size_t WorkerStackSize = size_t{64} * 1024;
const unsigned MostWorkers = 16;

// Takes the next index and does its work until none is left.
inline void TakeWorkUntilDone(const Worker &worker) {
    SharedWork &shared = *worker.shared;
    for (;;) {
        size_t index = __atomic_fetch_add(&shared.next, 1, __ATOMIC_RELAXED);
        if (index >= shared.count)
            return;
        shared.work(shared.context, index, worker.number);
    }
}

// How many workers to start for `count` calls on at most `threads` threads.
inline unsigned WorkersFor(size_t count, unsigned threads) {
    if (threads > MostWorkers)
        threads = MostWorkers;
    return count < threads ? static_cast<unsigned>(count) : threads;
}

// Where no worker could be started, the calling thread does all the work.
inline void WorkAlone(SharedWork &shared) {
    const Worker alone = {&shared, 0};
    TakeWorkUntilDone(alone);
}
