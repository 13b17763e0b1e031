// The whole-or-nothing copy, file identities and durability, on Windows.
//
// Every step of a copy is checked here rather than left to CopyFileA, which
// writes into an existing target in place, and under Wine takes a read
// error for the end of the file.
#include "platform/common/staging_name.h"
#include "platform/platform.h"

namespace {

// The copy's data passes through this one buffer: the program's state is
// fixed-size and process-wide, and a thread's stack may be small.
char CopyBuffer[128 * 1024];

// The attributes a copy takes over from its source, as CopyFileA keeps them.
const DWORD KeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

unsigned long long Combine(DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32) | low;
}

void IdentityFrom(const BY_HANDLE_FILE_INFORMATION &info, FileIdentity *identity) {
    identity->volume = info.dwVolumeSerialNumber;
    identity->index = Combine(info.nFileIndexHigh, info.nFileIndexLow);
    identity->size = Combine(info.nFileSizeHigh, info.nFileSizeLow);
    identity->lastWrite =
        Combine(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
}

BOOL ReadHandleIdentity(HANDLE file, FileIdentity *identity, DWORD *attributes) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return FALSE;
    IdentityFrom(info, identity);
    if (attributes != nullptr)
        *attributes = info.dwFileAttributes;
    return TRUE;
}

// Closes `handle` without disturbing the last error that explains a failure.
void CloseKeepingError(HANDLE handle) {
    DWORD reason = GetLastError();
    CloseHandle(handle);
    SetLastError(reason);
}

// Removes the staging file of a copy that failed, keeping the last error.
// Where a plain removal does not take, it is tried once more through a
// handle that deletes on close. False when the file still stays.
bool DiscardStagingFile(const char *staging) {
    DWORD reason = GetLastError();
    SetFileAttributesA(staging, FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(staging) || GetFileAttributesA(staging) != INVALID_FILE_ATTRIBUTES) {
        HANDLE doomed =
            CreateFileA(staging, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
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

// Copies the rest of `in` to `out`; `copied` counts the bytes.
BOOL CopyData(HANDLE in, HANDLE out, unsigned long long *copied) {
    *copied = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, CopyBuffer, sizeof CopyBuffer, &got, nullptr))
            return FALSE;
        if (got == 0)
            return TRUE;
        DWORD put = 0;
        if (!WriteFile(out, CopyBuffer, got, &put, nullptr))
            return FALSE;
        if (put != got) {
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
        *copied += got;
    }
}

// Whether `newName` is the file open as `in` (a link, or the same directory
// under another name): copying it onto itself would destroy it.
bool IsTargetTheSource(const FileIdentity &source, const char *newName) {
    FileIdentity target;
    return ReadFileIdentity(newName, &target) && IsSameFile(source, target);
}

// Fills the staging file `out` from `in` and makes it durable. `source` is
// the source's identity when the copy began; on success `copy` is the
// staging file's. A source that changed while it was read gives
// CopySourceChanged.
CopyResult FillStagingFile(HANDLE in, HANDLE out, const FileIdentity &source, FileIdentity *copy) {
    unsigned long long copied;
    if (!CopyData(in, out, &copied))
        return CopyFailed;
    FILETIME lastWrite = {static_cast<DWORD>(source.lastWrite),
                          static_cast<DWORD>(source.lastWrite >> 32)};
    if (!SetFileTime(out, nullptr, nullptr, &lastWrite) || !FlushFileBuffers(out) ||
        !ReadHandleIdentity(out, copy, nullptr))
        return CopyFailed;
    FileIdentity sourceNow;
    if (!ReadHandleIdentity(in, &sourceNow, nullptr))
        return CopyFailed;
    if (copied != source.size || copy->size != source.size || !IsSameVersion(sourceNow, source))
        return CopySourceChanged;
    return CopyPlaced;
}

// Copies the open source `in` to `newName` through the staging file.
CopyResult CopyOpenFile(HANDLE in, const FileIdentity &source, DWORD sourceAttributes,
                        const char *newName, CopyTarget target, FileIdentity *copy) {
    char staging[MAX_PATH + 32];
    if (!StagingNameFor(newName, '\\', staging, sizeof staging)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return CopyFailed;
    }
    // A staging file a killed run left may still be read-only.
    SetFileAttributesA(staging, FILE_ATTRIBUTE_NORMAL);
    HANDLE out = CreateFileA(staging, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return CopyFailed;
    CopyResult result = FillStagingFile(in, out, source, copy);
    if (!CloseHandle(out) && result == CopyPlaced)
        result = CopyFailed;
    if (result == CopyPlaced) {
        SetFileAttributesA(staging, sourceAttributes & KeptAttributes);
        DWORD replace = target == ReplaceTarget ? MOVEFILE_REPLACE_EXISTING : 0;
        if (!MoveFileExA(staging, newName, replace | MOVEFILE_WRITE_THROUGH))
            result = CopyFailed;
    }
    if (result != CopyPlaced && !DiscardStagingFile(staging) && result == CopyFailed)
        result = CopyFailedStagingLeft;
    return result;
}

} // namespace

BOOL ReadFileIdentity(const char *path, FileIdentity *identity) {
    if (NamesADevice(path)) {
        SetLastError(ERROR_BAD_FILE_TYPE);
        return FALSE;
    }
    // No access to the contents is asked for, so no sharing mode refuses it.
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL read = ReadHandleIdentity(file, identity, nullptr);
    CloseKeepingError(file);
    return read;
}

CopyResult PlaceFileCopy(const char *existingName, const char *newName, CopyTarget target,
                         FileIdentity *source, FileIdentity *copy) {
    if (NamesADevice(existingName) || NamesADevice(newName))
        return CopyNotRegularFile;
    // Writers are kept out while the bytes are read; a directory cannot be
    // opened this way and is refused with ERROR_ACCESS_DENIED, as by CopyFileA.
    HANDLE in = CreateFileA(existingName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return CopyFailed;
    DWORD attributes = 0;
    CopyResult result = CopyFailed;
    if (GetFileType(in) != FILE_TYPE_DISK)
        result = CopyNotRegularFile;
    else if (ReadHandleIdentity(in, source, &attributes))
        result = IsTargetTheSource(*source, newName)
                     ? CopyOntoItself
                     : CopyOpenFile(in, *source, attributes, newName, target, copy);
    CloseKeepingError(in);
    return result;
}

BOOL FlushCopiedBatch(const char *) {
    return TRUE; // every copy was flushed and put in place with write-through
}
