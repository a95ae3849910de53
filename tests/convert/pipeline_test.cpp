// The whole conversion, end to end: a generated old database goes through
// mig1 to mig4; every new table must hold exactly the records worked out
// here from the old records (with a conversion written for this test from
// the record tables, not the stages' own), pass the structural check of its
// indexes and open cleanly; dbmend on the result must change no record.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "convert/migsum.h"
#include "isam/check.h"
#include "isam/lio.h"
#include "late_stage_fixture.h"

namespace {

using namespace latestage;
using convert::Table;

// ---- the conversion of one record, from the record tables ----

size_t textLength(const uint8_t* p, size_t room) {
  const void* nul = std::memchr(p, 0, room);
  return nul ? size_t(static_cast<const uint8_t*>(nul) - p) : room;
}

// Characters up to the terminator, never more than either room.
void copyField(uint8_t* to, size_t toRoom, const uint8_t* from, size_t fromRoom) {
  const size_t n = std::min(textLength(from, fromRoom), toRoom);
  std::memcpy(to, from, n);
}

std::string textAt(const uint8_t* p, size_t room) {
  return std::string(reinterpret_cast<const char*>(p), textLength(p, room));
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct NewContact {
  Bytes rec;
  std::string name1, name2, altName;
};

NewContact convertContact(const Bytes& o) {
  NewContact n{Bytes(kContactSize, 0), trimmed(textAt(&o[16], 21)), trimmed(textAt(&o[37], 18)),
               ""};
  uint8_t* c = n.rec.data();
  std::memcpy(c + 16, n.name1.data(), n.name1.size());
  std::memcpy(c + 37, n.name2.data(), n.name2.size());
  std::string sort = n.name1.substr(0, 15);
  if (sort.size() < 15) sort += ' ';
  sort += n.name2.substr(0, 15 - std::min<size_t>(15, sort.size()));
  std::memcpy(c, sort.data(), sort.size());
  if (o[275] == 0) copyField(c + 342, 25, &o[37], 18);
  const struct {
    int from, fromRoom, to, toRoom;
  } texts[] = {{55, 13, 55, 13},   {68, 21, 68, 46},   {89, 35, 114, 46},  {124, 31, 160, 31},
               {155, 31, 191, 31}, {186, 16, 222, 26}, {202, 4, 248, 4},   {206, 11, 252, 11},
               {217, 16, 263, 16}, {233, 21, 279, 21}, {254, 21, 300, 42}, {296, 41, 367, 41},
               {337, 16, 408, 16}, {353, 16, 424, 16}};
  for (const auto& t : texts) copyField(c + t.to, size_t(t.toRoom), &o[size_t(t.from)], size_t(t.fromRoom));
  for (int i = 0; i < 6; ++i) copyField(c + 444 + 25 * i, 25, &o[size_t(371 + 25 * i)], 25);
  for (int i = 248; i < 252; ++i)
    if (c[i] >= 'a' && c[i] <= 'z') c[i] = uint8_t(c[i] - 'a' + 'A');
  const struct {
    int from, to, width;
  } numbers[] = {{521, 1082, 4}, {525, 1086, 2}, {527, 1088, 2}, {529, 1090, 2}, {533, 1096, 2},
                 {535, 1098, 2}, {541, 1106, 4}, {1220, 1817, 4}, {1224, 1821, 4}, {369, 440, 2}};
  for (const auto& v : numbers) std::memcpy(c + v.to, &o[size_t(v.from)], size_t(v.width));
  for (int i = 0; i < 15; ++i) {
    const uint8_t* os = &o[size_t(545 + 45 * i)];
    uint8_t* ns = c + 1112 + 47 * i;
    put32(ns, uint32_t(get16(os)) << 16);
    copyField(ns + 4, 11, os + 2, 11);
    copyField(ns + 15, 31, os + 13, 31);
    ns[46] = os[44];
  }
  n.altName = textAt(c + 114, 46);
  return n;
}

std::string reminderName(const NewContact& n) {
  std::string s = n.name1;
  if (!n.name2.empty()) s += ", " + n.name2;
  s = s.substr(0, 19);
  if (s == "-" && !n.altName.empty()) {
    s = n.altName.substr(0, 19);
    s.resize(19, ' ');
  }
  return s;
}

// ---- the whole expected new database ----

// Reminder records in any order, each held as a string of its bytes: a
// multiset of byte vectors makes g++ 12 at -O3 warn, falsely, of an
// over-long read (-Wstringop-overread) in the vectors' comparison.
using Reminders = std::multiset<std::string>;
std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Expected {
  std::map<int32_t, Bytes> contacts, notes, logs;  // by record number
  Reminders reminders;
  Bytes lookupFile;
  int32_t oldContacts = 0, oldNotes = 0, oldLogs = 0, droppedNotes = 0, droppedLogs = 0;
};

Expected expectFrom(const std::vector<Row>& oldContacts, const std::vector<Row>& oldNotes,
                    const std::vector<Row>& oldLogs) {
  Expected e;
  e.oldContacts = int32_t(oldContacts.size());
  e.oldNotes = int32_t(oldNotes.size());
  e.oldLogs = int32_t(oldLogs.size());
  // The new contact table starts empty, so the contacts get the numbers 2, 3,
  // ... in the order of the old index 0.
  std::map<int32_t, int32_t> newOf;
  std::map<int32_t, NewContact> converted;
  e.lookupFile.resize(2 + 8 * oldContacts.size());
  put16(e.lookupFile.data(), uint16_t(oldContacts.size()));
  for (size_t i = 0; i < oldContacts.size(); ++i) {
    const int32_t rec = int32_t(2 + i);
    newOf[oldContacts[i].rec] = rec;
    converted[rec] = convertContact(oldContacts[i].bytes);
    put32(&e.lookupFile[2 + 8 * i], uint32_t(oldContacts[i].rec));
    put32(&e.lookupFile[2 + 8 * i + 4], uint32_t(rec));
  }
  auto mapped = [&](const Bytes& r) {
    auto it = newOf.find(int32_t(get32(r.data())));
    return it == newOf.end() ? 0 : it->second;
  };
  std::map<int32_t, uint16_t> noteCount;
  for (const Row& r : oldNotes) {
    const int32_t c = mapped(r.bytes);
    if (c == 0) {
      ++e.droppedNotes;
      continue;
    }
    Bytes n = r.bytes;
    put32(n.data(), uint32_t(c));
    e.notes[int32_t(2 + e.notes.size())] = n;
    ++noteCount[c];
  }
  struct Counters {
    uint16_t other = 0, sr = 0;
    uint32_t sum = 0;
    int32_t last = 0;
  };
  std::map<int32_t, Counters> counters;
  for (const Row& r : oldLogs) {
    const int32_t c = mapped(r.bytes);
    if (c == 0) {
      ++e.droppedLogs;
      continue;
    }
    Bytes l(kLogSize, 0);
    put32(l.data(), uint32_t(c));
    std::memcpy(&l[4], &r.bytes[4], 9);  // kind, the value at 5, amount
    copyField(&l[13], 41, &r.bytes[13], 41);
    const int32_t rec = int32_t(2 + e.logs.size());
    e.logs[rec] = l;
    Counters& k = counters[c];
    if (l[4] == 'S' || l[4] == 'R') {
      ++k.sr;
    } else {
      ++k.other;
      k.sum += get32(&l[9]);
    }
    k.last = rec;  // records of one contact stay in the order they were added
  }
  for (auto& [rec, n] : converted) {
    uint8_t* c = n.rec.data();
    if (noteCount.count(rec)) put16(c + kNoteCountAt, noteCount[rec]);
    if (counters.count(rec)) {
      const Counters& k = counters[rec];
      put16(c + kLogCountOtherAt, k.other);
      put16(c + kLogCountSRAt, k.sr);
      put32(c + kLogLastRecAt, uint32_t(k.last));
      put32(c + kLogSumOtherAt, k.sum);
    }
    e.contacts[rec] = n.rec;
    for (int i = 0; i < 15; ++i) {
      const uint8_t* slot = c + 1112 + 47 * i;
      if (get32(slot) == 0) continue;
      Bytes m(kReminderSize, 0);
      std::memcpy(&m[0], slot, 4);
      put32(&m[4], uint32_t(rec));
      m[8] = uint8_t(i);
      const std::string name = reminderName(n);
      std::memcpy(&m[9], name.data(), name.size());
      copyField(&m[29], 11, slot + 4, 11);
      copyField(&m[40], 31, slot + 15, 31);
      m[71] = slot[46];
      e.reminders.insert(asText(m));
    }
  }
  return e;
}

// ---- checks of the new database ----

// The bytes of a data file behind its header: every record slot.
std::string slotsOf(const char* file) {
  const std::string all = slurp(file);
  return all.size() < size_t(isam::kHeaderSize) ? "" : all.substr(isam::kHeaderSize);
}

std::map<int32_t, Bytes> byNumber(const std::vector<Row>& rows) {
  std::map<int32_t, Bytes> m;
  for (const Row& r : rows) EXPECT_TRUE(m.emplace(r.rec, r.bytes).second) << "twice: " << r.rec;
  return m;
}

// Every index file of a table passes the structural check and holds as many
// keys as the table has records.
void checkIndexes(const std::string& base, const char* prefix, int count, int32_t records) {
  for (int k = 0; k < count; ++k) {
    const std::string file = base + prefix + std::to_string(k);
    const int16_t slot = isam::lioOpen(file.c_str());
    ASSERT_GE(slot, 0) << file;
    std::vector<std::string> problems;
    isam::IndexStats stats;
    EXPECT_TRUE(isam::checkIndexFile(slot, problems, &stats)) << file << ": " << problems[0];
    EXPECT_EQ(stats.keys, records) << file;
    isam::lioClose(slot);
  }
}

// Deletes every `step`-th record of an old table (in index order), so that
// its data file has free slots.
void punchHoles(const char* name, Table t, int size, int step) {
  std::vector<int32_t> victims;
  for (const Row& r : readTable(name, t, size))
    if (r.rec % step == 0) victims.push_back(r.rec);
  convert::useTable(t);
  const int16_t db = isam::btOpen(name);
  ASSERT_GT(db, 0);
  Bytes buf(size_t(size), 0);
  for (int32_t victim : victims) {
    // Walk to the victim, then delete it.
    for (int16_t r = isam::btStart(db, buf.data()); r == 1; r = isam::btNext(db, buf.data())) {
      if (isam::btCurrent(db, nullptr) == victim) {
        ASSERT_EQ(isam::btDelete(db), 1) << isam::btErrorText();
        break;
      }
      if (isam::btLimit() == -1) break;
    }
  }
  isam::btClose(db);
}

struct Sample {
  int seed, contacts, notes, logs, freed;
  bool holes;  // free slots in the old notes and letters & calls tables too
};

void PrintTo(const Sample& s, std::ostream* os) {
  *os << "seed " << s.seed << ", " << s.contacts << " contacts (" << s.freed << " freed), "
      << s.notes << " notes, " << s.logs << " letters & calls" << (s.holes ? ", holes" : "");
}

class Pipeline : public ::testing::TestWithParam<Sample> {
 protected:
  ScratchDir dir;
};

TEST_P(Pipeline, ConvertsEveryTableExactly) {
  const Sample s = GetParam();
  const RunResult made =
      run(MKOLDDB_PATH, {"OLD", "--seed", std::to_string(s.seed), "--contacts",
                         std::to_string(s.contacts), "--notes", std::to_string(s.notes), "--logs",
                         std::to_string(s.logs), "--free", std::to_string(s.freed)});
  ASSERT_EQ(made.code, 0) << made.err;
  if (s.holes) {
    punchHoles("OLD", Table::notes, kNoteSize, 5);
    punchHoles("OLD", Table::logs, kLogSize, 4);
  }
  const Expected e = expectFrom(readTable("OLD", Table::contacts, 1228),
                                readTable("OLD", Table::notes, kNoteSize),
                                readTable("OLD", Table::logs, kLogSize));
  ASSERT_EQ(e.oldContacts, s.contacts - s.freed);
  // The old files' records (their headers carry the open count and the like).
  const std::string oldSlotsBefore = slotsOf("OLD.dt") + slotsOf("OLD.not") + slotsOf("OLD.log");

  for (const char* stage : {MIG1_PATH, MIG2_PATH, MIG3_PATH, MIG4_PATH}) {
    const RunResult r = run(stage, {"OLD"});
    ASSERT_EQ(r.code, 0) << stage << "\n" << r.out << r.err;
  }
  EXPECT_TRUE(slotsOf("OLD.dt") + slotsOf("OLD.not") + slotsOf("OLD.log") == oldSlotsBefore)
      << "the old database changed";
  EXPECT_TRUE(slurp("{x}{x}xx.xxx") == std::string(e.lookupFile.begin(), e.lookupFile.end()))
      << "lookup file differs";
  // Sanity of the sample itself: some records have no contact.
  if (s.notes >= 50) {
    EXPECT_GT(e.droppedNotes, 0);
  }
  if (s.logs >= 50) {
    EXPECT_GT(e.droppedLogs, 0);
  }

  const std::map<int32_t, Bytes> contacts = byNumber(readTable(kTemp, Table::contacts, kContactSize));
  const std::map<int32_t, Bytes> notes = byNumber(readTable(kTemp, Table::notes, kNoteSize));
  const std::map<int32_t, Bytes> logs = byNumber(readTable(kTemp, Table::logs, kLogSize));
  Reminders reminders;
  for (const Row& r : readTable(kTemp, Table::reminders, kReminderSize)) reminders.insert(asText(r.bytes));
  EXPECT_EQ(contacts.size(), e.contacts.size());
  EXPECT_EQ(notes.size(), e.notes.size());
  EXPECT_EQ(logs.size(), e.logs.size());
  EXPECT_EQ(reminders.size(), e.reminders.size());
  EXPECT_TRUE(contacts == e.contacts) << "contacts differ";
  for (const auto& [rec, bytes] : e.contacts) {
    auto it = contacts.find(rec);
    if (it == contacts.end() || it->second == bytes) continue;
    size_t at = 0;
    while (it->second[at] == bytes[at]) ++at;
    ADD_FAILURE() << "contact " << rec << " differs first at offset " << at;
    break;
  }
  EXPECT_TRUE(notes == e.notes) << "notes differ";
  EXPECT_TRUE(logs == e.logs) << "letters & calls differ";
  EXPECT_TRUE(reminders == e.reminders) << "reminders differ";

  const int32_t reminderCount = int32_t(e.reminders.size());
  checkIndexes(kTemp, ".nx", 6, int32_t(e.contacts.size()));
  checkIndexes(kTemp, ".nt", 1, int32_t(e.notes.size()));
  checkIndexes(kTemp, ".lo", 1, int32_t(e.logs.size()));
  checkIndexes(kTemp, ".re", 1, reminderCount);
  EXPECT_EQ(tableSize(kTemp, Table::contacts), int32_t(e.contacts.size()));
  EXPECT_EQ(tableSize(kTemp, Table::notes), int32_t(e.notes.size()));
  EXPECT_EQ(tableSize(kTemp, Table::logs), int32_t(e.logs.size()));
  EXPECT_EQ(tableSize(kTemp, Table::reminders), reminderCount);

  // The summary of the conversion gives the same counts.
  const convert::ConversionSummary sum = convert::summarizeConversion("OLD");
  EXPECT_EQ(sum.contactsBefore, e.oldContacts);
  EXPECT_EQ(sum.contactsAfter, int32_t(e.contacts.size()));
  EXPECT_EQ(sum.lookupEntries, e.oldContacts);
  EXPECT_EQ(sum.notesBefore, e.oldNotes);
  EXPECT_EQ(sum.notesAfter, int32_t(e.notes.size()));
  EXPECT_EQ(sum.notesDropped, e.droppedNotes);
  EXPECT_EQ(sum.logsBefore, e.oldLogs);
  EXPECT_EQ(sum.logsAfter, int32_t(e.logs.size()));
  EXPECT_EQ(sum.logsDropped, e.droppedLogs);
  EXPECT_EQ(sum.reminders, reminderCount);
  EXPECT_TRUE(convert::summaryConsistent(sum));

  // The repair tool finds nothing to change in a converted database.
  const std::string dtBefore = slotsOf("{x}{x}xx.dt");
  const std::string notBefore = slotsOf("{x}{x}xx.not");
  const RunResult mended = run(DBMEND_PATH, {kTemp});
  ASSERT_EQ(mended.code, 0) << mended.out << mended.err;
  EXPECT_TRUE(slotsOf("{x}{x}xx.dt") == dtBefore) << "dbmend changed a contact slot";
  EXPECT_TRUE(slotsOf("{x}{x}xx.not") == notBefore) << "dbmend changed a note slot";
  EXPECT_TRUE(byNumber(readTable(kTemp, Table::contacts, kContactSize)) == e.contacts);
  EXPECT_TRUE(byNumber(readTable(kTemp, Table::notes, kNoteSize)) == e.notes);
  checkIndexes(kTemp, ".nx", 6, int32_t(e.contacts.size()));
  checkIndexes(kTemp, ".nt", 1, int32_t(e.notes.size()));
}

INSTANTIATE_TEST_SUITE_P(GeneratedSamples, Pipeline,
                         ::testing::Values(Sample{1, 1, 0, 0, 0, false},
                                           Sample{2, 12, 30, 30, 0, false},
                                           Sample{3, 80, 200, 200, 15, false},
                                           Sample{4, 150, 400, 350, 40, true},
                                           Sample{5, 600, 1200, 1200, 100, true}),
                         [](const ::testing::TestParamInfo<Sample>& p) {
                           const Sample& s = p.param;
                           return "seed" + std::to_string(s.seed) + "_" +
                                  std::to_string(s.contacts) + "contacts_" +
                                  std::to_string(s.notes) + "notes_" + std::to_string(s.logs) +
                                  "logs_" + std::to_string(s.freed) + "freed" +
                                  (s.holes ? "_holes" : "");
                         });

// The summary printed after a conversion, and what it says when a stage ran
// twice.
TEST(ConversionSummary, ShowsCountsAndCatchesAStageRunTwice) {
  ScratchDir dir;
  ASSERT_EQ(run(MKOLDDB_PATH, {"OLD", "--contacts", "3", "--notes", "0", "--logs", "0"}).code, 0);
  // Two notes and three letters & calls by hand: one of each without contact.
  const std::vector<Row> contacts = readTable("OLD", Table::contacts, 1228);
  ASSERT_EQ(contacts.size(), 3u);
  Bytes note(kNoteSize, 0), log(kLogSize, 0);
  put32(&note[0], uint32_t(contacts[0].rec));
  put32(&log[0], uint32_t(contacts[1].rec));
  addRecords("OLD", Table::notes, {note, Bytes(kNoteSize, 0)});
  addRecords("OLD", Table::logs, {log, log, Bytes(kLogSize, 0)});
  for (const char* stage : {MIG1_PATH, MIG2_PATH, MIG3_PATH, MIG4_PATH})
    ASSERT_EQ(run(stage, {"OLD"}).code, 0) << stage;
  const char* const expected =
      "conversion of OLD into {x}{x}xx\n"
      "table               before     after   dropped\n"
      "contacts                 3         3         0\n"
      "notes                    2         1         1\n"
      "letters & calls          3         2         1\n"
      "reminders       %s%s         -\n"
      "lookup file: each old contact once: yes\n"
      "every table: after = before - dropped: %s\n";
  const convert::ConversionSummary once = convert::summarizeConversion("OLD");
  // One reminder per used tickler slot (a `when` at 1112 + 47 i that is not
  // 0) of the new contacts, counted here from the records.
  long slots = 0;
  for (const Row& c : readTable(kTemp, Table::contacts, kContactSize))
    for (int i = 0; i < 15; ++i) slots += get32(&c.bytes[size_t(1112 + 47 * i)]) != 0;
  const long reminderRecords = long(readTable(kTemp, Table::reminders, kReminderSize).size());
  auto padded = [](long v) {
    char text[24];
    std::snprintf(text, sizeof text, "%10ld", v);
    return std::string(text);
  };
  auto printed = [](const convert::ConversionSummary& s) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = ::open_memstream(&buf, &len);
    convert::printSummary("OLD", s, f);
    std::fclose(f);
    std::string text(buf, len);
    std::free(buf);
    return text;
  };
  char want[512];
  std::snprintf(want, sizeof want, expected, padded(slots).c_str(),
                padded(reminderRecords).c_str(), "yes");
  EXPECT_EQ(printed(once), want);
  ASSERT_EQ(run(MIG3_PATH, {"OLD"}).code, 0);  // a second run adds the note again
  const convert::ConversionSummary twice = convert::summarizeConversion("OLD");
  EXPECT_EQ(twice.notesAfter, 2);
  EXPECT_FALSE(convert::summaryConsistent(twice));
  EXPECT_NE(printed(twice).find("every table: after = before - dropped: NO\n"), std::string::npos);
}

// Failures a user meets between the stages: the stage that finds the gap
// stops with its message and exit code 1; the stages before it succeed.
TEST(PipelineFailures, TheStageThatFindsAGapStops) {
  const struct {
    const char* what;
    int before;  // stage (1..4) before which the files are removed
    std::vector<const char*> remove;
    int failing;  // the stage that stops
    const char* out;
    const char* err;  // its standard error stream, counters removed
  } cases[] = {
      {"old letters & calls missing", 1, {"OLD.log", "OLD.lo0"}, 4, "",
       "Transferring letters & calls\nERROR: Cannot open old log OLD"},
      {"lookup file removed", 3, {"{x}{x}xx.xxx"}, 3,
       "ERROR: cannot open temporary log file to read\n", ""},
      {"new notes removed", 3, {"{x}{x}xx.not", "{x}{x}xx.nt0"}, 3, "",
       "Transferring notes\nERROR: Cannot open new notes {x}{x}xx"},
      {"new letters & calls removed", 4, {"{x}{x}xx.log", "{x}{x}xx.lo0"}, 4, "",
       "Transferring letters & calls\nERROR: Cannot open new log {x}{x}xx"},
      {"new contacts removed", 4, {"{x}{x}xx.dt"}, 4, "",
       "Transferring letters & calls\nPatching up letters & calls\n"
       "ERROR: Cannot open new contact {x}{x}xx"},
  };
  const char* const stages[] = {MIG1_PATH, MIG2_PATH, MIG3_PATH, MIG4_PATH};
  for (const auto& c : cases) {
    ScratchDir dir;
    ASSERT_EQ(run(MKOLDDB_PATH, {"OLD", "--contacts", "20", "--notes", "30", "--logs", "30"}).code,
              0);
    for (int stage = 1; stage <= c.failing; ++stage) {
      if (stage == c.before) {
        for (const char* f : c.remove) ASSERT_TRUE(fs::remove(f)) << c.what << ": " << f;
      }
      RunResult r = run(stages[stage - 1], {"OLD"});
      if (stage < c.failing) {
        ASSERT_EQ(r.code, 0) << c.what << ", stage " << stage << "\n" << r.out << r.err;
        continue;
      }
      // Drop the progress counters ("dddd\r") from the messages.
      std::string err;
      for (size_t i = 0; i < r.err.size(); ++i) {
        size_t j = i;
        while (j < r.err.size() && std::isdigit(static_cast<unsigned char>(r.err[j]))) ++j;
        if (j - i >= 4 && j < r.err.size() && r.err[j] == '\r') {
          i = j;
          continue;
        }
        err += r.err[i];
      }
      EXPECT_EQ(r.code, 1) << c.what;
      EXPECT_EQ(r.out, c.out) << c.what;
      EXPECT_EQ(err, c.err) << c.what;
    }
  }
}

}  // namespace
