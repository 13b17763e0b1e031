// The POSIX port's entry point: records the command line and hands over to
// WinMain, as the Windows start-up code does. Unlike the Windows program,
// which takes no arguments, the port answers --help and --version and
// refuses anything else, touching nothing: typed by mistake in a home
// directory, an unknown argument must not sort the headers found there.
#include "platform/linux/win32/emulation.h"

#include <stdio.h>
#include <string.h>

namespace {

// What the port does in three lines, how its patterns match, its exit codes
// and its options; help2man makes the man page from it.
const char Usage[] = "Usage: zorvalt-install\n"
                     "Run in the directory where the Zorvalt distribution was unpacked, it moves\n"
                     "every header (*.h) into INCLUDE and every library (*.lib) into LIB, keeps\n"
                     "showcase.h and plotdesk.h at the top, and reports how it went.\n"
                     "The patterns match without regard to case: \"Plot Helpers.H\" is a header.\n"
                     "\n"
                     "Exit status:\n"
                     "  0  every file is in place\n"
                     "  1  some file is not in place (the report names each), or the current\n"
                     "     directory cannot be used (then nothing is touched)\n"
                     "  2  a usage error: an argument other than --help or --version\n"
                     "     (then nothing is touched)\n"
                     "\n"
                     "Options:\n"
                     "  --help     show this text\n"
                     "  --version  show the version\n";

// Answers the arguments the port accepts; the exit code.
int AnswerArguments(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(Usage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        puts("zorvalt-install " ZV_VERSION);
        return 0;
    }
    fprintf(stderr, "zorvalt-install: unexpected argument '%s'\n%s", argv[1], Usage);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        return AnswerArguments(argc, argv);
    RecordCommandLine(argc, argv);
    char noArguments[] = "";
    return WinMain(nullptr, nullptr, noArguments, 1);
}
