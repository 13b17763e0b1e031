// Faithful names, on Windows.
//
// The program speaks the process code page (its manifest asks for UTF-8).
// Where that is a legacy code page, the A functions give a look-alike ("Ω"
// as "O", a fullwidth backslash as "\") or "?" for characters it lacks, and
// a look-alike may name another file. So the search is made with the wide
// functions, and a name is exact only when it converts to the code page and
// back unchanged.
#include "platform/common/utf8.h"
#include "platform/platform.h"
#include "platform/windows/calls.h"

#include <string.h>

namespace {

// Room for any directory text the core can hold (500 bytes), in wide characters.
const DWORD DirectoryCapacity = 512;

// Converts the first `length` characters of `wide` into `narrow` of the
// process code page (`capacity` bytes), with "?" for what the code page
// lacks: no look-alikes, even in what is only shown. UTF-8 has none and
// refuses the flag. The length written, 0 when it does not fit.
int ConvertToCodePage(const wchar_t *wide, int length, char *narrow, int capacity) {
    int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, narrow, capacity,
                                      nullptr, nullptr);
    if (written == 0 && GetLastError() == ERROR_INVALID_FLAGS)
        written = WideCharToMultiByte(CP_ACP, 0, wide, length, narrow, capacity, nullptr, nullptr);
    return written;
}

// Writes into `narrow` as much of `wide` as fits, then "...", to be shown:
// a name too long for the code page's bytes.
void ConvertShortened(const wchar_t *wide, char *narrow, int capacity) {
    for (int length = static_cast<int>(wcslen(wide)); length > 0; --length) {
        int written = ConvertToCodePage(wide, length, narrow, capacity - 4);
        if (written > 0) {
            memcpy(narrow + written, "...", 4);
            return;
        }
    }
    narrow[0] = '\0';
}

// Whether the wide text `wide` (terminated) converts to `narrow` of the
// process code page and back without change. `narrow` receives the
// conversion to be shown, shortened when it does not fit.
bool ConvertExactly(const wchar_t *wide, char *narrow, int capacity) {
    if (ConvertToCodePage(wide, -1, narrow, capacity) == 0) {
        ConvertShortened(wide, narrow, capacity);
        return false;
    }
    wchar_t back[MAX_PATH];
    int read = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow, -1, back, MAX_PATH);
    return read != 0 && wcscmp(back, wide) == 0;
}

// Names on disk never hold these; one that appears came from a look-alike
// and would make the name a path.
bool ReadsAsPath(const char *name) {
    return strpbrk(name, "\\/:") != nullptr;
}

// U+FFFD stands for what the platform could not give: a name on disk that
// is not valid in its encoding (bytes of another character set under
// Wine). Such a name is not the user's, and two of them may look alike.
bool HoldsReplacementCharacter(const wchar_t *wide) {
    return wcschr(wide, L'\uFFFD') != nullptr;
}

void FillMatch(const WIN32_FIND_DATAW &wide, NameMatch *match) {
    WIN32_FIND_DATAA &found = match->found;
    found.dwFileAttributes = wide.dwFileAttributes;
    found.ftCreationTime = wide.ftCreationTime;
    found.ftLastAccessTime = wide.ftLastAccessTime;
    found.ftLastWriteTime = wide.ftLastWriteTime;
    found.nFileSizeHigh = wide.nFileSizeHigh;
    found.nFileSizeLow = wide.nFileSizeLow;
    found.cAlternateFileName[0] = '\0';
    match->exact = ConvertExactly(wide.cFileName, found.cFileName, sizeof found.cFileName) &&
                   !ReadsAsPath(found.cFileName) && !HoldsReplacementCharacter(wide.cFileName);
}

} // namespace

BOOL CurrentDirectoryIsExact(const char *directory) {
    wchar_t wide[DirectoryCapacity];
    DWORD length = GetCurrentDirectoryW(DirectoryCapacity, wide);
    if (length == 0 || length >= DirectoryCapacity || HoldsReplacementCharacter(wide))
        return FALSE;
    wchar_t back[DirectoryCapacity];
    int read =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, directory, -1, back, DirectoryCapacity);
    return read != 0 && wcscmp(back, wide) == 0;
}

HANDLE FindFirstName(const char *pattern, NameMatch *match) {
    wchar_t widePattern[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, pattern, -1, widePattern, MAX_PATH) == 0)
        return INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW wide;
    HANDLE search = System.FindFirstFileW(widePattern, &wide);
    if (search != INVALID_HANDLE_VALUE)
        FillMatch(wide, match);
    return search;
}

BOOL FindNextName(HANDLE search, NameMatch *match) {
    WIN32_FIND_DATAW wide;
    if (!System.FindNextFileW(search, &wide))
        return FALSE;
    FillMatch(wide, match);
    return TRUE;
}

size_t CharacterStartAtOrBefore(const char *text, size_t position) {
    if (GetACP() == CP_UTF8)
        return Utf8CharacterStartAtOrBefore(text, position);
    // Other code pages have at most two bytes a character, told by the first.
    size_t start = 0;
    while (start < position && text[start] != '\0') {
        size_t length =
            IsDBCSLeadByte(static_cast<BYTE>(text[start])) && text[start + 1] != '\0' ? 2 : 1;
        if (start + length > position)
            break;
        start += length;
    }
    return start;
}
