// The one removal rule (installer/removal.cpp): when an original may go,
// and each outcome it decides, on real files. Each row copies the original
// `a.h` to `INCLUDE/a.h` as a run would, then meets what happened since,
// then asks the rule. The outcome "still there after its removal" needs a
// platform that lies about a removal: the fault trials make it.
#include "installer/outcome.h"
#include "installer/removal.h"
#include "tests/fixtures/own_directory.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

const char Original[] = "a.h";
const char Contents[] = "as copied";

// Each row runs in a fresh directory of its own, the current directory
// while it runs, holding the original and its placed copy.
class RemovalRule : public InOwnDirectory {
  protected:
    RemovalRule() : InOwnDirectory("removal") {}

    void SetUp() override {
        InOwnDirectory::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(CreateDirectoryA("INCLUDE", nullptr));
        target = Full("INCLUDE" ZV_SEPARATOR "a.h");
        Write(Original, Contents);
        Write(target.c_str(), Contents);
        pending = {};
        ASSERT_TRUE(ReadFileIdentity(Original, &pending.source));
        ASSERT_TRUE(ReadFileIdentity(target.c_str(), &pending.copy));
        pending.outcome = RemovalPending;
    }

  public:
    using InOwnDirectory::Full;
    using InOwnDirectory::Read;
    using InOwnDirectory::Write;

    // Gives the name `to` to the file `from`, which existed beside it:
    // another file takes the name.
    static void Replace(const char *from, const char *to) {
        ASSERT_TRUE(DeleteFileA(to)) << to;
        ASSERT_TRUE(MoveFileExA(from, to, 0)) << from;
    }

    std::string target; // where the copy was placed
    PendingRemoval pending;
    FILE *held = nullptr; // the original, held open by "another program"
};

// What happened between the copy and the removal.
void NothingChanged(RemovalRule &) {}

void OriginalEdited(RemovalRule &) {
    RemovalRule::Write(Original, "edited since it was copied");
}

void OriginalReplacedByAnEqualFile(RemovalRule &) {
    RemovalRule::Write("b.h", Contents);
    RemovalRule::Replace("b.h", Original);
}

void OriginalRemoved(RemovalRule &) {
    ASSERT_TRUE(DeleteFileA(Original));
}

void CopyRemoved(RemovalRule &rule) {
    ASSERT_TRUE(DeleteFileA(rule.target.c_str()));
}

void CopyAndOriginalRemoved(RemovalRule &rule) {
    CopyRemoved(rule);
    OriginalRemoved(rule);
}

void CopyEdited(RemovalRule &rule) {
    RemovalRule::Write(rule.target.c_str(), "edited in INCLUDE");
}

void CopyReplacedByAnEqualFile(RemovalRule &rule) {
    RemovalRule::Write("b.h", Contents);
    RemovalRule::Replace("b.h", rule.target.c_str());
}

// The target is a name of the original itself (INCLUDE a link to the
// start directory): the copy "placed" there is the original.
void TargetIsTheOriginal(RemovalRule &rule) {
    rule.target = rule.Full(Original);
    ASSERT_TRUE(ReadFileIdentity(Original, &rule.pending.copy));
}

// Another program has the original open (it may read and write, not
// delete): the rule waits out a brief hold, about two seconds, then keeps
// it.
void OriginalHeldOpen(RemovalRule &rule) {
    rule.held = fopen(Original, "rb");
    ASSERT_NE(rule.held, nullptr);
}

// A removal that follows a dangling link: the link's file was taken by
// this batch first, so the removal of the link's original found it gone.
void LinkLeftDangling(RemovalRule &rule) {
    ASSERT_TRUE(DeleteFileA(Original));
#if defined(_WIN32)
    // Under Wine a Linux link shows as the file it leads to, a dangling one
    // not at all; the rule removes by name whatever holds it.
    RemovalRule::Write(Original, "");
#else
    ASSERT_EQ(symlink("missing.h", Original), 0);
#endif
    rule.pending.outcome = AlreadyGone;
}

void LinkLeftDanglingAndCopyReplaced(RemovalRule &rule) {
    LinkLeftDangling(rule);
    CopyReplacedByAnEqualFile(rule);
}

void LinkGoneMeanwhile(RemovalRule &rule) {
    ASSERT_TRUE(DeleteFileA(Original));
    rule.pending.outcome = AlreadyGone;
}

// How the rule is asked.
void AskToRemove(RemovalRule &rule) {
    RemoveOriginal(Original, rule.target.c_str(), &rule.pending);
}

void AskToRemoveTheDanglingLink(RemovalRule &rule) {
    RemoveDanglingLinkTo(Original, rule.target.c_str(), &rule.pending);
}

// The batch's copies could not be made durable: nothing is removed.
void TellTheCopyIsNotDurable(RemovalRule &rule) {
    KeepUndurable(&rule.pending, ERROR_DISK_FULL);
}

// What the original's name holds after the row.
const char *const Gone = "<missing>";
const char *const Unchanged = Contents;

struct RemovalRow {
    const char *name;                 // the row's test name
    void (*meanwhile)(RemovalRule &); // what happened since the copy
    void (*ask)(RemovalRule &);
    RemovalOutcome outcome;
    const char *original; // what the original's name holds after: Gone, Unchanged or other text
    const char *reason;   // why the original stays, or nullptr when it is not kept
    DWORD reasonError;    // for a reason that is the platform's text of an error
};

const RemovalRow RemovalRows[] = {
    {"ProvenOriginalIsRemoved", NothingChanged, AskToRemove, Removed, Gone, nullptr, 0},
    {"EditedOriginalStays", OriginalEdited, AskToRemove, KeptChanged, "edited since it was copied",
     ChangedWhileCopied, 0},
    {"OriginalReplacedByAnEqualFileStays", OriginalReplacedByAnEqualFile, AskToRemove, KeptChanged,
     Unchanged, ChangedWhileCopied, 0},
    {"OriginalGoneBeforeItsRemovalIsNotKept", OriginalRemoved, AskToRemove, AlreadyGone, Gone,
     nullptr, 0},
    {"OriginalWhoseCopyIsGoneStaysWithTheError", CopyRemoved, AskToRemove, KeptForError, Unchanged,
     nullptr, ERROR_FILE_NOT_FOUND},
    {"OriginalAndCopyGoneIsNotKept", CopyAndOriginalRemoved, AskToRemove, AlreadyGone, Gone,
     nullptr, 0},
    {"OriginalWhoseCopyWasEditedStays", CopyEdited, AskToRemove, KeptAnotherPlaced, Unchanged,
     AnotherFilePlaced, 0},
    {"OriginalWhoseCopyWasReplacedByAnEqualFileStays", CopyReplacedByAnEqualFile, AskToRemove,
     KeptAnotherPlaced, Unchanged, AnotherFilePlaced, 0},
    {"OriginalThatIsItsOwnTargetStays", TargetIsTheOriginal, AskToRemove, KeptOntoItself, Unchanged,
     OntoItself, 0},
    {"OriginalInUseStays", OriginalHeldOpen, AskToRemove, KeptInUse, Unchanged, InUse, 0},
    {"OriginalOfAnUndurableCopyStays", NothingChanged, TellTheCopyIsNotDurable, KeptForError,
     Unchanged, nullptr, ERROR_DISK_FULL},
    {"DanglingLinkIsRemovedOnceItsCopyIsProven", LinkLeftDangling, AskToRemoveTheDanglingLink,
     Removed, Gone, nullptr, 0},
    {"DanglingLinkGoneMeanwhileIsNotKept", LinkGoneMeanwhile, AskToRemoveTheDanglingLink,
     AlreadyGone, Gone, nullptr, 0},
    {"DanglingLinkWhoseCopyWasReplacedStays", LinkLeftDanglingAndCopyReplaced,
     AskToRemoveTheDanglingLink, KeptAnotherPlaced, nullptr, AnotherFilePlaced, 0},
};

std::string RowName(const testing::TestParamInfo<RemovalRow> &row) {
    return row.param.name;
}

class RemovalRuleRow : public RemovalRule, public testing::WithParamInterface<RemovalRow> {};

TEST_P(RemovalRuleRow, DecidesTheOutcomeAndKeepsWhatItMust) {
    const RemovalRow &row = GetParam();
    row.meanwhile(*this);
    if (HasFatalFailure())
        return;
    row.ask(*this);
    if (held != nullptr)
        fclose(held);

    EXPECT_EQ(pending.outcome, row.outcome);
    if (row.original != nullptr) {
        std::string original = Read(Original);
        EXPECT_EQ(original, row.original);
    }
    EXPECT_EQ(IsKept(pending), row.reason != nullptr || row.reasonError != 0);
    if (IsKept(pending)) {
        std::string reason = ReasonToStay(pending);
        std::string expected = row.reason != nullptr ? row.reason : ErrorText(row.reasonError);
        EXPECT_EQ(reason, expected);
    }
    // The copy in place is never touched by the rule.
    if (row.ask != TellTheCopyIsNotDurable && row.meanwhile != CopyRemoved &&
        row.meanwhile != CopyAndOriginalRemoved && row.meanwhile != CopyEdited) {
        EXPECT_EQ(Read(target.c_str()), Contents);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RemovalRuleRow, testing::ValuesIn(RemovalRows), RowName);

#if !defined(_WIN32)
// A symbolic link to the file copied cannot be held for its removal: the
// rule removes the link by its name under the same proof, and the file it
// leads to stays. (Under Wine such a link shows as the file, and its
// removal is refused: see the scenarios.)
TEST_F(RemovalRule, LinkToTheCopiedFileIsRemovedByNameAndItsFileStays) {
    Write("file.txt", Contents);
    ASSERT_TRUE(DeleteFileA(Original));
    ASSERT_EQ(symlink("file.txt", Original), 0);
    ASSERT_TRUE(ReadFileIdentity(Original, &pending.source));
    AskToRemove(*this);
    EXPECT_EQ(pending.outcome, Removed);
    EXPECT_EQ(Read(Original), "<missing>");
    EXPECT_EQ(Read("file.txt"), Contents);
}

TEST_F(RemovalRule, LinkToAFileEditedSinceStays) {
    Write("file.txt", Contents);
    ASSERT_TRUE(DeleteFileA(Original));
    ASSERT_EQ(symlink("file.txt", Original), 0);
    ASSERT_TRUE(ReadFileIdentity(Original, &pending.source));
    Write("file.txt", "edited since it was copied");
    AskToRemove(*this);
    EXPECT_EQ(pending.outcome, KeptChanged);
    EXPECT_EQ(Read(Original), "edited since it was copied");
}
#endif

} // namespace
