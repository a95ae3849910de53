// Walking a database, the positioning status, choosing the index, and the
// size check.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "bt_fixture.h"
#include "isam/bt_internal.h"
#include "isam/codec.h"
#include "isam/lio.h"

namespace isam {
namespace {

// A 32-byte record: name (0, 12 bytes, text, index 0, duplicates), number
// (12, 4 bytes, 32-bit, index 1), town (16, 12 bytes, text, index 2).
constexpr int kName = 0, kNumber = 12, kTown = 16, kSize = 32;
// The three fields adjoin without gaps and end at byte 28, so the last 4 of the 32 bytes belong to
// no field and stay zero in records built by make().
static_assert(kName + 12 == kNumber && kNumber + 4 == kTown && kTown + 12 + 4 == kSize);
// Each entry gives offset, length and flags, and the entry with offset -1 ends the list. The order
// of the entries fixes the index numbers 0, 1 and 2 used throughout the tests.
const KeyDef kKeys[] = {{kName, 12, 1 | 0x80}, {kNumber, 4, 9}, {kTown, 12, 1}, {-1, 0, 0}};

// Copies a text into a field of `room` bytes; a text that fills the field
// has no terminator.
void putText(uint8_t* field, const char* text, size_t room) {
  // Bytes behind a short text are left as they were, so the field has to be zero beforehand for
  // the text to end properly.
  std::memcpy(field, text, std::min(std::strlen(text), room));
}

// The initializer zeroes every byte. The helpers rely on this for the ends of short texts.
struct Rec {
  uint8_t b[kSize] = {};
};

Rec make(const char* name, uint32_t number, const char* town) {
  Rec r;
  putText(r.b + kName, name, 12);
  put32(r.b + kNumber, number);
  putText(r.b + kTown, town, 12);
  return r;
}

// The length is bounded by 12 because a name that fills its field runs straight into the number
// behind it.
std::string nameOf(const Rec& r) {
  return std::string(reinterpret_cast<const char*>(r.b), strnlen(reinterpret_cast<const char*>(r.b), 12));
}

// Gives each test an empty database N that is already open. SetUp insists on handle 1, which is
// why the tests may look at its entry directly as fsys[0].
class BtNav : public BtScratch {
 protected:
  void SetUp() override {
    BtScratch::SetUp();
    ASSERT_EQ(btCreate("N", kSize, kKeys, 0), 1) << btErrorText();
    db_ = btOpen("N");
    ASSERT_EQ(db_, 1) << btErrorText();
  }

  // Name order: Adams, Brown, Clark; number order: Clark, Adams, Brown;
  // town order: Brown (Aachen), Clark (Bonn), Adams (Celle).
  void addThree() {
    // The records go in as Brown, Adams, Clark, an order that matches none of the three indexes,
    // so a walk in insertion order would be noticed. They become records 2, 3 and 4.
    for (Rec r : {make("Brown", 300, "Aachen"), make("Adams", 200, "Celle"),
                  make("Clark", 100, "Bonn")})
      ASSERT_EQ(btAdd(db_, r.b), 1) << btErrorText();
  }
  // Closing drops the current record while the data stays, which is how the tests reach the state
  // "records, but none current". The handle must come out as 1 again.
  void reopen() {
    ASSERT_EQ(btClose(db_), 1);
    db_ = btOpen("N");
    ASSERT_EQ(db_, 1);
  }

  int16_t db_ = 0;
};

using Step = int16_t (*)(int16_t, void*);

// The status tells how the last move ended, not merely where it ended. Moving from Brown to Clark
// gives -3 although Clark is last; the next btNext cannot move, returns Clark once more with
// result 1, and sets -1. In the other direction -2 plays the same part, and btStart and btEnd set
// -2 and -1 at once.
TEST_F(BtNav, WalkStatuses) {
  addThree();
  reopen();
  const struct {
    const char* what;
    Step step;
    int16_t result;
    const char* name;
    int16_t status;
  } steps[] = {
      {"start", btStart, 1, "Adams", -2}, {"next", btNext, 1, "Brown", -3},
      {"next", btNext, 1, "Clark", -3},   {"next at the end", btNext, 1, "Clark", -1},
      {"prev", btPrev, 1, "Brown", -3},   {"prev", btPrev, 1, "Adams", -3},
      {"prev at the start", btPrev, 1, "Adams", -2}, {"end", btEnd, 1, "Clark", -1},
      {"start", btStart, 1, "Adams", -2}, {"end", btEnd, 1, "Clark", -1},
  };
  for (const auto& s : steps) {
    Rec r;
    EXPECT_EQ(s.step(db_, r.b), s.result) << s.what;
    EXPECT_EQ(nameOf(r), s.name) << s.what;
    EXPECT_EQ(btLimit(), s.status) << s.what;
    Rec cur;
    // The record number is above 1 for every data record, since record 1 holds the catalog.
    EXPECT_GT(btCurrent(db_, cur.b), 1);
    EXPECT_EQ(nameOf(cur), s.name) << s.what;
  }
}

TEST_F(BtNav, NextAndPrevWithoutCurrentRecordStart) {
  addThree();
  // Each step needs its own reopen, because the first one leaves a current record behind.
  for (Step step : {btNext, btPrev}) {
    reopen();
    Rec r;
    EXPECT_EQ(step(db_, r.b), 1);
    EXPECT_EQ(nameOf(r), "Adams");
    EXPECT_EQ(btLimit(), -2);
  }
}

// With no record to start from, btNext and btPrev fall back on btStart, so their failures carry
// its name in the text and its status -2. Only btEnd leaves -1.
TEST_F(BtNav, EmptyDatabase) {
  const struct {
    const char* what;
    Step step;
    int16_t status;
    const char* text;
  } steps[] = {
      {"start", btStart, -2, "btStart: Search operation failed"},
      {"end", btEnd, -1, "btEnd: Search operation failed"},
      {"next", btNext, -2, "btStart: Search operation failed"},
      {"prev", btPrev, -2, "btStart: Search operation failed"},
  };
  for (const auto& s : steps) {
    Rec r;
    EXPECT_EQ(s.step(db_, r.b), 0) << s.what;
    EXPECT_EQ(btLimit(), s.status) << s.what;
    EXPECT_STREQ(btErrorText(), s.text) << s.what;
    // A null buffer asks for the record number alone; 0 means that there is no current record.
    EXPECT_EQ(btCurrent(db_, nullptr), 0);
  }
  EXPECT_EQ(btSize(db_), 0);
  // Selecting succeeds with 1 on an empty database, while a database with records but no current
  // one gives 0.
  EXPECT_EQ(btSelect(db_, 2), 1);
}

TEST_F(BtNav, SelectOutOfRange) {
  addThree();
  Rec r;
  ASSERT_EQ(btStart(db_, r.b), 1);
  // With three indexes the valid numbers are 0 to 2, so 3 is the first one refused.
  for (int16_t k : {int16_t(3), int16_t(-1), int16_t(10)}) {
    EXPECT_EQ(btSelect(db_, k), -1) << k;
    EXPECT_STREQ(btErrorText(), "btSelect: key given is out of range (0 <= keyNum < 3") << k;
  }
  // A refused selection must leave the former index in force.
  EXPECT_EQ(fsys[0].curIndex, 0);
}

TEST_F(BtNav, SelectWithoutCurrentRecord) {
  addThree();
  reopen();
  // The result 0 reports the missing current record, not a refusal: the index is switched, as the
  // btStart below shows.
  EXPECT_EQ(btSelect(db_, 1), 0);
  EXPECT_EQ(btCurrent(db_, nullptr), 0);
  Rec r;
  ASSERT_EQ(btStart(db_, r.b), 1);
  EXPECT_EQ(nameOf(r), "Clark");  // lowest number: index 1 is current
}

TEST_F(BtNav, SelectKeepsTheCurrentRecord) {
  addThree();
  // btRead takes the key of whichever index is current, so the probe needs correct values in all
  // three key fields to find Adams under each.
  Rec probe = make("Adams", 200, "Celle");  // its key for every index
  ASSERT_EQ(btRead(db_, probe.b), 1);
  const int32_t adams = btCurrent(db_, nullptr);
  const struct {
    int16_t k;
    const char* next;
    // Where Adams is at an end of the index, the expected neighbour is Adams itself, because a
    // step past the end returns the same record. That happens for next in index 2 and for prev in
    // index 0.
    const char* prev;
  } cases[] = {
      {1, "Brown", "Clark"},  // numbers 100 Clark, 200 Adams, 300 Brown
      {2, "Adams", "Clark"},  // towns Aachen Brown, Bonn Clark, Celle Adams: Adams is last
      {0, "Brown", "Adams"},  // Adams is first by name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(btSelect(db_, c.k), 1) << c.k;
    EXPECT_EQ(btCurrent(db_, nullptr), adams) << c.k;
    Rec r;
    ASSERT_EQ(btNext(db_, r.b), 1);
    EXPECT_EQ(nameOf(r), c.next) << c.k;
    // btNext may have left Adams, so the read below makes Adams current again before the step
    // backwards is tried.
    ASSERT_EQ(btSelect(db_, c.k), 1);
    ASSERT_EQ(btRead(db_, probe.b), 1) << c.k << btErrorText();
    ASSERT_EQ(btCurrent(db_, nullptr), adams);
    ASSERT_EQ(btPrev(db_, r.b), 1);
    EXPECT_EQ(nameOf(r), c.prev) << c.k;
    // Puts Adams back for the next case, which expects btSelect to find it as the current record.
    ASSERT_EQ(btRead(db_, probe.b), 1);
  }
}

TEST_F(BtNav, SelectWhenTheCurrentRecordHasNoEntry) {
  addThree();
  // Index 0 is current here, so the name alone is enough for the read.
  Rec probe = make("Adams", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  uint8_t town[20] = "Celle";
  ASSERT_GT(lioDelete(fsys[0].index[2], town), 0);  // damage: index 2 loses Adams
  EXPECT_EQ(btSelect(db_, 2), -1);
  EXPECT_STREQ(btErrorText(), "btSelect: Could not find key for data record");
  EXPECT_EQ(btCurrent(db_, nullptr), 0);
  EXPECT_EQ(fsys[0].curIndex, 2);  // the index is switched all the same
}

TEST_F(BtNav, SizeCheck) {
  addThree();
  EXPECT_EQ(btSize(db_), 3);
  uint8_t town[20] = "Bonn";
  // The key counts are now 3, 3 and 2. btSize compares the indexes with each other as well as with
  // the data file.
  ASSERT_GT(lioDelete(fsys[0].index[2], town), 0);  // index 2 one key short
  EXPECT_EQ(btSize(db_), -1);
  EXPECT_STREQ(btErrorText(), "btSize: Indices out of sync");
  ASSERT_EQ(lioInsert(fsys[0].index[2], town, 4), 4);  // Clark (record 4) back
  EXPECT_EQ(btSize(db_), 3);
  // This is the header the open file works with, so changing a counter through the pointer takes
  // effect at once, without any write.
  FILEHDR* h = lioHeaderOf(fsys[0].data);
  const struct {
    int delta;
    int32_t result;
    const char* text;
  } cases[] = {{1, -1, "btSize: Data file out of sync"},
               {-1, -1, "btSize: Data file out of sync"},
               {0, 3, "btSize: Data file out of sync"}};  // the text stays
  for (const auto& c : cases) {
    const int32_t inUse = h->inUse;
    // The data file counts the catalog too: 3 keys go with 4 records in use. A delta of 1 makes it
    // 5 and a delta of -1 makes it 3, and both disagree.
    h->inUse += c.delta;
    EXPECT_EQ(btSize(db_), c.result) << c.delta;
    EXPECT_STREQ(btErrorText(), c.text) << c.delta;
    // The counter must be right again before the next case, and before the database is closed.
    h->inUse = inUse;
  }
}

// btLimit takes no handle and reports the latest move in whichever database it was made. The steps
// alternate between the two, so each status must come from the step just done. Database 2 holds a
// single record, which is both first and last: btNext on it gives -1 and btPrev gives -2.
TEST_F(BtNav, StatusIsSharedByAllDatabases) {
  addThree();
  ASSERT_EQ(btCreate("M", kSize, kKeys, 0), 1);
  const int16_t other = btOpen("M");
  ASSERT_EQ(other, 2);
  Rec r = make("Zed", 1, "Z");
  ASSERT_EQ(btAdd(other, r.b), 1);
  const struct {
    int16_t db;
    Step step;
    int16_t status;
  } steps[] = {
      {1, btEnd, -1}, {2, btStart, -2}, {1, btNext, -1}, {2, btNext, -1},
      {1, btPrev, -3}, {2, btPrev, -2}, {1, btStart, -2}, {2, btEnd, -1},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.step(s.db, r.b), 1);
    EXPECT_EQ(btLimit(), s.status) << s.db;
  }
}

TEST_F(BtNav, RecordThatCannotBeRead) {
  addThree();
  // Damage: index 0 names record 99, past the end of the data file.
  uint8_t key[20] = "Aaron";
  ASSERT_EQ(lioInsert(fsys[0].index[0], key, 99), 99);
  // Brown is made current first, so that the failed btStart has something to preserve.
  Rec probe = make("Brown", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  const int32_t brown = btCurrent(db_, nullptr);
  Rec r;
  EXPECT_EQ(btStart(db_, r.b), -1);
  EXPECT_STREQ(btErrorText(), "btStart: read failed on record #99\n");
  // The search in the index did find a first key, so the status says "start" even though loading
  // the record failed.
  EXPECT_EQ(btLimit(), -2);
  EXPECT_EQ(btCurrent(db_, nullptr), brown);  // unchanged by the failed load
}

// The use shown at the top of bt.h, as written there.
TEST_F(BtNav, TypicalUseFromTheApiHeader) {
  KeyDef keys[] = {{0, 16, 1 | 0x80}, {16, 4, 9}, {-1, 0, 0}};
  ASSERT_EQ(btCreate("PEOPLE", 64, keys, 0), 1) << btErrorText();
  int16_t db = btOpen("PEOPLE");
  ASSERT_EQ(db, 2);  // the fixture's database holds handle 1
  const char* names[] = {"Miller", "adams", "Baker"};
  for (int i = 0; i < 3; ++i) {
    // Zeroing the record terminates the name, which the walk below relies on when it reads the
    // record as a string.
    uint8_t record[64] = {};
    std::memcpy(record, names[i], std::strlen(names[i]));
    put32(record + 16, uint32_t(i));
    ASSERT_EQ(btAdd(db, record), 1) << btErrorText();
  }
  std::vector<std::string> seen;
  uint8_t record[64];
  // The count is taken once before the walk; the first pass uses btStart and the later ones
  // btNext.
  for (int32_t i = 0, n = btSize(db); i < n; ++i) {
    ASSERT_EQ((i == 0 ? btStart : btNext)(db, record), 1);
    seen.push_back(reinterpret_cast<const char*>(record));
  }
  // Letter case is ignored: by plain byte values "adams" would come after "Miller".
  EXPECT_EQ(seen, (std::vector<std::string>{"adams", "Baker", "Miller"}));
  EXPECT_EQ(btClose(db), 1);
}

// Index pages full of garbage: every operation fails with its result, none
// crashes or loops.
TEST_F(BtNav, GarbageIndexPagesFailCleanly) {
  for (int i = 0; i < 40; ++i) {
    Rec r = make(testsupport::concat("N", std::to_string(i)).c_str(), uint32_t(i),
                 testsupport::concat("T", std::to_string(i)).c_str());
    ASSERT_EQ(btAdd(db_, r.b), 1) << btErrorText();
  }
  ASSERT_EQ(btClose(db_), 1);
  {
    std::FILE* f = std::fopen("N.nx0", "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 198, SEEK_SET);
    for (long i = 198; i < size; ++i) std::fputc(0xFF, f);
    std::fclose(f);
  }
  db_ = btOpen("N");
  ASSERT_EQ(db_, 1) << btErrorText();
  Rec r = make("N7", 7, "T7");
  const struct {
    const char* what;
    int16_t result;
    const char* text;
    int16_t (*op)(int16_t, Rec&);
  } cases[] = {
      {"start", 0, "btStart: Search operation failed", [](int16_t h, Rec& x) { return btStart(h, x.b); }},
      {"end", 0, "btEnd: Search operation failed", [](int16_t h, Rec& x) { return btEnd(h, x.b); }},
      {"read", -1, "btRead: lioRead failed", [](int16_t h, Rec& x) { return btRead(h, x.b); }},
      {"find", -1, "btFind: lioRead failed", [](int16_t h, Rec& x) { return btFind(h, x.b); }},
      // A tree that cannot be read fails the insertion: not a refused key.
      {"add", -1, "btAdd: lioInsert failed", [](int16_t h, Rec& x) {
         Rec y = make("New", 99, "New");
         return btAdd(h, y.b);
       }},
      {"select 0", 0, "", [](int16_t h, Rec&) { return btSelect(h, 0); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(db_, r), c.result) << c.what;
    EXPECT_STREQ(btErrorText(), c.text) << c.what;
    EXPECT_EQ(btCurrent(db_, nullptr), 0) << c.what;
  }
  // The other indexes still answer, and the entries the failed add made in
  // them are gone again.
  ASSERT_EQ(btSelect(db_, 1), 0);
  ASSERT_EQ(btStart(db_, r.b), 1);
  EXPECT_EQ(nameOf(r), "N0");
  ASSERT_EQ(btEnd(db_, r.b), 1);
  EXPECT_EQ(nameOf(r), "N39");
  EXPECT_EQ(lioCount(fsys[0].index[1]), 40);
}

// Counters of damaged headers at the ends of their range: the size check
// compares them in 64 bits and reports the mismatch.
TEST(BtSize, LargestKeyCountIsOutOfSyncWithoutOverflow) {
  testsupport::ScratchDir dir;
  const KeyDef keys[] = {{0, 4, 1}, {-1, 0, 0}};
  ASSERT_EQ(btCreate("C", 16, keys, 0), 1);
  const int16_t db = btOpen("C");
  ASSERT_EQ(db, 1);
  FILEHDR* index = lioHeaderOf(fsys[0].index[0]);
  FILEHDR* data = lioHeaderOf(fsys[0].data);
  // An empty database has 0 keys and 1 record in use, the catalog.
  ASSERT_EQ(btSize(db), 0);
  // The data file should count one record more than there are keys. In 32 bits INT32_MAX + 1 could
  // wrap to INT32_MIN and make the second pair look right; in 64 bits it is 2147483648 against
  // -2147483648. Likewise INT32_MIN - 1 does not fit in 32 bits.
  const struct {
    int32_t keys, records;
  } cases[] = {{INT32_MAX, 1}, {INT32_MAX, INT32_MIN}, {0, INT32_MIN}};
  for (const auto& c : cases) {
    index->keyCount = c.keys;
    data->inUse = c.records;
    EXPECT_EQ(btSize(db), -1) << c.keys << " " << c.records;
    EXPECT_STREQ(btErrorText(), "btSize: Data file out of sync") << c.keys << " " << c.records;
  }
  // Restores the counters of an empty database before the close.
  index->keyCount = 0;
  data->inUse = 1;
  EXPECT_EQ(btClose(db), 1);
}

}  // namespace
}  // namespace isam
