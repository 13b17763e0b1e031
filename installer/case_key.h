// The case key of a name: two names that a case-insensitive directory
// takes for one always get the same key, whatever the code page.
#pragma once

// The hash of the case key of `name`, never 0. Two names that a
// case-insensitive directory takes for one (Foo.h and foo.h, É.h and é.h)
// get the same hash. The key is coarse, so that it never tells such names
// apart: ASCII letters in lower case, but every run of other characters
// and of the letters i, k and s, which have case partners outside ASCII
// (ı, K, ſ), as one mark. Names it wrongly joins are only placed one group
// later.
unsigned CaseKeyHash(const char *name);
