// Record operations: add, read, find, rewrite, delete, and the state each
// leaves behind, also after a failure.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "bt_fixture.h"
#include "isam/bt_internal.h"
#include "isam/check.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/page_cache.h"
#include "isam/sysio.h"

namespace isam {
namespace {

// A 48-byte record:
//   offset  width  field
//   0       16     name, text   index 0, letter case ignored, duplicates
//   16      4      id, 32-bit   index 1, no duplicates
//   20      8      code, text   index 2, letter case ignored, no duplicates
//   28      20     payload
namespace person {
constexpr int kName = 0;
constexpr int kId = 16;
constexpr int kCode = 20;
constexpr int kPayload = 28;
constexpr int kSize = 48;
// The sums run 0 + 16 = 16, 16 + 4 = 20, 20 + 8 = 28 and 28 + 20 = 48, so the fields fill the
// record exactly.
static_assert(kName + 16 == kId && kId + 4 == kCode && kCode + 8 == kPayload &&
              kPayload + 20 == kSize);
}  // namespace person

// The payload appears in no key, so a rewrite that changes it alone leaves every index key as it
// was. Both refusing indexes, 1 and 2, give the tests a way to make an add or a rewrite fail part
// way.
const KeyDef kPersonKeys[] = {{person::kName, 16, 1 | 0x80},
                              {person::kId, 4, 9},
                              {person::kCode, 8, 1},
                              {-1, 0, 0}};

// Copies a text into a field of `room` bytes; a text that fills the field
// has no terminator.
void putText(uint8_t* field, const char* text, size_t room) {
  // A longer text is cut at the field's end, and the rest of the field behind a shorter one is not
  // touched.
  std::memcpy(field, text, std::min(std::strlen(text), room));
}

// Starts out as zeros, so short texts are terminated and two records built from the same values
// compare equal byte for byte.
struct Rec {
  uint8_t b[person::kSize] = {};
};

// Writes to one descriptor fail while it is set.
int failingFd = -1;
// Stands in for pwrite. Only the chosen descriptor fails, so the other files of the database can
// still be written while an operation undoes its work.
ssize_t failOneFile(int fd, const void* buf, size_t n, off_t off) {
  if (fd == failingFd) return -1;
  return ::pwrite(fd, buf, n, off);
}
// Takes the descriptor from the open file's header, so the slot has to be open. The descriptor is
// set before the hook that reads it is installed.
void failWritesTo(int16_t slot) {
  failingFd = lioHeaderOf(slot)->descriptor;
  sysio::writeHook = failOneFile;
}
// Removes the hook only. The stale descriptor number has no effect until failWritesTo sets a new
// one together with the hook.
void writesWork() { sysio::writeHook = nullptr; }

// The trailing underscore keeps the function apart from the namespace person, whose name is
// already taken in this scope.
Rec person_(const char* name, uint32_t id, const char* code, const char* payload = "") {
  Rec r;
  putText(r.b + person::kName, name, 16);
  put32(r.b + person::kId, id);
  putText(r.b + person::kCode, code, 8);
  putText(r.b + person::kPayload, payload, 20);
  return r;
}

// A name of 16 letters has no terminator and is followed directly by the id, hence the bound.
std::string nameOf(const Rec& r) {
  return std::string(reinterpret_cast<const char*>(r.b), strnlen(reinterpret_cast<const char*>(r.b), 16));
}
uint32_t idOf(const Rec& r) { return get32(r.b + person::kId); }

// Each test starts with an empty database P, open and with index 0 current. The helpers work on
// whatever database db_ names, so a test that closes and reopens P must store the new handle
// there.
class BtRecord : public BtScratch {
 protected:
  void SetUp() override {
    BtScratch::SetUp();
    ASSERT_EQ(btCreate("P", person::kSize, kPersonKeys, 0), 1) << btErrorText();
    db_ = btOpen("P");
    ASSERT_EQ(db_, 1) << btErrorText();
  }

  // Handles count from 1 and table entries from 0. After a close this still refers to the old
  // place in the table.
  FsysEntry& entry() { return fsys[db_ - 1]; }
  // Gives the lio slot of one index, for tests that look at or damage an index without going
  // through the bt calls.
  int16_t indexSlot(int k) { return entry().index[k]; }

  // Hands btAdd a copy, so the caller's record stays const. The returned number is that of the new
  // record because a successful add makes it current; after a failed one it would be the former
  // current record.
  int32_t add(const Rec& r) {
    Rec copy = r;
    EXPECT_EQ(btAdd(db_, copy.b), 1) << btErrorText();
    return btCurrent(db_, nullptr);
  }

  // Names in the order of the current index, by walking it.
  std::vector<std::string> walk() {
    std::vector<std::string> names;
    Rec r;
    // The size bounds the walk, so a faulty chain of keys cannot keep it going for ever. If the
    // size check fails with -1 the list stays empty. The walk leaves the last record current,
    // which callers must allow for.
    const int32_t n = btSize(db_);
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ((i == 0 ? btStart : btNext)(db_, r.b), 1) << btErrorText();
      names.push_back(nameOf(r));
    }
    return names;
  }

  void expectIndexesSound() {
    for (int k = 0; k < entry().nIndex; ++k) {
      // The list is fresh for each index, so the message shows the first problem of the index
      // being checked.
      std::vector<std::string> problems;
      EXPECT_TRUE(checkIndexFile(indexSlot(k), problems)) << "index " << k << ": "
                                                            << (problems.empty() ? "" : problems[0]);
    }
  }

  int16_t db_ = 0;
};

TEST_F(BtRecord, AddMakesOneEntryPerIndexAndTheRecordCurrent) {
  Rec r = person_("Smith", 10, "S10", "first");
  ASSERT_EQ(btAdd(db_, r.b), 1) << btErrorText();
  EXPECT_EQ(btCurrent(db_, nullptr), 2);  // record 1 is the catalog
  Rec cur;
  // With a buffer, btCurrent copies the current record out and still returns its number.
  EXPECT_EQ(btCurrent(db_, cur.b), 2);
  EXPECT_EQ(std::memcmp(cur.b, r.b, person::kSize), 0);
  EXPECT_EQ(btSize(db_), 1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(lioCount(indexSlot(k)), 1) << k;
  // Two records are in use: the new one and the catalog.
  EXPECT_EQ(lioCount(entry().data), 2);
  uint8_t key[20] = {};
  // Index 1 is searched directly with the id in its stored form, and the result is the number of
  // the data record.
  put32(key, 10);
  EXPECT_EQ(lioFind(indexSlot(1), key), 2);
  EXPECT_STREQ(btErrorText(), "");
}

// Index 0 is current, so an add goes through the indexes in the order 1, 2, 0. The first case
// stops at index 1 with nothing done, the second at index 2 with an entry in index 1 to take back.
// After each, the counts, the current record and the structure of the indexes must be as before.
TEST_F(BtRecord, AddRefusedByAnIndexUndoesEverything) {
  add(person_("Adams", 1, "A1"));
  const int32_t jones = add(person_("Jones", 2, "J2"));
  ASSERT_EQ(btSelect(db_, 0), 1);
  // The spelling differs from the stored "Jones" on purpose; index 0 ignores letter case.
  Rec probe = person_("jones", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  ASSERT_EQ(btCurrent(db_, nullptr), jones);

  const struct {
    Rec rec;
    const char* text;
  } cases[] = {
      // id 2 is taken: index 1 refuses first, nothing was inserted before it.
      {person_("Brown", 2, "B3"), "btAdd: could not insert key #1"},
      // code A1 is taken (any letter case): index 1 got an entry that goes again.
      {person_("Brown", 3, "a1"), "btAdd: could not insert key #2"},
  };
  for (const auto& c : cases) {
    Rec r = c.rec;
    EXPECT_EQ(btAdd(db_, r.b), 0);
    EXPECT_STREQ(btErrorText(), c.text);
    EXPECT_EQ(btSize(db_), 2);
    // Two records and the catalog, so the refused record holds no place in the data file.
    EXPECT_EQ(lioCount(entry().data), 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(lioCount(indexSlot(k)), 2) << k;
    uint8_t key[20] = {};
    // Id 3 belongs to the second case, whose entry in index 1 was made and then removed. In the
    // first case it was not used at all.
    put32(key, 3);
    EXPECT_EQ(lioFind(indexSlot(1), key), 0);
    Rec cur;
    EXPECT_EQ(btCurrent(db_, cur.b), jones);
    EXPECT_EQ(nameOf(cur), "Jones");
    expectIndexesSound();
  }
  // The cursor of the current index is back on the current record.
  Rec next;
  // Jones is current, so the step backwards must reach Adams. A cursor left where the failed add
  // had worked could end up elsewhere.
  EXPECT_EQ(btPrev(db_, next.b), 1);
  EXPECT_EQ(nameOf(next), "Adams");
  // The refused record's slot is the next one handed out.
  EXPECT_EQ(add(person_("Brown", 3, "B3")), 4);
}

TEST_F(BtRecord, AddRefusedWithoutCurrentRecordLeavesNone) {
  add(person_("Adams", 1, "A1"));
  ASSERT_EQ(btClose(db_), 1);
  db_ = btOpen("P");
  // Name and code are new, but id 1 belongs to Adams, so index 1 refuses the record.
  Rec r = person_("Brown", 1, "B1");
  EXPECT_EQ(btAdd(db_, r.b), 0);
  EXPECT_STREQ(btErrorText(), "btAdd: could not insert key #1");
  // The undo must restore "no current record" too, not settle on some record it touched.
  EXPECT_EQ(btCurrent(db_, nullptr), 0);
}

TEST_F(BtRecord, EqualKeysReadBackInInsertionOrder) {
  const int32_t first = add(person_("Smith", 1, "S1", "first"));
  add(person_("SMITH", 2, "S2", "second"));
  add(person_("smith", 3, "S3", "third"));
  add(person_("Adams", 4, "A4"));
  // The probe matches three entries that differ in letter case only. The read lands on the one
  // added first, and the walk then meets the three in the order of their insertion.
  Rec probe = person_("sMiTh", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1) << btErrorText();
  EXPECT_EQ(btCurrent(db_, nullptr), first);
  // btRead has overwritten the probe with the whole record, so its id is now 1 instead of 0.
  EXPECT_EQ(idOf(probe), 1u);
  EXPECT_EQ(walk(), (std::vector<std::string>{"Adams", "Smith", "SMITH", "smith"}));
}

TEST_F(BtRecord, FailedReadKeepsTheCurrentRecord) {
  add(person_("Adams", 1, "A1"));
  add(person_("Jones", 2, "J2"));
  add(person_("Smith", 3, "S3"));
  Rec probe = person_("Jones", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  const int32_t jones = btCurrent(db_, nullptr);
  // Miller would stand between Jones and Smith, so the search ends inside the index and not at one
  // of its ends.
  Rec missing = person_("Miller", 0, "");
  EXPECT_EQ(btRead(db_, missing.b), 0);
  EXPECT_STREQ(btErrorText(), "btRead: key 'Miller' not found.");
  EXPECT_EQ(btCurrent(db_, nullptr), jones);
  Rec next;
  // The walk goes on from Jones, the record that was current before the failed read.
  ASSERT_EQ(btNext(db_, next.b), 1);
  EXPECT_EQ(nameOf(next), "Smith");
}

TEST_F(BtRecord, KeyTextsAreBoundedByTheKeyLength) {
  // A 20-byte key filling its whole field, without a terminator.
  const KeyDef keys[] = {{0, 20, 2}, {-1, 0, 0}};
  ASSERT_EQ(btCreate("W", 24, keys, 0), 1) << btErrorText();
  const int16_t w = btOpen("W");
  ASSERT_GT(w, 0);
  uint8_t rec[24];
  // Fills the record with 24 letters and no terminator. The key is the first 20, A to T, and the
  // error texts must stop there instead of running on into U.
  std::memcpy(rec, "ABCDEFGHIJKLMNOPQRSTUVWX", 24);
  EXPECT_EQ(btRead(w, rec), 0);
  EXPECT_STREQ(btErrorText(), "btRead: key 'ABCDEFGHIJKLMNOPQRST' not found.");
  ASSERT_EQ(btAdd(w, rec), 1);
  uint8_t other[24];
  std::memcpy(other, "abcdefghijklmnopqrstuvwx", 24);
  // Accepted although this index refuses duplicates: with this key type, letter case counts, so
  // the two keys differ.
  ASSERT_EQ(btAdd(w, other), 1);
  // Rewriting the second record to the first one's key is refused.
  EXPECT_EQ(btWrite(w, rec), -1);
  EXPECT_STREQ(btErrorText(), "btWrite: system error inserting 'ABCDEFGHIJKLMNOPQRST'");
  EXPECT_EQ(btSize(w), 2);
}

// btFind takes the first key that is not below the given text, and the last key if there is none.
// "B" lies after Adams and so finds smith; "Adamsa" is longer than Adams and also finds smith;
// "zz" and "Taylorx" lie behind everything and find Taylor. An empty text finds the first record.
TEST_F(BtRecord, FindByPartialKey) {
  add(person_("Adams", 1, "A1"));
  add(person_("smith", 2, "S2"));
  add(person_("SMYTHE", 3, "S3"));
  add(person_("Taylor", 4, "T4"));
  const struct {
    const char* key;
    const char* found;
  } cases[] = {
      {"sm", "smith"},    {"SM", "smith"},   {"Smy", "SMYTHE"}, {"B", "smith"},
      {"", "Adams"},      {"a", "Adams"},    {"Adams", "Adams"}, {"Adamsa", "smith"},
      {"zz", "Taylor"},   {"TAYLOR", "Taylor"}, {"Taylorx", "Taylor"},
  };
  for (const auto& c : cases) {
    // The record is both input and output: it brings the partial name in and is replaced by the
    // record found.
    Rec r = person_(c.key, 0, "");
    EXPECT_EQ(btFind(db_, r.b), 1) << c.key << ": " << btErrorText();
    EXPECT_EQ(nameOf(r), c.found) << c.key;
    Rec cur;
    btCurrent(db_, cur.b);
    EXPECT_EQ(nameOf(cur), c.found) << c.key;
  }
  // The cursor stands on the record found.
  Rec r = person_("sm", 0, "");
  ASSERT_EQ(btFind(db_, r.b), 1);
  Rec next;
  ASSERT_EQ(btNext(db_, next.b), 1);
  EXPECT_EQ(nameOf(next), "SMYTHE");
}

TEST_F(BtRecord, FindOnAnEmptyDatabase) {
  Rec r = person_("A", 0, "");
  EXPECT_EQ(btFind(db_, r.b), 0);
  EXPECT_STREQ(btErrorText(), "btFind: Search partial failed (?\?)");
  EXPECT_EQ(btCurrent(db_, nullptr), 0);
}

TEST_F(BtRecord, WriteAndDeleteNeedACurrentRecord) {
  add(person_("Adams", 1, "A1"));
  // Reopening gives a database that has a record but no current one.
  ASSERT_EQ(btClose(db_), 1);
  db_ = btOpen("P");
  Rec r = person_("Brown", 2, "B2");
  EXPECT_EQ(btWrite(db_, r.b), 0);
  EXPECT_STREQ(btErrorText(), "btWrite: Current record is undefined");
  EXPECT_EQ(btDelete(db_), 0);
  EXPECT_STREQ(btErrorText(), "btDelete: Current record is undefined");
  EXPECT_EQ(btSize(db_), 1);
}

TEST_F(BtRecord, WriteWithEqualKeysTouchesNoIndex) {
  const int32_t adams = add(person_("Adams", 1, "ab1"));
  add(person_("Brown", 2, "B2"));
  Rec probe = person_("Adams", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  ASSERT_EQ(btSync(db_), 1);  // every page on disk, the cache empty
  std::vector<std::vector<uint8_t>> pages;
  for (int k = 0; k < 3; ++k) {
    // The buffer must hold a whole record of the index file, whose length is in its header.
    std::vector<uint8_t> page(size_t(lioHeaderOf(indexSlot(k))->slotLen));
    ASSERT_NE(lioRead(indexSlot(k), 1, page.data()), 0);
    pages.push_back(page);
  }
  // Only letter case changes in the two case-blind keys, and the payload.
  Rec changed = person_("ADAMS", 1, "AB1", "new payload");
  ASSERT_EQ(btWrite(db_, changed.b), 1) << btErrorText();
  EXPECT_EQ(btCurrent(db_, nullptr), adams);
  // Flushes again, so that a change made to an index page would show in the comparison below and
  // not stay in the cache.
  ASSERT_EQ(btSync(db_), 1);
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> page(pages[k].size());
    ASSERT_NE(lioRead(indexSlot(k), 1, page.data()), 0);
    EXPECT_EQ(page, pages[k]) << "index " << k;
  }
  // The index keeps the old spelling; the data file holds the new record.
  uint8_t out[24] = {};
  // lioFirst copies out the key as it is stored and returns the number of its data record.
  EXPECT_EQ(lioFirst(indexSlot(0), out), adams);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "Adams");
  Rec back;
  ASSERT_EQ(lioRead(entry().data, adams, back.b), person::kSize);
  EXPECT_EQ(std::memcmp(back.b, changed.b, person::kSize), 0);
}

TEST_F(BtRecord, WriteMovesChangedKeys) {
  add(person_("Adams", 1, "A1"));
  const int32_t brown = add(person_("Brown", 2, "B2"));
  add(person_("Clark", 3, "C3"));
  Rec probe = person_("Brown", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  // Every key differs from the old record, so all three indexes have to drop an entry and take a
  // new one for the same record number.
  Rec changed = person_("Zorn", 20, "Z20");
  ASSERT_EQ(btWrite(db_, changed.b), 1) << btErrorText();
  EXPECT_EQ(btCurrent(db_, nullptr), brown);
  // Brown's record is now Zorn, the last by name, so the walk ends on it and leaves it current.
  EXPECT_EQ(walk(), (std::vector<std::string>{"Adams", "Clark", "Zorn"}));
  uint8_t key[20] = {};
  put32(key, 2);
  // The old id must be gone; a leftover entry would still lead to the same record.
  EXPECT_EQ(lioFind(indexSlot(1), key), 0);
  put32(key, 20);
  EXPECT_EQ(lioFind(indexSlot(1), key), brown);
  uint8_t code[20] = "b2";
  EXPECT_EQ(lioFind(indexSlot(2), code), 0);
  // Four bytes are copied so that the terminator comes along. The lower case spelling matches
  // "Z20" because index 2 ignores case.
  std::memcpy(code, "z20", 4);
  EXPECT_EQ(lioFind(indexSlot(2), code), brown);
  EXPECT_EQ(btSize(db_), 3);
  expectIndexesSound();

  // The current index is walked from the rewritten record.
  ASSERT_EQ(btSelect(db_, 1), 1);
  probe = person_("", 20, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  changed = person_("Zorn", 0, "Z20");  // id 0: now first in index 1
  ASSERT_EQ(btWrite(db_, changed.b), 1) << btErrorText();
  Rec next;
  // The ids in order are now 0, 1 and 3, and the rewritten record has 0. The step from it reaches
  // id 1, Adams; from its former place at the end there would be nothing to move to.
  ASSERT_EQ(btNext(db_, next.b), 1);
  EXPECT_EQ(nameOf(next), "Adams");
}

TEST_F(BtRecord, RefusedWriteLeavesIndexesAgreeingWithTheData) {
  add(person_("Adams", 1, "A1"));
  const int32_t brown = add(person_("Brown", 2, "B2"));
  add(person_("Clark", 3, "C3"));
  Rec probe = person_("Brown", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  // Kept as the reference for the data record and for the keys that must be back in each index.
  const Rec old = probe;

  // In the first case the refused key is the id 3. Its bytes are 3, 0, 0, 0, so the error text
  // shows a single character with the value 3 between the quotes.
  const struct {
    Rec rec;
    const char* text;
    bool changes[3];  // which keys differ from the old record
  } cases[] = {
      // Name (duplicates, removed first) and id change; the id is taken.
      {person_("Baker", 3, "B2"), "btWrite: system error inserting '\x03'", {true, true, false}},
      // Name, id and code change; the code is taken (case-blind).
      {person_("Baker", 30, "c3"), "btWrite: system error inserting 'c3'", {true, true, true}},
  };
  for (const auto& c : cases) {
    Rec r = c.rec;
    EXPECT_EQ(btWrite(db_, r.b), -1);
    EXPECT_STREQ(btErrorText(), c.text);
    EXPECT_EQ(btCurrent(db_, nullptr), brown);
    EXPECT_EQ(btSize(db_), 3);
    Rec back;
    ASSERT_EQ(lioRead(entry().data, brown, back.b), person::kSize);
    EXPECT_EQ(std::memcmp(back.b, old.b, person::kSize), 0);
    // Every index holds the old entry and no new one.
    for (int k = 0; k < 3; ++k) {
      // btMakeKey leaves its result in the one buffer that btKeyBuffer returns, so each search
      // must directly follow the making of its key.
      ASSERT_EQ(btMakeKey(entry(), k, old.b), 1);
      // The record number is passed along because several entries may share a key; the search must
      // find the one belonging to this record.
      EXPECT_EQ(btFindEntry(db_, k, btKeyBuffer(), brown), brown) << k;
      // Where a key did not change, old and new key are the same, and the search for the new one
      // would rightly succeed.
      if (!c.changes[k]) continue;
      ASSERT_EQ(btMakeKey(entry(), k, c.rec.b), 1);
      EXPECT_NE(btFindEntry(db_, k, btKeyBuffer(), brown), brown) << k;
    }
    expectIndexesSound();
    EXPECT_EQ(walk(), (std::vector<std::string>{"Adams", "Brown", "Clark"}));
    // The walk ended on Clark, so Brown is made current again for the next case.
    ASSERT_EQ(btRead(db_, probe.b), 1);
  }
}

TEST_F(BtRecord, DeleteMovesToTheFollowingRecord) {
  add(person_("Adams", 1, "A1"));
  add(person_("Brown", 2, "B2"));
  add(person_("Clark", 3, "C3"));
  // The records are numbers 2, 3 and 4. Deleting 3 moves on to 4; deleting 4 leaves nothing behind
  // it, so the current record becomes 2; deleting 2 leaves none, reported as 0.
  const struct {
    const char* name;
    int16_t result;
    int32_t currentAfter;
    int32_t size;
  } steps[] = {
      {"Brown", 1, 4, 2},  // the next in order, Clark
      {"Clark", 1, 2, 1},  // the last: the new last one, Adams
      {"Adams", 1, 0, 0},  // the only one: none
  };
  for (const auto& s : steps) {
    Rec probe = person_(s.name, 0, "");
    ASSERT_EQ(btRead(db_, probe.b), 1) << s.name;
    EXPECT_EQ(btDelete(db_), s.result) << s.name;
    EXPECT_EQ(btCurrent(db_, nullptr), s.currentAfter) << s.name;
    EXPECT_EQ(btSize(db_), s.size) << s.name;
    // The catalog record stays in use, so the data file counts one more than the size.
    EXPECT_EQ(lioCount(entry().data), s.size + 1);
    expectIndexesSound();
  }
  // Freed records form a chain with the latest at its head, and Adams, record 2, was deleted last.
  EXPECT_EQ(lioHeaderOf(entry().data)->chainHead, 2);
}

TEST_F(BtRecord, FreedRecordIsReusedByTheNextAdd) {
  add(person_("Adams", 1, "A1"));
  const int32_t brown = add(person_("Brown", 2, "B2"));
  add(person_("Clark", 3, "C3"));
  Rec probe = person_("Brown", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  ASSERT_EQ(btDelete(db_), 1);
  // The freed record carries the deletion marker.
  uint8_t raw[person::kSize];
  ASSERT_EQ(lioRead(entry().data, brown, raw), person::kSize);
  EXPECT_TRUE(isDeletionMarker(raw));
  EXPECT_EQ(add(person_("Dixon", 4, "D4")), brown);
  // The one freed record has been used up by Dixon, so Evans extends the file: 2, 3 and 4 are
  // taken and 5 is next.
  EXPECT_EQ(add(person_("Evans", 5, "E5")), 5);
  EXPECT_EQ(walk(), (std::vector<std::string>{"Adams", "Clark", "Dixon", "Evans"}));
}

TEST_F(BtRecord, DeleteRefusesWhenAnIndexLacksTheRecord) {
  add(person_("Adams", 1, "A1"));
  const int32_t brown = add(person_("Brown", 2, "B2"));
  uint8_t code[20] = "B2";
  ASSERT_EQ(lioDelete(indexSlot(2), code), brown);  // damage: index 2 loses the entry
  Rec probe = person_("Brown", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  // The read worked because it uses index 0, which still has the entry. The deletion needs the
  // record in every index and names index 2 as the one lacking it.
  EXPECT_EQ(btDelete(db_), -1);
  EXPECT_STREQ(btErrorText(), "btDelete: Inconsistent keys. (failed on 2)");
  EXPECT_EQ(btCurrent(db_, nullptr), brown);
  // Nothing was taken away: two records and the catalog remain, and the two sound indexes keep
  // both of their entries.
  EXPECT_EQ(lioCount(entry().data), 3);
  EXPECT_EQ(lioCount(indexSlot(0)), 2);
  EXPECT_EQ(lioCount(indexSlot(1)), 2);
}

TEST_F(BtRecord, WriteRefusesWhenAnIndexLacksTheOldKey) {
  add(person_("Adams", 1, "A1"));
  const int32_t brown = add(person_("Brown", 2, "B2"));
  Rec probe = person_("Brown", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  uint8_t code[20] = "B2";
  ASSERT_EQ(lioDelete(indexSlot(2), code), brown);  // damage: index 2 loses the entry
  // With index 2 current the update order is 1, 0, 2: index 0 (duplicates)
  // loses its old entry before index 2 turns out to lack the record.
  entry().curIndex = 2;
  // Switching through btSelect would spoil the setup: with no entry for Brown in index 2 it
  // returns -1 and leaves no current record for the rewrite.
  Rec changed = person_("Baker", 7, "K7");
  EXPECT_EQ(btWrite(db_, changed.b), -1);
  EXPECT_STREQ(btErrorText(), "btWrite: old key returned wrong record number!");
  // Indexes 0 and 1 hold the old entry again, and not the new one.
  const struct {
    int k;
    const Rec* rec;
    // The expected result of the search: the record number where the entry must exist, 0 where it
    // must not.
    int32_t found;
  } entries[] = {{0, &probe, brown}, {1, &probe, brown}, {0, &changed, 0}, {1, &changed, 0}};
  for (const auto& e : entries) {
    ASSERT_EQ(btMakeKey(entry(), e.k, e.rec->b), 1);
    EXPECT_EQ(btFindEntry(db_, e.k, btKeyBuffer(), brown), e.found) << e.k;
  }
  // Adams and Brown again, so putting the old entry back made neither a loss nor a double.
  EXPECT_EQ(lioCount(indexSlot(0)), 2);
  EXPECT_EQ(lioCount(indexSlot(1)), 2);
  // The current index cannot place the record: no current record.
  EXPECT_EQ(btCurrent(db_, nullptr), 0);
}

// Calls the shared building blocks of the record operations directly, with the argument values at
// and beyond their limits.
TEST_F(BtRecord, InternalOperations) {
  // The id is stored with its low byte first, so 0x04030201 becomes the bytes 1, 2, 3, 4.
  const Rec r = person_("Smith", 0x04030201, "CODE");
  const uint8_t name[20] = {'S', 'm', 'i', 't', 'h'};
  const uint8_t id[20] = {1, 2, 3, 4};
  const uint8_t code[20] = {'C', 'O', 'D', 'E'};
  const struct {
    int k;
    int16_t result;
    const uint8_t* key;
  } keys[] = {{0, 1, name}, {1, 1, id}, {2, 1, code}, {3, 0, nullptr}, {-1, 0, nullptr}};
  for (const auto& c : keys) {
    EXPECT_EQ(btMakeKey(entry(), c.k, r.b), c.result) << c.k;
    if (c.key != nullptr) {
      // Comparing 20 bytes also proves that the buffer is filled up with zeros behind a shorter
      // key.
      EXPECT_EQ(std::memcmp(btKeyBuffer(), c.key, 20), 0) << c.k;
    }
  }

  // Update order: indexes refusing duplicates, then the others, current last.
  const struct {
    // Index 0 allows duplicates, 1 and 2 refuse them. With 0 current the order is 1, 2, 0. With 1
    // current, 2 comes first, then 0, and 1 moves to the end. With 2 current it is 1, 0, 2.
    // Refusals thus tend to come early, while there is little to undo.
    int16_t current;
    uint8_t order[3];
  } orders[] = {{0, {1, 2, 0}}, {1, {2, 0, 1}}, {2, {1, 0, 2}}};
  for (const auto& o : orders) {
    entry().curIndex = o.current;
    ASSERT_EQ(btUpdateOrder(entry()), 3);
    EXPECT_EQ(std::memcmp(btUpdateList(), o.order, 3), 0) << o.current;
  }
  // Back to index 0, since the loop has left index 2 current and the add below should run in the
  // usual state.
  entry().curIndex = 0;

  const int32_t smith = add(r);
  // Record number 0 accepts any record with this key, while another number must match the entry as
  // well, so smith + 1 finds nothing.
  EXPECT_EQ(btFindEntry(db_, 1, id, 0), smith);
  EXPECT_EQ(btFindEntry(db_, 1, id, smith), smith);
  EXPECT_EQ(btFindEntry(db_, 1, id, smith + 1), 0);
  // Sets the operation name that starts the error texts from here on.
  btBegin("btTest");
  EXPECT_EQ(btFindEntry(db_, 3, id, 0), 0);
  EXPECT_STREQ(btErrorText(), "btTest: index number is out of range");
  EXPECT_EQ(btFindEntry(db_, -1, id, 0), 0);
  // No database is open under handle 4, which gives -1, unlike the 0 for a bad index number.
  EXPECT_EQ(btFindEntry(4, 0, id, 0), -1);

  // Record number 0 means "no current record" and clears the position without being an error.
  EXPECT_EQ(btReposition(db_, 0), 0);
  EXPECT_EQ(btCurrent(db_, nullptr), 0);
  EXPECT_EQ(btReposition(db_, smith), 1);
  EXPECT_EQ(btCurrent(db_, nullptr), smith);
  // The data file ends before record 9, so the read fails and the previous position is lost as
  // well.
  EXPECT_EQ(btReposition(db_, 9), 0);
  EXPECT_STREQ(btErrorText(), "btTest: Could not read record #9");
  EXPECT_EQ(btCurrent(db_, nullptr), 0);
  // Record 1 (the catalog) has no entry in any index.
  EXPECT_EQ(btReposition(db_, 1), -1);
  EXPECT_STREQ(btErrorText(), "btTest: Could not find key for data record");
  EXPECT_EQ(btCurrent(db_, nullptr), 0);
  Rec zero;
  // Without a current record the entry's record buffer is zeroed, so no old data remains in it.
  EXPECT_EQ(std::memcmp(entry().record, zero.b, person::kSize), 0);
}

TEST_F(BtRecord, FailedRewriteOfTheDataRecordIsUndone) {
  add(person_("Adams", 1, "A1"));
  const int32_t brown = add(person_("Brown", 2, "B2"));
  Rec probe = person_("Brown", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  const Rec old = probe;
  Rec changed = person_("Zorn", 9, "Z9");
  // Only the data file fails. The index files stay writable, which the rewrite needs to put the
  // old keys back.
  failWritesTo(entry().data);
  EXPECT_EQ(btWrite(db_, changed.b), -1);
  writesWork();
  EXPECT_STREQ(btErrorText(), "btWrite: data write failed");
  EXPECT_EQ(btCurrent(db_, nullptr), brown);
  for (int k = 0; k < 3; ++k) {
    // For each index the old key must lead to Brown again and the new one to nothing, since all
    // three keys of the changed record differ.
    ASSERT_EQ(btMakeKey(entry(), k, old.b), 1);
    EXPECT_EQ(btFindEntry(db_, k, btKeyBuffer(), brown), brown) << k;
    ASSERT_EQ(btMakeKey(entry(), k, changed.b), 1);
    EXPECT_EQ(btFindEntry(db_, k, btKeyBuffer(), brown), 0) << k;
  }
  EXPECT_EQ(btSize(db_), 2);
  expectIndexesSound();
  Rec back;
  ASSERT_EQ(lioRead(entry().data, brown, back.b), person::kSize);
  EXPECT_EQ(std::memcmp(back.b, old.b, person::kSize), 0);
}

TEST_F(BtRecord, FailedFreeingOfADeletedRecordIsReported) {
  add(person_("Adams", 1, "A1"));
  add(person_("Brown", 2, "B2"));
  Rec probe = person_("Brown", 0, "");
  ASSERT_EQ(btRead(db_, probe.b), 1);
  failWritesTo(entry().data);
  // The index entries are removed before the data record is freed, so a failure at this point
  // leaves the record in the data file without any key and without a current record.
  EXPECT_EQ(btDelete(db_), -1);
  writesWork();
  EXPECT_STREQ(btErrorText(), "btDelete: lioFree failed");
  EXPECT_EQ(btCurrent(db_, nullptr), 0);
  // The one entry left in each index is that of Adams.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(lioCount(indexSlot(k)), 1) << k;
  EXPECT_EQ(btSize(db_), -1);  // the record is still counted in the data file
  EXPECT_STREQ(btErrorText(), "btSize: Data file out of sync");
}

TEST_F(BtRecord, FailedDataWriteOfAnAddedRecord) {
  add(person_("Adams", 1, "A1"));
  Rec r = person_("Brown", 2, "B2");
  failWritesTo(entry().data);
  EXPECT_EQ(btAdd(db_, r.b), -1);
  writesWork();
  EXPECT_STREQ(btErrorText(), "btAdd: data write failed");
  // The entries for Brown are gone again, so no index names a record that was not written.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(lioCount(indexSlot(k)), 1) << k;
  // Adams, record 2, was current before the add and is so again.
  EXPECT_EQ(btCurrent(db_, nullptr), 2);
}

TEST_F(BtRecord, FailedFlushAndClose) {
  add(person_("Adams", 1, "A1"));
  const struct {
    const char* what;
    // Chooses the file whose writes fail: the data file, or index 1 as an example of an index
    // file.
    bool dataFile;
    int16_t (*op)(int16_t);
    const char* text;
  } cases[] = {
      {"sync, data file", true, btSync, "btSync: flush failure"},
      {"sync, index file", false, btSync, "btSync: flush failure"},
      {"close, index file", false, btClose, "btClose: index file close failed"},
  };
  for (const auto& c : cases) {
    // A close releases the entry even when it fails, so a case that comes after one has to open
    // the database again. It must get handle 1, which db_ still holds.
    if (!fsys[0].inUse) {
      ASSERT_EQ(btOpen("P"), 1) << btErrorText();
    }
    failWritesTo(c.dataFile ? entry().data : indexSlot(1));
    EXPECT_EQ(c.op(db_), -1) << c.what;
    writesWork();
    EXPECT_STREQ(btErrorText(), c.text) << c.what;
  }
  // The entry is released although a file stayed open.
  EXPECT_FALSE(fsys[0].inUse);
  // The handle is no longer valid after the failed close, so a second attempt is refused and not
  // treated as a retry.
  EXPECT_EQ(btClose(db_), -1);
  EXPECT_STREQ(btErrorText(), "btClose: bad fd given (1)");
}

TEST_F(BtRecord, FailedCloseOfTheDataFile) {
  add(person_("Adams", 1, "A1"));
  // Unlike the index case before, the failure here concerns the data file, which has an error text
  // of its own; the entry is released all the same.
  failWritesTo(entry().data);
  EXPECT_EQ(btClose(db_), -1);
  writesWork();
  EXPECT_STREQ(btErrorText(), "btClose: data file close failed");
  EXPECT_FALSE(fsys[0].inUse);
}

// btAdd whose insertion into the current index splits a page, then btNext
// or btPrev without a btSelect or a find: the records after and before the
// new one in key order.
TEST_F(BtRecord, NextAndPrevAfterAnAddThatSplitsAPage) {
  const KeyDef keys[] = {{0, 4, 9}, {-1, 0, 0}};
  const struct {
    uint32_t added, next, prev;
  } cases[] = {{75, 80, 70}, {25, 30, 20}, {5, 10, 5}, {145, 145, 140}};
  int n = 0;
  for (const auto& c : cases) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::to_string(c.added) + (forward ? " next" : " prev"));
      const std::string name = "N" + std::to_string(n++);
      ASSERT_EQ(btCreate(name.c_str(), 16, keys, 0), 1) << btErrorText();
      const int16_t db = btOpen(name.c_str());
      ASSERT_GT(db, 0) << btErrorText();
      uint8_t rec[16] = {};
      for (uint32_t k = 10; k <= 140; k += 10) {  // a full root leaf
        put32(rec, k);
        ASSERT_EQ(btAdd(db, rec), 1) << btErrorText();
      }
      put32(rec, c.added);
      ASSERT_EQ(btAdd(db, rec), 1) << btErrorText();
      ASSERT_EQ(lioHeaderOf(fsys[db - 1].index[0])->inUse, 3);  // the split happened
      ASSERT_EQ((forward ? btNext : btPrev)(db, rec), 1) << btErrorText();
      EXPECT_EQ(get32(rec), forward ? c.next : c.prev);
      EXPECT_EQ(btClose(db), 1);
    }
  }
}

// Writes of one descriptor as the split of a leaf makes them: the write of
// the split page's left half that follows the write of its new right sibling
// is the one made to take the parent page into a cache of one page. It
// fails (ENOSPC), and so does every later write of that file; the others go
// through.
struct SplitWrites {
  int fd = -1;
  off_t left = 0;     // offset of the page that splits
  off_t right = 0;    // offset of its new sibling
  bool rightSeen = false;
  bool failing = false;
};
SplitWrites split;
ssize_t failAtTheParent(int fd, const void* buf, size_t n, off_t off) {
  if (fd == split.fd) {
    if (off == split.right) split.rightSeen = true;
    if (split.rightSeen && off == split.left) split.failing = true;
    if (split.failing) {
      errno = ENOSPC;
      return -1;
    }
  }
  return ::pwrite(fd, buf, n, off);
}

// An insertion that splits a leaf and then cannot write at the parent has
// changed the tree past undoing: btAdd fails (-1, not a refused key), the
// index keeps its mark on disk, btClose fails, and the table is refused.
TEST_F(BtRecord, InsertionWhoseParentWriteFailsLeavesTheIndexMarked) {
  ASSERT_EQ(cacheSetCapacity(1), 0);
  const KeyDef keys[] = {{0, 4, 9}, {-1, 0, 0}};
  ASSERT_EQ(btCreate("S", 16, keys, 0), 1) << btErrorText();
  const int16_t db = btOpen("S");
  ASSERT_GT(db, 0) << btErrorText();
  // Keys 1..22: the root (page 3) holds 8 over leaves 1 (1..7) and 2
  // (9..22, full); key 23 splits page 2, its right half going to page 4.
  uint8_t rec[16] = {};
  for (uint32_t k = 1; k <= 22; ++k) {
    put32(rec, k);
    ASSERT_EQ(btAdd(db, rec), 1) << btErrorText();
  }
  const int16_t ix = fsys[db - 1].index[0];
  const int16_t dataSlot = fsys[db - 1].data;
  ASSERT_EQ(lioHeaderOf(ix)->root, 3);
  const int P = lioHeaderOf(ix)->slotLen;
  split = SplitWrites{lioHeaderOf(ix)->descriptor, off_t(kHeaderSize + P), off_t(kHeaderSize + 3 * P)};
  sysio::writeHook = failAtTheParent;
  put32(rec, 23);
  EXPECT_EQ(btAdd(db, rec), -1);
  EXPECT_TRUE(split.failing);
  EXPECT_STREQ(btErrorText(), "btAdd: lioInsert failed");
  EXPECT_EQ(btClose(db), -1);
  EXPECT_STREQ(btErrorText(), "btClose: index file close failed");
  sysio::writeHook = nullptr;
  // The data file's slot is given up too, without a header write: neither
  // slot of the table stays taken, and the data file keeps its mark.
  EXPECT_EQ(lioHeaderOf(dataSlot), nullptr);
  EXPECT_EQ(lioHeaderOf(ix), nullptr);
  EXPECT_EQ(cacheSetCapacity(cacheBudgetCapacity()), 0);
  const std::vector<uint8_t> index = testsupport::readFile("S.nx0");
  ASSERT_GE(index.size(), size_t(kHeaderSize));
  EXPECT_EQ(index[hdr::kModified], 1);
  const std::vector<uint8_t> data = testsupport::readFile("S.dt");
  ASSERT_GE(data.size(), size_t(kHeaderSize));
  EXPECT_EQ(data[hdr::kModified], 1);
  EXPECT_EQ(btOpen("S"), -1);
}

}  // namespace
}  // namespace isam
