// The behaviour of the platform operations that the core relies on. The
// same rows run on both builds: under Wine they check them against Win32
// itself, natively against our POSIX layer.
#include "platform/platform.h"

#include "tests/fixtures/own_directory.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

const DWORD Untouched = 0xDEADBEEF; // the last error is seeded with this

CopyScratch Scratch; // too large for a test's stack

// Each test runs in a fresh directory of its own, which is the process's
// current directory while it runs.
class Contract : public InOwnDirectory {
  protected:
    Contract() : InOwnDirectory("contract") {}

    // The names (and whether each was reported as a directory) that a
    // search for `pattern` delivers, in any order.
    static std::set<std::string> Search(const char *pattern) {
        std::set<std::string> found;
        WIN32_FIND_DATAA match;
        HANDLE search = FindFirstFileA(pattern, &match);
        if (search == INVALID_HANDLE_VALUE)
            return found;
        do {
            bool directory = (match.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            found.insert(std::string(match.cFileName) + (directory ? "/" : ""));
        } while (FindNextFileA(search, &match));
        FindClose(search);
        return found;
    }
};

// Seeds the last error, calls, and checks both the result and the error.
#define EXPECT_CALL_RESULT(call, result, error)                                                    \
    do {                                                                                           \
        SetLastError(Untouched);                                                                   \
        BOOL returned = (call);                                                                    \
        EXPECT_EQ(returned != FALSE, (result)) << #call;                                           \
        if (!(result)) {                                                                           \
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(error)) << #call;                         \
        }                                                                                          \
    } while (0)

TEST_F(Contract, FileOperationsSucceedOrFailWithTheirWin32Codes) {
    Write("source.h", "new contents");
    Write("other.h", "other");
    ASSERT_TRUE(CreateDirectoryA("sub.h", nullptr));

    EXPECT_CALL_RESULT(MoveFileExA("source.h", Full("other.h").c_str(), 0), false,
                       ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Read("source.h"), "new contents");
    EXPECT_EQ(Read("other.h"), "other");
    EXPECT_CALL_RESULT(MoveFileExA("source.h", Full("moved.h").c_str(), 0), true, 0);
    EXPECT_EQ(Read("moved.h"), "new contents");
    EXPECT_EQ(Read("source.h"), "<missing>");

    EXPECT_CALL_RESULT(DeleteFileA("moved.h"), true, 0);
    EXPECT_EQ(Read("moved.h"), "<missing>");
    EXPECT_CALL_RESULT(DeleteFileA("moved.h"), false, ERROR_FILE_NOT_FOUND);
    EXPECT_CALL_RESULT(DeleteFileA("sub.h"), false, ERROR_ACCESS_DENIED);

    EXPECT_CALL_RESULT(CreateDirectoryA("sub.h", nullptr), false, ERROR_ALREADY_EXISTS);
    EXPECT_CALL_RESULT(SetCurrentDirectoryA(Full("absent").c_str()), false, ERROR_FILE_NOT_FOUND);
    EXPECT_CALL_RESULT(SetCurrentDirectoryA(Full("other.h").c_str()), false, ERROR_DIRECTORY);
}

TEST_F(Contract, CurrentDirectoryAnswersWithTheSizeNeededWhenItDoesNotFit) {
    DWORD length = static_cast<DWORD>(strlen(root));
    char buffer[MAX_PATH + 64];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetCurrentDirectoryA(length, buffer), length + 1); // no room for the terminator
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(GetCurrentDirectoryA(length + 1, buffer), length);
    EXPECT_STREQ(buffer, root);
}

// The outcome of one whole-or-nothing copy, and what it left.
struct PlacementRow {
    const char *what;
    const char *source;    // written first unless it is "sub.h" (a directory) or absent
    const char *target;    // a name in the test's directory
    const char *oldTarget; // the target's contents before, or nullptr
    CopyTarget mode;
    CopyResult result;
    DWORD error; // for CopyFailed
};

TEST_F(Contract, PlaceFileCopyReplacesWholeOrNotAtAll) {
    const PlacementRow rows[] = {
        {"a new target", "a.h", "copy-a.h", nullptr, ReplaceTarget, CopyPlaced, 0},
        {"a same-named target is replaced", "b.h", "copy-b.h", "old bytes", ReplaceTarget,
         CopyPlaced, 0},
        {"a missing source", "absent.h", "copy-c.h", "kept", ReplaceTarget, CopyFailed,
         ERROR_FILE_NOT_FOUND},
        {"a directory is refused", "sub.h", "copy-d.h", "kept", ReplaceTarget, CopyFailed,
         ERROR_ACCESS_DENIED},
        {"the target is the source itself", "e.h", "e.h", nullptr, ReplaceTarget, CopyOntoItself,
         0},
        {"a new target, kept targets asked for", "f.h", "copy-f.h", nullptr, KeepTarget, CopyPlaced,
         0},
        {"a same-named target is kept when asked", "g.h", "copy-g.h", "kept", KeepTarget,
         CopyFailed, ERROR_ALREADY_EXISTS},
    };
    ASSERT_TRUE(CreateDirectoryA("sub.h", nullptr));
    for (const PlacementRow &row : rows) {
        SCOPED_TRACE(row.what);
        std::string contents = std::string("contents of ") + row.source;
        if (strcmp(row.source, "sub.h") != 0 && strcmp(row.source, "absent.h") != 0)
            Write(row.source, contents.c_str());
        if (row.oldTarget != nullptr)
            Write(row.target, row.oldTarget);
        FileIdentity source = {}, copy = {};
        SetLastError(Untouched);
        CopyResult result =
            PlaceFileCopy(row.source, Full(row.target).c_str(), row.mode, &Scratch, &source, &copy);
        EXPECT_EQ(result, row.result);
        if (row.result == CopyFailed) {
            EXPECT_EQ(GetLastError(), row.error);
        } else {
            EXPECT_EQ(Read(row.source), contents);
        }
        std::string expectedTarget = row.result == CopyPlaced || row.result == CopyOntoItself
                                         ? contents
                                         : (row.oldTarget ? row.oldTarget : "<missing>");
        EXPECT_EQ(Read(row.target), expectedTarget);
        if (row.result == CopyPlaced) {
            FileIdentity readSource, readCopy;
            ASSERT_TRUE(ReadFileIdentity(row.source, &readSource));
            ASSERT_TRUE(ReadFileIdentity(row.target, &readCopy));
            EXPECT_TRUE(IsSameVersion(readSource, source));
            EXPECT_TRUE(IsSameVersion(readCopy, copy));
            EXPECT_FALSE(IsSameFile(source, copy));
            EXPECT_EQ(copy.size, contents.size());
            EXPECT_EQ(copy.lastWrite, source.lastWrite); // the modification time is kept
        }
    }
    // Nothing but the files of the rows is left: no staging file.
    EXPECT_EQ(Search("*"), (std::set<std::string>{"./", "../", "sub.h/", "a.h", "copy-a.h", "b.h",
                                                  "copy-b.h", "copy-c.h", "copy-d.h", "e.h", "f.h",
                                                  "copy-f.h", "g.h", "copy-g.h"}));
}

// A run killed while it replaced a target may leave its staging file.
TEST_F(Contract, PlaceFileCopyReplacesAStagingFileAKilledRunLeft) {
    Write("a.h", "new");
    char staging[MAX_PATH + 64];
    ASSERT_TRUE(StagingNameFor(Full("a.h").c_str(), ZV_SEPARATOR_CHAR, staging, sizeof staging));
    const char *stagingName = strrchr(staging, ZV_SEPARATOR_CHAR) + 1;
    ASSERT_TRUE(CreateDirectoryA("INCLUDE", nullptr));
    std::string target = Full("INCLUDE") + ZV_SEPARATOR + "a.h";
    std::string leftover = Full("INCLUDE") + ZV_SEPARATOR + stagingName;
    Write(target.c_str(), "old");
    Write(leftover.c_str(), "half a copy");
    FileIdentity source, copy;
    EXPECT_EQ(PlaceFileCopy("a.h", target.c_str(), ReplaceTarget, &Scratch, &source, &copy),
              CopyPlaced);
    EXPECT_EQ(Read(target.c_str()), "new");
    EXPECT_EQ(Read(leftover.c_str()), "<missing>");
}

// Across file systems (here to a tmpfs directory named by
// ZV_OTHER_FILE_SYSTEM) a rename is refused, leaving the file where it is:
// the caller copies, and removes the original under its own proof. The
// copy that keeps existing targets still refuses a name that is taken.
TEST_F(Contract, MoveIsRefusedAcrossFileSystemsAndTheCopyKeepsTakenNames) {
    const char *other = getenv("ZV_OTHER_FILE_SYSTEM");
    if (other == nullptr || !SetCurrentDirectoryA(other) || !SetCurrentDirectoryA(root))
        GTEST_SKIP() << "no directory on another file system was given";
    std::string away = std::string(other) + ZV_SEPARATOR + "zv-contract-" +
                       testing::UnitTest::GetInstance()->current_test_info()->name();
    RemoveTree(away.c_str());
    ASSERT_TRUE(CreateDirectoryA(away.c_str(), nullptr));
    std::string moved = away + ZV_SEPARATOR + "moved.h";
    std::string taken = away + ZV_SEPARATOR + "taken.h";
    Write("a.h", "contents of a");
    Write(taken.c_str(), "taken");

    EXPECT_CALL_RESULT(MoveFileExA("a.h", moved.c_str(), 0), false, ERROR_NOT_SAME_DEVICE);
    EXPECT_EQ(Read("a.h"), "contents of a");
    EXPECT_EQ(Read(moved.c_str()), "<missing>");
    FileIdentity source, copy;
    EXPECT_EQ(PlaceFileCopy("a.h", moved.c_str(), KeepTarget, &Scratch, &source, &copy),
              CopyPlaced);
    EXPECT_EQ(Read(moved.c_str()), "contents of a");
    SetLastError(Untouched);
    EXPECT_EQ(PlaceFileCopy("a.h", taken.c_str(), KeepTarget, &Scratch, &source, &copy),
              CopyFailed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(Read(taken.c_str()), "taken");
    RemoveTree(away.c_str());
}

// Makes `link` a second name of the file `existing` (a hard link).
bool MakeSecondName(const char *existing, const char *link) {
#if defined(_WIN32)
    return CreateHardLinkA(link, existing, nullptr) != FALSE;
#else
    return ::link(existing, link) == 0;
#endif
}

// A move within one file system is one rename that replaces the target
// and keeps the file; it is refused where only a copy can go (another file
// system), and where the target already is the file (a second name of it,
// which a rename would leave as it is while reporting success).
TEST_F(Contract, MoveFileIntoPlaceRenamesAndSaysWhereItCannot) {
    Write("a.h", "new");
    Write("twin.h", "twins");
    ASSERT_TRUE(CreateDirectoryA("INCLUDE", nullptr));
    std::string target = Full("INCLUDE") + ZV_SEPARATOR + "a.h";
    std::string twin = Full("INCLUDE") + ZV_SEPARATOR + "twin.h";
    Write(target.c_str(), "old");
    ASSERT_TRUE(MakeSecondName("twin.h", twin.c_str()));
    FileIdentity listed, moved;
    ASSERT_TRUE(ReadFileIdentity("a.h", &listed));

    EXPECT_EQ(MoveFileIntoPlace("a.h", target.c_str(), &moved), Moved);
    EXPECT_TRUE(IsSameVersion(moved, listed));
    EXPECT_EQ(Read(target.c_str()), "new");
    EXPECT_EQ(Read("a.h"), "<missing>");
    EXPECT_EQ(MoveFileIntoPlace("twin.h", twin.c_str(), &moved), MoveOntoItself);
    EXPECT_EQ(Read("twin.h"), "twins");

    const char *other = getenv("ZV_OTHER_FILE_SYSTEM");
    if (other == nullptr || !SetCurrentDirectoryA(other) || !SetCurrentDirectoryA(root))
        GTEST_SKIP() << "no directory on another file system was given";
    Write("b.h", "b");
    std::string away = std::string(other) + ZV_SEPARATOR + "zv-contract-b.h";
    EXPECT_EQ(MoveFileIntoPlace("b.h", away.c_str(), &moved), MoveNeedsCopy);
    EXPECT_EQ(Read("b.h"), "b");
    EXPECT_EQ(Read(away.c_str()), "<missing>");
}

// A staging file is created new: an entry found at its name (here a second
// name of another file) is removed as that entry, never written through.
TEST_F(Contract, PlaceFileCopyNeverWritesThroughAnEntryAtTheStagingName) {
    Write("a.h", "new");
    Write("outside.txt", "not the distribution's");
    ASSERT_TRUE(CreateDirectoryA("INCLUDE", nullptr));
    std::string target = Full("INCLUDE") + ZV_SEPARATOR + "a.h";
    char staging[MAX_PATH + 64];
    ASSERT_TRUE(StagingNameFor(target.c_str(), ZV_SEPARATOR_CHAR, staging, sizeof staging));
    ASSERT_TRUE(MakeSecondName("outside.txt", staging));
    FileIdentity source, copy;
    EXPECT_EQ(PlaceFileCopy("a.h", target.c_str(), ReplaceTarget, &Scratch, &source, &copy),
              CopyPlaced);
    EXPECT_EQ(Read(target.c_str()), "new");
    EXPECT_EQ(Read("outside.txt"), "not the distribution's");
}

#if defined(_WIN32)
// Windows holds a process's current directory open without letting it be
// renamed: the start directory cannot be renamed under a run.
TEST_F(Contract, TheCurrentDirectoryCannotBeRenamed) {
    EXPECT_CALL_RESULT(MoveFileExA(root, (std::string(root) + "-renamed").c_str(), 0), false,
                       ERROR_SHARING_VIOLATION);
}
#endif

TEST_F(Contract, FileIdentityTellsFilesAndVersionsApart) {
    Write("a.h", "same");
    Write("b.h", "same");
    FileIdentity a, b, again;
    ASSERT_TRUE(ReadFileIdentity("a.h", &a));
    ASSERT_TRUE(ReadFileIdentity("b.h", &b));
    ASSERT_TRUE(ReadFileIdentity(Full("a.h").c_str(), &again));
    EXPECT_TRUE(IsSameVersion(a, again));
    EXPECT_FALSE(IsSameFile(a, b));
    EXPECT_EQ(a.size, 4u);
    Write("a.h", "longer now");
    ASSERT_TRUE(ReadFileIdentity("a.h", &again));
    EXPECT_TRUE(IsSameFile(a, again));
    EXPECT_FALSE(IsSameVersion(a, again));
    SetLastError(Untouched);
    EXPECT_FALSE(ReadFileIdentity("absent.h", &again));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Contract, RemoveFileIfUnchangedRemovesOnlyTheExpectedVersion) {
    Write("same.h", "as copied");
    Write("changed.h", "as copied");
    Write("replaced.h", "as copied");
    FileIdentity same, changed, replaced, absent = {};
    ASSERT_TRUE(ReadFileIdentity("same.h", &same));
    ASSERT_TRUE(ReadFileIdentity("changed.h", &changed));
    ASSERT_TRUE(ReadFileIdentity("replaced.h", &replaced));
    Write("changed.h", "edited since");
    Write("replacement.h", "as copied");
    ASSERT_TRUE(MoveFileExA("replaced.h", Full("gone.h").c_str(), 0));
    ASSERT_TRUE(MoveFileExA("replacement.h", Full("replaced.h").c_str(), 0));

    EXPECT_EQ(RemoveFileIfUnchanged("same.h", same), FileRemoved);
    EXPECT_EQ(Read("same.h"), "<missing>");
    EXPECT_EQ(RemoveFileIfUnchanged("changed.h", changed), FileChanged);
    EXPECT_EQ(Read("changed.h"), "edited since");
    EXPECT_EQ(RemoveFileIfUnchanged("replaced.h", replaced), FileChanged);
    EXPECT_EQ(Read("replaced.h"), "as copied");
    EXPECT_EQ(RemoveFileIfUnchanged("absent.h", absent), FileGone);
}

// Records which worker ran each index of RunInParallel.
struct ParallelRecord {
    int calls[100];
    unsigned workers[100];
};

void RecordCall(void *context, size_t index, unsigned worker) {
    auto *record = static_cast<ParallelRecord *>(context);
    __atomic_fetch_add(&record->calls[index], 1, __ATOMIC_RELAXED);
    record->workers[index] = worker;
}

TEST(Parallel, RunsEveryIndexOnceOnTheWorkersAskedFor) {
    const struct {
        size_t count;
        unsigned threads;
    } rows[] = {{0, 4}, {1, 4}, {3, 16}, {100, 1}, {100, 4}, {100, 16}};
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.count << " calls on " << row.threads << " threads");
        ParallelRecord record = {};
        RunInParallel(row.count, row.threads, RecordCall, &record);
        for (size_t i = 0; i < 100; ++i) {
            EXPECT_EQ(record.calls[i], i < row.count ? 1 : 0) << i;
            EXPECT_LT(record.workers[i], row.threads > 0 ? row.threads : 1) << i;
        }
    }
}

// Names written by the test as the user's own programs would: on Windows
// with the wide API, which every name can take.
void CreateNamed(const char *utf8, bool directory) {
#if defined(_WIN32)
    wchar_t wide[MAX_PATH];
    ASSERT_GT(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, MAX_PATH), 0);
    if (directory) {
        ASSERT_TRUE(CreateDirectoryW(wide, nullptr)) << utf8;
        return;
    }
    HANDLE file =
        CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << utf8;
    CloseHandle(file);
#else
    if (directory) {
        ASSERT_TRUE(CreateDirectoryA(utf8, nullptr)) << utf8;
        return;
    }
    FILE *file = fopen(utf8, "wb");
    ASSERT_NE(file, nullptr) << utf8;
    fclose(file);
#endif
}

// Removes what CreateNamed made: the shell that removes a test's
// directory may not read such names.
void RemoveNamed(const char *utf8, bool directory) {
#if defined(_WIN32)
    wchar_t wide[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, MAX_PATH);
    EXPECT_TRUE(directory ? RemoveDirectoryW(wide) : DeleteFileW(wide)) << utf8;
#else
    EXPECT_EQ(directory ? rmdir(utf8) : unlink(utf8), 0) << utf8;
#endif
}

// Whether the process code page can write every character: UTF-8, as the
// product's manifest asks, or names as bytes on POSIX.
bool CodePageHoldsEveryName() {
#if defined(_WIN32)
    return GetACP() == CP_UTF8;
#else
    return true;
#endif
}

// `utf8` in the process code page, as a name that is exact reads.
std::string InCodePage(const char *utf8) {
#if defined(_WIN32)
    wchar_t wide[MAX_PATH];
    char narrow[MAX_PATH * 2];
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, MAX_PATH);
    WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
    return narrow;
#else
    return utf8;
#endif
}

// A name the user has, and what the faithful search must say of it.
struct NameRow {
    const char *what;
    const char *name; // UTF-8
    bool directory;
    bool exactOnlyWhereEveryNameIs; // else exact in every code page
};

TEST_F(Contract, FindFirstNameTellsWhichNamesAreExact) {
    const NameRow rows[] = {
        {"an ASCII name", "plain.h", false, false},
        {"a name code page 1252 can write", "caf\xc3\xa9.h", false, false},
        {"a name outside code page 1252", "\xce\xa9mega.h", false, true},
        {"a fullwidth backslash, a path in a look-alike", "..\xef\xbc\xbcx.h", false, true},
        {"a directory", "sub.h", true, false},
    };
    for (const NameRow &row : rows)
        CreateNamed(row.name, row.directory);
    struct Found {
        bool exact, directory;
    };
    std::vector<std::pair<std::string, Found>> found;
    NameMatch match;
    HANDLE search = FindFirstName("*.h", &match);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        bool directory = (match.found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        found.push_back({match.found.cFileName, {match.exact != FALSE, directory}});
    } while (FindNextName(search, &match));
    FindClose(search);

    ASSERT_EQ(found.size(), sizeof rows / sizeof *rows);
    size_t inexact = 0;
    for (const NameRow &row : rows) {
        SCOPED_TRACE(row.what);
        bool exact = !row.exactOnlyWhereEveryNameIs || CodePageHoldsEveryName();
        if (!exact) {
            ++inexact; // its look-alike is only shown, so it is not looked up by name
            continue;
        }
        auto entry = std::find_if(found.begin(), found.end(), [&](const auto &candidate) {
            return candidate.first == InCodePage(row.name);
        });
        ASSERT_NE(entry, found.end());
        EXPECT_TRUE(entry->second.exact);
        EXPECT_EQ(entry->second.directory, row.directory);
    }
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [](const auto &entry) { return !entry.second.exact; }),
              static_cast<long>(inexact));
    for (const NameRow &row : rows)
        RemoveNamed(row.name, row.directory);
}

TEST_F(Contract, CurrentDirectoryIsExactOnlyWhereTheCodePageWritesIt) {
    const NameRow rows[] = {
        {"an ASCII directory", "plain", true, false},
        {"a directory outside code page 1252", "\xce\xa9mega", true, true},
    };
    for (const NameRow &row : rows) {
        SCOPED_TRACE(row.what);
        CreateNamed(row.name, true);
#if defined(_WIN32)
        wchar_t wide[MAX_PATH];
        MultiByteToWideChar(CP_UTF8, 0, row.name, -1, wide, MAX_PATH);
        ASSERT_TRUE(SetCurrentDirectoryW(wide));
#else
        ASSERT_TRUE(SetCurrentDirectoryA(row.name));
#endif
        char directory[MAX_PATH * 2];
        ASSERT_GT(GetCurrentDirectoryA(sizeof directory, directory), 0u);
        bool exact = !row.exactOnlyWhereEveryNameIs || CodePageHoldsEveryName();
        EXPECT_EQ(CurrentDirectoryIsExact(directory) != FALSE, exact);
        ASSERT_TRUE(SetCurrentDirectoryA(root));
        RemoveNamed(row.name, true);
    }
}

struct SearchRow {
    const char *pattern;
    std::set<std::string> expected; // a trailing '/' marks a directory
};

TEST_F(Contract, SearchMatchesWildcardsWithoutRegardToCase) {
    for (const char *name : {"a.h", "B.H", "My Header.h", "c.hpp", "d.h.txt", ".h", "e.lib",
                             "F.LIB", "showcase.H", "ab.h"})
        Write(name, name);
    ASSERT_TRUE(CreateDirectoryA("sub.h", nullptr));
    const SearchRow rows[] = {
        {"*.h", {"a.h", "B.H", "My Header.h", ".h", "showcase.H", "ab.h", "sub.h/"}},
        {"*.LIB", {"e.lib", "F.LIB"}},
        {"SHOWCASE.h", {"showcase.H"}},
        {"?.h", {"a.h", "B.H"}},
        {"plotdesk.h", {}},
    };
    for (const SearchRow &row : rows)
        EXPECT_EQ(Search(row.pattern), row.expected) << row.pattern;

    SetLastError(Untouched);
    WIN32_FIND_DATAA match;
    EXPECT_EQ(FindFirstFileA("*.none", &match), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Contract, SearchDeliversEveryMatchOnceWhileMatchesAreDeleted) {
    const int count = 300;
    std::set<std::string> written;
    for (int i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "header-%03d.h", i);
        Write(name, name);
        written.insert(name);
    }
    Write("keep.lib", "not matched");

    std::vector<std::string> delivered;
    WIN32_FIND_DATAA match;
    HANDLE search = FindFirstFileA("*.h", &match);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        delivered.push_back(match.cFileName);
        EXPECT_TRUE(DeleteFileA(match.cFileName)) << match.cFileName;
    } while (FindNextFileA(search, &match));
    FindClose(search);

    EXPECT_EQ(delivered.size(), written.size());
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), written);
    EXPECT_EQ(Search("*.lib"), std::set<std::string>{"keep.lib"});
}

} // namespace
