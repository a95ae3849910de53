// fixture.cpp — databases for the exporter's tests and readers of
// what it writes.
#include "fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "test_support.h"
#include "export/dbexport.h"

namespace dbexport_test {

namespace fs = std::filesystem;

// From the record layouts of both generations, field by field.
const TestTable kContacts{
    "contacts", ".dt", 1825,
    {{"sortName", 't', 0, 16},     {"name1", 't', 16, 21},       {"name2", 't', 37, 18},
     {"text55", 't', 55, 13},      {"text68", 't', 68, 46},      {"altName", 't', 114, 46},
     {"text160", 't', 160, 31},    {"text191", 't', 191, 31},    {"text222", 't', 222, 26},
     {"code248", 't', 248, 4},     {"key252", 't', 252, 11},     {"text263", 't', 263, 16},
     {"text279", 't', 279, 21},    {"text300", 't', 300, 42},    {"text342", 't', 342, 25},
     {"text367", 't', 367, 41},    {"key408", 't', 408, 16},     {"key424", 't', 424, 16},
     {"number440", 'I', 440, 4},   {"texts444_0", 't', 444, 25}, {"texts444_1", 't', 469, 25},
     {"texts444_2", 't', 494, 25}, {"texts444_3", 't', 519, 25}, {"texts444_4", 't', 544, 25},
     {"texts444_5", 't', 569, 25}, {"value1082", 'i', 1082, 4},  {"value1086", 'h', 1086, 2},
     {"value1088", 'h', 1088, 2},  {"value1090", 'h', 1090, 2},  {"noteCount", 'H', 1094, 2},
     {"logCountOther", 'H', 1096, 2}, {"logCountSR", 'H', 1098, 2}, {"logLastRec", 'I', 1102, 4},
     {"logSumOther", 'i', 1106, 4}, {"value1817", 'i', 1817, 4}, {"value1821", 'i', 1821, 4}}};
// Offsets count from the start of a slot, not of the record; expectedTickler adds kTicklerAt plus
// the slot number times kTicklerSize. The last column ends at 46 + 1 = 47, the slot size.
const std::vector<TestCol> kTicklerSlot{
    {"when", 'w', 0, 4}, {"whenRaw", 'r', 0, 4}, {"shortText", 't', 4, 11}, {"text", 't', 15, 31},
    {"mark", 'b', 46, 1}};
const TestTable kNotes{"notes", ".not", 259, {{"contactRec", 'l', 0, 4}, {"value4", 'i', 4, 4}, {"text", 't', 8, 251}}};
const TestTable kLetters{"letters_calls", ".log", 54,
                         {{"contactRec", 'l', 0, 4},
                          {"kind", 'c', 4, 1},
                          {"value5", 'i', 5, 4},
                          {"amount", 'i', 9, 4},
                          {"text", 't', 13, 41}}};
// Packed without gaps: 71 + 1 = 72 bytes. The link stands at offset 4 here, not at 0 as in the
// notes and letters, because the stamp comes first.
const TestTable kReminders{"reminders", ".rem", 72,
                           {{"when", 'w', 0, 4},
                            {"whenRaw", 'r', 0, 4},
                            {"contactRec", 'l', 4, 4},
                            {"slot", 'b', 8, 1},
                            {"name", 't', 9, 20},
                            {"shortText", 't', 29, 11},
                            {"text", 't', 40, 31},
                            {"mark", 'b', 71, 1}}};
// The record size 1228 also tells expectedTickler to use the old slot layout, so it must stay
// different from that of kContacts.
const TestTable kOldContacts{
    "contacts", ".dt", 1228,
    {{"key0", 't', 0, 16},         {"name1", 't', 16, 21},       {"name2", 't', 37, 18},
     {"text55", 't', 55, 13},      {"text68", 't', 68, 21},      {"altName", 't', 89, 35},
     {"text124", 't', 124, 31},    {"text155", 't', 155, 31},    {"text186", 't', 186, 16},
     {"code202", 't', 202, 4},     {"key206", 't', 206, 11},     {"text217", 't', 217, 16},
     {"text233", 't', 233, 21},    {"text254", 't', 254, 21},    {"text275", 't', 275, 21},
     {"text296", 't', 296, 41},    {"key337", 't', 337, 16},     {"key353", 't', 353, 16},
     {"number369", 'H', 369, 2},   {"texts371_0", 't', 371, 25}, {"texts371_1", 't', 396, 25},
     {"texts371_2", 't', 421, 25}, {"texts371_3", 't', 446, 25}, {"texts371_4", 't', 471, 25},
     {"texts371_5", 't', 496, 25}, {"value521", 'i', 521, 4},    {"value525", 'h', 525, 2},
     {"value527", 'h', 527, 2},    {"value529", 'h', 529, 2},    {"value531", 'h', 531, 2},
     {"logCountOther", 'H', 533, 2}, {"logCountSR", 'H', 535, 2}, {"value537", 'i', 537, 4},
     {"logSumOther", 'i', 541, 4}, {"value1220", 'i', 1220, 4},  {"value1224", 'i', 1224, 4}}};
// A two-byte day number replaces the stamp, so there is no raw companion column: 2 + 11 + 31 + 1 =
// 45 bytes.
const std::vector<TestCol> kOldTicklerSlot{
    {"dayNumber", 'd', 0, 2}, {"shortText", 't', 2, 11}, {"text", 't', 13, 31}, {"mark", 'b', 44, 1}};

namespace {

// Code page 437 above 0x7F, from its chart: the characters the tests use.
const struct {
  // Both conversion directions search this table, so a new non-ASCII character in kTexts needs an
  // entry here or the test fails in toCp437.
  uint8_t byte;
  const char* utf8;
} kCp437[] = {
    {0x81, "ü"}, {0x82, "é"}, {0x84, "ä"}, {0x8E, "Ä"}, {0x94, "ö"}, {0x99, "Ö"}, {0x9A, "Ü"},
    {0x9B, "¢"}, {0xE1, "ß"}, {0xE4, "Σ"}, {0xB0, "░"}, {0xB2, "▓"}, {0xB3, "│"}, {0xBF, "┐"},
    {0xC0, "└"}, {0xC4, "─"}, {0xD9, "┘"}, {0xDA, "┌"}, {0xDB, "█"},
};

// Reads n bytes, at most 4, with the lowest first, whatever the alignment of p: the bytes 34 12
// give 0x1234.
uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts a leap day at the
  // very end of the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // March becomes month 0. 153 days per five months yields the uneven month starts: 1 April gives
  // (153 * 1 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 1 March of year 0 to
  // 1970-01-01. For 1899-12-31 the result is 4 * 146097 + 109512 - 719468 = -25568.
  return era * 146097 + int64_t(doe) - 719468;
}

// The high half of a stamp is the day and the low half the time in units of two seconds. 43199 is
// 23:59:58 and passes; 43200 would be 24:00:00 and fails.
bool stampValid(uint32_t stamp) { return (stamp >> 16) != 0 && (stamp & 0xFFFF) * 2 < 86400; }

// Expects a stamp that passed stampValid, as decode checks first. 1 << 16 | 43199 becomes
// 1900-01-01T23:59:58.
std::string stampText(uint32_t stamp) {
  const uint32_t day = stamp >> 16, seconds = (stamp & 0xFFFF) * 2;
  char t[40];
  std::snprintf(t, sizeof t, "T%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return isoDate(day) + t;
}

// Turns one column's bytes into the cell a reader should see. An empty text stays an 's' cell with
// an empty string; only links, days and stamps can become 'n'.
Cell decode(const TestCol& c, const uint8_t* base) {
  const uint8_t* p = base + c.off;
  switch (c.kind) {
    case 't':
    case 'c':
      return {'s', 0, fromCp437(p, c.len)};
    case 'b':
      return {'i', p[0], ""};
    case 'h':
      // The cast restores the sign, so FF FF is -1 here but 65535 under 'H'.
      return {'i', int16_t(le(p, 2)), ""};
    case 'H':
      return {'i', le(p, 2), ""};
    case 'i':
      return {'i', int32_t(le(p, 4)), ""};
    case 'I':
      return {'i', le(p, 4), ""};
    case 'l':
      return le(p, 4) == 0 ? Cell{'n', 0, ""} : Cell{'i', le(p, 4), ""};
    case 'd':
      return le(p, 2) == 0 ? Cell{'n', 0, ""} : Cell{'s', 0, isoDate(le(p, 2))};
    case 'w':
      return !stampValid(le(p, 4)) ? Cell{'n', 0, ""} : Cell{'s', 0, stampText(le(p, 4))};
    case 'r':
      // Complements 'w' over the same four bytes: a nonzero stamp shows up in exactly one of the
      // two columns, and a zero stamp leaves both empty.
      return le(p, 4) == 0 || stampValid(le(p, 4)) ? Cell{'n', 0, ""} : Cell{'i', le(p, 4), ""};
  }
  // Reached only by a kind with no case above, that is, by a mistake in a column table.
  ADD_FAILURE() << "kind " << c.kind;
  return {};
}

// Slots 2.. of a data file that are not free (no deletion marker).
std::vector<std::pair<int32_t, const uint8_t*>> recordsOf(const Bytes& file, int size) {
  static const uint8_t kMarker[5] = {0x1B, 'd', 'e', 'l', 0x1B};
  // The pointers lead into the caller's buffer, so the file bytes must outlive the result.
  std::vector<std::pair<int32_t, const uint8_t*>> out;
  // Slot n starts at 198 + (n - 1) * size, so slot 2 of a 1825-byte table is at 2023. The division
  // drops an incomplete slot at the end. The file must hold at least 198 bytes, because the
  // subtraction is unsigned.
  const size_t slots = (file.size() - 198) / size_t(size);
  for (size_t n = 2; n <= slots; ++n) {
    const uint8_t* rec = file.data() + 198 + (n - 1) * size_t(size);
    if (std::memcmp(rec, kMarker, 5) != 0) out.emplace_back(int32_t(n), rec);
  }
  return out;
}

// Texts with the characters that need care in every output.
const char* const kTexts[] = {
    "Müller, Hans",  "say \"hi\"",   "two\r\nlines", "only\nLF",     "┌──┐│█│└──┘", "Straße",
    "ÄÖÜ äöü é",     "a,b,\"c\"",    "",             "plain",        "trailing  ",  "\"",
    ",",             "ctrl\x01\x1b\ttab", "░▓ Σ ¢",   "Öl Über",      "x",           "\r",
};
// fill takes each draw modulo this count, so adding or removing a text changes which texts land in
// the whole generated database.
constexpr int kTextCount = int(sizeof kTexts / sizeof kTexts[0]);

// A linear congruential generator that relies on 64-bit wraparound. The same seed always gives the
// same sequence, which makes the generated records repeatable.
struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the upper 31 bits, so a result is always below 2^31.
    return uint32_t(s >> 33);
  }
};

// room includes the terminator. The cut comes after conversion, when each character is one byte,
// so no character is split: "Müller, Hans" in an 11-byte column becomes "Müller, Ha". Bytes behind
// the terminator stay as they were.
void putText(Bytes& rec, int off, int room, const std::string& utf8) {
  Bytes b = toCp437(utf8);
  if (int(b.size()) > room - 1) b.resize(size_t(room - 1));
  std::copy(b.begin(), b.end(), rec.begin() + off);
  rec[size_t(off) + b.size()] = 0;
}

// The inverse of le: lowest byte first, with bits above the n bytes dropped.
void putLe(Bytes& rec, int off, int n, uint32_t v) {
  for (int k = 0; k < n; ++k) rec[size_t(off + k)] = uint8_t(v >> (8 * k));
}

// Fills every column of a record (or a slot at `at`) from the generator.
void fill(Bytes& rec, int at, const std::vector<TestCol>& cols, Rng& rng, uint32_t link) {
  for (const TestCol& c : cols) {
    const int off = at + c.off;
    switch (c.kind) {
      case 't':
        putText(rec, off, c.len, kTexts[rng.next() % kTextCount]);
        break;
      case 'c':
        // Index 4 is the explicit zero byte, which decodes to an empty text.
        rec[size_t(off)] = "SRsx\0"[rng.next() % 5];
        break;
      case 'l':
        putLe(rec, off, 4, link);
        break;
      case 'd':
        // Covers the full 16-bit range, including 0, which decodes as no date.
        putLe(rec, off, 2, rng.next() % 65536);
        break;
      case 'w':
        // The time part stays below 43200 and is therefore always valid. The day can be drawn as
        // 0, in which case the value moves to the raw column.
        putLe(rec, off, 4, (rng.next() % 65380) << 16 | rng.next() % 43200);
        break;
      case 'r':  // the bytes of the stamp before it
        break;
      default:
        // c.len decides how many low bytes of the draw are kept: 1 for 'b', 2 for 'h' and 'H', 4
        // for 'i' and 'I'.
        putLe(rec, off, c.len, rng.next());
    }
  }
}

// The library takes the file extensions from globals, so they have to be set before each btOpen.
// EXPECT is used since gtest's ASSERT macros need a function returning void; after a failure the
// caller still gets the handle value.
int16_t openTable(const std::string& name, const char* data, const char* index) {
  isam::btDataExt = data;
  isam::btIndexExt = index;
  const int16_t db = isam::btOpen(name.c_str());
  EXPECT_GT(db, 0) << isam::btErrorText();
  return db;
}

// The length of keys is not passed on, so every caller closes the list with a -1 entry. A failed
// ASSERT leaves only this function, and the caller carries on.
void create(const std::string& name, const char* data, const char* index, int16_t size,
            const std::vector<isam::KeyDef>& keys) {
  isam::btDataExt = data;
  isam::btIndexExt = index;
  ASSERT_EQ(isam::btCreate(name.c_str(), size, keys.data(), 1), 1) << isam::btErrorText();
}

// A file that can't be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses the lines "i <n>", "s <hex>", "n", with "-" between rows, that
// the python readers print.
Rows parseCells(const std::string& text, std::vector<std::string>* names) {
  Rows rows;
  std::vector<Cell> row;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line == "-") {
      // The first row goes to names only when the caller asked for it; otherwise it counts as
      // data. Header cells are taken as texts.
      if (first && names != nullptr)
        for (const Cell& c : row) names->push_back(c.s);
      else
        rows.push_back(row);
      // A row is stored only when its "-" arrives, so cells printed just before a reader script
      // broke off are dropped.
      first = false;
      row.clear();
      continue;
    }
    if (line[0] == 'n') {
      row.push_back({'n', 0, ""});
    } else if (line[0] == 'i') {
      row.push_back({'i', std::stoll(line.substr(2)), ""});
    } else {
      std::string s;
      // Hex digits start behind the "s " prefix: "s 4f6b" gives "Ok", and a bare "s " gives an
      // empty text. Hex also keeps line ends inside a cell from splitting the line.
      for (size_t k = 2; k + 1 < line.size(); k += 2) s += char(std::stoi(line.substr(k, 2), nullptr, 16));
      row.push_back({'s', 0, s});
    }
  }
  return rows;
}

}  // namespace

// Walks the UTF-8 text, copying ASCII bytes, control characters included, and matching everything
// else against the table entries at the current position.
Bytes toCp437(const std::string& utf8) {
  Bytes out;
  for (size_t k = 0; k < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[k]);
    if (c < 0x80) {
      out.push_back(c);
      ++k;
      continue;
    }
    bool found = false;
    for (const auto& e : kCp437) {
      // Entries are two or three bytes long in UTF-8, so the position advances by the length of
      // the one that matched.
      const size_t n = std::strlen(e.utf8);
      if (utf8.compare(k, n, e.utf8) == 0) {
        out.push_back(e.byte);
        k += n;
        found = true;
        break;
      }
    }
    if (!found) {
      ADD_FAILURE() << "no code page 437 character for the text at " << utf8.substr(k);
      return out;
    }
  }
  return out;
}

// Stops at a zero byte or after room bytes, whichever comes first. The limit matters for the note
// that is filled to its end: its 251 bytes of 0x84 must decode to 251 times "ä" without reading on
// into the next record.
std::string fromCp437(const uint8_t* p, int room) {
  std::string s;
  for (int k = 0; k < room && p[k] != 0; ++k) {
    if (p[k] < 0x80) {
      s += char(p[k]);
      continue;
    }
    const char* u = nullptr;
    for (const auto& e : kCp437)
      if (e.byte == p[k]) u = e.utf8;
    if (u == nullptr) {
      // The failure is recorded and the part decoded so far returned, so a missing table entry
      // isn't mistaken for a wrong export.
      ADD_FAILURE() << "byte " << int(p[k]) << " is not in the test's table";
      return s;
    }
    s += u;
  }
  return s;
}

std::string isoDate(uint32_t day) {
  // Day 1 is 1 January 1900; back from days since 1970 to a civil date.
  int64_t z = daysFromCivil(1899, 12, 31) + day + 719468;
  // From here z counts days since 1 March of year 0. Day 1 gives z = 693901, era 4 and day 109513
  // within the era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days before dividing by 365: (109513 - 75 + 2 - 0) / 365 = 299.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March. With day 306 of the year, mp is 1532 / 153 = 10, which the next lines turn
  // into 1 January.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following civil year: 299 + 1600 + 1 = 1900.
  const int64_t y = int64_t(yoe) + era * 400 + (m <= 2);
  char t[40];
  std::snprintf(t, sizeof t, "%04lld-%02u-%02u", (long long)y, m, d);
  return t;
}

// Decodes straight from the file's bytes without the isam library, so an error there can't hide in
// both sides of a comparison. Rows come in record number order, with that number as the first
// cell.
Rows expectedRows(const TestTable& t, const std::string& base) {
  const Bytes file = testsupport::readFile(base + t.dataExt);
  Rows rows;
  for (const auto& [recno, rec] : recordsOf(file, t.recordSize)) {
    std::vector<Cell> row{{'i', recno, ""}};
    for (const TestCol& c : t.cols) row.push_back(decode(c, rec));
    rows.push_back(row);
  }
  return rows;
}

Rows expectedTickler(const TestTable& contacts, const std::string& base) {
  // Only the record size separates the generations, so callers pass kContacts or kOldContacts.
  const bool old = contacts.recordSize == 1228;
  const int at = old ? kOldTicklerAt : kTicklerAt, size = old ? kOldTicklerSize : kTicklerSize;
  const std::vector<TestCol>& cols = old ? kOldTicklerSlot : kTicklerSlot;
  const Bytes file = testsupport::readFile(base + contacts.dataExt);
  Rows rows;
  for (const auto& [recno, rec] : recordsOf(file, contacts.recordSize)) {
    // Fifteen slots fill the space up to the next column in either layout: 1112 + 15 * 47 = 1817
    // and 545 + 15 * 45 = 1220.
    for (int i = 0; i < 15; ++i) {
      const uint8_t* slot = rec + at + i * size;
      // A slot without a date but with a text still gives a row. The slot index keeps its gaps,
      // since skipped slots are counted too.
      if (std::all_of(slot, slot + size, [](uint8_t b) { return b == 0; })) continue;
      std::vector<Cell> row{{'i', recno, ""}, {'i', i, ""}};
      for (const TestCol& c : cols) row.push_back(decode(c, slot));
      rows.push_back(row);
    }
  }
  return rows;
}

// Contacts are built and thinned out first, because the other three tables link to the record
// numbers that remain. The fixed seed makes every run produce the same field values, and any added
// or removed draw changes all records after it.
void makeCurrentDatabase(const std::string& name) {
  // The first two numbers of each key match a column's offset and length in kContacts, except that
  // the key at 114 covers only the first 16 bytes of altName.
  create(name, ".dt", ".nx", 1825, {{0, 16, 1}, {114, 16, 1}, {252, 11, 1}, {440, 4, 9}, {408, 16, 1}, {424, 16, 1}, {-1, 0, 0}});
  create(name, ".not", ".nt", 259, {{0, 4, 4}, {-1, 0, 0}});
  create(name, ".log", ".lo", 54, {{0, 4, 4}, {-1, 0, 0}});
  create(name, ".rem", ".re", 72, {{0, 4, 4}, {-1, 0, 0}});
  Rng rng{7};
  std::vector<uint32_t> contacts;
  int16_t db = openTable(name, ".dt", ".nx");
  for (int n = 0; n < 40; ++n) {
    Bytes rec(1825, 0);
    fill(rec, 0, kContacts.cols, rng, 0);
    for (int i = 0; i < 15; ++i) {
      const int at = kTicklerAt + i * kTicklerSize;
      // Uses slots 1, 5, 9 and 13. The rest stay zero, apart from the special cases below, and
      // must not appear in the export.
      if (i % 4 == 1) fill(rec, at, kTicklerSlot, rng, 0);   // a used slot
      if (i == 6 && n % 3 == 0) rec[size_t(at + 4)] = 'x';    // no date, but a text
    }
    // Stamps at the edges: a time of 24:00:00 or later, no day.
    const uint32_t edges[] = {0xFFFFFFFFu, 1u << 16 | 43199, 1u << 16 | 43200, 100};
    // Slot 2 is otherwise unused, so these stamps stand alone. In order they decode to raw
    // 4294967295, to 1900-01-01T23:59:58, to raw 108736 and to raw 100.
    if (n < 4) putLe(rec, kTicklerAt + 2 * kTicklerSize, 4, edges[n]);
    ASSERT_EQ(isam::btAdd(db, rec.data()), 1) << isam::btErrorText();
    // The record number is remembered as a link target for the other tables.
    contacts.push_back(uint32_t(isam::btCurrent(db, nullptr)));
  }
  // Three contacts deleted again: free slots among the records.
  for (int k = 0; k < 3; ++k) {
    Bytes rec(1825);
    ASSERT_EQ(isam::btStart(db, rec.data()), 1);
    // Moves 2, 7 and 12 records on from the start, so the deletions fall in different places.
    for (int s = 0; s < 5 * k + 2; ++s) ASSERT_EQ(isam::btNext(db, rec.data()), 1);
    const uint32_t gone = uint32_t(isam::btCurrent(db, nullptr));
    ASSERT_EQ(isam::btDelete(db), 1) << isam::btErrorText();
    // Without this, later records could link to a deleted contact.
    contacts.erase(std::find(contacts.begin(), contacts.end(), gone));
  }
  ASSERT_EQ(isam::btClose(db), 1);

  db = openTable(name, ".not", ".nt");
  for (int n = 0; n < 60; ++n) {
    Bytes rec(259, 0);
    // Every seventh note, starting with the first, gets link 0, which must be exported as an empty
    // contact.
    fill(rec, 0, kNotes.cols, rng, n % 7 == 0 ? 0 : contacts[rng.next() % contacts.size()]);
    if (n == 5) std::fill(rec.begin() + 8, rec.end(), uint8_t(0x84));  // 251 bytes, no terminator
    ASSERT_EQ(isam::btAdd(db, rec.data()), 1) << isam::btErrorText();
  }
  ASSERT_EQ(isam::btClose(db), 1);
  db = openTable(name, ".log", ".lo");
  for (int n = 0; n < 50; ++n) {
    Bytes rec(54, 0);
    fill(rec, 0, kLetters.cols, rng, contacts[rng.next() % contacts.size()]);
    ASSERT_EQ(isam::btAdd(db, rec.data()), 1) << isam::btErrorText();
  }
  ASSERT_EQ(isam::btClose(db), 1);
  db = openTable(name, ".rem", ".re");
  for (int n = 0; n < 30; ++n) {
    Bytes rec(72, 0);
    fill(rec, 0, kReminders.cols, rng, contacts[rng.next() % contacts.size()]);
    ASSERT_EQ(isam::btAdd(db, rec.data()), 1) << isam::btErrorText();
  }
  ASSERT_EQ(isam::btClose(db), 1);
  // Opening the other tables changed these globals; they are set back to the contacts' extensions
  // for whatever opens a table next.
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
}

std::map<std::string, FileState> snapshot(const std::string& dir) {
  std::map<std::string, FileState> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    // Subdirectories and other entries that aren't regular files are left out, as are files that
    // can't be examined.
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files[e.path().filename().string()] = {testsupport::readFile(e.path().string()),
                                           int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return files;
}

Result runExport(const std::vector<std::string>& args, long limitBytes, bool ignoreLimitSignal,
                 isam::sysio::ReadHook readHook, void (*setup)()) {
  // Fixed names in the working directory, so two runs must not overlap there.
  const std::string outName = "dbexport-test.out", errName = "dbexport-test.err";
  // Output still buffered at the fork would exist in both processes and be written twice, once
  // into the child's capture file.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(99);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The limit is set only in the child, so the test process keeps its own. It covers the
    // captured output files as well.
    if (limitBytes > 0) {
      // By default SIGXFSZ ends the process; when it is ignored, the oversized write returns an
      // error that the program can handle.
      if (ignoreLimitSignal) ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit r {rlim_t(limitBytes), rlim_t(limitBytes)};
      ::setrlimit(RLIMIT_FSIZE, &r);
    }
    // Assigned after the fork, so the hook never affects reads made by the test itself.
    isam::sysio::readHook = readHook;
    if (setup != nullptr) setup();
    std::vector<const char*> argv{"dbexport"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    // argv ends with a null pointer as for a real main, and the count passed below leaves it out.
    argv.push_back(nullptr);
    const int code = dbexport::dbexportMain(int(argv.size() - 1), argv.data());
    // _exit doesn't flush stdio, so without these calls buffered output would be missing from the
    // result.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal is reported as 128 plus the signal number, as shells do: signal 9
  // gives 137.
  Result r{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(outName), slurp(errName)};
  fs::remove(outName);
  fs::remove(errName);
  return r;
}

// Returns what was printed up to the end of the stream, or an empty string if the command can't be
// started. The exit status is not passed on, and standard error is not captured.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

namespace {

// Prints every cell of every row as "i <n>", "s <hex of UTF-8>" or "n",
// each row followed by "-"; the first row is the header (CSV) or the keys.
const char kPythonCsv[] =
    "import csv,sys\n"
    "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
    "  for row in csv.reader(f, strict=True):\n"
    "    for c in row: print('s ' + c.encode('utf-8').hex())\n"
    "    print('-')\n";
// bool is tested before int because Python's bool is a subclass of int. Any other type, such as a
// float, has no encode and stops the script. Keys are taken from the first object only, and every
// line must end with a line feed, the last one included.
const char kPythonJson[] =
    "import json,sys\n"
    "first = True\n"
    "with open(sys.argv[1], encoding='utf-8', newline='') as f:\n"
    "  for line in f:\n"
    "    assert line.endswith('\\n')\n"
    "    o = json.loads(line)\n"
    "    if first:\n"
    "      for k in o: print('s ' + k.encode('utf-8').hex())\n"
    "      print('-'); first = False\n"
    "    for v in o.values():\n"
    "      if v is None: print('n')\n"
    "      elif isinstance(v, bool): raise SystemExit('bool')\n"
    "      elif isinstance(v, int): print('i %d' % v)\n"
    "      else: print('s ' + v.encode('utf-8').hex())\n"
    "    print('-')\n";

// The path is put between single quotes for the shell, so it must not contain one itself. The
// script file has a fixed name in the working directory and is removed afterwards.
std::string runPython(const char* script, const std::string& path) {
  testsupport::writeFile("dbexport-reader.py", Bytes(script, script + std::strlen(script)));
  const std::string out = shell("python3 dbexport-reader.py '" + path + "'");
  fs::remove("dbexport-reader.py");
  return out;
}

}  // namespace

Rows readCsv(const std::string& path, std::vector<std::string>* header) {
  std::vector<std::string> names;
  Rows rows = parseCells(runPython(kPythonCsv, path), &names);
  if (header != nullptr) *header = names;
  return rows;
}

Rows readJsonl(const std::string& path, std::vector<std::string>* keys) {
  std::vector<std::string> names;
  Rows rows = parseCells(runPython(kPythonJson, path), &names);
  if (keys != nullptr) *keys = names;
  return rows;
}

Rows querySqlite(const std::string& path, const std::string& sql) {
  Rows rows;
  sqlite3* db = nullptr;
  // Read-only mode also means that a missing database is an error instead of being created empty.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    // A failed open can still leave a handle to release, and the message has to be read before it
    // is closed.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<Cell> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL:
          row.push_back({'n', 0, ""});
          break;
        case SQLITE_INTEGER:
          row.push_back({'i', sqlite3_column_int64(st, c), ""});
          break;
        // Texts land here, and so would floats and blobs. The explicit byte count keeps a text
        // with an embedded zero byte whole.
        default:
          row.push_back({'s', 0,
                         std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                     size_t(sqlite3_column_bytes(st, c)))});
      }
    }
    rows.push_back(row);
  }
  // The statement has to go first, since sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so sorting is what lets tests compare the list
  // directly.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace dbexport_test
