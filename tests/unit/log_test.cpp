// The log mode of the message report.
#include "log_file.h"
#include "report/report.h"

#if defined(_WIN32)
#include "box_watch.h"
#else
#include "box_for_tests.h"
#endif

#include <gtest/gtest.h>
#include <regex>
#include <stdio.h>
#include <string>

namespace {

// One row of the record test: the four time fields go into a SYSTEMTIME, and expected is the whole
// file after that one record.
struct RecordCase {
    WORD hour, minute, second, millisecond;
    const char *text;
    std::string expected;
};

TEST(LogRecord, PadsTheTimeAndAddsNoLineBreak) {
    const RecordCase cases[] = {
        {9, 5, 3, 7, "installed", " 9:05:03.007   installed"},
        {23, 59, 59, 999, "last\n", std::string("23:59:59.999   last") + LineEnd},
        {0, 0, 0, 0, "", " 0:00:00.000   "},
        {12, 0, 9, 40, "two\nlines", std::string("12:00:09.040   two") + LineEnd + "lines"},
    };
    // Each row writes to the same file name and removes it at the end, so no row sees another
    // row's output.
    for (const RecordCase &row : cases) {
        char path[] = "zv-log-record.txt";
        // Opened in text mode, so a line break in the text comes out as LineEnd, as the expected
        // strings spell it.
        FILE *log = fopen(path, "wt");
        ASSERT_NE(log, nullptr);
        // Only the time of day is set and the rest stays zero. For example, 9, 5, 3, 7 gives "
        // 9:05:03.007   installed": the hour is padded with a space, the rest with zeros, then
        // three spaces.
        SYSTEMTIME time = {};
        time.wHour = row.hour;
        time.wMinute = row.minute;
        time.wSecond = row.second;
        time.wMilliseconds = row.millisecond;
        WriteLogRecord(log, time, row.text);
        fclose(log);
        EXPECT_EQ(ReadWholeFile(path), row.expected) << "text: " << row.text;
        remove(path);
    }
}

TEST_F(LogMode, AppendsTimeStampedTextsWithoutShowingTheBox) {
    // Binary mode keeps this "\n" as the regex's literal "\n". The earlier line must survive, so
    // the reports have to append to the file, not replace it.
    FILE *existing = fopen(LogPath, "wb");
    ASSERT_NE(existing, nullptr);
    fputs("earlier\n", existing);
    fclose(existing);

#if !defined(_WIN32)
    const int shownBefore = BoxesShown.shown;
#endif
    ReportMessage("first, ");
    ReportMessage("still the first line\n");
    ReportMessage("second");
#if !defined(_WIN32)
    EXPECT_EQ(BoxesShown.shown, shownBefore);
#endif

    // Each report gets its own stamp and no break is added: "first, " runs straight into the next
    // stamp on the same line, and only a text's own line break ends a line.
    const std::regex expected("earlier\n" + LogStamp + "first, " + LogStamp +
                              "still the first line" + LineEnd + LogStamp + "second");
    std::string contents = ReadWholeFile(LogPath);
    EXPECT_TRUE(std::regex_match(contents, expected)) << contents;
}

// Without a log file and with the box off, nothing is shown either: the
// report does not fall back to the box.
TEST_F(LogMode, PassesOverALogFileThatCannotBeOpened) {
    // StartReportLog returns true even for a path in a missing directory. With false, the report
    // that follows shows no box either.
    ASSERT_TRUE(StartReportLog("no-such-directory/log.txt", false));
#if defined(_WIN32)
    if (!box_watch::CanShowBoxes())
        GTEST_SKIP() << "no display: a box could not be seen";
    EXPECT_FALSE(box_watch::ShowsABox([] { ReportMessage("lost on purpose"); }));
#else
    const int shownBefore = BoxesShown.shown;
    ReportMessage("lost on purpose");
    EXPECT_EQ(BoxesShown.shown, shownBefore);
#endif
}

TEST_F(LogMode, RefusesALogFileNameTooLongForItsBuffer) {
    // A name as long as the buffer leaves no room for the terminating null. It is refused, and the
    // earlier name and setting stay. One character shorter fits, and its true turns
    // ShowWhenLogging on.
    const std::string tooLong(sizeof LogFileName, 'n');
    EXPECT_FALSE(StartReportLog(tooLong.c_str(), true));
    EXPECT_STREQ(LogFileName, LogPath);
    EXPECT_EQ(ShowWhenLogging, 0);
    const std::string longest(sizeof LogFileName - 1, 'n');
    EXPECT_TRUE(StartReportLog(longest.c_str(), true));
    EXPECT_EQ(ShowWhenLogging, 1);
}

} // namespace
