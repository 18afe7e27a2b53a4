// The report log's option letters and paths, its duration texts and the
// safe filling of bundle formats.
#include <gtest/gtest.h>

#include <string>

#include "launcher/record/reportformat.h"
#include "launcher/record/reportlog.h"
#include "runtime/foundation/debuglog.h"
#include "tests/support/testenv.h"

namespace {

using namespace record;

// An option text and the set of kind bits, joined with OR, that must be on after it is read.
struct KindCase {
  const char* options;
  unsigned kinds;
};

TEST(ReportOptions, LettersChooseTheKinds) {
  // Lower-case letters count like upper-case ones, and unknown letters and blanks are skipped. In
  // the last case the letters of the quoted path choose nothing, while the H after the closing
  // quote still does.
  const KindCase cases[] = {
      {"CEHSW", 0x1F}, {"cs", kReportConfig | kReportStartup}, {"", 0}, {"xyz E", kReportErrors},
      {"W='a b.txt'H", kReportWarnings | kReportExit},
  };
  qrx::test::TempDir home("rlhome");  // where a report log would be removed
  snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", home.path().c_str());
  for (const KindCase& c : cases) {
    // With 1 the kinds of the earlier call are dropped; otherwise the empty text, which follows
    // "cs", would not give 0.
    LLogInit(c.options, 1);
    unsigned kinds = 0;
    // The mask is rebuilt by asking for one kind at a time, so a kind wrongly on fails the case
    // just as a missing one does.
    for (unsigned k : {kReportErrors, kReportWarnings, kReportConfig, kReportStartup, kReportExit})
      if (ReportKindOn(k)) kinds |= k;
    EXPECT_EQ(kinds, c.kinds) << c.options;
  }
  // The options outlive the test, so they are cleared for whichever test runs next.
  LLogInit("", 1);
}

TEST(ReportOptions, PathsResolveAgainstTheHomeDirectory) {
  qrx::test::TempDir home("rlhome");
  qrx::test::MakeDirs(home / "dir");
  snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", home.path().c_str());
  // Nothing named logs exists under the home directory, so the name is taken as the file itself;
  // dir below does exist as a directory, so the default file name is added to it.
  LLogInit("E=logs", 1);
  EXPECT_EQ(std::string(LLogPath()), home / "logs");
  LLogInit(("E=" + (home / "dir")).c_str(), 1);
  EXPECT_EQ(std::string(LLogPath()), home / "dir/launcher.txt");
  // Inside quotes a doubled quote stands for one quote, and an absolute path is not put under the
  // home directory.
  LLogInit("E='/tmp/my ''quoted'' log' S", 1);
  EXPECT_EQ(std::string(LLogPath()), "/tmp/my 'quoted' log");
  EXPECT_TRUE(ReportKindOn(kReportStartup)) << "scanning goes on after the path";
  // The command line adds its letters and sets the path anew.
  LLogInit("C", 0);
  EXPECT_EQ(std::string(LLogPath()), home / "launcher.txt");
  // E comes from the call before and C from this one: with 0 the kinds add up, although the path
  // went back to the default.
  EXPECT_TRUE(ReportKindOn(kReportErrors) && ReportKindOn(kReportConfig));
  LLogInit("", 1);
}

TEST(ReportTexts, DurationsAndSeconds) {
  EXPECT_EQ(LLogGetSeconds(5), "0.005");
  EXPECT_EQ(LLogGetSeconds(1234), "1.234");
  EXPECT_EQ(LLogGetSeconds(0), "0.000");
  // The sum is one day, one hour, one minute and one second; the leading unit is not padded, the
  // later ones take two digits.
  EXPECT_EQ(FormatTimeString(86400 + 3600 + 60 + 1), "1:01:01:01");
  EXPECT_EQ(FormatTimeString(3600 + 120 + 5), "1:02:05");
  EXPECT_EQ(FormatTimeString(65), "1:05");
  EXPECT_EQ(FormatTimeString(10 * 60 + 5), "10:05") << "only a blank is removed";
  EXPECT_EQ(FormatTimeString(0), "0:00");
}

TEST(ReportTexts, BundleFormatsNeverReachPrintfUnchecked) {
  EXPECT_EQ(FormatText("Watch %d of %s", {3, "SYS"}).Render(), "Watch 3 of SYS");
  EXPECT_EQ(FormatText("%02d:%02d", {5, 7}).Render(), "05:07");
  EXPECT_EQ(FormatText("%s and %s", {"one"}).Render(), "one and ") << "a missing value is empty";
  EXPECT_EQ(FormatText("%d%%", {"text"}).Render(), "text%") << "a text for a number is shown as text";
  EXPECT_EQ(FormatText("%s", {42}).Render(), "42");
  // In printf %n would write through a pointer and * would take the width from a further argument.
  EXPECT_EQ(FormatText("%n %p %*d", {1}).Render(), "%n %p %*d") << "other conversions stay text";
  EXPECT_EQ(FormatText("100%").Render(), "100%");
  // Far longer than a usual line buffer, to show that an inserted text is not cut.
  std::string longText(5000, 'x');
  EXPECT_EQ(FormatText("<%s>", {longText}).Render(), "<" + longText + ">");
}

// Inserted texts are escaped when a block is written, whichever way they were
// inserted; the layout of bundle texts, literals and nested blocks is kept.
TEST(ReportTexts, InsertedTextsAreEscapedLayoutKept) {
  const std::string forged = "x\n==========\nStart-up: forged\x1b[2J";
  const std::string shown = "x\\x0a==========\\x0aStart-up: forged\\x1b[2J";
  ReportBlock b = FormatText("\tname: %s\n", {forged});
  // The nested block keeps its line break, while the tab in the plain text is escaped. That text
  // already fills the width of 3, so no padding comes before the bar.
  b += FormatText("%s\t%-3s|\n", {ReportBlock("in\n"), "a\tb"});
  b += "\tnote: ";
  b.Insert(forged);
  b += ReportBlock::Inserted(forged) + "\n";
  EXPECT_EQ(b.Render(), "\tname: " + shown + "\nin\n\ta\\x09b|\n\tnote: " + shown + shown + "\n");
}

}  // namespace
