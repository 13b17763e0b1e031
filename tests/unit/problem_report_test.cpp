// The report of problems (installer/outcome.cpp): at most ten problems
// are named and the rest counted in one closing line, and no name or
// reason can forge a line of it.
#include "installer/outcome.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace {

const char Success[] = "Zorvalt successfully installed!";
const char Incomplete[] = "Zorvalt was not completely installed.";

// The report after `count` problems, one a header h1.h, h2.h, ...
std::string ReportOf(int count) {
    ForgetProblems();
    for (int i = 1; i <= count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "h%d.h", i);
        NoteProblem(NotCopied, name, "INCLUDE", "Not a directory");
    }
    return InstallOutcomeText();
}

// The report's expected text: the heading, the first `shown` problems and
// the closing line, if any.
std::string Expected(int shown, const char *closing) {
    std::string text = Incomplete;
    for (int i = 1; i <= shown; ++i)
        text += "\nh" + std::to_string(i) + ".h: not copied to INCLUDE (Not a directory)";
    if (closing != nullptr)
        text += std::string("\n") + closing;
    return text;
}

struct CapRow {
    const char *name; // the row's test name
    int problems;
    int shown;
    const char *closing; // the line that counts the rest, or nullptr
};

const CapRow CapRows[] = {
    {"OneProblem", 1, 1, nullptr},
    {"OneBelowTheCap", 9, 9, nullptr},
    {"ExactlyAtTheCap", 10, 10, nullptr},
    {"OneOverTheCap", 11, 10, "and 1 more problem."},
    {"TwoOverTheCap", 12, 10, "and 2 more problems."},
    {"FarOverTheCap", 5000, 10, "and 4990 more problems."},
};

std::string RowName(const testing::TestParamInfo<CapRow> &row) {
    return row.param.name;
}

class ReportCap : public testing::TestWithParam<CapRow> {};

TEST_P(ReportCap, NamesTenProblemsAndCountsTheRest) {
    const CapRow &row = GetParam();
    EXPECT_EQ(ReportOf(row.problems), Expected(row.shown, row.closing));
    EXPECT_FALSE(InstallSucceeded());
}

INSTANTIATE_TEST_SUITE_P(Counts, ReportCap, testing::ValuesIn(CapRows), RowName);

TEST(Report, WithoutProblemsIsTheSuccessText) {
    EXPECT_EQ(ReportOf(0), Success);
    EXPECT_TRUE(InstallSucceeded());
}

TEST(Report, AskedTwiceGivesTheSameText) {
    std::string first = ReportOf(11);
    EXPECT_EQ(InstallOutcomeText(), first);
}

// A name as the report shows it: every character that would act on a
// terminal or break the one-problem-a-line shape, and every byte that is
// not part of a UTF-8 character, as \xNN; a backslash doubled.
struct ShownName {
    const char *name; // the row's test name
    const char *file;
    const char *shown;
};

const ShownName ShownNames[] = {
    {"LineFeedClaimingSuccess", "a\nZorvalt successfully installed!.h",
     "a\\x0AZorvalt successfully installed!.h"},
    {"EscapeSequence", "esc\x1b[31mred.h", "esc\\x1B[31mred.h"},
    {"TitleSetByOsc", "osc\x1b]0;owned\x07.h", "osc\\x1B]0;owned\\x07.h"},
    {"CarriageReturn", "cr\rback.h", "cr\\x0Dback.h"},
    {"Tab", "tab\there.h", "tab\\x09here.h"},
    {"Delete", "del\x7f.h", "del\\x7F.h"},
    {"C1ControlNextLine", "nel\xC2\x85.h", "nel\\xC2\\x85.h"},
    {"Backslash", "back\\slash.h", "back\\\\slash.h"},
    {"ByteThatIsNoCharacter", "csi\x9B.h", "csi\\x9B.h"},
    {"OverlongSlash", "x\xC0\xAF.h", "x\\xC0\\xAF.h"},
    {"LettersOutsideAscii", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.h",
     "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.h"}, // café 日本.h, as it is
};

std::string ShownRowName(const testing::TestParamInfo<ShownName> &row) {
    return row.param.name;
}

class ReportName : public testing::TestWithParam<ShownName> {};

TEST_P(ReportName, IsShownEscapedOnALineOfItsOwn) {
    ForgetProblems();
    NoteProblem(NotCopied, GetParam().file, "INCLUDE", "Not a directory");
    EXPECT_EQ(InstallOutcomeText(), std::string(Incomplete) + "\n" + GetParam().shown +
                                        ": not copied to INCLUDE (Not a directory)");
}

INSTANTIATE_TEST_SUITE_P(Names, ReportName, testing::ValuesIn(ShownNames), ShownRowName);

TEST(Report, ReasonIsShownEscapedToo) {
    ForgetProblems();
    NoteProblem(NotRemoved, "a.h", "INCLUDE", "bad\nZorvalt successfully installed!");
    EXPECT_EQ(InstallOutcomeText(), std::string(Incomplete) +
                                        "\na.h: copied to INCLUDE, but the original could not "
                                        "be removed (bad\\x0AZorvalt successfully installed!)");
}

} // namespace
