// The progress text, the shown form of the bar, and index file names.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "repair/progress.h"
#include "repair/repair.h"
#include "repair/terminal_line.h"

namespace {

using repair_test::bar;

TEST(ProgressText, BarAndPercentage) {
  // Percentages worked out by hand: floor(done * 100 / total), at most 100;
  // one dark byte per two percent.
  const struct {
    // Total comes before done, the order in which progressText takes them. Ten of 12 gives 83 %,
    // and 83 / 2 rounds down to 41 dark bytes, so 999 of 1000 still leaves one of the 50 shades
    // light.
    int32_t total, done;
    std::string text;
  } cases[] = {
      {100, 100, bar(50) + " 100 %"},
      {12, 10, bar(41) + "  83 %"},   // 83.3 %
      {3, 1, bar(16) + "  33 %"},     // 33.3 %
      {200, 1, bar(0) + "   0 %"},    // 0.5 % rounds down
      {7, 10, bar(50) + " 100 %"},    // past the total: capped
      {1000, 999, bar(49) + "  99 %"},
      {40, 1, bar(1) + "   2 %"},     // 2.5 %
  };
  for (const auto& c : cases) {
    const char* text = repair::progressText(c.total, c.done);
    // A fatal check, because building a std::string from a null pointer on the next line would be
    // undefined.
    ASSERT_NE(text, nullptr) << c.total << "/" << c.done;
    EXPECT_EQ(std::string(text), c.text) << c.total << "/" << c.done;
  }
}

// A zero on either side yields a null pointer, not an empty text, so a caller must test the result
// before using it. A small non-zero share differs: 1 of 200 still gets a text, with 0 %.
TEST(ProgressText, NoTextForZero) {
  EXPECT_EQ(repair::progressText(0, 5), nullptr);
  EXPECT_EQ(repair::progressText(5, 0), nullptr);
}

// The second call rewrites what the first pointer shows: 100 % becomes 25 %, with 25 / 2 = 12 dark
// bytes. A caller that needs a text beyond the next call has to copy it.
TEST(ProgressText, OneAreaOverwrittenByEachCall) {
  const char* first = repair::progressText(100, 100);
  const char* second = repair::progressText(4, 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(first), bar(12) + "  25 %");
}

TEST(ShowProgress, UnicodeShadesOnlyWhenUtf8) {
  const std::string text = bar(2) + "   4 %";
  EXPECT_EQ(std::string(repair::showProgress(text.c_str(), false)), text);
  std::string light, dark;
  light = "\xe2\x96\x91";  // U+2591
  dark = "\xe2\x96\x93";   // U+2593
  std::string expected = dark + dark;
  // The bar has 50 shades, so two dark ones leave 48 light.
  for (int i = 0; i < 48; ++i) expected += light;
  expected += "   4 %";
  EXPECT_EQ(std::string(repair::showProgress(text.c_str(), true)), expected);
  // Each shade grows from one byte to three, so a shown line takes 50 * 3 + 6 = 156 bytes before
  // its terminator, though it still fills 56 columns.
  const std::string full = bar(50) + " 100 %";
  std::string fullShown;
  for (int i = 0; i < 50; ++i) fullShown += dark;
  EXPECT_EQ(std::string(repair::showProgress(full.c_str(), true)), fullShown + " 100 %");
}

TEST(LocaleIsUtf8, FirstNonEmptyVariableDecides) {
  const struct {
    // Null stands for an unset variable and "" for one set to nothing; both pass the decision on
    // to the next in the order all, ctype, lang.
    const char *all, *ctype, *lang;
    bool utf8;
  } cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", true},
      {nullptr, nullptr, "de_DE.utf8", true},
      {nullptr, "C.UTF-8", "C", true},
      {"C", "C.UTF-8", "en_US.UTF-8", false},  // LC_ALL overrides
      {"", "", "en_GB.Utf-8", true},           // empty ones do not count
      {nullptr, nullptr, "de_DE.ISO-8859-1", false},
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, nullptr, false},
      {"POSIX", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair::localeIsUtf8(c.all, c.ctype, c.lang), c.utf8)
        << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// Widths count characters, not bytes, and the three dots are part of the width. At 12 columns,
// nine characters of the name remain; "üller.nx0" is nine characters in ten bytes.
TEST(ShortenName, KeepsTheEndOfTheName) {
  const struct {
    const char* name;
    int columns;
    const char* shown;
  } cases[] = {
      {"CONTACT.nx0", 12, "CONTACT.nx0"},
      {"CONTACTS_OF_THE_FIRM.nx0", 12, "..._FIRM.nx0"},
      {"CONTACTS_OF_THE_FIRM.nx0", 24, "CONTACTS_OF_THE_FIRM.nx0"},
      {"CONTACTS_OF_THE_FIRM.nx0", 23, "...ACTS_OF_THE_FIRM.nx0"},
      // "M\xc3\xbcller" is Müller: the cut falls before a whole character.
      {"db/M\xc3\xbcller.nx0", 11, "...ller.nx0"},
      {"db/M\xc3\xbcller.nx0", 12, "...\xc3\xbcller.nx0"},
      {"db/M\xc3\xbcller.nx0", 13, "db/M\xc3\xbcller.nx0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(repair::shortenName(c.name, c.columns), c.shown) << c.name << " " << c.columns;
}

// The last column stays free. With the bar, the name gets columns - 1 - 9 (head) - 2 (colon and
// space) - 56 (text): 12 at 80, 23 at 91 and 8 at 76. At 72 only 4 would be left, so the bar goes;
// the 6-character percentage then leaves 12 for the name at 30 columns and 9 at 27.
TEST(FitLine, ProgressLineWithinTheTerminal) {
  const std::string text = bar(38) + "  76 %";
  const std::string name = "CONTACTS_OF_THE_FIRM.nx0";
  const struct {
    int columns;
    const char* name;
    std::string line;
  } cases[] = {
      // 80 columns: 79 used, as by the 12-column field of a short name.
      {80, "CONTACT.nx0", "Building  CONTACT.nx0: " + text},
      {80, name.c_str(), "Building ..._FIRM.nx0: " + text},
      {91, name.c_str(), "Building ...ACTS_OF_THE_FIRM.nx0: " + text},
      {92, name.c_str(), "Building CONTACTS_OF_THE_FIRM.nx0: " + text},
      {76, "CONTACT.nx0", "Building ...T.nx0: " + text},
      // Too narrow for the bar: the percentage alone.
      {72, "CONTACT.nx0", "Building  CONTACT.nx0:   76 %"},
      {30, name.c_str(), "Building ..._FIRM.nx0:   76 %"},
      {27, name.c_str(), "Building ...RM.nx0:   76 %"},
  };
  for (const auto& c : cases) {
    const repair::TerminalLine line = repair::fitLine("Building ", c.name, text.c_str(), c.columns);
    // Only the joined line is compared, so the test does not fix where head ends and text begins.
    EXPECT_EQ(line.head + line.text, c.line) << c.columns << " " << c.name;
  }
}

// Everything from the last dot on gives way to the extension and the number in decimal, which may
// have two digits. A name without a usable dot yields an empty string, which callers must take as
// no name.
TEST(IndexFileName, FromTheLastDot) {
  const struct {
    const char* data;
    const char* ext;
    int k;
    const char* index;
  } cases[] = {
      {"CONTACT.dt", ".nx", 3, "CONTACT.nx3"},
      {"CONTACT.not", ".nt", 0, "CONTACT.nt0"},
      {"CONTACT.dt", ".nx", 29, "CONTACT.nx29"},
      {"A.B.dt", ".nx", 1, "A.B.nx1"},
      {"db/CONTACT.dt", ".nx", 0, "db/CONTACT.nx0"},
      {"X.", ".nx", 2, "X.nx2"},
      {".dt", ".nx", 0, ""},  // the first character is never the '.'
      {"CONTACT", ".nx", 0, ""},
      {"", ".nx", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(repair::indexFileName(c.data, c.ext, c.k), c.index) << c.data;
}

}  // namespace
