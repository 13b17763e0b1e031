// The move by rename, the whole-or-nothing copy, file identities, the
// proven removal and durability, on Windows.
//
// Every step of a copy is checked here rather than left to CopyFileA, which
// writes into an existing target in place, and under Wine takes a read
// error for the end of the file.
//
// Paths go to the wide functions, converted here from the process code
// page: they take paths longer than MAX_PATH where Windows allows it (the
// manifest declares the program long-path aware) and under Wine, whose A
// functions do not.
//
// An identity is asked for in its cheapest form: the volume of a directory
// once per directory and run, and of each file only its index, size and
// last write. GetFileInformationByHandle would ask for the volume every
// time, which under Wine is a round of requests to its mount manager, and
// costs more than everything else about a file together.
#include "platform/platform.h"
#include "platform/windows/calls.h"

namespace {

// The attributes a copy takes over from its source, as CopyFileA keeps them.
const DWORD KeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

const DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Room for any path the core composes (its buffers hold 500 bytes) and a
// staging name beside it, in wide characters.
const DWORD WidePathCapacity = 1024;

unsigned long long Combine(DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32) | low;
}

// Closes `handle` without disturbing the last error that explains a failure.
void CloseKeepingError(HANDLE handle) {
    DWORD reason = GetLastError();
    System.CloseHandle(handle);
    SetLastError(reason);
}

// `path`, of the process code page, as the wide functions take it.
bool ToWide(const char *path, wchar_t (&wide)[WidePathCapacity]) {
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, WidePathCapacity) != 0)
        return true;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

HANDLE OpenPath(const char *path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    wchar_t wide[WidePathCapacity];
    return ToWide(path, wide)
               ? System.CreateFileW(wide, access, share, nullptr, disposition, flags, nullptr)
               : INVALID_HANDLE_VALUE;
}

DWORD AttributesOf(const char *path) {
    wchar_t wide[WidePathCapacity];
    return ToWide(path, wide) ? System.GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
}

bool IsNotFound(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Waits out another program's brief hold on a file, a scanner's that opens
// a fresh file for a moment: `attempt` is tried again after growing waits
// while it fails with a sharing or lock violation, for about two seconds in
// all; then its failure stands.
template <typename Attempt> bool WaitingOutHolds(Attempt attempt) {
    const DWORD Bound = 2000; // milliseconds
    DWORD waited = 0;
    for (DWORD wait = 50;; wait *= 2) {
        if (attempt())
            return true;
        DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) || waited >= Bound)
            return false;
        wait = wait < Bound - waited ? wait : Bound - waited;
        Sleep(wait);
        waited += wait;
        SetLastError(error);
    }
}

// Writes the path of the open file `file` on its volume (its directories
// from the volume's root, links resolved, no drive), as the file system
// names it, into `path`. Unlike GetFinalPathNameByHandleW under Wine, it
// has no MAX_PATH limit.
bool ReadPathOnVolume(HANDLE file, wchar_t (&path)[WidePathCapacity]) {
    struct {
        FILE_NAME_INFO info;
        wchar_t room[WidePathCapacity];
    } named;
    if (!System.GetFileInformationByHandleEx(file, FileNameInfo, &named, sizeof named))
        return false;
    size_t length = named.info.FileNameLength / sizeof(wchar_t);
    if (length >= WidePathCapacity) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    memcpy(path, named.info.FileName, length * sizeof(wchar_t));
    path[length] = L'\0';
    return true;
}

// A directory whose volume serial number and path on its volume (links
// resolved) are known.
struct KnownDirectory {
    wchar_t directory[WidePathCapacity];
    DWORD serial;
    wchar_t finalPath[WidePathCapacity]; // on its volume, links resolved
};

KnownDirectory KnownDirectories[8];
size_t KnownDirectoryCount = 0;
SRWLOCK KnownDirectoriesLock = SRWLOCK_INIT;

// Copies what is known of `directory` into `known`; false when nothing is.
bool FindKnownDirectory(const wchar_t *directory, KnownDirectory *known) {
    AcquireSRWLockShared(&KnownDirectoriesLock);
    bool found = false;
    for (size_t i = 0; i < KnownDirectoryCount && !found; ++i) {
        found = lstrcmpW(KnownDirectories[i].directory, directory) == 0;
        if (found)
            *known = KnownDirectories[i];
    }
    ReleaseSRWLockShared(&KnownDirectoriesLock);
    return found;
}

void RememberDirectory(const KnownDirectory &known) {
    AcquireSRWLockExclusive(&KnownDirectoriesLock);
    if (KnownDirectoryCount < sizeof KnownDirectories / sizeof *KnownDirectories)
        KnownDirectories[KnownDirectoryCount++] = known;
    ReleaseSRWLockExclusive(&KnownDirectoriesLock);
}

// Writes the directory that holds `path`, in full and ending in a
// separator, into `directory`, and the file's name into `name`. False when
// it does not fit.
bool SplitFullPath(const char *path, wchar_t (&directory)[WidePathCapacity],
                   wchar_t (&name)[WidePathCapacity]) {
    wchar_t wide[WidePathCapacity];
    wchar_t *namePart = nullptr;
    if (!ToWide(path, wide))
        return false;
    DWORD length = GetFullPathNameW(wide, WidePathCapacity, directory, &namePart);
    if (length == 0 || length >= WidePathCapacity || namePart == nullptr)
        return false;
    lstrcpynW(name, namePart, WidePathCapacity);
    *namePart = L'\0';
    return true;
}

// Learns the volume and final path of `directory`, asked once per
// directory and run: they do not change while the program runs.
bool LearnDirectory(const wchar_t *directory, KnownDirectory *known) {
    if (FindKnownDirectory(directory, known))
        return true;
    HANDLE opened = System.CreateFileW(directory, 0, ShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool read = System.GetFileInformationByHandle(opened, &info) &&
                ReadPathOnVolume(opened, known->finalPath);
    CloseKeepingError(opened);
    if (!read)
        return false;
    // A volume's root is its separator; the directory part of a file's
    // path does not end in one.
    size_t length = wcslen(known->finalPath);
    if (length > 0 && known->finalPath[length - 1] == L'\\')
        known->finalPath[length - 1] = L'\0';
    lstrcpynW(known->directory, directory, WidePathCapacity);
    known->serial = info.dwVolumeSerialNumber;
    RememberDirectory(*known);
    return true;
}

// The volume serial number of the directory that holds `path`. Where the
// directory cannot be asked, the open file `file` is.
bool ReadVolumeOf(const char *path, HANDLE file, DWORD *serial) {
    wchar_t directory[WidePathCapacity], name[WidePathCapacity];
    KnownDirectory known;
    if (SplitFullPath(path, directory, name) && LearnDirectory(directory, &known)) {
        *serial = known.serial;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!System.GetFileInformationByHandle(file, &info))
        return false;
    *serial = info.dwVolumeSerialNumber;
    return true;
}

// Whether the open file `file`, opened by the name `path`, is in fact
// elsewhere: Wine shows a symbolic link of the file system below as the
// file it leads to, not as a reparse point, and renaming or deleting it
// through its name would move or delete that other file. Its path then
// differs from its own directory's path and name.
bool IsElsewhere(HANDLE file, const char *path) {
    wchar_t directory[WidePathCapacity], name[WidePathCapacity], finalPath[WidePathCapacity];
    KnownDirectory known;
    if (!ReadPathOnVolume(file, finalPath) || !SplitFullPath(path, directory, name) ||
        !LearnDirectory(directory, &known))
        return true; // what cannot be told apart from a link is not treated as the file
    wchar_t *finalName = wcsrchr(finalPath, L'\\');
    if (finalName == nullptr)
        return true;
    *finalName++ = L'\0';
    return lstrcmpiW(finalPath, known.finalPath) != 0 || lstrcmpiW(finalName, name) != 0;
}

// The index of the open file `file`, asked of the kernel alone where it
// can be (NtQueryInformationFile's FileInternalInformation).
bool ReadFileIndex(HANDLE file, unsigned long long *index) {
    const int FileInternalInformation = 6;
    QueryInformationFileFunction query = QueryInformationFile();
    IoStatus status;
    LARGE_INTEGER internal;
    if (query != nullptr &&
        query(file, &status, &internal, sizeof internal, FileInternalInformation) >= 0) {
        *index = static_cast<unsigned long long>(internal.QuadPart);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!System.GetFileInformationByHandle(file, &info))
        return false;
    *index = Combine(info.nFileIndexHigh, info.nFileIndexLow);
    return true;
}

// Reads the size and last write of the open file `file` into `identity`,
// its attributes into `attributes` and its number of names into `links`
// (each or nullptr).
bool ReadSizeAndLastWrite(HANDLE file, FileIdentity *identity, DWORD *attributes,
                          DWORD *links = nullptr) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!System.GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !System.GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    identity->size = static_cast<unsigned long long>(standard.EndOfFile.QuadPart);
    identity->lastWrite = static_cast<unsigned long long>(basic.LastWriteTime.QuadPart);
    if (attributes != nullptr)
        *attributes = basic.FileAttributes;
    if (links != nullptr)
        *links = standard.NumberOfLinks;
    return true;
}

// Reads the identity of the open file `file`, whose name is `path`.
bool ReadHandleIdentity(HANDLE file, const char *path, FileIdentity *identity, DWORD *attributes,
                        DWORD *links = nullptr) {
    DWORD volume;
    if (!ReadFileIndex(file, &identity->index) ||
        !ReadSizeAndLastWrite(file, identity, attributes, links) ||
        !ReadVolumeOf(path, file, &volume))
        return false;
    identity->volume = volume;
    return true;
}

// Whether Windows reads the last component of `path` as a DOS device
// (CON, PRN, AUX, NUL, COM1-9 and LPT1-9, the digits also as superscript
// 1, 2 and 3), whatever its case and extension: before Windows 11, opening
// such a name opens the device, not a file.
bool NamesADevice(const char *path) {
    wchar_t wide[WidePathCapacity];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, WidePathCapacity) == 0)
        return false;
    const wchar_t *name = wide;
    for (const wchar_t *c = wide; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/')
            name = c + 1;
    }
    size_t length = wcscspn(name, L".:");
    while (length > 0 && name[length - 1] == L' ')
        --length;
    auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; };
    auto startsWith = [&](const wchar_t *prefix) {
        for (size_t i = 0; prefix[i] != L'\0'; ++i) {
            if (upper(name[i]) != prefix[i])
                return false;
        }
        return true;
    };
    if (length == 3)
        return startsWith(L"CON") || startsWith(L"PRN") || startsWith(L"AUX") || startsWith(L"NUL");
    wchar_t digit = name[3];
    bool deviceDigit = (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' ||
                       digit == L'\u00B2' || digit == L'\u00B3';
    return length == 4 && deviceDigit && (startsWith(L"COM") || startsWith(L"LPT"));
}

// How a step of a copy ended, and the Win32 error that explains a failure.
struct CopyStatus {
    CopyResult result;
    DWORD error;
};

const CopyStatus Placed = {CopyPlaced, 0};

CopyStatus Failed(DWORD error) {
    return {CopyFailed, error};
}

// Sets the calling thread's last error for a copy that failed, and gives
// the copy's result.
CopyResult ResultOf(CopyStatus status) {
    if (status.result == CopyFailed || status.result == CopyFailedStagingLeft)
        SetLastError(status.error);
    return status.result;
}

// Marks the file open as `file` (opened with DELETE access) for removal
// when it closes, and closes it.
bool RemoveThroughHandle(HANDLE file) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool marked = System.SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                                    sizeof disposition) != FALSE;
    CloseKeepingError(file);
    return marked;
}

// Removes the entry `staging` itself, left by a killed run or put there by
// someone else: a link as the link, a file as that one name of it; never
// the file a link leads to, which Wine would remove through its name (such
// a link stays, with ERROR_FILE_EXISTS). A read-only staging file of our
// own is made writable first.
RemovalResult RemoveEntry(const char *staging) {
    HANDLE entry = OpenPath(staging, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            ShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (entry == INVALID_HANDLE_VALUE)
        return IsNotFound(GetLastError()) ? FileGone : FileNotRemoved;
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    bool read =
        System.GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) &&
        System.GetFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof standard);
    bool isLink = read && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!read || (!isLink && IsElsewhere(entry, staging))) {
        System.CloseHandle(entry);
        SetLastError(ERROR_FILE_EXISTS);
        return FileNotRemoved;
    }
    // The attributes of a file with other names are theirs too.
    if (!isLink && standard.NumberOfLinks == 1 &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        System.SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    if (!RemoveThroughHandle(entry))
        return FileNotRemoved;
    if (AttributesOf(staging) != INVALID_FILE_ATTRIBUTES)
        return FileStillThere;
    return IsNotFound(GetLastError()) ? FileRemoved : FileNotRemoved;
}

// Opens the source of `copy`, `existingName`, and records what the copy
// keeps of it. Writers are kept out while the bytes are read and until the
// copy is checked; a brief hold of another program is waited out; a
// directory cannot be opened this way and is refused with
// ERROR_ACCESS_DENIED, as by CopyFileA; a device never.
CopyStatus OpenSource(const char *existingName, CopyInProgress *copy) {
    if (NamesADevice(existingName))
        return {CopyNotRegularFile, 0};
    bool opened = WaitingOutHolds([&] {
        copy->source = OpenPath(existingName, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN);
        return copy->source != INVALID_HANDLE_VALUE;
    });
    if (!opened)
        return Failed(GetLastError());
    CopyStatus status = Placed;
    if (System.GetFileType(copy->source) != FILE_TYPE_DISK)
        status = {CopyNotRegularFile, 0};
    else if (!ReadHandleIdentity(copy->source, existingName, &copy->sourceIdentity,
                                 &copy->attributes))
        status = Failed(GetLastError());
    if (status.result != CopyPlaced)
        System.CloseHandle(copy->source);
    return status;
}

// Creates the staging file for the copy to `newName` new, hidden beside
// it, and never through an entry already there: such an entry (a killed
// run's, or planted) is removed as itself first. It is held open, sharing
// nothing, until it is renamed into place through that handle.
CopyStatus CreateStagingFile(const char *newName, CopyInProgress *copy) {
    if (!StagingNameFor(newName, '\\', copy->stagingName, sizeof copy->stagingName))
        return Failed(ERROR_FILENAME_EXCED_RANGE);
    const DWORD access = GENERIC_WRITE | DELETE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    copy->staging = OpenPath(copy->stagingName, access, 0, CREATE_NEW, flags);
    DWORD error = GetLastError();
    if (copy->staging == INVALID_HANDLE_VALUE &&
        (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) &&
        RemoveEntry(copy->stagingName) == FileRemoved)
        copy->staging = OpenPath(copy->stagingName, access, 0, CREATE_NEW, flags);
    return copy->staging != INVALID_HANDLE_VALUE ? Placed : Failed(GetLastError());
}

// Copies the rest of `in` to `out` through the copying thread's scratch
// memory, until its end or a chunk past `size` bytes: a file that grows
// meanwhile is caught by the size check. 0, or the Win32 error.
DWORD CopyData(HANDLE in, HANDLE out, unsigned long long size, CopyScratch *scratch) {
    for (unsigned long long copied = 0; copied <= size;) {
        DWORD got = 0;
        if (!System.ReadFile(in, scratch->bytes, sizeof scratch->bytes, &got, nullptr))
            return GetLastError();
        if (got == 0)
            return 0;
        DWORD put = 0;
        if (!System.WriteFile(out, scratch->bytes, got, &put, nullptr))
            return GetLastError();
        if (put != got)
            return ERROR_WRITE_FAULT;
        copied += got;
    }
    return 0;
}

// Fills the staging file of `copy` from its source: its bytes.
CopyStatus FillStagingFile(CopyInProgress *copy, CopyScratch *scratch) {
    DWORD error = CopyData(copy->source, copy->staging, copy->sourceIdentity.size, scratch);
    return error == 0 ? Placed : Failed(error);
}

// Gives the filled staging file of `copy` what a copy on Windows keeps of
// the source: its last write and its attributes (read-only, hidden,
// system, archive), as CopyFileA keeps them.
CopyStatus KeepWhatAMoveKeeps(CopyInProgress *copy) {
    FILE_BASIC_INFO basic = {};
    basic.LastWriteTime.QuadPart = static_cast<LONGLONG>(copy->sourceIdentity.lastWrite);
    basic.FileAttributes = copy->attributes & KeptAttributes;
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!System.SetFileInformationByHandle(copy->staging, FileBasicInfo, &basic, sizeof basic))
        return Failed(GetLastError());
    return Placed;
}

// Makes the staging file of `copy` durable and checks that it holds
// exactly the source as it was opened; `placed` receives its identity.
CopyStatus CheckStagingFile(const CopyInProgress *copy, FileIdentity *placed) {
    if (!System.FlushFileBuffers(copy->staging) ||
        !ReadHandleIdentity(copy->staging, copy->stagingName, placed, nullptr))
        return Failed(GetLastError());
    // The source's index cannot change while it is open.
    FileIdentity now = copy->sourceIdentity;
    if (!ReadSizeAndLastWrite(copy->source, &now, nullptr))
        return Failed(GetLastError());
    if (placed->size != copy->sourceIdentity.size || !IsSameVersion(now, copy->sourceIdentity))
        return {CopySourceChanged, 0};
    return Placed;
}

// Whether `newName` names the file `source` itself (a link, or the same
// directory under another name): copying onto it would destroy it.
bool IsTargetTheSource(const FileIdentity &source, const char *newName) {
    FileIdentity target;
    return ReadFileIdentity(newName, &target) && IsSameFile(source, target);
}

// Gives the open staging file of `copy` the name `newName`, through its
// handle, so that what is renamed is the file this run wrote; a file of
// that name is replaced only when `replace`. A brief hold of the file
// replaced is waited out. 0, or the Win32 error.
DWORD RenameStagingFile(CopyInProgress *copy, const char *newName, bool replace) {
    struct {
        FILE_RENAME_INFO info;
        wchar_t room[WidePathCapacity];
    } rename = {};
    wchar_t wide[WidePathCapacity];
    if (!ToWide(newName, wide))
        return GetLastError();
    rename.info.ReplaceIfExists = replace;
    lstrcpynW(rename.info.FileName, wide, WidePathCapacity);
    rename.info.FileNameLength = static_cast<DWORD>(wcslen(wide)) * sizeof(wchar_t);
    bool renamed = WaitingOutHolds([&] {
        return System.SetFileInformationByHandle(copy->staging, FileRenameInfo, &rename,
                                                 sizeof rename) != FALSE;
    });
    return renamed ? 0 : GetLastError();
}

// Puts the checked staging file of `copy` in place under `newName`, in one
// step. A file there already is asked whether it is the source itself,
// then kept (KeepTarget) or replaced.
CopyStatus PlaceStagingFile(CopyInProgress *copy, const char *newName) {
    DWORD error = RenameStagingFile(copy, newName, false);
    if (error == 0)
        return Placed;
    bool taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    if (!taken || copy->target == KeepTarget)
        return Failed(error);
    if (IsTargetTheSource(copy->sourceIdentity, newName))
        return {CopyOntoItself, 0};
    error = RenameStagingFile(copy, newName, true);
    return error == 0 ? Placed : Failed(error);
}

// Removes the staging file of `copy`, which is not placed, through its
// handle, which it closes, keeping the last error. Where that does not take
// (Wine drops a failure of the removal it makes when the last handle
// closes), it is removed once more as the entry it is. False when it still
// stays.
bool DiscardStagingFile(CopyInProgress *copy) {
    DWORD reason = GetLastError();
    const char *name = copy->stagingName;
    bool gone = RemoveThroughHandle(copy->staging) &&
                AttributesOf(name) == INVALID_FILE_ATTRIBUTES && IsNotFound(GetLastError());
    if (!gone)
        gone = RemoveEntry(name) == FileRemoved;
    SetLastError(reason);
    return gone;
}

// Closes the staging file of `copy` and gives the copy's final status; one
// that is not placed is discarded. The bytes of a placed one were flushed
// and checked before it was renamed: what its close could report no
// longer concerns them.
CopyStatus CloseStagingFile(CopyInProgress *copy, CopyStatus status) {
    if (status.result == CopyPlaced) {
        System.CloseHandle(copy->staging);
        return Placed;
    }
    if (!DiscardStagingFile(copy) && status.result == CopyFailed)
        status.result = CopyFailedStagingLeft;
    return status;
}

// Removes the file open as `file` (opened for deletion), and tells whether
// it is gone by its name `name`. A platform may report a removal that did
// not happen; Wine drops a failure of the removal it makes when the last
// handle closes. Only a look that finds nothing confirms the removal: after
// any other error the file may still be there, and the removal fails with it.
RemovalResult RemoveOpenFile(HANDLE file, const char *name, const FileIdentity &expected) {
    if (!RemoveThroughHandle(file))
        return FileNotRemoved;
    // Only a look that finds nothing confirms the removal: after any other
    // error the file may still be there, and the removal fails with it.
    FileIdentity now;
    if (AttributesOf(name) == INVALID_FILE_ATTRIBUTES || !ReadFileIdentity(name, &now))
        return IsNotFound(GetLastError()) ? FileRemoved : FileNotRemoved;
    return IsSameFile(now, expected) ? FileStillThere : FileRemoved;
}

// Whether a rename refused with `error` may still be placed by a copy: a
// target on another volume, an original another program holds without
// letting it be renamed (a copy may still read it, waiting out a brief
// hold; the one removal rule then keeps it and names it), or access to the
// original's entry denied. Anything else refuses a copy as well.
bool CopyMayOvercome(DWORD error) {
    return error == ERROR_NOT_SAME_DEVICE || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Flushes the directory `directory` (its entries). False, with the last
// error, when it could not be.
bool FlushDirectory(const char *directory) {
    HANDLE opened =
        OpenPath(directory, GENERIC_WRITE, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    bool flushed = System.FlushFileBuffers(opened) != FALSE;
    CloseKeepingError(opened);
    return flushed;
}

} // namespace

MoveResult MoveFileIntoPlace(const char *existingName, const char *newName, FileIdentity *moved) {
    if (NamesADevice(existingName) || NamesADevice(newName))
        return MoveNotRegularFile;
    // A link is opened as itself, and is not renamed: its content is placed.
    HANDLE file = OpenPath(existingName, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE)
        return MoveFailed;
    DWORD attributes = 0, links = 1;
    bool read = ReadHandleIdentity(file, existingName, moved, &attributes, &links);
    bool isLink = read && ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                           IsElsewhere(file, existingName));
    CloseKeepingError(file);
    if (!read)
        return MoveFailed;
    if (isLink)
        return MoveNeedsCopy;
    // A rename onto a second name of the same file removes nothing under Wine.
    if (links > 1 && IsTargetTheSource(*moved, newName))
        return MoveOntoItself;
    wchar_t wideExisting[WidePathCapacity], wideNew[WidePathCapacity];
    if (!ToWide(existingName, wideExisting) || !ToWide(newName, wideNew))
        return MoveFailed;
    if (!System.MoveFileExW(wideExisting, wideNew, MOVEFILE_REPLACE_EXISTING))
        return CopyMayOvercome(GetLastError()) ? MoveNeedsCopy : MoveFailed;
    FileIdentity placed;
    if (!ReadFileIdentity(newName, &placed))
        return MoveUnconfirmed;
    if (!IsSameFile(placed, *moved)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return MoveUnconfirmed;
    }
    return Moved;
}

BOOL ReadFileIdentity(const char *path, FileIdentity *identity) {
    if (NamesADevice(path)) {
        SetLastError(ERROR_BAD_FILE_TYPE);
        return FALSE;
    }
    // No access to the contents is asked for, so no sharing mode refuses it.
    HANDLE file = OpenPath(path, 0, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    bool read = ReadHandleIdentity(file, path, identity, nullptr);
    CloseKeepingError(file);
    return read;
}

CopyResult WriteFileCopy(const char *existingName, const char *newName, CopyTarget target,
                         CopyScratch *scratch, CopyInProgress *copy) {
    copy->target = target;
    CopyStatus status = OpenSource(existingName, copy);
    if (status.result != CopyPlaced)
        return ResultOf(status);
    status = NamesADevice(newName) ? CopyStatus{CopyNotRegularFile, 0}
                                   : CreateStagingFile(newName, copy);
    if (status.result == CopyPlaced) {
        status = FillStagingFile(copy, scratch);
        if (status.result != CopyPlaced)
            status = CloseStagingFile(copy, status);
    }
    if (status.result != CopyPlaced) {
        System.CloseHandle(copy->source);
        return ResultOf(status);
    }
    return CopyWritten;
}

CopyResult FinishFileCopy(CopyInProgress *copy, const char *newName, FileIdentity *source,
                          FileIdentity *placed) {
    CopyStatus status = KeepWhatAMoveKeeps(copy);
    if (status.result == CopyPlaced)
        status = CheckStagingFile(copy, placed);
    if (status.result == CopyPlaced)
        status = PlaceStagingFile(copy, newName);
    System.CloseHandle(copy->source);
    status = CloseStagingFile(copy, status);
    if (status.result == CopyPlaced)
        *source = copy->sourceIdentity;
    return ResultOf(status);
}

RemovalResult RemoveFileIfUnchanged(const char *name, const FileIdentity &expected) {
    if (NamesADevice(name)) {
        SetLastError(ERROR_BAD_FILE_TYPE);
        return FileNotRemoved;
    }
    // The file is checked and removed through one handle that shares
    // nothing, so that the file removed is the file checked, and one that
    // another program has open is not removed. A link is opened as itself:
    // removing the file behind it would remove another name's file.
    HANDLE file = INVALID_HANDLE_VALUE;
    bool opened = WaitingOutHolds([&] {
        file = OpenPath(name, DELETE | FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT);
        return file != INVALID_HANDLE_VALUE;
    });
    if (!opened) {
        DWORD error = GetLastError();
        return IsNotFound(error)                  ? FileGone
               : error == ERROR_SHARING_VIOLATION ? FileInUse
                                                  : FileNotRemoved;
    }
    FileIdentity now;
    DWORD attributes = 0;
    bool read = ReadHandleIdentity(file, name, &now, &attributes);
    bool isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (read && !isLink && IsElsewhere(file, name)) {
        // A link that Wine shows as the file it leads to: removing it
        // would remove that file, not the link.
        System.CloseHandle(file);
        SetLastError(ERROR_NOT_SUPPORTED);
        return FileNotRemoved;
    }
    if (read && !isLink && IsSameVersion(now, expected))
        return RemoveOpenFile(file, name, expected);
    CloseKeepingError(file);
    if (read && !isLink)
        return FileChanged;
    if (!read)
        return FileNotRemoved;
    // A link: the identity copied was that of the file behind it, and the
    // link itself is what goes, by its name.
    return FileByNameOnly;
}

RemovalResult RemoveStagingEntry(const char *name) {
    return RemoveEntry(name);
}

BOOL FlushPlacedBatch(const char *targetDirectory) {
    // Each copy was flushed before it was placed. Windows makes a rename
    // durable with its volume's log when a directory it changed is
    // flushed; Wine, which takes no notice of MOVEFILE_WRITE_THROUGH,
    // syncs each directory flushed. Both directories a rename changed are.
    return FlushDirectory(targetDirectory) && FlushDirectory(".");
}
