// A database of the previous generation and the one the conversion makes
// from it, both exported: the same contacts in the fields both have.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "test_support.h"

#if defined(MKOLDDB_PATH) && defined(MIG1_PATH) && defined(MIG2_PATH) && defined(MIG3_PATH) && defined(MIG4_PATH)

namespace {

using namespace dbexport_test;

// Builds an old-generation database, runs the four conversion stages on it, exports both
// generations to SQLite and compares their contacts as sorted lines of text. kShared pairs the
// column names, and contactLines makes the conversion's text changes on the old side only, so
// equal contacts give equal lines. The stages must run before the second export, and the snapshot
// precedes both exports to show that they leave the files alone.
const char kNew[] = "{x}{x}xx";

std::string rtrimBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Bytes outside a to z stay as they are, so UTF-8 letters and the locale play no part: "aü1"
// becomes "Aü1".
std::string upperAsciiLetters(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Columns both generations have, as the conversion carries them: old name,
// new name, and whether trailing blanks go or letters a-z become capitals.
struct Pair {
  const char* old;
  const char* now;
  char change;  // ' ' none, 't' trailing blanks removed, 'u' upper-cased
};
// The order fixes the cell positions in contactLines: entry k is read from cell k + 1, because
// recno takes cell 0.
const Pair kShared[] = {
    {"name1", "name1", 't'},        {"name2", "name2", 't'},        {"text55", "text55", ' '},
    {"text68", "text68", ' '},      {"altName", "altName", ' '},    {"text124", "text160", ' '},
    {"text155", "text191", ' '},    {"text186", "text222", ' '},    {"code202", "code248", 'u'},
    {"key206", "key252", ' '},      {"text217", "text263", ' '},    {"text233", "text279", ' '},
    {"text254", "text300", ' '},    {"text296", "text367", ' '},    {"key337", "key408", ' '},
    {"key353", "key424", ' '},      {"number369", "number440", ' '}, {"texts371_0", "texts444_0", ' '},
    {"texts371_1", "texts444_1", ' '}, {"texts371_2", "texts444_2", ' '}, {"texts371_3", "texts444_3", ' '},
    {"texts371_4", "texts444_4", ' '}, {"texts371_5", "texts444_5", ' '}, {"value521", "value1082", ' '},
    {"value525", "value1086", ' '}, {"value527", "value1088", ' '}, {"value529", "value1090", ' '},
    {"value1220", "value1817", ' '}, {"value1224", "value1821", ' '},
};

std::string cellText(const Cell& c) { return c.type == 'n' ? "<null>" : c.asText(); }

// One line per contact: the shared fields, then its tickler slots.
std::vector<std::string> contactLines(const std::string& db, bool old) {
  // recno serves to find the contact's slots and stays out of the line, so contacts are compared
  // by content, not by record number.
  std::string cols = "recno";
  for (const Pair& p : kShared) cols += std::string(", \"") + (old ? p.old : p.now) + "\"";
  const Rows contacts = querySqlite(db, "SELECT " + cols + " FROM contacts ORDER BY recno");
  // Old slots hold a day, new ones a moment, so midnight is added to the old day: 1989-06-15
  // compares as 1989-06-15T00:00:00. A null day stays null, as || with null gives null.
  const Rows slots = querySqlite(db, old ? "SELECT contact, slot, dayNumber || 'T00:00:00', shortText, text, mark "
                                           "FROM tickler ORDER BY contact, slot"
                                         : "SELECT contact, slot, \"when\", shortText, text, mark FROM tickler "
                                           "ORDER BY contact, slot");
  std::vector<std::string> lines;
  for (const auto& row : contacts) {
    std::string line;
    for (size_t k = 0; k < std::size(kShared); ++k) {
      std::string v = cellText(row[k + 1]);
      // Only the old value is changed; doing the same to the new one would hide a conversion that
      // left the change out.
      if (old && kShared[k].change == 't') v = rtrimBlanks(v);
      if (old && kShared[k].change == 'u') v = upperAsciiLetters(v);
      line += v + "|";
    }
    for (const auto& s : slots)
      if (s[0].i == row[0].i)
        line += " [" + cellText(s[1]) + " " + cellText(s[2]) + " " + cellText(s[3]) + " " + cellText(s[4]) + " " +
                cellText(s[5]) + "]";
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ExportGenerations, BothGenerationsGiveTheSameContacts) {
  testsupport::ScratchDir dir;
  ASSERT_EQ(std::system((std::string(MKOLDDB_PATH) +
                         " OLD --seed 5 --contacts 80 --notes 60 --logs 60 --free 6 >/dev/null").c_str()),
            0);
  for (const char* stage : {MIG1_PATH, MIG2_PATH, MIG3_PATH, MIG4_PATH})
    ASSERT_EQ(std::system((std::string(stage) + " OLD >/dev/null 2>&1").c_str()), 0) << stage;
  // Taken after the conversion, so it holds the files of both databases but neither old.db nor
  // new.db.
  const auto oldFiles = snapshot(".");

  const Result previous = runExport({"OLD", "--format", "sqlite", "--out", "old.db"});
  ASSERT_EQ(previous.code, 0) << previous.err;
  EXPECT_NE(previous.out.find("OLD: a database of the previous generation (contact records of 1228 bytes)"),
            std::string::npos)
      << previous.out;
  EXPECT_EQ(previous.out.find("reminders"), std::string::npos) << previous.out;
  const Result current = runExport({kNew, "--format", "sqlite", "--out", "new.db"});
  ASSERT_EQ(current.code, 0) << current.err;
  EXPECT_NE(current.out.find("a database of the current generation (contact records of 1825 bytes)"),
            std::string::npos)
      << current.out;

  const std::vector<std::string> before = contactLines("old.db", true), after = contactLines("new.db", false);
  EXPECT_EQ(before.size(), 74u);  // 80 made, 6 deleted again
  EXPECT_EQ(before, after);
  // Old 37 goes to new 342 unchanged when old 275 is empty, else it stays empty.
  const Rows oldRule = querySqlite("old.db", "SELECT count(*) FROM contacts WHERE text275 = ''");
  const Rows newRule = querySqlite("new.db", "SELECT count(*) FROM contacts WHERE text342 <> ''");
  // An empty name2 carried over looks the same as a field left empty, so only contacts with text
  // in name2 can show on the new side.
  const Rows oldNonEmpty = querySqlite("old.db", "SELECT count(*) FROM contacts WHERE text275 = '' AND name2 <> ''");
  EXPECT_EQ(newRule[0][0].i, oldNonEmpty[0][0].i);
  EXPECT_GT(oldRule[0][0].i, 0);

  // Both exports left every file as it was.
  const auto now = snapshot(".");
  // Walks the earlier snapshot, so files the exports added are ignored; at() throws if an old file
  // is gone, which fails the test.
  for (const auto& [name, state] : oldFiles) EXPECT_TRUE(now.at(name) == state) << name;
}

}  // namespace

#endif
