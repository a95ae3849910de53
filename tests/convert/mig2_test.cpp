// Tests of mig2: the contact conversion byte by byte, sort and reminder
// names, reminders, the lookup file and every message.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include "conv1_support.h"
#include "convert/mig1.h"
#include "convert/mig2.h"
#include "isam/lio.h"
#include "isam/sysio.h"

namespace {

using namespace conv1;

Output mig1(const std::string& name) { return run(MIG1_PATH, {name}); }
Output mig2(const std::vector<std::string>& args) { return run(MIG2_PATH, args); }

// Progress counters of a loop over n records: n - 1 down to 0.
std::string counters(int n) {
  // Each counter has at least four digits and ends in a carriage return, not a newline, so on a
  // terminal the next one overwrites it. For n = 2 the result is "0001\r0000\r"; for n = 0 it is
  // empty.
  std::string s;
  char buf[16];
  for (int i = n - 1; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%04d\r", i);
    s += buf;
  }
  return s;
}

// The whole error output of a successful run. The same n serves both loops because the reminder
// pass walks the new contacts, and in a successful run there are as many of them as old ones.
std::string okErr(int n) {
  return "Transferring contact information\n" + counters(n) + "Creating tickler file\n" + counters(n) +
         "Lookup file created \n";
}

// An old tickler slot.
void setSlot(Bytes& c, int i, uint16_t day, const std::string& shortText, const std::string& text, uint8_t mark) {
  // A slot takes 45 bytes: the day at 0, the short text at 2, the text at 13 and the mark at 44.
  // Slot 3 therefore starts at 680, and slot 14, the last, ends at 1220, where the next field
  // begins.
  const int at = 545 + 45 * i;
  put16(&c[size_t(at)], day);
  putText(c, at + 2, shortText);
  putText(c, at + 13, text);
  c[size_t(at + 44)] = mark;
}

// New contacts by record number.
std::map<int32_t, Bytes> newContacts() {
  std::map<int32_t, Bytes> m;
  // Keyed by record number, so callers can look up a contact from a lookup pair whatever order the
  // table is read in.
  for (Row& r : readTable("{x}{x}xx", ".dt", ".nx", kNewContactSize)) m[r.rec] = r.bytes;
  return m;
}

// Old and new record of the same contact, through the lookup file.
Bytes converted(int32_t oldRec) {
  // Searches the pairs from the old side, then reads the new table afresh, so each call sees the
  // files as they are now. An old number without a pair fails the test but still yields a
  // full-sized zero record, which callers can index at any offset of a contact.
  for (auto [o, n] : lookupPairs())
    if (o == oldRec) return newContacts()[n];
  ADD_FAILURE() << "old record " << oldRec << " not in the lookup file";
  return Bytes(kNewContactSize, 0);
}

// ---- the conversion of one contact ----

// Every field of the old record set, texts shorter than their room.
Bytes fullOldContact() {
  // Starting from zeros leaves a terminator behind each text shorter than its field;
  // expectedNewContact relies on that when it reads the texts back as C strings.
  Bytes c(kOldContactSize, 0);
  putText(c, 0, "KEYFIELD");
  // The trailing blanks here and in the next field must be gone from the stored names and must not
  // widen the gap in the sort name "Smith John".
  putText(c, 16, "Smith   ");
  putText(c, 37, "John  ");
  putText(c, 55, "555-1234");
  putText(c, 68, "sales manager");
  putText(c, 89, "acme corporation");
  putText(c, 124, "12 main street");
  putText(c, 155, "suite 100");
  putText(c, 186, "springfield");
  putText(c, 202, "c1z");
  putText(c, 206, "ab123");
  putText(c, 217, "555-9876");
  putText(c, 233, "555-0000");
  putText(c, 254, "customer");
  // Because this field is not empty, new offset 342 must stay zero. TextAt342AndUpperCasingAt248
  // covers the empty case.
  putText(c, 275, "dear john");
  putText(c, 296, "met at the fair");
  putText(c, 337, "west");
  putText(c, 353, "hardware");
  // The largest 16-bit value: widened to four bytes it must give FF FF 00 00. A signed reading
  // would fill the upper bytes with FF as well.
  put16(&c[369], 65535);
  for (int i = 0; i < 6; ++i) putText(c, 371 + 25 * i, "user " + std::to_string(i));
  // The bytes within each of these numbers differ, so a swapped byte order or a shifted copy shows
  // up in the comparison.
  put32(&c[521], 0x11223344);
  put16(&c[525], 0x5566);
  put16(&c[527], 0x7788);
  put16(&c[529], 0x99AA);
  put16(&c[531], 0xBBCC);  // not carried
  put16(&c[533], 12);
  put16(&c[535], 34);
  put32(&c[537], 0xDEADBEEF);  // not carried
  put32(&c[541], 987654);
  setSlot(c, 3, 1, "call", "call back about the order", 'X');
  // Day 40000 lies above 32767, so treating the day as a signed number on the way to the stamp
  // would change the result.
  setSlot(c, 7, 40000, "write", "send the price list", ' ');
  put32(&c[1220], 0xCAFEF00D);
  put32(&c[1224], 0x01020304);
  return c;
}

// The new record, written down by hand from the layout tables.
Bytes expectedNewContact(const Bytes& old) {
  Bytes n(kNewContactSize, 0);
  putText(n, 0, "Smith John");
  putText(n, 16, "Smith");
  putText(n, 37, "John");
  // Texts that move unchanged: old offset, new offset.
  const int texts[][2] = {{55, 55},   {68, 68},   {89, 114},  {124, 160}, {155, 191}, {186, 222}, {206, 252},
                          {217, 263}, {233, 279}, {254, 300}, {296, 367}, {337, 408}, {353, 424}, {371, 444},
                          {396, 469}, {421, 494}, {446, 519}, {471, 544}, {496, 569}};
  for (auto& t : texts) putText(n, t[1], std::string(reinterpret_cast<const char*>(&old[size_t(t[0])])));
  putText(n, 248, "C1Z");
  n[440] = 0xFF, n[441] = 0xFF;  // 65535, upper bytes 0
  const int values[][3] = {{521, 1082, 4}, {525, 1086, 2}, {527, 1088, 2}, {529, 1090, 2}, {533, 1096, 2},
                           {535, 1098, 2}, {541, 1106, 4}, {1220, 1817, 4}, {1224, 1821, 4}};
  for (auto& v : values) std::copy_n(old.begin() + v[0], v[2], n.begin() + v[1]);
  // Slot 3: day 1 -> stamp 65536; slot 7: day 40000 -> 40000 << 16.
  const int s3 = 1112 + 47 * 3, s7 = 1112 + 47 * 7;
  const uint8_t when3[] = {0, 0, 1, 0}, when7[] = {0, 0, 0x40, 0x9C};
  std::copy(when3, when3 + 4, &n[s3]);
  putText(n, s3 + 4, "call");
  putText(n, s3 + 15, "call back about the order");
  n[s3 + 46] = 'X';
  std::copy(when7, when7 + 4, &n[s7]);
  putText(n, s7 + 4, "write");
  putText(n, s7 + 15, "send the price list");
  n[s7 + 46] = ' ';
  return n;
}

TEST(Mig2, ContactByteByByte) {
  ScratchDir dir;
  Bytes old = fullOldContact();
  std::vector<int32_t> recs = makeOldDatabase("OLD", {old});
  // mig1 has to run first: it creates the temporary tables that mig2 opens and fills, and without
  // them mig2 stops, as TemporaryTablesMissing shows.
  ASSERT_EQ(mig1("OLD").code, 0);
  Output o = mig2({"OLD"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, okErr(1));
  Bytes got = converted(recs[0]);
  Bytes expect = expectedNewContact(old);
  // Comparing byte by byte names the offset of every difference, which can be looked up in the
  // layout above. A comparison of whole vectors would be hard to read at this record size.
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != expect[i]) ADD_FAILURE() << "new contact byte " << i << ": " << int(got[i]) << " != " << int(expect[i]);
  // The old database is only read.
  EXPECT_EQ(get16(&readFile("OLD.dt")[10]), 0);
}

TEST(Mig2, TextAt342AndUpperCasingAt248) {
  ScratchDir dir;
  // old 275 empty: old 37 goes to 342 with its blanks; old 202 upper-cased
  // in its letters a-z only, and an unterminated old 202 does not spill.
  Bytes a = oldContact("A", "Jones", "Mary   ");
  // Neither the hyphen nor the byte E9 is a letter a-z, so both must come through unchanged while
  // the "a" becomes "A".
  putText(a, 202, "a-\xE9");
  Bytes b = oldContact("B", "Brown", "");
  putText(b, 202, "abcd");   // four characters, no terminator
  putText(b, 206, "xyz");    // the next field stays as it is
  Bytes c = oldContact("C", "Clark", "Ann");
  putText(c, 275, "x");      // old 275 not empty: 342 stays empty
  putText(c, 202, "Q9");
  std::vector<int32_t> recs = makeOldDatabase("OLD", {a, b, c});
  ASSERT_EQ(mig1("OLD").code, 0);
  ASSERT_EQ(mig2({"OLD"}).code, 0);
  const struct { int32_t rec; std::string at342; std::string at248; std::string at252; } cases[] = {
      {recs[0], "Mary   ", "A-\xE9", ""},
      {recs[1], "", "ABCD", "xyz"},
      {recs[2], "", "Q9", ""},
  };
  for (const auto& k : cases) {
    Bytes n = converted(k.rec);
    EXPECT_EQ(textAt(n, 342, 25), k.at342) << k.rec;
    // Compared as raw bytes because "ABCD" fills all four bytes of the field and leaves no
    // terminator. Only as many bytes as the expected text has are checked, so for "Q9" the last
    // two are not looked at.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&n[248]), 4).substr(0, k.at248.size()), k.at248) << k.rec;
    EXPECT_EQ(textAt(n, 252, 11), k.at252) << k.rec;
    // The name at 37 must equal itself without trailing blanks, even where 342 keeps them. For an
    // empty name find_last_not_of gives npos, and adding 1 wraps to 0, so the comparison is with
    // an empty string.
    EXPECT_EQ(textAt(n, 37, 18), textAt(n, 37, 18).substr(0, textAt(n, 37, 18).find_last_not_of(' ') + 1));
  }
}

TEST(Mig2, SortNamesAndReminderNames) {
  ScratchDir dir;
  const struct {
    const char* name1;
    const char* name2;
    // Goes to old offset 89. It replaces the reminder name only when the first name is a lone "-"
    // after trimming, the second is empty and this text is not.
    const char* alt;
    const char* stored1;
    const char* stored2;
    // The trimmed first name, one blank and the trimmed second name, cut to 15 characters. With 14
    // letters in the first name only the blank still fits; with 15 not even that. The blank is
    // there even when the second name is empty.
    const char* sortName;
    // At most 19 characters, joined by ", " only if there is a second name: 14 letters, the two
    // separator characters and "JOH" make 19. A name taken from old offset 89 is also padded with
    // blanks to 19, so the 16 characters of "ACME CORPORATION" get three.
    const char* reminder;
  } cases[] = {
      {"SMITH   ", "JOHN", "", "SMITH", "JOHN", "SMITH JOHN", "SMITH, JOHN"},
      {"ABCDEFGHIJKLMN", "JOHN", "", "ABCDEFGHIJKLMN", "JOHN", "ABCDEFGHIJKLMN ", "ABCDEFGHIJKLMN, JOH"},
      {"ABCDEFGHIJKLMNO", "JOHN", "", "ABCDEFGHIJKLMNO", "JOHN", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO, JO"},
      {"ABCDEFGHIJKLMNOPQRST", "X", "", "ABCDEFGHIJKLMNOPQRST", "X", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNOPQRS"},
      {"AB", "CDEFGHIJKLMNOPQ  ", "", "AB", "CDEFGHIJKLMNOPQ", "AB CDEFGHIJKLMN", "AB, CDEFGHIJKLMNOPQ"},
      {"", "JOHN", "", "", "JOHN", " JOHN", ", JOHN"},
      {"JONES", "", "", "JONES", "", "JONES ", "JONES"},
      {"     ", "   ", "", "", "", " ", ""},
      {"-", "", "ACME CORPORATION", "-", "", "- ", "ACME CORPORATION   "},
      {"-   ", "", "Vandelay Industries Import", "-", "", "- ", "Vandelay Industries"},
      {"-", "JOHN", "ACME", "-", "JOHN", "- JOHN", "-, JOHN"},
      {"-", "", "", "-", "", "- ", "-"},
  };
  std::vector<Bytes> olds;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Bytes c = oldContact(testsupport::concat("K", std::to_string(100 + i)), cases[i].name1, cases[i].name2);
    putText(c, 89, cases[i].alt);
    setSlot(c, 0, uint16_t(30000 + i), "s", "t", 'm');  // one reminder each, in case order
    olds.push_back(c);
  }
  std::vector<int32_t> recs = makeOldDatabase("OLD", olds);
  ASSERT_EQ(mig1("OLD").code, 0);
  Output o = mig2({"OLD"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, okErr(int(std::size(cases))));
  std::vector<Row> reminders = readTable("{x}{x}xx", ".rem", ".re", kReminderSize);
  // Exactly one reminder for each case is required before the loop below, which uses the case
  // number as an index into this list.
  ASSERT_EQ(reminders.size(), std::size(cases));
  // Reminders refer to contacts by their new record number, so the old numbers in recs must go
  // through the lookup pairs before they can be compared.
  std::map<int32_t, int32_t> newOf;
  for (auto [oldRec, newRec] : lookupPairs()) newOf[oldRec] = newRec;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    Bytes n = converted(recs[i]);
    EXPECT_EQ(textAt(n, 16, 21), k.stored1) << i;
    EXPECT_EQ(textAt(n, 37, 18), k.stored2) << i;
    EXPECT_EQ(textAt(n, 0, 16), k.sortName) << i;
    const Bytes& r = reminders[i].bytes;  // in `when` order, that is case order
    EXPECT_EQ(get32(&r[0]), uint32_t(30000 + i) << 16) << i;
    EXPECT_EQ(int32_t(get32(&r[4])), newOf[recs[i]]) << i;
    EXPECT_EQ(textAt(r, 9, 20), k.reminder) << i;
  }
}

TEST(Mig2, RemindersFromUsedSlotsOnly) {
  ScratchDir dir;
  Bytes a = fullOldContact();  // slots 3 (day 1) and 7 (day 40000)
  Bytes b = oldContact("B", "Brown", "");
  Bytes c = oldContact("C", "Clark", "Ann");
  // Slot 7 is filled before slot 3 on purpose: both have the same day, and the expected order
  // shows that reminders are added by slot number.
  setSlot(c, 7, 40000, "same", "same day as slot 3", 'Y');
  setSlot(c, 3, 40000, "first", "added first", 'Z');
  // The day alone decides whether a slot is used, so these texts must not lead to a reminder.
  setSlot(b, 0, 0, "empty", "day 0: no reminder", 'E');  // texts, but no day
  std::vector<int32_t> recs = makeOldDatabase("OLD", {a, b, c});
  ASSERT_EQ(mig1("OLD").code, 0);
  ASSERT_EQ(mig2({"OLD"}).code, 0);
  std::map<int32_t, int32_t> newOf;
  for (auto [oldRec, newRec] : lookupPairs()) newOf[oldRec] = newRec;

  // Whole reminder records, in `when` order (equal stamps in the order added).
  auto reminder = [](uint32_t when, int32_t contact, uint8_t slot, const std::string& name,
                     const std::string& shortText, const std::string& text, uint8_t mark) {
    // Layout of a reminder: stamp at 0, new contact number at 4, slot number at 8, name at 9,
    // short text at 29, text at 40, mark at 71. Bytes not set here are expected to be zero.
    Bytes r(kReminderSize, 0);
    put32(&r[0], when);
    put32(&r[4], uint32_t(contact));
    r[8] = slot;
    putText(r, 9, name);
    putText(r, 29, shortText);
    putText(r, 40, text);
    r[71] = mark;
    return r;
  };
  // The reminder pass walks the new contacts by sort name: Brown, Clark,
  // Smith; so Clark's reminders of day 40000 come before Smith's.
  const std::vector<Bytes> expect = {
      reminder(65536, newOf[recs[0]], 3, "Smith, John", "call", "call back about the order", 'X'),
      reminder(40000u << 16, newOf[recs[2]], 3, "Clark, Ann", "first", "added first", 'Z'),
      reminder(40000u << 16, newOf[recs[2]], 7, "Clark, Ann", "same", "same day as slot 3", 'Y'),
      reminder(40000u << 16, newOf[recs[0]], 7, "Smith, John", "write", "send the price list", ' '),
  };
  std::vector<Row> got = readTable("{x}{x}xx", ".rem", ".re", kReminderSize);
  ASSERT_EQ(got.size(), expect.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, expect[i]) << i;
  // The contact without a used slot keeps an empty tickler.
  Bytes nb = converted(recs[1]);
  // Slot 0 is converted like any other: its stamp is zero because its day is, but its short text
  // is still copied to 1116, four bytes into the slot.
  EXPECT_EQ(get32(&nb[1112]), 0u);
  EXPECT_EQ(textAt(nb, 1116, 11), "empty");
}

TEST(Mig2, LookupFileInOldIndexOrder) {
  ScratchDir dir;
  // Added C, A, D, B: the old index 0 (old 0) gives A, B, C, D.
  std::vector<int32_t> recs = makeOldDatabase(
      "OLD", {oldContact("C", "Zed", ""), oldContact("A", "Yan", ""), oldContact("D", "Xu", ""),
              oldContact("B", "Wu", "")});
  // Numbering starts at 2 because the data file keeps its catalog record ahead of the contacts.
  // The pairs expected below depend on these exact numbers.
  ASSERT_EQ(recs, (std::vector<int32_t>{2, 3, 4, 5}));
  ASSERT_EQ(mig1("OLD").code, 0);
  Output o = mig2({"OLD"});
  ASSERT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, okErr(4));
  // Old A (3) became new 2, B (5) new 3, C (2) new 4, D (4) new 5.
  const std::vector<std::pair<int32_t, int32_t>> expect = {{3, 2}, {5, 3}, {2, 4}, {4, 5}};
  EXPECT_EQ(lookupPairs(), expect);
  // 2 bytes plus 8 for each pair of four-byte record numbers: 34 bytes for four contacts.
  EXPECT_EQ(readFile("{x}{x}xx.xxx").size(), 2u + 8 * 4);
  std::map<int32_t, Bytes> news = newContacts();
  // The pairs alone could be right while the records are not, so the contents are checked too: new
  // 2 must be old A, named "Yan", and new 5 old D, named "Xu".
  EXPECT_EQ(textAt(news[2], 16, 21), "Yan");
  EXPECT_EQ(textAt(news[5], 16, 21), "Xu");
}

// ---- failures ----

TEST(Mig2, Usage) {
  ScratchDir dir;
  // One argument too few and one too many: both must give the usage text on the error output and
  // exit code 1.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"A", "B"}}) {
    Output o = mig2(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Usage: mig2 <database>\n\n");
  }
}

TEST(Mig2, OldDatabaseMissingEmptyOrCorrupt) {
  {
    ScratchDir dir;
    Output o = mig2({"OLD"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "ERROR: Couldn't open OLD\n");
  }
  {
    ScratchDir dir;
    // mig1 accepts a database without contacts, so the refusal checked here comes from mig2
    // itself. It must come before the first progress line and leave no lookup file.
    makeOldDatabase("OLD", {});
    ASSERT_EQ(mig1("OLD").code, 0);
    Output o = mig2({"OLD"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "ERROR: Not any records or database OLD corrupt\n");
    EXPECT_FALSE(fs::exists("{x}{x}xx.xxx"));
  }
  {
    ScratchDir dir;
    makeOldDatabase("OLD", {oldContact("A", "A", "")});
    ASSERT_EQ(mig1("OLD").code, 0);
    // Index 2 is saved with one key and put back after a second contact has been added, so it
    // disagrees with the data file and the other indices. mig2 must refuse this with the same
    // message as for an empty database.
    fs::copy_file("OLD.nx2", "saved.nx2");
    addRecords("OLD", ".dt", ".nx", {oldContact("B", "B", "")});
    fs::copy_file("saved.nx2", "OLD.nx2", fs::copy_options::overwrite_existing);
    Output o = mig2({"OLD"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "ERROR: Not any records or database OLD corrupt\n");
  }
}

TEST(Mig2, TemporaryTablesMissing) {
  {
    ScratchDir dir;
    makeOldDatabase("OLD", {oldContact("A", "A", "")});
    // The progress line comes before the error because the old database is opened and checked
    // before the temporary tables are. The library's own message follows the stage's text
    // directly, without a line break.
    Output o = mig2({"OLD"});  // mig1 not run
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "Transferring contact information\n"
              "ERROR: Cannot open new database {x}{x}xxbtOpen: file {x}{x}xx.dt does not exist");
  }
  {
    ScratchDir dir;
    makeOldDatabase("OLD", {oldContact("A", "A", ""), oldContact("B", "B", "")});
    ASSERT_EQ(mig1("OLD").code, 0);
    // Only the reminder table is missing, so the contact pass runs to its last counter, 0000, and
    // the failure comes when the reminder pass is about to start.
    fs::remove("{x}{x}xx.rem");
    Output o = mig2({"OLD"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Transferring contact information\n0001\r0000\rERROR: Cannot open reminder database {x}{x}xx");
    EXPECT_FALSE(fs::exists("{x}{x}xx.xxx"));
    // The stage stops at once: the contacts added so far stay in the data
    // file (catalog record and two contacts), which is left open.
    EXPECT_EQ(readFile("{x}{x}xx.dt").size(), 198u + 3 * kNewContactSize);
  }
}

// The temporary tables made by hand, with index 0 refusing duplicates.
void strictTempTables(bool strictContacts, bool strictReminders) {
  // These tables take the place of a mig1 run. Each entry begins with the offset and length of a
  // key in the record, and an entry with offset -1 closes the list. Index 0 is the sort name for
  // contacts and the stamp for reminders, so these are the values that may not repeat in a strict
  // table.
  const isam::KeyDef contactKeys[] = {{0, 16, 1},   {114, 16, 1}, {252, 11, 1}, {440, 4, 9},
                                      {408, 16, 1}, {424, 16, 1}, {-1, 0, 0}};
  const isam::KeyDef remKeys[] = {{0, 4, 4}, {-1, 0, 0}};
  // The extensions are a setting of the library that btCreate picks up, so they must be set before
  // each table is created. Both tables share one base name and differ only in their extensions.
  setExt(".dt", ".nx");
  ASSERT_EQ(isam::btCreate("{x}{x}xx", kNewContactSize, contactKeys, strictContacts ? 0 : 1), 1);
  setExt(".rem", ".re");
  ASSERT_EQ(isam::btCreate("{x}{x}xx", kReminderSize, remKeys, strictReminders ? 0 : 1), 1);
  setExt(".dt", ".nx");
}

TEST(Mig2, ContactNotAddedStopsTheStage) {
  ScratchDir dir;
  // Two contacts with the same sort name in a table whose index 0 refuses
  // duplicates: btAdd answers 0 for the second, which must not pass.
  makeOldDatabase("OLD", {oldContact("A", "SAME", ""), oldContact("B", "SAME", "")});
  strictTempTables(true, false);
  Output o = mig2({"OLD"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Transferring contact information\n0001\r0000\r"
            "FATAL ERROR ADDING CONTACTS - OUT OF DISK SPACE!\nQUITTING CONVERSION NOW\n"
            "btAdd: could not insert key #1\n");
  EXPECT_FALSE(fs::exists("{x}{x}xx.xxx"));
  EXPECT_EQ(readTable("{x}{x}xx", ".dt", ".nx", kNewContactSize).size(), 1u);
}

// The pass goes on and the lookup file is written, but the stage fails at
// its end: a reminder table with records missing is no success.
TEST(Mig2, ReminderNotAddedIsReportedAndSkippedAndFailsTheStage) {
  ScratchDir dir;
  Bytes c = oldContact("A", "Adams", "");
  setSlot(c, 2, 33000, "a", "first", 'a');
  // Same day as slot 2 and therefore the same stamp, which the strict index 0 refuses. Slot 9, a
  // day later, must still be added after that failure.
  setSlot(c, 5, 33000, "b", "same stamp", 'b');
  setSlot(c, 9, 33001, "c", "later", 'c');
  makeOldDatabase("OLD", {c});
  strictTempTables(false, true);
  Output o = mig2({"OLD"});
  EXPECT_EQ(o.code, 1);
  // Each refused reminder is reported on the standard output as it happens; the total goes to the
  // error output at the end, after the lookup file message.
  EXPECT_EQ(o.out, "ERROR in adding reminder: btAdd: could not insert key #0\n");
  EXPECT_EQ(o.err, okErr(1) + "ERROR: 1 reminders could not be added\n");
  EXPECT_TRUE(isam::fileExists("{x}{x}xx.xxx"));
  std::vector<Row> rems = readTable("{x}{x}xx", ".rem", ".re", kReminderSize);
  ASSERT_EQ(rems.size(), 2u);
  EXPECT_EQ(rems[0].bytes[8], 2);
  EXPECT_EQ(rems[1].bytes[8], 9);
}

// Runs a stage's entry with the database name OLD.
int runStage(int (*stage)(int, char**)) {
  char prog[] = "stage", name[] = "OLD";
  char* argv[] = {prog, name, nullptr};
  return stage(2, argv);
}

// Writes of one file fail in the child that runs mig2: those at offset
// `from` or beyond, with errno `err`.
struct WriteFault {
  const char* file;
  off_t from;
  int err;
};
WriteFault writeFault{};
ssize_t failWritesOf(int fd, const void* buf, size_t n, off_t off) {
  if (testsupport::fileNameOf(fd) == writeFault.file && off >= writeFault.from) {
    errno = writeFault.err;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

// A reminder whose addition fails (-1, not a refusal) ends the stage at
// once: the pass does not go on over a table that could not be written, no
// lookup file is written. Nothing reached the reminder table: its data file
// could not take the mark.
TEST(Mig2, FailedReminderStopsTheStage) {
  ScratchDir dir;
  Bytes c = oldContact("A", "Adams", "");
  setSlot(c, 2, 33000, "a", "first", 'a');
  setSlot(c, 9, 33001, "c", "later", 'c');
  makeOldDatabase("OLD", {c, oldContact("B", "Baker", "")});
  ASSERT_EQ(mig1("OLD").code, 0);
  Output o = inChild([] {
    writeFault = {"{x}{x}xx.rem", 0, ENOSPC};  // the reminder data file
    isam::sysio::writeHook = failWritesOf;
    return runStage(convert::mig2Main);
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "ERROR in adding reminder: btAdd: data write failed\n");
  EXPECT_EQ(o.err, "Transferring contact information\n0001\r0000\rCreating tickler file\n0001\r");
  EXPECT_FALSE(fs::exists("{x}{x}xx.xxx"));
  const Bytes rem = readFile("{x}{x}xx.rem");
  ASSERT_GE(rem.size(), 198u);
  EXPECT_EQ(rem[10], 0);
  EXPECT_EQ(rem.size(), 198u + 72u);  // the catalog record alone
}

// The contacts reach the file together after the walk: when that write
// fails, they are lost as a contact that is not added, with the same lines,
// before any reminder or the lookup file is written.
TEST(Mig2, HeldContactsThatCannotBeWrittenStopTheStage) {
  ScratchDir dir;
  makeOldDatabase("OLD", {oldContact("A", "Adams", ""), oldContact("B", "Baker", "")});
  ASSERT_EQ(mig1("OLD").code, 0);
  Output o = inChild([] {
    writeFault = {"{x}{x}xx.dt", 198, EIO};  // the contact slots; the header takes the mark
    isam::sysio::writeHook = failWritesOf;
    return runStage(convert::mig2Main);
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Transferring contact information\n0001\r0000\r"
            "FATAL ERROR ADDING CONTACTS - OUT OF DISK SPACE!\nQUITTING CONVERSION NOW\n"
            "the record was not added: Input/output error\n");
  EXPECT_FALSE(fs::exists("{x}{x}xx.xxx"));
  const Bytes dt = readFile("{x}{x}xx.dt");
  ASSERT_GE(dt.size(), 198u);
  EXPECT_EQ(dt[10], 1);  // the mark stays
}

// The commits of a run as its sync hook sees them, in order: the file's
// name, or "folder" for a folder.
std::string commits;
int noteCommit(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    commits += "folder ";
  } else {
    commits += testsupport::fileNameOf(fd) + " ";
  }
  return ::fsync(fd);
}

// The header file that mig1 writes and the lookup file that mig2 writes
// are committed, and their folder after them, before the stage ends.
TEST(Mig2, HeaderAndLookupFilesAreCommittedWithTheirFolder) {
  ScratchDir dir;
  makeOldDatabase("OLD", {oldContact("A", "Adams", ""), oldContact("B", "Baker", "")});
  const struct {
    int (*stage)(int, char**);
    const char* file;
  } cases[] = {{convert::mig1Main, "{x}{x}xx.hdr"}, {convert::mig2Main, "{x}{x}xx.xxx"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Output o = inChild([&c] {
      isam::sysio::syncHook = noteCommit;
      const int code = runStage(c.stage);
      std::fprintf(stdout, "%s", commits.c_str());
      return code;
    });
    ASSERT_EQ(o.code, 0) << o.err;
    const size_t file = o.out.rfind(std::string(c.file) + " ");
    ASSERT_NE(file, std::string::npos) << o.out;
    EXPECT_NE(o.out.find("folder ", file), std::string::npos) << o.out;
  }
}

TEST(Mig2, TooManyContactsForTheLookupTable) {
  // 8191 contacts need 65,528 bytes of table: refused before any transfer,
  // by mig1 already, before it creates anything, and by mig2 itself.
  const char* const memory = "ERROR: Not enough memory to convert.\nTry splitting up the database\n";
  // The table needs 8 bytes for each contact: 8190 contacts take 65,520 bytes and pass, and one
  // more is refused. This pins the limit from both sides.
  for (int contacts : {8190, 8191}) {
    ScratchDir dir;
    std::vector<Bytes> many;
    for (int i = 0; i < contacts; ++i) many.push_back(oldContact(std::to_string(i), "N", ""));
    makeOldDatabase("OLD", many);
    Output o = mig1("OLD");
    if (contacts == 8190) {
      EXPECT_EQ(o.code, 0) << o.err;
      continue;
    }
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, memory);
    EXPECT_FALSE(fs::exists("{x}{x}xx.hdr"));
    EXPECT_FALSE(fs::exists("{x}{x}xx.dt"));
    // mig1 has created no temporary tables, yet mig2 reports the memory error and not a missing
    // table. Its size check thus comes before it opens them and before the first progress line.
    o = mig2({"OLD"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, memory);
    EXPECT_FALSE(fs::exists("{x}{x}xx.xxx"));
  }
}

// ---- the sample database through both stages ----

TEST(Mig2, SampleDatabaseThroughBothStages) {
  ScratchDir dir;
  const std::vector<std::string> args = {"CONTACT", "--seed",  "7",  "--contacts", "40", "--notes",
                                         "10",      "--logs",  "10", "--free",     "5"};
  // The same seed gives the same database.
  fs::create_directory("again");
  // The second database is made in a directory of its own, so both runs can use the same name and
  // arguments and their files can be compared byte for byte.
  fs::current_path("again");
  ASSERT_EQ(run(MKOLDDB_PATH, args).code, 0);
  fs::current_path("..");
  Output g = run(MKOLDDB_PATH, args);
  ASSERT_EQ(g.code, 0) << g.err;
  EXPECT_EQ(g.out, "CONTACT: 40 contacts (5 deleted again), 10 notes, 10 letters & calls\n");
  for (const char* f : {"CONTACT.hdr", "CONTACT.dt", "CONTACT.nx0", "CONTACT.nx4", "CONTACT.not", "CONTACT.log"})
    EXPECT_EQ(readFile(f), readFile(std::string("again/") + f)) << f;

  Output o = mig1("CONTACT");
  ASSERT_EQ(o.code, 0) << o.err;
  o = mig2({"CONTACT"});
  ASSERT_EQ(o.code, 0) << o.err;
  // 40 contacts less the 5 deleted again leave 35, and only those may be counted and converted.
  EXPECT_EQ(o.err, okErr(35));
  auto pairs = lookupPairs();
  ASSERT_EQ(pairs.size(), 35u);
  // Every old contact once, every new one once; names carried, trimmed.
  std::map<int32_t, Bytes> olds;
  for (Row& r : readTable("CONTACT", ".dt", ".nx", kOldContactSize)) olds[r.rec] = r.bytes;
  std::map<int32_t, Bytes> news = newContacts();
  std::map<int32_t, int> seenNew;
  int reminders = 0;
  for (auto [o2, n] : pairs) {
    ASSERT_EQ(olds.count(o2), 1u) << o2;
    ASSERT_EQ(news.count(n), 1u) << n;
    // The count must be 1 the first time a new record number is met; a second pair leading to the
    // same new contact would make it 2.
    EXPECT_EQ(++seenNew[n], 1) << n;
    std::string name1 = textAt(olds[o2], 16, 21);
    // For a name of blanks only, find_last_not_of gives npos, which wraps to 0 when 1 is added,
    // and the whole name is erased.
    name1.erase(name1.find_last_not_of(' ') + 1);
    EXPECT_EQ(textAt(news[n], 16, 21), name1);
    // Counts the slots with a day other than 0 in the old contacts; the reminder table must hold
    // exactly that many records at the end.
    for (int i = 0; i < 15; ++i) reminders += get16(&olds[o2][size_t(545 + 45 * i)]) != 0;
  }
  EXPECT_EQ(readTable("{x}{x}xx", ".rem", ".re", kReminderSize).size(), size_t(reminders));
}

}  // namespace

namespace {

using namespace conv1;

TEST(Mig2, LongNamesAndDirectoryParts) {
  ScratchDir dir;
  fs::create_directory("old");
  makeOldDatabase("old/CONTACTDATABASE", {oldContact("A", "Adams", ""), oldContact("B", "Baker", "")});
  ASSERT_EQ(run(MIG1_PATH, {"old/CONTACTDATABASE"}).code, 0);
  Output o = run(MIG2_PATH, {"old/CONTACTDATABASE"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The contacts were added in key order, so old and new record numbers agree, both starting at 2.
  EXPECT_EQ(lookupPairs(), (std::vector<std::pair<int32_t, int32_t>>{{2, 2}, {3, 3}}));
  // 61 characters, one more than the longest name accepted. The name must be refused with its own
  // message, not with one about a database that cannot be opened.
  const std::string tooLong(61, 'N');
  o = run(MIG2_PATH, {tooLong});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "ERROR: database name " + tooLong + " is too long (at most 60 characters)\n");
}

TEST(Mkolddb, CommandLine) {
  ScratchDir dir;
  Output o = run(MKOLDDB_PATH, {"--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("Usage: mkolddb NAME [--seed S] [--contacts N] [--notes N] [--logs N] [--free K]\n", 0), 0u);
  const struct {
    std::vector<std::string> args;
    const char* err;  // the first line; "Try 'mkolddb --help'." follows
  } bad[] = {
      {{}, "mkolddb: no database name given\n"},
      {{"DB", "--seed"}, "mkolddb: option '--seed' needs a value\n"},
      {{"DB", "--contacts", "8191"}, "mkolddb: bad value for --contacts: '8191' (a number from 0 to 8190)\n"},
      {{"DB", "--contacts", "5", "--free", "5"}, "mkolddb: bad value for --free: '5' (below --contacts, 5)\n"},
      {{"DB", "--colour", "red"}, "mkolddb: unknown option '--colour'\n"},
      {{"DB", "--notes", "-1"}, "mkolddb: bad value for --notes: '-1' (a number from 0 to 1000000)\n"},
      {{"DB", "--logs", "7x"}, "mkolddb: bad value for --logs: '7x' (a number from 0 to 1000000)\n"},
      {{"DB", "EB"}, "mkolddb: unexpected argument 'EB'\n"},
  };
  for (const auto& c : bad) {
    o = run(MKOLDDB_PATH, c.args);
    EXPECT_EQ(o.code, 2) << c.err;
    EXPECT_EQ(o.err, std::string(c.err) + "Try 'mkolddb --help'.\n");
    EXPECT_EQ(o.out, "") << c.err;
    EXPECT_FALSE(fs::exists("DB.dt"));
  }
  // Defaults, and a second run over existing files fails.
  o = run(MKOLDDB_PATH, {"DB"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "DB: 50 contacts (0 deleted again), 100 notes, 100 letters & calls\n");
  EXPECT_EQ(readTable("DB", ".not", ".nt", kNoteSize).size(), 100u);
  EXPECT_EQ(readTable("DB", ".log", ".lo", kLogSize).size(), 100u);
  EXPECT_EQ(run(MKOLDDB_PATH, {"DB"}).code, 1);
}

// The names in a directory, sorted, with the bytes of regular files and the
// targets of links.
std::vector<std::string> dirState() {
  std::vector<std::string> got;
  for (const auto& e : fs::directory_iterator(".")) {
    const std::string n = e.path().filename().string();
    got.push_back(e.is_symlink() ? n + " -> " + fs::read_symlink(e.path()).string() : n + " " + slurp(n.c_str()));
  }
  std::sort(got.begin(), got.end());
  return got;
}

TEST(Mkolddb, ChecksEveryNameFirstAndLeavesNothingBehind) {
  // Each case: what the directory holds before, the arguments, the message.
  // A refused or failed run leaves the directory as it was.
  const std::string sixty(60, 'N');
  const struct {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"the last contacts index exists", [] { std::ofstream("B.nx3") << "mine"; }, {"B"},
       "mkolddb: B.nx3 already exists (the database's files must not exist yet)\n"},
      {"a lone header exists", [] { std::ofstream("F.hdr") << "keep me"; }, {"F"},
       "mkolddb: F.hdr already exists (the database's files must not exist yet)\n"},
      {"the letters & calls index is a link that leads nowhere", [] { fs::create_symlink("gone/x", "L.lo0"); },
       {"L"}, "mkolddb: L.lo0 already exists (the database's files must not exist yet)\n"},
      {"a name one too long", [] {}, {sixty + "X"},
       "mkolddb: database name " + sixty + "X is too long (at most 60 characters)\n"},
      // The header fits, the contacts' data file does not: a write fails
      // halfway (the limit is in blocks of 512 or 1024 bytes).
      {"a write fails halfway", [] {}, {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 30; exec \"$0\" W", MKOLDDB_PATH},
       "mkolddb: adding a contact: "},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    c.before();
    const auto before = dirState();
    const bool viaShell = c.args[0] == "/bin/sh";
    const Output o = viaShell ? run(c.args[0], {c.args.begin() + 1, c.args.end()}) : run(MKOLDDB_PATH, c.args);
    EXPECT_EQ(o.code, 1) << c.what;
    EXPECT_EQ(o.out, "") << c.what;
    if (viaShell) EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << c.what << ": " << o.err;
    else EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_EQ(dirState(), before) << c.what;
  }
  // A name without a file part is refused as usage; nothing is made (an
  // empty one would give the hidden files .hdr, .dt, ...).
  for (const std::string& bad : {std::string(""), std::string("D/"), std::string("."), std::string("D/..")}) {
    ScratchDir dir;
    fs::create_directory("D");
    const Output o = run(MKOLDDB_PATH, {bad});
    EXPECT_EQ(o.code, 2) << "'" << bad << "'";
    EXPECT_EQ(o.err, "mkolddb: bad database name: '" + bad + "' (a name without extension)\nTry 'mkolddb --help'.\n");
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1) << "'" << bad << "'";
    EXPECT_TRUE(fs::is_empty("D")) << "'" << bad << "'";
  }
  // The longest name is taken.
  ScratchDir dir;
  const Output o = run(MKOLDDB_PATH, {sixty, "--contacts", "3", "--notes", "1", "--logs", "1"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(sixty + ".lo0"));
}

TEST(Mkolddb, SampleHasTheCasesTheConversionMustMeet) {
  ScratchDir dir;
  ASSERT_EQ(run(MKOLDDB_PATH, {"DB", "--seed", "3", "--contacts", "200", "--free", "10"}).code, 0);
  std::vector<Row> contacts = readTable("DB", ".dt", ".nx", kOldContactSize);
  ASSERT_EQ(contacts.size(), 190u);
  int trailing = 0, emptyName2 = 0, dashWithAlt = 0, tickler = 0;
  std::map<int32_t, bool> live;
  for (const Row& r : contacts) {
    // Remembers which record numbers still hold a contact, so that the notes and logs below can be
    // checked against them.
    live[r.rec] = true;
    std::string n1 = textAt(r.bytes, 16, 21), n2 = textAt(r.bytes, 37, 18);
    trailing += !n1.empty() && n1.back() == ' ';
    emptyName2 += n2.empty();
    // A first name made of a dash and nothing but blanks, with a text at 89: the search for
    // another character starts at position 1, just behind the dash. This is the kind of contact
    // whose reminder name may come from offset 89.
    dashWithAlt += n1.rfind("-", 0) == 0 && n1.find_first_not_of(" ", 1) == std::string::npos &&
                   !textAt(r.bytes, 89, 35).empty();
    for (int i = 0; i < 15; ++i) tickler += get16(&r.bytes[size_t(545 + 45 * i)]) != 0;
  }
  EXPECT_GT(trailing, 0);
  EXPECT_GT(emptyName2, 0);
  EXPECT_GT(dashWithAlt, 0);
  EXPECT_GT(tickler, 0);
  int orphanNotes = 0, orphanLogs = 0;
  // A note, like a log record, begins with the number of its contact. It counts as an orphan when
  // no live contact has that number; the sample must contain some of both kinds.
  for (const Row& r : readTable("DB", ".not", ".nt", kNoteSize)) orphanNotes += !live.count(int32_t(get32(&r.bytes[0])));
  for (const Row& r : readTable("DB", ".log", ".lo", kLogSize)) orphanLogs += !live.count(int32_t(get32(&r.bytes[0])));
  EXPECT_GT(orphanNotes, 0);
  EXPECT_GT(orphanLogs, 0);
  EXPECT_EQ(get16(readFile("DB.hdr").data()), 12859);
  EXPECT_EQ(readFile("DB.hdr").size(), size_t(kOldHeaderSize));
}

}  // namespace

namespace {

using namespace conv1;

TEST(Mig2, OldTableOfAnotherRecordSizeOverrunsNothing) {
  ScratchDir dir;
  // A wrong old file: 4000-byte records. The stage reads them whole and
  // uses the first 1228 bytes (this test matters most under the sanitizers).
  writeFile("OLD.hdr", oldHeader());
  setExt(".dt", ".nx");
  ASSERT_EQ(isam::btCreate("OLD", 4000, kOldContactKeys, 1), 1);
  setExt(".not", ".nt");
  ASSERT_EQ(isam::btCreate("OLD", kNoteSize, kOldByContact, 1), 1);
  // The bytes behind the contact are filled with "z" and not zeros, so text read from beyond the
  // first 1228 bytes would be visible. The real contact is then copied over the front.
  Bytes big(4000, 'z');
  Bytes c = oldContact("A", "Adams", "Ann");
  std::copy(c.begin(), c.end(), big.begin());
  std::vector<int32_t> recs = addRecords("OLD", ".dt", ".nx", {big});
  ASSERT_EQ(run(MIG1_PATH, {"OLD"}).code, 0);
  Output o = run(MIG2_PATH, {"OLD"});
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<Row> news = readTable("{x}{x}xx", ".dt", ".nx", kNewContactSize);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(textAt(news[0].bytes, 0, 16), "Adams Ann");
}

}  // namespace

namespace {

using namespace conv1;

TEST(Mig2, NewContactTableOutOfStep) {
  ScratchDir dir;
  makeOldDatabase("OLD", {oldContact("A", "Adams", "")});
  ASSERT_EQ(run(MIG1_PATH, {"OLD"}).code, 0);
  // Index 3 of the new contact table one key short of its data file.
  fs::copy_file("{x}{x}xx.nx3", "saved.nx3");
  Bytes extra(kNewContactSize, 0);
  putText(extra, 0, "EXTRA");
  addRecords("{x}{x}xx", ".dt", ".nx", {extra});
  fs::copy_file("saved.nx3", "{x}{x}xx.nx3", fs::copy_options::overwrite_existing);
  Output o = run(MIG2_PATH, {"OLD"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // The counter 0000 comes before the error, so the fault in the new table is found during the
  // transfer and not when the table is opened. No lookup file may be left behind.
  EXPECT_EQ(o.err,
            "Transferring contact information\n0000\r"
            "ERROR: New database {x}{x}xx corrupt\nbtSize: Indices out of sync");
  EXPECT_FALSE(fs::exists("{x}{x}xx.xxx"));
}

}  // namespace
