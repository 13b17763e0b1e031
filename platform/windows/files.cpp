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
    CloseHandle(handle);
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
               ? CreateFileW(wide, access, share, nullptr, disposition, flags, nullptr)
               : INVALID_HANDLE_VALUE;
}

DWORD AttributesOf(const char *path) {
    wchar_t wide[WidePathCapacity];
    return ToWide(path, wide) ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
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
    if (!GetFileInformationByHandleEx(file, FileNameInfo, &named, sizeof named))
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
    HANDLE opened = CreateFileW(directory, 0, ShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool read =
        GetFileInformationByHandle(opened, &info) && ReadPathOnVolume(opened, known->finalPath);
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
    if (!GetFileInformationByHandle(file, &info))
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
    if (!GetFileInformationByHandle(file, &info))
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
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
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

// Copies the rest of `in` to `out` through the copying thread's scratch
// memory; `copied` counts the bytes.
BOOL CopyData(HANDLE in, HANDLE out, CopyScratch *scratch, unsigned long long *copied) {
    *copied = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, scratch->bytes, sizeof scratch->bytes, &got, nullptr))
            return FALSE;
        if (got == 0)
            return TRUE;
        DWORD put = 0;
        if (!WriteFile(out, scratch->bytes, got, &put, nullptr))
            return FALSE;
        if (put != got) {
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
        *copied += got;
    }
}

// Whether `newName` is the file of identity `source` (a link, or the same
// directory under another name): copying it onto itself would destroy it.
// Most targets do not exist yet, which is cheap to learn.
bool IsTargetTheSource(const FileIdentity &source, const char *newName) {
    FileIdentity target;
    return AttributesOf(newName) != INVALID_FILE_ATTRIBUTES && ReadFileIdentity(newName, &target) &&
           IsSameFile(source, target);
}

// Marks the file open as `file` (opened with DELETE access) for removal
// when it closes, and closes it.
bool RemoveThroughHandle(HANDLE file) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool marked = SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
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
    bool read = GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) &&
                GetFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof standard);
    bool isLink = read && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!read || (!isLink && IsElsewhere(entry, staging))) {
        CloseHandle(entry);
        SetLastError(ERROR_FILE_EXISTS);
        return FileNotRemoved;
    }
    // The attributes of a file with other names are theirs too.
    if (!isLink && standard.NumberOfLinks == 1 &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    if (!RemoveThroughHandle(entry))
        return FileNotRemoved;
    if (AttributesOf(staging) != INVALID_FILE_ATTRIBUTES)
        return FileStillThere;
    return IsNotFound(GetLastError()) ? FileRemoved : FileNotRemoved;
}

// Creates the staging file `staging` new, never through an entry that is
// there already: such an entry is removed as itself first.
HANDLE CreateStagingFile(const char *staging) {
    const DWORD access = GENERIC_WRITE | DELETE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    HANDLE out = OpenPath(staging, access, 0, CREATE_NEW, flags);
    DWORD error = GetLastError();
    if (out != INVALID_HANDLE_VALUE ||
        (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) ||
        RemoveEntry(staging) != FileRemoved)
        return out;
    return OpenPath(staging, access, 0, CREATE_NEW, flags);
}

// Fills the staging file `out` from `in` and gives it the source's last
// write and the attributes a copy keeps.
bool FillStagingFile(HANDLE in, HANDLE out, const CopyInProgress &copy, CopyScratch *scratch) {
    unsigned long long copied;
    if (!CopyData(in, out, scratch, &copied))
        return false;
    FILE_BASIC_INFO basic = {};
    basic.LastWriteTime.QuadPart = static_cast<LONGLONG>(copy.sourceIdentity.lastWrite);
    basic.FileAttributes = copy.attributes & KeptAttributes;
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(out, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

// Makes the written staging file `staging` of `copy` durable and checks
// that it holds exactly the source as it was opened; `placed` receives its
// identity.
CopyResult CheckStagingFile(const CopyInProgress &copy, const char *staging, FileIdentity *placed) {
    if (!FlushFileBuffers(copy.staging) ||
        !ReadHandleIdentity(copy.staging, staging, placed, nullptr))
        return CopyFailed;
    // The source's index cannot change while it is open.
    FileIdentity sourceNow = copy.sourceIdentity;
    if (!ReadSizeAndLastWrite(copy.source, &sourceNow, nullptr))
        return CopyFailed;
    if (placed->size != copy.sourceIdentity.size || !IsSameVersion(sourceNow, copy.sourceIdentity))
        return CopySourceChanged;
    return CopyPlaced;
}

// Gives the open staging file `staging` the name `newName`, through its
// handle, so that what is renamed is the file this run wrote; a target of
// that name is replaced only for ReplaceTarget.
bool RenameStagingFile(HANDLE staging, const char *newName, CopyTarget target) {
    struct {
        FILE_RENAME_INFO info;
        wchar_t room[WidePathCapacity];
    } rename = {};
    wchar_t wide[WidePathCapacity];
    if (!ToWide(newName, wide))
        return false;
    rename.info.ReplaceIfExists = target == ReplaceTarget;
    lstrcpynW(rename.info.FileName, wide, WidePathCapacity);
    rename.info.FileNameLength = static_cast<DWORD>(wcslen(wide)) * sizeof(wchar_t);
    return WaitingOutHolds([&] {
        return SetFileInformationByHandle(staging, FileRenameInfo, &rename, sizeof rename) != FALSE;
    });
}

// Removes the open staging file `staging` of a copy that is not placed,
// through its handle, keeping the last error. False when it still stays
// under its name `name`: Wine drops a failure of the removal it makes when
// the last handle closes.
bool DiscardStagingFile(HANDLE staging, const char *name) {
    DWORD reason = GetLastError();
    bool gone = RemoveThroughHandle(staging) && AttributesOf(name) == INVALID_FILE_ATTRIBUTES &&
                IsNotFound(GetLastError());
    if (!gone)
        gone = RemoveEntry(name) == FileRemoved; // once more, as the entry it is
    SetLastError(reason);
    return gone;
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

// Opens the source of `copy`, `existingName`; CopyWritten when it is a
// file that may be copied to `newName`, else it is closed again. Writers
// are kept out while the bytes are read and until the copy is checked; a
// directory cannot be opened this way and is refused with
// ERROR_ACCESS_DENIED, as by CopyFileA.
CopyResult OpenSource(const char *existingName, const char *newName, CopyInProgress *copy) {
    bool opened = WaitingOutHolds([&] {
        copy->source = OpenPath(existingName, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN);
        return copy->source != INVALID_HANDLE_VALUE;
    });
    if (!opened)
        return CopyFailed;
    CopyResult result = CopyWritten;
    if (GetFileType(copy->source) != FILE_TYPE_DISK)
        result = CopyNotRegularFile;
    else if (!ReadHandleIdentity(copy->source, existingName, &copy->sourceIdentity,
                                 &copy->attributes))
        result = CopyFailed;
    else if (IsTargetTheSource(copy->sourceIdentity, newName))
        result = CopyOntoItself;
    if (result != CopyWritten)
        CloseKeepingError(copy->source);
    return result;
}

// Writes the bytes of the open source of `copy` into a fresh staging file
// `staging`, left open in `copy` on CopyWritten.
CopyResult WriteStagingFile(const char *staging, CopyInProgress *copy, CopyScratch *scratch) {
    copy->staging = CreateStagingFile(staging);
    if (copy->staging == INVALID_HANDLE_VALUE)
        return CopyFailed;
    if (FillStagingFile(copy->source, copy->staging, *copy, scratch))
        return CopyWritten;
    return DiscardStagingFile(copy->staging, staging) ? CopyFailed : CopyFailedStagingLeft;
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
    bool flushed = FlushFileBuffers(opened) != FALSE;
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
    if (!MoveFileExW(wideExisting, wideNew, MOVEFILE_REPLACE_EXISTING))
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
    if (NamesADevice(existingName) || NamesADevice(newName))
        return CopyNotRegularFile;
    char staging[WidePathCapacity];
    if (!StagingNameFor(newName, '\\', staging, sizeof staging)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return CopyFailed;
    }
    copy->target = target;
    CopyResult result = OpenSource(existingName, newName, copy);
    if (result != CopyWritten)
        return result;
    result = WriteStagingFile(staging, copy, scratch);
    if (result != CopyWritten)
        CloseKeepingError(copy->source);
    return result;
}

CopyResult FinishFileCopy(CopyInProgress *copy, const char *newName, FileIdentity *source,
                          FileIdentity *placed) {
    char staging[WidePathCapacity];
    StagingNameFor(newName, '\\', staging, sizeof staging); // it fitted when it was written
    CopyResult result = CheckStagingFile(*copy, staging, placed);
    CloseKeepingError(copy->source);
    if (result == CopyPlaced && !RenameStagingFile(copy->staging, newName, copy->target))
        result = CopyFailed;
    if (result == CopyPlaced) {
        // Its bytes were flushed and checked before it was renamed: what
        // the close could report no longer concerns them.
        CloseHandle(copy->staging);
        *source = copy->sourceIdentity;
        return CopyPlaced;
    }
    bool discarded = DiscardStagingFile(copy->staging, staging);
    return !discarded && result == CopyFailed ? CopyFailedStagingLeft : result;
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
        CloseHandle(file);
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
