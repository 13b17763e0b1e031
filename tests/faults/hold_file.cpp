// Holds a file open, as an editor or a virus scanner might: without
// sharing it, letting others only read it, or letting them read, rename and
// delete it. Prints "held" once the file is held, and lets it go after the
// given milliseconds, or when its standard input closes.
//   hold_file PATH [none|read|delete] [MILLISECONDS]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *how = argc > 2 ? argv[2] : "none";
    DWORD share = strcmp(how, "read") == 0     ? FILE_SHARE_READ
                  : strcmp(how, "delete") == 0 ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                               : 0;
    if (argc < 2 || argc > 4 || (share == 0 && strcmp(how, "none") != 0)) {
        fprintf(stderr, "usage: hold_file PATH [none|read|delete] [MILLISECONDS]\n");
        return 2;
    }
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
