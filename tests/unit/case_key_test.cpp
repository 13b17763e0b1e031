// The case key (installer/case_key.cpp): names that a case-insensitive
// directory takes for one must get the same key, in UTF-8 and in a legacy
// code page alike; a few names that no directory takes for one must not.
#include "installer/case_key.h"

#include <gtest/gtest.h>

namespace {

struct NamePair {
    const char *name; // the row's test name
    const char *one;
    const char *other;
};

// Spelled as bytes, so that the rows mean the same whatever the compiler's
// or the system's character set.
const NamePair TakenForOne[] = {
    {"AsciiCase", "Foo.h", "foo.h"},
    {"AsciiCaseThroughout", "ZORVALT.LIB", "zorvalt.lib"},
    {"AccentedLetterUtf8", "\xC3\x89.h", "\xC3\xA9.h"},       // É.h, é.h
    {"AccentedLetterCodePage1252", "caf\xC9.h", "caf\xE9.h"}, // cafÉ.h, café.h
    {"GreekLetters", "\xCE\xA9mega.h", "\xCF\x89mega.h"},     // Ωmega.h, ωmega.h
    {"DotlessIAndCapitalI", "p\xC4\xB1n.h", "PIN.h"},         // pın.h
    {"DotlessIAndSmallI", "p\xC4\xB1n.h", "pin.h"},
    {"DottedCapitalIAndSmallI", "P\xC4\xB0N.h", "pin.h"},     // PİN.h
    {"KelvinSignAndSmallK", "\xE2\x84\xAAoala.h", "koala.h"}, // Koala.h, with the Kelvin sign
    {"KelvinSignAndCapitalK", "\xE2\x84\xAAoala.h", "KOALA.h"},
    {"LongSAndSmallS", "\xC5\xBFort.h", "sort.h"}, // ſort.h
    {"LongSAndCapitalS", "\xC5\xBFort.h", "SORT.h"},
    {"RunOfSpecialLetters", "\xC5\xBF\xE2\x84\xAA\xC4\xB1.h", "SKI.h"},   // ſKı.h
    {"SpecialLetterBesideAnAccent", "\xC3\xA9s.h", "\xC3\x89\xC5\xBF.h"}, // és.h, Éſ.h
};

const NamePair ToldApart[] = {
    {"DifferentLetters", "a.h", "b.h"},
    {"DifferentExtensions", "zorvalt.h", "zorvalt.lib"},
    {"LettersSwapped", "ab.h", "ba.h"},
    {"OneLetterMore", "foo.h", "fooo.h"},
    {"DigitsDiffer", "h01.h", "h02.h"},
    {"AccentedLetterAndItsBaseLetter", "caf\xC3\xA9.h", "cafe.h"}, // café.h, cafe.h
};

std::string RowName(const testing::TestParamInfo<NamePair> &row) {
    return row.param.name;
}

class NamesTakenForOne : public testing::TestWithParam<NamePair> {};
class NamesToldApart : public testing::TestWithParam<NamePair> {};

TEST_P(NamesTakenForOne, GetTheSameCaseKey) {
    EXPECT_EQ(CaseKeyHash(GetParam().one), CaseKeyHash(GetParam().other))
        << GetParam().one << " and " << GetParam().other;
}

TEST_P(NamesToldApart, GetDifferentCaseKeys) {
    EXPECT_NE(CaseKeyHash(GetParam().one), CaseKeyHash(GetParam().other))
        << GetParam().one << " and " << GetParam().other;
}

INSTANTIATE_TEST_SUITE_P(Names, NamesTakenForOne, testing::ValuesIn(TakenForOne), RowName);
INSTANTIATE_TEST_SUITE_P(Names, NamesToldApart, testing::ValuesIn(ToldApart), RowName);

TEST(CaseKey, IsNeverTheMarkOfAFreeSlot) {
    EXPECT_NE(CaseKeyHash(""), 0u);
    EXPECT_NE(CaseKeyHash("a.h"), 0u);
}

} // namespace
