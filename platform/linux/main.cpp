// The POSIX port's entry point: records the command line and hands over to
// WinMain, as the Windows start-up code does. Unlike the Windows program,
// which takes no arguments, the port answers --help and --version and
// refuses anything else, touching nothing: typed by mistake in a home
// directory, an unknown argument must not sort the headers found there.
#include "platform/linux/layer.h"

#include <stdio.h>
#include <string.h>

namespace {

const char Usage[] = "Usage: zorvalt-install\n"
                     "Run it in the directory where the Zorvalt distribution was unpacked:\n"
                     "it moves every header (*.h) into INCLUDE and every library (*.lib)\n"
                     "into LIB, keeps showcase.h and plotdesk.h at the top, and reports\n"
                     "how it went. It takes no arguments.\n"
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
