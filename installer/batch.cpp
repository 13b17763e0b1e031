// The sweep, with its I/O on worker threads.
//
// Worker threads only move, copy, prove and remove, each into its own
// record; whatever they find is read by the calling thread once they are
// done. All of a sweep's state is one value, which the workers are handed.
#include "installer/batch.h"

#include "installer/bounded_text.h"
#include "installer/case_key.h"
#include "installer/outcome.h"
#include "installer/removal.h"

#include <ctype.h>
#include <string.h>

namespace {

// Where a file of the sweep is on its way.
enum Step : unsigned char {
    Kept,        // it stays at the top: `reason`, or `error`, or a copy's `copied` says why
    ToMove,      // to be moved by one rename
    ToCopy,      // to be placed by a copy (a link, or a file no rename can take there)
    MovedThere,  // moved; `error` is set when it could not be confirmed there, or made durable
    CopiedThere, // its copy is placed; its original waits on the removal rule
};

// One file of a sweep, from its listing to its report. Its target path
// follows it in the batch buffer; its name is the end of that path.
struct SweepRecord {
    PendingRemoval removal; // the file as it was moved or copied, its copy, its original's fate
    const char *reason;     // one of our own reasons why it is kept
    DWORD error;            // a platform error that kept it, or left its move unconfirmed
    CopyResult copied;      // what its copy came to
    unsigned short group;   // names of one case key are placed group after group
    Step step;
};

// The records of a batch, packed one after another (record, then target
// path): memory that does not grow with the number of files, and for a
// whole distribution of ordinary size (some 6,000 files) one batch, so one
// durability barrier.
const size_t BatchCapacity = size_t{1024} * 1024;
const size_t MostRecords = BatchCapacity / sizeof(SweepRecord);

// Copies run in rounds: every copy of a round is written, then every one
// is made durable (where the platform does that file by file) and put in
// place. A round is small enough that its open files stay well within
// what a process may hold.
const size_t RoundCapacity = 64;

struct CaseGroupSlot {
    unsigned hash;
    unsigned short names; // of this key in the batch so far
};

// What the sweep has placed, kept small however many files there were: a
// bit per hash of each placed name's case key, and of each placed file's
// identity. A name is not placed over a file that may be one this sweep
// placed under a name of the same case key: at worst a file stays at the
// top, named, that could have been placed.
const size_t PlacedBits = size_t{1} << 20;

struct Sweep {
    char targetDirectory[500]; // ends in a separator
    size_t directoryLength;
    const char *subdirName;
    Placement *watched;
    size_t watchedCount;

    alignas(SweepRecord) char batch[BatchCapacity];
    size_t batchLength;
    unsigned recordOffsets[MostRecords];
    size_t recordCount;

    // Twice as many slots as the batch has records, so that a free one is
    // always near; only as many as that are used, and so touched.
    CaseGroupSlot caseGroups[2 * MostRecords + 1];
    unsigned short groupCount;

    // The records a phase works on, in listing order.
    unsigned selected[MostRecords];
    size_t selectedCount;

    // The copies of a round in progress.
    const unsigned *round;
    CopyInProgress roundCopies[RoundCapacity];
    CopyScratch scratch[CopyThreadCount];

    unsigned char placedCaseKeys[PlacedBits / 8];
    unsigned char placedFiles[PlacedBits / 8];
    bool anyPlaced;
};

Sweep TheSweep;

SweepRecord &RecordAt(Sweep &sweep, size_t record) {
    return *reinterpret_cast<SweepRecord *>(sweep.batch + sweep.recordOffsets[record]);
}

const char *TargetAt(const Sweep &sweep, size_t record) {
    return sweep.batch + sweep.recordOffsets[record] + sizeof(SweepRecord);
}

const char *NameAt(const Sweep &sweep, size_t record) {
    return TargetAt(sweep, record) + sweep.directoryLength;
}

// The room a record with a target path of `length` characters takes,
// rounded up so that the next record is aligned.
size_t RecordSize(size_t length) {
    size_t size = sizeof(SweepRecord) + length + 1;
    return (size + alignof(SweepRecord) - 1) & ~(alignof(SweepRecord) - 1);
}

// Two names that a case-insensitive directory takes for one (Foo.h and
// foo.h, É.h and é.h) land on one target, which is placed once: the name
// listed first is placed, a later one is kept rather than put over it. So
// names are placed in groups: a name joins the group after the last one
// that holds a name of the same case key (case_key.h).
unsigned short CaseGroupOf(Sweep &sweep, const char *name, size_t slots) {
    unsigned hash = CaseKeyHash(name);
    size_t slot = hash % slots;
    while (sweep.caseGroups[slot].hash != 0 && sweep.caseGroups[slot].hash != hash)
        slot = (slot + 1) % slots;
    sweep.caseGroups[slot].hash = hash;
    unsigned short group = sweep.caseGroups[slot].names++;
    if (group >= sweep.groupCount)
        sweep.groupCount = static_cast<unsigned short>(group + 1);
    return group;
}

bool IsToPlace(const SweepRecord &record) {
    return record.step == ToMove || record.step == ToCopy;
}

// Gives each record to place its group, in listing order.
void GroupByCaseKey(Sweep &sweep) {
    size_t slots = 2 * sweep.recordCount + 1;
    memset(sweep.caseGroups, 0, slots * sizeof *sweep.caseGroups);
    sweep.groupCount = 0;
    for (size_t record = 0; record < sweep.recordCount; ++record) {
        if (IsToPlace(RecordAt(sweep, record)))
            RecordAt(sweep, record).group = CaseGroupOf(sweep, NameAt(sweep, record), slots);
    }
}

size_t BitOf(unsigned long long hash) {
    return static_cast<size_t>(hash % PlacedBits);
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

// The file now at the target of a placed record.
const FileIdentity &PlacedFile(const SweepRecord &record) {
    return record.step == MovedThere ? record.removal.source : record.removal.copy;
}

// Remembers what the records of `group` placed, for the groups and batches
// after it.
void RememberPlacedIn(Sweep &sweep, unsigned short group) {
    for (size_t record = 0; record < sweep.recordCount; ++record) {
        const SweepRecord &placed = RecordAt(sweep, record);
        if (placed.group == group && (placed.step == MovedThere || placed.step == CopiedThere)) {
            SetBit(sweep.placedCaseKeys, CaseKeyHash(NameAt(sweep, record)));
            SetBit(sweep.placedFiles, IdentityHash(PlacedFile(placed)));
            sweep.anyPlaced = true;
        }
    }
}

// Keeps each record of `group` whose target may hold a file this sweep
// placed under a name of the same case key.
void KeepWhatWouldReplaceAPlacement(Sweep &sweep, unsigned short group) {
    if (!sweep.anyPlaced)
        return;
    for (size_t record = 0; record < sweep.recordCount; ++record) {
        SweepRecord &listed = RecordAt(sweep, record);
        FileIdentity existing;
        if (IsToPlace(listed) && listed.group == group &&
            HasBit(sweep.placedCaseKeys, CaseKeyHash(NameAt(sweep, record))) &&
            ReadFileIdentity(TargetAt(sweep, record), &existing) &&
            HasBit(sweep.placedFiles, IdentityHash(existing))) {
            listed.step = Kept;
            listed.reason = AnotherFilePlaced;
        }
    }
}

// Selects the records of `group` at `step`, in listing order.
void Select(Sweep &sweep, unsigned short group, Step step) {
    sweep.selectedCount = 0;
    for (size_t record = 0; record < sweep.recordCount; ++record) {
        const SweepRecord &listed = RecordAt(sweep, record);
        if (listed.step == step && listed.group == group)
            sweep.selected[sweep.selectedCount++] = static_cast<unsigned>(record);
    }
}

void MoveSelected(void *context, size_t index, unsigned /*worker*/) {
    Sweep &sweep = *static_cast<Sweep *>(context);
    size_t at = sweep.selected[index];
    SweepRecord &record = RecordAt(sweep, at);
    switch (MoveFileIntoPlace(NameAt(sweep, at), TargetAt(sweep, at), &record.removal.source)) {
    case Moved:
        record.step = MovedThere;
        return;
    case MoveNeedsCopy:
        record.step = ToCopy;
        return;
    case MoveUnconfirmed:
        record.step = MovedThere;
        record.error = GetLastError();
        return;
    case MoveFailed:
        record.step = Kept;
        record.error = GetLastError();
        return;
    case MoveOntoItself:
        record.step = Kept;
        record.reason = OntoItself;
        return;
    case MoveNotRegularFile:
        record.step = Kept;
        record.reason = NotRegularFile;
        return;
    }
}

bool IsFailure(CopyResult result) {
    return result == CopyFailed || result == CopyFailedStagingLeft;
}

void WriteRoundCopy(void *context, size_t index, unsigned worker) {
    Sweep &sweep = *static_cast<Sweep *>(context);
    size_t at = sweep.round[index];
    SweepRecord &record = RecordAt(sweep, at);
    record.copied = WriteFileCopy(NameAt(sweep, at), TargetAt(sweep, at), ReplaceTarget,
                                  &sweep.scratch[worker], &sweep.roundCopies[index]);
    if (IsFailure(record.copied))
        record.error = GetLastError();
}

void FinishRoundCopy(void *context, size_t index, unsigned /*worker*/) {
    Sweep &sweep = *static_cast<Sweep *>(context);
    size_t at = sweep.round[index];
    SweepRecord &record = RecordAt(sweep, at);
    if (record.copied == CopyWritten) {
        record.copied = FinishFileCopy(&sweep.roundCopies[index], TargetAt(sweep, at),
                                       &record.removal.source, &record.removal.copy);
        if (IsFailure(record.copied))
            record.error = GetLastError();
    }
    record.step = record.copied == CopyPlaced ? CopiedThere : Kept;
}

// Copies the selected records, round after round.
void CopySelected(Sweep &sweep) {
    for (size_t first = 0; first < sweep.selectedCount; first += RoundCapacity) {
        size_t size = sweep.selectedCount - first;
        if (size > RoundCapacity)
            size = RoundCapacity;
        sweep.round = sweep.selected + first;
        RunInParallel(size, CopyThreadCount, WriteRoundCopy, &sweep);
        RunInParallel(size, CopyThreadCount, FinishRoundCopy, &sweep);
    }
}

// Places the records of `group`: links by copy first, so that the content
// they lead to is read before that file moves; then the renames; then the
// copies of what no rename could take there.
void PlaceGroup(Sweep &sweep, unsigned short group) {
    KeepWhatWouldReplaceAPlacement(sweep, group);
    Select(sweep, group, ToCopy);
    CopySelected(sweep);
    Select(sweep, group, ToMove);
    RunInParallel(sweep.selectedCount, MoveThreadCount, MoveSelected, &sweep);
    Select(sweep, group, ToCopy);
    CopySelected(sweep);
    RememberPlacedIn(sweep, group);
}

void RemoveSelectedOriginal(void *context, size_t index, unsigned /*worker*/) {
    Sweep &sweep = *static_cast<Sweep *>(context);
    size_t at = sweep.selected[index];
    RemoveOriginal(NameAt(sweep, at), TargetAt(sweep, at), &RecordAt(sweep, at).removal);
}

// Whether a file of this batch that was taken from the top (moved, or its
// original removed) is the file `source`.
bool BatchTookFile(Sweep &sweep, const FileIdentity &source) {
    for (size_t record = 0; record < sweep.recordCount; ++record) {
        const SweepRecord &other = RecordAt(sweep, record);
        bool taken = other.step == MovedThere ||
                     (other.step == CopiedThere && other.removal.outcome == Removed);
        if (taken && IsSameFile(other.removal.source, source))
            return true;
    }
    return false;
}

// An original that was gone before its removal may be a link to another
// file of the batch that was moved or removed first: its content is in
// place, as a copy of its own. The link is removed too once that copy is
// proven, rather than left dangling at the top; it holds no bytes of its own.
void RemoveLinkToTakenFile(Sweep &sweep, size_t record) {
    const char *name = NameAt(sweep, record);
    PendingRemoval &pending = RecordAt(sweep, record).removal;
    FileIdentity now;
    if (!BatchTookFile(sweep, pending.source) || ReadFileIdentity(name, &now) ||
        GetLastError() != ERROR_FILE_NOT_FOUND)
        return; // not such a link, or a file has taken its name since: it is not ours to remove
    RemoveDanglingLinkTo(name, TargetAt(sweep, record), &pending);
}

// Makes the batch durable: a file moved there is counted on only once its
// rename is, and the original of a copy goes only once its copy is.
void MakeBatchDurable(Sweep &sweep) {
    bool anyPlaced = false;
    for (size_t record = 0; record < sweep.recordCount && !anyPlaced; ++record) {
        Step step = RecordAt(sweep, record).step;
        anyPlaced = step == MovedThere || step == CopiedThere;
    }
    if (!anyPlaced || FlushPlacedBatch(sweep.targetDirectory))
        return;
    DWORD error = GetLastError();
    for (size_t record = 0; record < sweep.recordCount; ++record) {
        SweepRecord &placed = RecordAt(sweep, record);
        if (placed.step == MovedThere && placed.error == 0)
            placed.error = error;
        else if (placed.step == CopiedThere)
            KeepUndurable(&placed.removal, error);
    }
}

// Removes the originals of the batch's copies under the one removal rule.
void RemoveCopiedOriginals(Sweep &sweep) {
    sweep.selectedCount = 0;
    for (size_t record = 0; record < sweep.recordCount; ++record) {
        const SweepRecord &copied = RecordAt(sweep, record);
        if (copied.step == CopiedThere && copied.removal.outcome == RemovalPending)
            sweep.selected[sweep.selectedCount++] = static_cast<unsigned>(record);
    }
    RunInParallel(sweep.selectedCount, RemovalThreadCount, RemoveSelectedOriginal, &sweep);
    for (size_t index = 0; index < sweep.selectedCount; ++index) {
        if (RecordAt(sweep, sweep.selected[index]).removal.outcome == AlreadyGone)
            RemoveLinkToTakenFile(sweep, sweep.selected[index]);
    }
}

bool SameNameIgnoringCase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

// Hands the file placed under `name` to the later step that asks after it.
void HandOnPlacement(Sweep &sweep, const char *name, const FileIdentity &file) {
    for (size_t i = 0; i < sweep.watchedCount; ++i) {
        if (SameNameIgnoringCase(sweep.watched[i].name, name)) {
            sweep.watched[i].placed = true;
            sweep.watched[i].file = file;
        }
    }
}

// Why the record `record` is kept at the top.
const char *ReasonKept(Sweep &sweep, size_t record) {
    const SweepRecord &kept = RecordAt(sweep, record);
    if (kept.reason != nullptr)
        return kept.reason;
    if (kept.copied != CopyPlaced)
        return CopyFailureReason(kept.copied, kept.error, TargetAt(sweep, record));
    return ErrorText(kept.error);
}

// Why a moved file could not be counted on at its target.
const char *ReasonUnconfirmed(DWORD error) {
    return error == ERROR_ALREADY_EXISTS ? AnotherFilePlaced : ErrorText(error);
}

// Reports the files of the batch that are not in place, in listing order,
// and hands on what it placed.
void ReportBatch(Sweep &sweep) {
    for (size_t record = 0; record < sweep.recordCount; ++record) {
        const SweepRecord &done = RecordAt(sweep, record);
        const char *name = NameAt(sweep, record);
        if (done.step == Kept) {
            NoteProblem(NotCopied, name, sweep.subdirName, ReasonKept(sweep, record));
            continue;
        }
        HandOnPlacement(sweep, name, PlacedFile(done));
        if (done.step == MovedThere && done.error != 0)
            NoteProblem(NotConfirmed, name, sweep.subdirName, ReasonUnconfirmed(done.error));
        else if (done.step == CopiedThere && IsKept(done.removal))
            NoteProblem(NotRemoved, name, sweep.subdirName, ReasonToStay(done.removal));
    }
}

void EmptyBatch(Sweep &sweep) {
    sweep.batchLength = 0;
    sweep.recordCount = 0;
}

void PlaceBatch(Sweep &sweep) {
    GroupByCaseKey(sweep);
    for (unsigned short group = 0; group < sweep.groupCount; ++group)
        PlaceGroup(sweep, group);
    MakeBatchDurable(sweep);
    RemoveCopiedOriginals(sweep);
    ReportBatch(sweep);
    EmptyBatch(sweep);
}

} // namespace

void BeginSweep(const char *targetDirectory, const char *subdirName, Placement *watched,
                size_t watchedCount) {
    Sweep &sweep = TheSweep;
    PutText(sweep.targetDirectory, sizeof sweep.targetDirectory, targetDirectory);
    sweep.directoryLength = strlen(sweep.targetDirectory);
    sweep.subdirName = subdirName;
    sweep.watched = watched;
    sweep.watchedCount = watchedCount;
    EmptyBatch(sweep);
    if (sweep.anyPlaced) {
        memset(sweep.placedCaseKeys, 0, sizeof sweep.placedCaseKeys);
        memset(sweep.placedFiles, 0, sizeof sweep.placedFiles);
        sweep.anyPlaced = false;
    }
}

void AddToSweep(const char *name, bool isLink, const char *reason, DWORD error) {
    Sweep &sweep = TheSweep;
    size_t nameLength = strlen(name);
    bool fits = sweep.directoryLength + nameLength < sizeof sweep.targetDirectory;
    if (reason == nullptr && error == 0 && !fits)
        reason = PathTooLong;
    size_t size = RecordSize(sweep.directoryLength + nameLength);
    if (sweep.batchLength + size > sizeof sweep.batch || sweep.recordCount == MostRecords)
        PlaceBatch(sweep);
    auto *record = reinterpret_cast<SweepRecord *>(sweep.batch + sweep.batchLength);
    memset(record, 0, sizeof *record);
    record->reason = reason;
    record->error = error;
    record->copied = CopyPlaced;
    record->step = reason != nullptr || error != 0 ? Kept : isLink ? ToCopy : ToMove;
    // The target path, kept whole even where it is too long to be used:
    // its end is the name.
    char *target = sweep.batch + sweep.batchLength + sizeof *record;
    memcpy(target, sweep.targetDirectory, sweep.directoryLength);
    memcpy(target + sweep.directoryLength, name, nameLength + 1);
    sweep.recordOffsets[sweep.recordCount++] = static_cast<unsigned>(sweep.batchLength);
    sweep.batchLength += size;
}

void FinishSweep() {
    PlaceBatch(TheSweep);
}
