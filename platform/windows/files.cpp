// The whole-or-nothing copy, file identities, the proven removal and
// durability, on Windows.
//
// Every step of a copy is checked here rather than left to CopyFileA, which
// writes into an existing target in place, and under Wine takes a read
// error for the end of the file.
//
// An identity is asked for in its cheapest form: the volume of a directory
// once per directory and run, and of each file only its index, size and
// last write. GetFileInformationByHandle would ask for the volume every
// time, which under Wine is a round of requests to its mount manager, and
// costs more than everything else about a file together.
#include "platform/common/removal.h"
#include "platform/common/staging_name.h"
#include "platform/platform.h"

namespace {

// The attributes a copy takes over from its source, as CopyFileA keeps them.
const DWORD KeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

const DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

unsigned long long Combine(DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32) | low;
}

// Closes `handle` without disturbing the last error that explains a failure.
void CloseKeepingError(HANDLE handle) {
    DWORD reason = GetLastError();
    CloseHandle(handle);
    SetLastError(reason);
}

// The directories whose volume is known, with their volume serial numbers.
struct KnownVolume {
    char directory[2 * MAX_PATH];
    DWORD serial;
};

KnownVolume KnownVolumes[8];
size_t KnownVolumeCount = 0;
SRWLOCK KnownVolumesLock = SRWLOCK_INIT;

bool FindKnownVolume(const char *directory, DWORD *serial) {
    AcquireSRWLockShared(&KnownVolumesLock);
    bool found = false;
    for (size_t i = 0; i < KnownVolumeCount && !found; ++i) {
        found = lstrcmpA(KnownVolumes[i].directory, directory) == 0;
        if (found)
            *serial = KnownVolumes[i].serial;
    }
    ReleaseSRWLockShared(&KnownVolumesLock);
    return found;
}

void RememberVolume(const char *directory, DWORD serial) {
    AcquireSRWLockExclusive(&KnownVolumesLock);
    if (KnownVolumeCount < sizeof KnownVolumes / sizeof *KnownVolumes) {
        lstrcpynA(KnownVolumes[KnownVolumeCount].directory, directory, 2 * MAX_PATH);
        KnownVolumes[KnownVolumeCount++].serial = serial;
    }
    ReleaseSRWLockExclusive(&KnownVolumesLock);
}

// The volume serial number of the directory that holds `path`, asked once
// per directory: it does not change while the program runs. Where the
// directory cannot be asked, the open file `file` is.
bool ReadVolumeOf(const char *path, HANDLE file, DWORD *serial) {
    char directory[2 * MAX_PATH];
    char *name = nullptr;
    DWORD length = GetFullPathNameA(path, sizeof directory, directory, &name);
    if (length == 0 || length >= sizeof directory || name == nullptr) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(file, &info))
            return false;
        *serial = info.dwVolumeSerialNumber;
        return true;
    }
    *name = '\0';
    if (FindKnownVolume(directory, serial))
        return true;
    HANDLE opened = CreateFileA(directory, 0, ShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    bool read = GetFileInformationByHandle(opened != INVALID_HANDLE_VALUE ? opened : file, &info);
    if (opened != INVALID_HANDLE_VALUE)
        CloseKeepingError(opened);
    if (!read)
        return false;
    *serial = info.dwVolumeSerialNumber;
    if (opened != INVALID_HANDLE_VALUE)
        RememberVolume(directory, *serial);
    return true;
}

// The kernel's own query of a file's index, which asks nothing else. It
// has been in every version of Windows NT; it is looked up at run time, so
// that the program imports only what every Windows has by name.
struct IoStatus {
    void *statusOrPointer;
    ULONG_PTR information;
};
typedef LONG(WINAPI *QueryInformationFileFunction)(HANDLE, IoStatus *, void *, ULONG, int);
const int FileInternalInformation = 6;

QueryInformationFileFunction QueryInformationFile() {
    static QueryInformationFileFunction function = nullptr; // threads may look it up together
    QueryInformationFileFunction found = __atomic_load_n(&function, __ATOMIC_RELAXED);
    if (found == nullptr) {
        found = reinterpret_cast<QueryInformationFileFunction>(reinterpret_cast<void (*)(void)>(
            GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));
        __atomic_store_n(&function, found, __ATOMIC_RELAXED);
    }
    return found;
}

bool ReadFileIndex(HANDLE file, unsigned long long *index) {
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
// and its attributes into `attributes` (or nullptr).
bool ReadSizeAndLastWrite(HANDLE file, FileIdentity *identity, DWORD *attributes) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    identity->size = static_cast<unsigned long long>(standard.EndOfFile.QuadPart);
    identity->lastWrite = static_cast<unsigned long long>(basic.LastWriteTime.QuadPart);
    if (attributes != nullptr)
        *attributes = basic.FileAttributes;
    return true;
}

// Reads the identity of the open file `file`, whose name is `path`.
bool ReadHandleIdentity(HANDLE file, const char *path, FileIdentity *identity, DWORD *attributes) {
    DWORD volume;
    if (!ReadFileIndex(file, &identity->index) ||
        !ReadSizeAndLastWrite(file, identity, attributes) || !ReadVolumeOf(path, file, &volume))
        return false;
    identity->volume = volume;
    return true;
}

// Removes the staging file of a copy that failed, keeping the last error.
// Where a plain removal does not take, it is tried once more through a
// handle that deletes on close. False when the file still stays.
bool DiscardStagingFile(const char *staging) {
    DWORD reason = GetLastError();
    SetFileAttributesA(staging, FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(staging) || GetFileAttributesA(staging) != INVALID_FILE_ATTRIBUTES) {
        HANDLE doomed = CreateFileA(staging, DELETE, ShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (doomed != INVALID_HANDLE_VALUE)
            CloseHandle(doomed);
    }
    bool gone = GetFileAttributesA(staging) == INVALID_FILE_ATTRIBUTES;
    SetLastError(reason);
    return gone;
}

// Whether Windows reads the last component of `path` as a DOS device
// (CON, PRN, AUX, NUL, COM1-9 and LPT1-9, the digits also as superscript
// 1, 2 and 3), whatever its case and extension: before Windows 11, opening
// such a name opens the device, not a file.
bool NamesADevice(const char *path) {
    wchar_t wide[2 * MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 2 * MAX_PATH) == 0)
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
    return GetFileAttributesA(newName) != INVALID_FILE_ATTRIBUTES &&
           ReadFileIdentity(newName, &target) && IsSameFile(source, target);
}

// Creates the staging file afresh; one a killed run left may still be
// read-only.
HANDLE CreateStagingFile(const char *staging) {
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    HANDLE out = CreateFileA(staging, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, flags, nullptr);
    if (out != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
        return out;
    DWORD attributes = GetFileAttributesA(staging);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !SetFileAttributesA(staging, FILE_ATTRIBUTE_NORMAL)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(staging, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, flags, nullptr);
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

bool IsNotFound(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Removes the file open as `file` (opened for deletion), and tells whether
// it is gone by its name `name`. A platform may report a removal that did
// not happen; Wine drops a failure of the removal it makes when the last
// handle closes.
RemovalResult RemoveOpenFile(HANDLE file, const char *name, const FileIdentity &expected) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool marked = SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                             sizeof disposition) != FALSE;
    CloseKeepingError(file);
    if (!marked)
        return FileNotRemoved;
    // Only a look that finds nothing confirms the removal: after any other
    // error the file may still be there, and the removal fails with it.
    FileIdentity now;
    if (GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES || !ReadFileIdentity(name, &now))
        return IsNotFound(GetLastError()) ? FileRemoved : FileNotRemoved;
    return IsSameFile(now, expected) ? FileStillThere : FileRemoved;
}

// Opens the source of `copy`, `existingName`; CopyWritten when it is a
// file that may be copied to `newName`, else it is closed again. Writers
// are kept out while the bytes are read and until the copy is checked; a
// directory cannot be opened this way and is refused with
// ERROR_ACCESS_DENIED, as by CopyFileA.
CopyResult OpenSource(const char *existingName, const char *newName, CopyInProgress *copy) {
    copy->source = CreateFileA(existingName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (copy->source == INVALID_HANDLE_VALUE)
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
    CloseKeepingError(copy->staging);
    return DiscardStagingFile(staging) ? CopyFailed : CopyFailedStagingLeft;
}

} // namespace

BOOL ReadFileIdentity(const char *path, FileIdentity *identity) {
    if (NamesADevice(path)) {
        SetLastError(ERROR_BAD_FILE_TYPE);
        return FALSE;
    }
    // No access to the contents is asked for, so no sharing mode refuses it.
    HANDLE file =
        CreateFileA(path, 0, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
    char staging[MAX_PATH * 2 + 32];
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
    char staging[MAX_PATH * 2 + 32];
    StagingNameFor(newName, '\\', staging, sizeof staging); // it fitted when it was written
    CopyResult result = CheckStagingFile(*copy, staging, placed);
    CloseKeepingError(copy->source);
    if (!CloseHandle(copy->staging) && result == CopyPlaced)
        result = CopyFailed;
    DWORD replace = copy->target == ReplaceTarget ? MOVEFILE_REPLACE_EXISTING : 0;
    if (result == CopyPlaced && !MoveFileExA(staging, newName, replace | MOVEFILE_WRITE_THROUGH))
        result = CopyFailed;
    if (result != CopyPlaced && !DiscardStagingFile(staging) && result == CopyFailed)
        result = CopyFailedStagingLeft;
    if (result == CopyPlaced)
        *source = copy->sourceIdentity;
    return result;
}

RemovalResult RemoveFileIfUnchanged(const char *name, const FileIdentity &expected) {
    if (NamesADevice(name)) {
        SetLastError(ERROR_BAD_FILE_TYPE);
        return FileNotRemoved;
    }
    // The file is checked and removed through one handle, so that the file
    // removed is the file checked. A link is opened as itself: removing the
    // file behind it would remove another name's file.
    HANDLE file = CreateFileA(name, DELETE | FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? FileGone : FileNotRemoved;
    FileIdentity now;
    DWORD attributes = 0;
    bool read = ReadHandleIdentity(file, name, &now, &attributes);
    if (read && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && IsSameVersion(now, expected))
        return RemoveOpenFile(file, name, expected);
    CloseKeepingError(file);
    if (read && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return FileChanged;
    if (!read)
        return FileNotRemoved;
    // A link: the identity copied was that of the file behind it, and the
    // link itself is what goes.
    return RemoveByNameIfUnchanged(name, expected);
}

BOOL FlushCopiedBatch(const char * /*targetDirectory*/) {
    return TRUE; // every copy was flushed before it was put in place with write-through
}
