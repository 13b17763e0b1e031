// The install run's outcome: a fixed-size report of the problems met.
#include "installer/outcome.h"

#include "platform/common/staging_name.h"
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
};
static_assert(sizeof ProblemFormats / sizeof *ProblemFormats == ProblemKindCount,
              "a format for each kind of problem");

int ProblemCount = 0;

char ErrorTextBuffer[ReasonCapacity - 64];

// A problem line: a name (a file name, under MAX_PATH, or a pattern), a
// subdirectory's name (a few letters), a reason and the format's own words.
const size_t LineCapacity = MAX_PATH + 16 + ReasonCapacity + 80;

// The heading, ten problem lines and the closing count: sized so that no
// line is ever cut.
char OutcomeText[sizeof ProblemsHeading + ProblemsShown * (1 + LineCapacity) + 64];

// The length of the heading and the problem lines shown; the line that
// counts the rest is written after them.
size_t ShownLength = 0;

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
    char line[LineCapacity];
    snprintf(line, sizeof line, ProblemFormats[kind], name, subdirName, reason);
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
