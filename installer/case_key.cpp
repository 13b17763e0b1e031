// The case key of a name.
#include "installer/case_key.h"

unsigned CaseKeyHash(const char *name) {
    unsigned hash = 2166136261u; // FNV-1a
    bool inRun = false;
    for (const char *c = name; *c != '\0'; ++c) {
        auto byte = static_cast<unsigned char>(*c);
        auto folded =
            static_cast<unsigned char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
        // Bytes of 0x80 and above, and the letters i, k and s, all count as one mark, whatever the
        // code page.
        bool marked = byte >= 0x80 || folded == 'i' || folded == 'k' || folded == 's';
        // A run of marks hashes as one, so "Kiss.h" and "ſ.h" both give mark, '.', 'h'.
        if (marked && inRun)
            continue;
        inRun = marked;
        // A mark mixes in 0x80, which no unmarked byte can equal, since those are all below 0x80.
        hash = (hash ^ (marked ? 0x80u : folded)) * 16777619u;
    }
    return hash | 1; // 0 marks a free slot
}
