// The batch of a sweep, with its I/O on worker threads.
//
// Worker threads only copy, prove and remove, each into its own record;
// whatever they find is read by the calling thread once they are done.
#include "installer/batch.h"

#include "platform/common/removal.h"

#include "installer/bounded_text.h"
#include "installer/outcome.h"
#include "installer/removal.h"

#include <string.h>

namespace {

// One file of a sweep, from its listing to its removal. Its name follows
// it in the batch buffer.
struct SweepRecord {
    PendingRemoval removal;
    const char *reason;   // why it is not copied, found while listing
    DWORD error;          // a platform error that keeps it from being copied
    CopyResult copied;    // what its copy came to
    unsigned short group; // copies run group after group, see CaseGroupOf
    bool toCopy;          // nothing found before its copy keeps it from one
};

char TargetDirectory[500];
const char *SubdirName = "";
void (*NotePlacement)(const char *name, const FileIdentity &copy) = nullptr;

// The records of the batch, packed one after another (record, then name):
// memory that does not grow with the number of files, and for a whole
// distribution of ordinary size (some 8,000 files) one batch, so one
// durability barrier.
const size_t BatchCapacity = size_t{1024} * 1024;
alignas(SweepRecord) char Batch[BatchCapacity];
size_t BatchLength = 0;
const size_t MostRecords = BatchCapacity / sizeof(SweepRecord);
unsigned RecordOffsets[MostRecords];
size_t RecordCount = 0;

SweepRecord &RecordAt(size_t record) {
    return *reinterpret_cast<SweepRecord *>(Batch + RecordOffsets[record]);
}

const char *NameAt(size_t record) {
    return Batch + RecordOffsets[record] + sizeof(SweepRecord);
}

// The room the record of `name` takes, rounded up so that the next record
// is aligned.
size_t RecordSize(const char *name) {
    size_t size = sizeof(SweepRecord) + strlen(name) + 1;
    return (size + alignof(SweepRecord) - 1) & ~(alignof(SweepRecord) - 1);
}

// Writes the target path of `name` into `target`; false when it does not fit.
bool ComposeTarget(const char *name, char *target, size_t capacity) {
    return PutText(target, capacity, TargetDirectory) && AppendText(target, capacity, name);
}

// Two names that a case-insensitive directory takes for one (Foo.h and
// foo.h, É.h and é.h) land on one target, and their copies must replace it
// in listing order, as one thread would. So copies run in groups: a name
// joins the group after the last one that holds a name of the same case
// key. The key is coarse, so that it never tells such names apart: ASCII
// letters in lower case, but every run of other characters and of the
// letters i, k and s, which have case partners outside ASCII (ı, K, ſ),
// as one mark, whatever the code page. Names it wrongly joins are only
// copied one group later.
unsigned CaseKeyHash(const char *name) {
    unsigned hash = 2166136261u; // FNV-1a
    bool inRun = false;
    for (const char *c = name; *c != '\0'; ++c) {
        auto byte = static_cast<unsigned char>(*c);
        auto folded =
            static_cast<unsigned char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
        bool marked = byte >= 0x80 || folded == 'i' || folded == 'k' || folded == 's';
        if (marked && inRun)
            continue;
        inRun = marked;
        hash = (hash ^ (marked ? 0x80u : folded)) * 16777619u;
    }
    return hash | 1; // 0 marks a free slot
}

struct CaseGroupSlot {
    unsigned hash;
    unsigned short names; // of this key in the batch so far
};

// Twice as many slots as the batch has records, so that a free one is
// always near; only as many as that are used, and so touched.
CaseGroupSlot CaseGroups[2 * MostRecords + 1];
unsigned short GroupCount = 0;

unsigned short CaseGroupOf(const char *name, size_t slots) {
    unsigned hash = CaseKeyHash(name);
    size_t slot = hash % slots;
    while (CaseGroups[slot].hash != 0 && CaseGroups[slot].hash != hash)
        slot = (slot + 1) % slots;
    CaseGroups[slot].hash = hash;
    unsigned short group = CaseGroups[slot].names++;
    if (group >= GroupCount)
        GroupCount = static_cast<unsigned short>(group + 1);
    return group;
}

// Gives each record to copy its group, in listing order.
void GroupByCaseKey() {
    size_t slots = 2 * RecordCount + 1;
    memset(CaseGroups, 0, slots * sizeof *CaseGroups);
    GroupCount = 0;
    for (size_t record = 0; record < RecordCount; ++record) {
        if (RecordAt(record).toCopy)
            RecordAt(record).group = CaseGroupOf(NameAt(record), slots);
    }
}

// Copies run in rounds: every copy of a round is written, then every one
// is made durable (where the platform does that file by file) and put in
// place. A round is small enough that its open files stay well within
// what a process may hold.
const size_t RoundCapacity = 64;
unsigned RoundRecords[RoundCapacity];
CopyInProgress RoundCopies[RoundCapacity];
size_t RoundSize = 0;
CopyScratch Scratch[CopyThreadCount];

// The records whose copies were placed, in listing order.
unsigned PlacedRecords[MostRecords];
size_t PlacedCount = 0;

bool IsFailure(CopyResult result) {
    return result == CopyFailed || result == CopyFailedStagingLeft;
}

void WriteRoundCopy(void * /*context*/, size_t index, unsigned worker) {
    SweepRecord &record = RecordAt(RoundRecords[index]);
    const char *name = NameAt(RoundRecords[index]);
    char target[sizeof TargetDirectory];
    ComposeTarget(name, target, sizeof target); // it fitted when it was listed
    record.copied =
        WriteFileCopy(name, target, ReplaceTarget, &Scratch[worker], &RoundCopies[index]);
    if (IsFailure(record.copied))
        record.error = GetLastError();
}

void FinishRoundCopy(void * /*context*/, size_t index, unsigned /*worker*/) {
    SweepRecord &record = RecordAt(RoundRecords[index]);
    if (record.copied != CopyWritten)
        return;
    char target[sizeof TargetDirectory];
    ComposeTarget(NameAt(RoundRecords[index]), target, sizeof target);
    record.copied =
        FinishFileCopy(&RoundCopies[index], target, &record.removal.source, &record.removal.copy);
    if (IsFailure(record.copied))
        record.error = GetLastError();
}

void CopyRound() {
    RunInParallel(RoundSize, CopyThreadCount, WriteRoundCopy, nullptr);
    RunInParallel(RoundSize, CopyThreadCount, FinishRoundCopy, nullptr);
    RoundSize = 0;
}

void RemovePlacedOriginal(void * /*context*/, size_t index, unsigned /*worker*/) {
    size_t record = PlacedRecords[index];
    char target[sizeof TargetDirectory];
    ComposeTarget(NameAt(record), target, sizeof target);
    RemoveOriginal(NameAt(record), target, &RecordAt(record).removal);
}

// Whether an original of this batch that is the file `source` was removed.
bool BatchRemovedFile(const FileIdentity &source) {
    for (size_t i = 0; i < PlacedCount; ++i) {
        const PendingRemoval &other = RecordAt(PlacedRecords[i]).removal;
        if (other.outcome == Removed && IsSameFile(other.source, source))
            return true;
    }
    return false;
}

// An original that was gone before its removal may be a link to another
// original of the batch that was removed first: its content is in place,
// as a copy of its own. The link is removed too once that copy is proven,
// rather than left dangling at the top; it holds no bytes of its own.
void RemoveLinkToRemovedOriginal(size_t record) {
    const char *name = NameAt(record);
    PendingRemoval &pending = RecordAt(record).removal;
    char target[sizeof TargetDirectory];
    FileIdentity now;
    if (!BatchRemovedFile(pending.source) || !ComposeTarget(name, target, sizeof target) ||
        ReadFileIdentity(name, &now) || GetLastError() != ERROR_FILE_NOT_FOUND)
        return; // not such a link, or a file has taken its name since: it is not ours to remove
    DWORD error = 0;
    RemovalOutcome outcome = CheckPlacedCopy(target, pending, &error);
    if (outcome != RemovalPending) {
        Decide(&pending, outcome, error);
        return;
    }
    switch (RemoveDanglingLink(name)) {
    case FileRemoved:
        Decide(&pending, Removed);
        return;
    case FileStillThere:
        Decide(&pending, KeptStillThere);
        return;
    case FileNotRemoved:
        Decide(&pending, KeptForError, GetLastError());
        return;
    case FileGone: // gone meanwhile: it stays AlreadyGone
    case FileChanged:
        return;
    }
}

// What the sweep's earlier batches placed, kept small however many files
// there were: a bit per hash of each placed name's case key, and of each
// placed copy's identity. Two names that a case-insensitive directory takes
// for one may fall into different batches; by the time the later one is
// copied, the earlier one's original is gone, and its copy, the only one
// left, must not be replaced. A name that may be such a pair's later one is
// not copied over a copy that may be this run's: at worst a file stays at
// the top, named, that could have been placed.
unsigned char EarlierCaseKeys[1 << 17]; // 2^20 bits each
unsigned char EarlierCopies[1 << 17];
bool EarlierBatchPlaced = false;

size_t BitOf(unsigned long long hash) {
    return static_cast<size_t>(hash % (8ull * sizeof EarlierCaseKeys));
}

bool HasBit(const unsigned char *bits, unsigned long long hash) {
    size_t bit = BitOf(hash);
    return (bits[bit / 8] & (1u << (bit % 8))) != 0;
}

void SetBit(unsigned char *bits, unsigned long long hash) {
    size_t bit = BitOf(hash);
    bits[bit / 8] = static_cast<unsigned char>(bits[bit / 8] | (1u << (bit % 8)));
}

unsigned long long IdentityHash(const FileIdentity &identity) {
    return (identity.index * 0x9E3779B97F4A7C15ull) ^ identity.volume;
}

// Remembers the copies of this batch whose originals went, for the
// sweep's later batches.
void RememberRemovedOriginals() {
    for (size_t i = 0; i < PlacedCount; ++i) {
        const PendingRemoval &removal = RecordAt(PlacedRecords[i]).removal;
        if (removal.outcome == Removed || removal.outcome == AlreadyGone) {
            SetBit(EarlierCaseKeys, CaseKeyHash(NameAt(PlacedRecords[i])));
            SetBit(EarlierCopies, IdentityHash(removal.copy));
            EarlierBatchPlaced = true;
        }
    }
}

// Passes over a record whose target may hold the copy of an original an
// earlier batch removed, under a name of the same case key.
void KeepEarlierCopies() {
    if (!EarlierBatchPlaced)
        return;
    for (size_t record = 0; record < RecordCount; ++record) {
        SweepRecord &listed = RecordAt(record);
        char target[sizeof TargetDirectory];
        FileIdentity existing;
        if (listed.toCopy && HasBit(EarlierCaseKeys, CaseKeyHash(NameAt(record))) &&
            ComposeTarget(NameAt(record), target, sizeof target) &&
            ReadFileIdentity(target, &existing) && HasBit(EarlierCopies, IdentityHash(existing))) {
            listed.toCopy = false;
            listed.reason = AnotherFilePlaced;
        }
    }
}

void EmptyBatch() {
    BatchLength = 0;
    RecordCount = 0;
    PlacedCount = 0;
}

// Makes the batch's copies durable, removes their originals and reports
// those that stay; remembers what it placed when `laterBatchesFollow`.
void RemoveBatch(bool laterBatchesFollow) {
    if (PlacedCount > 0) {
        DWORD flushError = FlushCopiedBatch(TargetDirectory) ? 0 : GetLastError();
        if (flushError != 0) {
            for (size_t i = 0; i < PlacedCount; ++i)
                Decide(&RecordAt(PlacedRecords[i]).removal, KeptForError, flushError);
        } else {
            RunInParallel(PlacedCount, RemovalThreadCount, RemovePlacedOriginal, nullptr);
        }
        for (size_t i = 0; i < PlacedCount; ++i) {
            if (RecordAt(PlacedRecords[i]).removal.outcome == AlreadyGone)
                RemoveLinkToRemovedOriginal(PlacedRecords[i]);
        }
        for (size_t i = 0; i < PlacedCount; ++i) {
            const PendingRemoval &removal = RecordAt(PlacedRecords[i]).removal;
            if (IsKept(removal))
                NoteProblem(NotRemoved, NameAt(PlacedRecords[i]), SubdirName,
                            ReasonToStay(removal));
        }
        if (laterBatchesFollow)
            RememberRemovedOriginals();
    }
    EmptyBatch();
}

} // namespace

void BeginSweep(const char *targetDirectory, const char *subdirName,
                void (*placed)(const char *name, const FileIdentity &copy)) {
    PutText(TargetDirectory, sizeof TargetDirectory, targetDirectory);
    SubdirName = subdirName;
    NotePlacement = placed;
    EmptyBatch();
    if (EarlierBatchPlaced) {
        memset(EarlierCaseKeys, 0, sizeof EarlierCaseKeys);
        memset(EarlierCopies, 0, sizeof EarlierCopies);
        EarlierBatchPlaced = false;
    }
}

void AddToSweep(const char *name, const char *reason, DWORD error) {
    size_t size = RecordSize(name);
    if (BatchLength + size > sizeof Batch || RecordCount == MostRecords) {
        CopySweepBatch();
        RemoveBatch(true);
    }
    char target[sizeof TargetDirectory];
    if (reason == nullptr && error == 0 && !ComposeTarget(name, target, sizeof target))
        reason = PathTooLong;
    auto *record = reinterpret_cast<SweepRecord *>(Batch + BatchLength);
    memset(record, 0, sizeof *record);
    record->reason = reason;
    record->error = error;
    record->toCopy = reason == nullptr && error == 0;
    memcpy(Batch + BatchLength + sizeof *record, name, strlen(name) + 1);
    RecordOffsets[RecordCount++] = static_cast<unsigned>(BatchLength);
    BatchLength += size;
}

void CopySweepBatch() {
    KeepEarlierCopies();
    GroupByCaseKey();
    for (unsigned short group = 0; group < GroupCount; ++group) {
        for (size_t record = 0; record < RecordCount; ++record) {
            if (!RecordAt(record).toCopy || RecordAt(record).group != group)
                continue;
            RoundRecords[RoundSize++] = static_cast<unsigned>(record);
            if (RoundSize == RoundCapacity)
                CopyRound();
        }
        if (RoundSize > 0)
            CopyRound();
    }
    PlacedCount = 0;
    for (size_t record = 0; record < RecordCount; ++record) {
        const SweepRecord &copied = RecordAt(record);
        const char *name = NameAt(record);
        if (!copied.toCopy) {
            const char *reason = copied.reason != nullptr ? copied.reason : ErrorText(copied.error);
            NoteProblem(NotCopied, name, SubdirName, reason);
        } else if (copied.copied != CopyPlaced) {
            char target[sizeof TargetDirectory];
            ComposeTarget(name, target, sizeof target);
            NoteProblem(NotCopied, name, SubdirName,
                        CopyFailureReason(copied.copied, copied.error, target));
        } else {
            NotePlacement(name, copied.removal.copy);
            PlacedRecords[PlacedCount++] = static_cast<unsigned>(record);
        }
    }
}

void RemoveSweepBatch() {
    RemoveBatch(false);
}
