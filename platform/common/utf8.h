// UTF-8, the code page of the POSIX port and of the Windows product.
#pragma once

#include <stddef.h>

// The greatest position of at most `position` in the UTF-8 `text` that is
// not inside a character: continuation bytes (10xxxxxx) are stepped back over.
inline size_t Utf8CharacterStartAtOrBefore(const char *text, size_t position) {
    while (position > 0 && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80)
        --position;
    return position;
}
