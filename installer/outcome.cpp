// The install run's outcome: a fixed-size report of the problems met.
#include "installer/outcome.h"

#include "platform/platform.h"

#include "installer/bounded_text.h"

#include <stdio.h>
#include <string.h>

const char PathTooLong[] = "path too long";
const char UnrepresentableName[] = "the name cannot be represented in this system's code page";
const char OntoItself[] = "it is the same file as its target";
const char ChangedWhileCopied[] = "it changed while it was copied";
const char AnotherFilePlaced[] = "another file of that name was placed there";
const char StillThere[] = "it was still there after its removal";
const char InUse[] = "it is in use by another program";
const char NotRegularFile[] = "not a regular file";

namespace {

const char SuccessText[] = "Zorvalt successfully installed!";
const char ProblemsHeading[] = "Zorvalt was not completely installed.";

// The report names this many problems and counts the rest.
const int ProblemsShown = 10;

// One format for each kind of problem, in the order of ProblemKind: the
// name, the subdirectory's name, the reason.
const char *const ProblemFormats[] = {
    "%s: not copied to %s (%s)",
    "%s: copied to %s, but the original could not be removed (%s)",
    "%s: not moved back from %s (%s)",
    "%s: copied back from %s, but the original could not be removed (%s)",
    "%s: the search for files to place in %s failed (%s)",
    "%s: moved to %s, but it could not be confirmed there (%s)",
    "%s: moved back from %s, but the move could not be made durable (%s)",
    "%s: left in %s by an earlier run, could not be removed (%s)",
};
static_assert(sizeof ProblemFormats / sizeof *ProblemFormats == ProblemKindCount,
              "a format for each kind of problem");

int ProblemCount = 0;

char ErrorTextBuffer[ReasonCapacity - 64];

// A name or reason as shown, every byte of it at worst escaped to four.
const size_t ShownNameCapacity = 4 * MAX_PATH + 1;
const size_t ShownReasonCapacity = 4 * ReasonCapacity + 1;

// A problem line: a name (a file name, under MAX_PATH, or a pattern), a
// subdirectory's name (a few letters), a reason and the format's own words.
const size_t LineCapacity = ShownNameCapacity + 16 + ShownReasonCapacity + 80;

// The heading, ten problem lines and the closing count: sized so that no
// line is ever cut.
char OutcomeText[sizeof ProblemsHeading + ProblemsShown * (1 + LineCapacity) + 64];

// The length of the heading and the problem lines shown; the line that
// counts the rest is written after them.
size_t ShownLength = 0;

// The length of the UTF-8 character that `text` begins with, or 0 when it
// does not begin with one (a stray or overlong byte, a surrogate).
size_t Utf8CharacterLength(const unsigned char *text) {
    unsigned char first = text[0];
    size_t length = first < 0x80                     ? 1
                    : first >= 0xC2 && first <= 0xDF ? 2
                    : first >= 0xE0 && first <= 0xEF ? 3
                    : first >= 0xF0 && first <= 0xF4 ? 4
                                                     : 0;
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    }
    unsigned char second = length > 1 ? text[1] : 0;
    bool overlongOrOutOfRange =
        (first == 0xE0 && second < 0xA0) || (first == 0xED && second > 0x9F) ||
        (first == 0xF0 && second < 0x90) || (first == 0xF4 && second > 0x8F);
    return overlongOrOutOfRange ? 0 : length;
}

// Whether the character of `length` bytes at `text` would act on a
// terminal or break a line: a C0 control (LF, CR, TAB, ESC among them),
// DEL, or in UTF-8 a C1 control (U+0080 to U+009F).
bool IsControl(const unsigned char *text, size_t length) {
    return (length == 1 && (text[0] < 0x20 || text[0] == 0x7F)) ||
           (length == 2 && text[0] == 0xC2 && text[1] <= 0x9F);
}

// Writes `text` into `shown` (`capacity` bytes, at least four a byte) as a
// report shows it, so that no name can act on a terminal, begin a line of
// its own, or be taken for another: in UTF-8, every control character and
// every byte that is not part of a character as \xNN, and a backslash as
// \\; in another code page (where a backslash can only be the second byte
// of a character, never a name's own) the C0 controls and DEL.
void ShowText(const char *text, char *shown, size_t capacity) {
    bool utf8 = GetACP() == CP_UTF8;
    size_t used = 0;
    for (const auto *c = reinterpret_cast<const unsigned char *>(text); *c != '\0';) {
        size_t length = utf8 ? Utf8CharacterLength(c) : 1;
        bool escaped = length == 0 || IsControl(c, length);
        size_t width = length == 0 ? 1 : length;
        if (used + 4 * width >= capacity)
            break;
        if (escaped) {
            for (size_t i = 0; i < width; ++i)
                used +=
                    static_cast<size_t>(snprintf(shown + used, capacity - used, "\\x%02X", c[i]));
        } else if (utf8 && *c == '\\') {
            memcpy(shown + used, "\\\\", 2);
            used += 2;
        } else {
            memcpy(shown + used, c, width);
            used += width;
        }
        c += width;
    }
    shown[used] = '\0';
}

// Removes the line break and full stop that platform error texts end with.
void TrimErrorText(char *text) {
    size_t length = strlen(text);
    while (length > 0 && strchr("\r\n .", text[length - 1]) != nullptr)
        text[--length] = '\0';
}

} // namespace

void NoteProblem(ProblemKind kind, const char *name, const char *subdirName, const char *reason) {
    if (ProblemCount++ == 0)
        PutText(OutcomeText, sizeof OutcomeText, ProblemsHeading);
    if (ProblemCount > ProblemsShown)
        return;
    char shownName[ShownNameCapacity], shownReason[ShownReasonCapacity], line[LineCapacity];
    ShowText(name, shownName, sizeof shownName);
    ShowText(reason, shownReason, sizeof shownReason);
    snprintf(line, sizeof line, ProblemFormats[kind], shownName, subdirName, shownReason);
    AppendText(OutcomeText, sizeof OutcomeText, "\n");
    AppendText(OutcomeText, sizeof OutcomeText, line);
    ShownLength = strlen(OutcomeText);
}

const char *LastErrorText() {
    return ErrorText(GetLastError());
}

const char *ErrorText(DWORD code) {
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       ErrorTextBuffer, sizeof ErrorTextBuffer, nullptr);
    if (length == 0)
        snprintf(ErrorTextBuffer, sizeof ErrorTextBuffer, "error %lu",
                 static_cast<unsigned long>(code));
    TrimErrorText(ErrorTextBuffer);
    return ErrorTextBuffer;
}

bool InstallSucceeded() {
    return ProblemCount == 0;
}

void ForgetProblems() {
    ProblemCount = 0;
    ShownLength = 0;
    OutcomeText[0] = '\0';
}

const char *InstallOutcomeText() {
    if (ProblemCount == 0)
        return SuccessText;
    if (ProblemCount > ProblemsShown)
        snprintf(OutcomeText + ShownLength, sizeof OutcomeText - ShownLength, "\nand %d more %s.",
                 ProblemCount - ProblemsShown,
                 ProblemCount - ProblemsShown == 1 ? "problem" : "problems");
    return OutcomeText;
}

const char *CopyFailureReason(CopyResult result, DWORD error, const char *target) {
    switch (result) {
    case CopyPlaced:
    case CopyWritten:
    case CopyFailed:
        break;
    case CopyFailedStagingLeft: {
        // The staging file the copy could not remove is named, so that the
        // user can remove it.
        static char reason[ReasonCapacity];
        char staging[MAX_PATH * 2 + 32];
        if (!StagingNameFor(target, ZV_SEPARATOR_CHAR, staging, sizeof staging))
            break;
        const char *stagingName = strrchr(staging, ZV_SEPARATOR_CHAR);
        snprintf(reason, sizeof reason, "%.*s; left behind: %.40s",
                 static_cast<int>(ReasonCapacity - 64), ErrorText(error),
                 stagingName != nullptr ? stagingName + 1 : staging);
        return reason;
    }
    case CopyOntoItself:
        return OntoItself;
    case CopySourceChanged:
        return ChangedWhileCopied;
    case CopyNotRegularFile:
        return NotRegularFile;
    }
    return ErrorText(error);
}
