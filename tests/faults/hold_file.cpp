// Holds a file open, as an editor or a virus scanner might: without
// sharing it, or letting others only read it. Prints "held" once the file
// is held, and lets it go after the given milliseconds, or when its
// standard input closes.
//   hold_file PATH [none|read] [MILLISECONDS]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4 || (argc > 2 && strcmp(argv[2], "none") != 0 &&
                                 strcmp(argv[2], "read") != 0)) {
        fprintf(stderr, "usage: hold_file PATH [none|read] [MILLISECONDS]\n");
        return 2;
    }
    DWORD share = argc > 2 && strcmp(argv[2], "read") == 0 ? FILE_SHARE_READ : 0;
    DWORD milliseconds = argc > 3 ? strtoul(argv[3], nullptr, 10) : 0;
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "cannot open %s: %lu\n", argv[1], GetLastError());
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    if (milliseconds > 0) {
        Sleep(milliseconds);
    } else {
        while (getchar() != EOF) {
        }
    }
    CloseHandle(file);
    return 0;
}
