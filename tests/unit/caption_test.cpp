// The message box caption derived from the command line.
#include "report/report.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct CaptionCase {
    const char *name;        // the row's test name
    const char *commandLine; // written with '\' as the separator
    const char *caption;
};

const CaptionCase CaptionCases[] = {
    {"QuotedPathThenSpace", "\"C:\\Apps\\setup.exe\" ",
     "setup.exe"}, // the space goes, then the quote
    {"PlainPath", "C:\\Apps\\setup.exe", "setup.exe"},
    {"QuotedPath", "\"C:\\Apps\\setup.exe\"", "setup.exe"},
    {"ArgumentWithSeparator", "\"C:\\Apps\\setup.exe\" D:\\data",
     "data"}, // the last separator of all counts
    {"TwoTrailingSpaces", "\"C:\\Apps\\setup.exe\"  ", "setup.exe\" "}, // only one space is removed
    {"QuotedPathThenOption", "\"C:\\Apps\\setup.exe\" -quiet", "setup.exe\" -quiet"},
    {"BareName", "setup.exe", "setup.exe"},
    {"LongNameCutAt32", "C:\\Apps\\an-installer-with-a-very-long-name.exe",
     "an-installer-with-a-very-long-na"}, // the first 32 characters
    {"QuoteBeyond32", "\"C:\\x\\abcdefghijklmnopqrstuvwxyz012345\" ",
     "abcdefghijklmnopqrstuvwxyz012345"}, // the quote beyond 32 goes with the rest
    {"SpaceBeyond32", "\"C:\\x\\abcdefghijklmnopqrstuvwxyz01234\" ",
     "abcdefghijklmnopqrstuvwxyz01234"}, // the space is beyond 32, the quote goes
    {"EndsInSeparator", "C:\\Apps\\tools\\", "Error"},
    {"Empty", "", "Error"},
    {"QuoteAndSpaceOnly", "\" ", "Error"},
    {"LeadingNumberSkipped", "42setup.exe", "setup.exe"}, // a leading number is skipped
    {"NumberOnly", "42", "Error"},
    // UTF-8 (the product's code page): a character is never cut in two.
    {"TwoByteLetterBeyond32", "C:\\x\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\u00e9.exe",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"TwoByteLetterEndsAt32", "C:\\x\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\u00e9.exe",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\u00e9"},
    {"ThreeByteLetterAcross32", "C:\\x\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\u65e5.exe",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"TwoByteLettersOnly",
     "C:"
     "\\x\\\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394"
     "\u0394\u0394\u0394.exe",
     "\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394\u0394"
     "\u0394"},
};

std::string RowName(const testing::TestParamInfo<CaptionCase> &row) {
    return row.param.name;
}

class CaptionTest : public testing::TestWithParam<CaptionCase> {};

// The platform's separator in place of every '\' of the row.
std::string WithPlatformSeparator(const char *text) {
    std::string converted(text);
    for (char &c : converted) {
        if (c == '\\')
            c = ZV_SEPARATOR_CHAR;
    }
    return converted;
}

TEST_P(CaptionTest, IsTheFileNameAfterTheLastSeparator) {
    char caption[CaptionCapacity];
    memset(caption, 'X', sizeof caption);
    ComposeCaption(WithPlatformSeparator(GetParam().commandLine).c_str(), caption);
    EXPECT_EQ(WithPlatformSeparator(GetParam().caption), caption);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, CaptionTest, testing::ValuesIn(CaptionCases), RowName);

} // namespace
