// The installer's entry point and its fixed table of install steps.
#include "platform/platform.h"

#include "installer/install.h"
#include "installer/outcome.h"
#include "report/report.h"

#include <string.h>

namespace {

struct InstallStep {
    void (*run)(const char *patternOrName, const char *subdir);
    const char *patternOrName;
    const char *subdir;
};

// Run in this order, each to its end. The demo headers are swept into
// INCLUDE with every other header and then brought back to the top.
const InstallStep InstallSteps[] = {
    {SweepToSubdir, "*.h", "INCLUDE"},
    {ReturnToRoot, "showcase.h", "INCLUDE"},
    {ReturnToRoot, "plotdesk.h", "INCLUDE"},
    {SweepToSubdir, "*.lib", "LIB"},
};

const char UnreadableStartText[] =
    "Zorvalt was not installed: the current directory could not be read.";

// Whether the start directory can be listed: a run that could not see its
// files would create INCLUDE and LIB and place nothing.
bool StartDirectoryIsListable() {
    NameMatch match;
    HANDLE search = FindFirstName("*", &match);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    FindClose(search);
    return true;
}

// Reads the start directory into HomeDir, with 499 as its length, one less
// than the buffer holds. False when it cannot be used: a directory that does
// not fit, cannot be read, is not exactly what the code page can write or
// cannot be listed stops the run, since an empty or look-alike path would
// sort files into another directory.
bool RecordStartDirectory() {
    DWORD length = GetCurrentDirectoryA(499, HomeDir);
    return length != 0 && length < 499 && CurrentDirectoryIsExact(HomeDir) &&
           StartDirectoryIsListable();
}

} // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandTail*/,
                   int /*showState*/) {
    RestrictDllSearch();
    if (!RecordStartDirectory()) {
        ReportMessage(UnreadableStartText);
        return 1;
    }
    strcpy(InstallRoot, HomeDir);

    for (const InstallStep &step : InstallSteps) {
        if (step.run == ReturnToRoot)
            RememberPlacementsOf(step.patternOrName);
    }
    for (const InstallStep &step : InstallSteps)
        step.run(step.patternOrName, step.subdir);

    ReportMessage(InstallOutcomeText());
    return InstallSucceeded() ? 0 : 1;
}
