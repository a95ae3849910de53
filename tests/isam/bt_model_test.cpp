// A seeded run of random record operations against an in-memory model of
// the database: after every batch the size, the order of every index, the
// record contents and the shape of every index file must agree with it, also
// after a close and reopen.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/bt.h"
#include "bt_fixture.h"
#include "isam/bt_internal.h"
#include "isam/check.h"
#include "isam/codec.h"
#include "isam/lio.h"

namespace isam {
namespace {

// A 40-byte record:
//   offset  width  field
//   0       8      name, text     index 0, letter case ignored, duplicates
//   8       4      amount, 32-bit index 1, duplicates
//   12      6      code, text     index 2, letter case ignored, no duplicates
//   18      4      tag, 32-bit    no index: tells rewrites apart
//   22      18     zero
namespace rec {
constexpr int kName = 0;
constexpr int kAmount = 8;
constexpr int kCode = 12;
constexpr int kTag = 18;
constexpr int kRest = 22;
constexpr int kSize = 40;
// Ties the start of each field to the end of the one before it, so changing one offset or width
// alone stops the build instead of making keys overlap.
static_assert(kName + 8 == kAmount && kAmount + 4 == kCode && kCode + 6 == kTag &&
              kTag + 4 == kRest && kRest + 18 == kSize);
}  // namespace rec

// Only the code lacks bit 0x80, so index 2 is the one that can refuse an add or a rewrite.
const KeyDef kKeys[] = {{rec::kName, 8, 1 | 0x80}, {rec::kAmount, 4, 4 | 0x80},
                        {rec::kCode, 6, 1}, {-1, 0, 0}};
// Has to equal the number of entries in kKeys before the terminator; the loops and seq depend on
// it.
constexpr int kIndexes = 3;

struct Record {
  std::string name;  // as written, any letter case
  uint32_t amount = 0;
  std::string code;
  uint32_t tag = 0;
  // Equal keys stand in the order they were inserted. A separate number per index is needed
  // because a rewrite moves the entry only in indexes whose key changed.
  int64_t seq[kIndexes] = {};  // when the entry went into the index

  // Copies the texts without a length check: names must fit 8 bytes and codes 6. The generators
  // here stay below that, with at most 4 and 5 letters. Unused bytes remain zero.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(rec::kSize, 0);
    std::memcpy(b.data() + rec::kName, name.data(), name.size());
    put32(b.data() + rec::kAmount, amount);
    std::memcpy(b.data() + rec::kCode, code.data(), code.size());
    put32(b.data() + rec::kTag, tag);
    return b;
  }
};

std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return u;
}

// The caller's part of a key, ordered as the index orders it.
struct Key {
  // An index uses either the text or the number. The other member keeps the same value in all its
  // keys, so the comparison falls through to the one in use.
  std::string text;
  uint32_t number = 0;
  bool operator<(const Key& o) const { return text != o.text ? text < o.text : number < o.number; }
  bool operator==(const Key& o) const { return text == o.text && number == o.number; }
};

Key keyOf(const Record& r, int k) {
  if (k == 0) return {upper(r.name), 0};
  if (k == 1) return {"", r.amount};
  return {upper(r.code), 0};
}

// Mirrors what a caller can observe: record numbers, index order, current record and selected
// index. It sorts and searches plainly instead of keeping a tree, so it shares no logic with the
// code under test.
class Model {
 public:
  std::map<int32_t, Record> records;
  std::vector<int32_t> freed;  // deletion chain, last freed at the back
  int32_t slots = 1;           // the catalog record
  int32_t current = 0;
  int curIndex = 0;
  int64_t clock = 0;

  // The slot freed last is reused first: with 5 and then 9 freed, the next records get 9 and 5,
  // and only then does the file grow. Since the catalog is record 1, the first user record is 2.
  int32_t alloc() {
    if (!freed.empty()) {
      int32_t r = freed.back();
      freed.pop_back();
      return r;
    }
    return ++slots;
  }
  void release(int32_t r) { freed.push_back(r); }

  // Record numbers in the order of index k.
  std::vector<int32_t> order(int k) const {
    std::vector<int32_t> v;
    for (const auto& [r, rc] : records) v.push_back(r);
    std::sort(v.begin(), v.end(), [&](int32_t a, int32_t b) {
      const Record& x = records.at(a);
      const Record& y = records.at(b);
      const Key kx = keyOf(x, k), ky = keyOf(y, k);
      // Only equal keys go on to the insertion number, which makes the order complete and the
      // comparison with the database exact.
      if (!(kx == ky)) return kx < ky;
      return x.seq[k] < y.seq[k];
    });
    return v;
  }
  // The first record whose key is not less than the key; the last if none.
  int32_t seek(int k, const Key& key) const {
    const std::vector<int32_t> v = order(k);
    // 0 stands for no record and occurs only when the database is empty; a key beyond all others
    // gives the last record.
    if (v.empty()) return 0;
    for (int32_t r : v)
      if (!(keyOf(records.at(r), k) < key)) return r;
    return v.back();
  }
  // A rewrite passes its own record as the exception, so that keeping its code is no conflict. An
  // add passes 0, which matches no record.
  bool codeTaken(const std::string& code, int32_t except) const {
    for (const auto& [r, rc] : records)
      if (r != except && upper(rc.code) == upper(code)) return true;
    return false;
  }
};

class BtModel : public BtScratch {
 protected:
  void SetUp() override {
    // The base class sets the file extensions that btCreate uses, so it has to run first.
    BtScratch::SetUp();
    ASSERT_EQ(btCreate("M", rec::kSize, kKeys, 0), 1) << btErrorText();
    db_ = btOpen("M");
    ASSERT_EQ(db_, 1) << btErrorText();
  }

  int16_t db_ = 0;
};

std::string randomText(std::mt19937& rng, const char* alphabet, int maxLen) {
  const int n = 1 + int(rng() % unsigned(maxLen));
  const size_t a = std::strlen(alphabet);
  std::string s;
  for (int i = 0; i < n; ++i) s += alphabet[rng() % a];
  return s;
}

// The same text with the letter case of some letters turned.
std::string turnCase(std::mt19937& rng, std::string s) {
  for (char& c : s)
    if (rng() % 2) c = char(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
  return s;
}

TEST_F(BtModel, RandomOperationsAgreeWithTheModel) {
  // The fixed seed makes a failing run repeatable, and the trace prints it with every failure.
  const uint32_t seed = 20261223;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Model m;
  // Successful adds and rewrites clear this. The model then makes no claim about where the cursor
  // stands, and a step has to select the index again first.
  bool cursorOnCurrent = false;  // is the current index's cursor on the current record
  uint32_t tags = 0;
  size_t mostRecords = 0;
  int mostLevels = 0;

  auto randomRecord = [&]() {
    Record r;
    r.name = randomText(rng, "abcdeABCDE", 4);
    // Only 40 different amounts for several hundred records, so index 1 holds long runs of equal
    // keys.
    r.amount = rng() % 40;
    r.code = randomText(rng, "abcdefghAB", 1) + randomText(rng, "abcdefghAB", 4);
    // About one record in five takes a code already held, in other letter case, to provoke the
    // refusal by index 2.
    if (!m.records.empty() && rng() % 5 == 0) {  // a code already held, any case
      auto it = m.records.begin();
      std::advance(it, rng() % m.records.size());
      r.code = turnCase(rng, it->second.code);
    }
    // Makes every version of a record differ in its bytes, even when a rewrite changes nothing
    // else.
    r.tag = ++tags;
    return r;
  };
  auto pickRecord = [&]() -> const Record& {
    auto it = m.records.begin();
    std::advance(it, rng() % m.records.size());
    return it->second;
  };
  // A failing ASSERT in these lambdas leaves only the lambda. The test itself goes on until it
  // checks HasFatalFailure at the end of the batch.
  auto expectCurrent = [&](const char* what) {
    std::vector<uint8_t> buf(rec::kSize);
    ASSERT_EQ(btCurrent(db_, buf.data()), m.current) << what;
    if (m.current != 0) {
      EXPECT_EQ(buf, m.records.at(m.current).bytes()) << what;
    }
  };

  auto verify = [&](int batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    mostRecords = std::max(mostRecords, m.records.size());
    ASSERT_EQ(btSize(db_), int32_t(m.records.size())) << btErrorText();
    // The storage layer's count includes the catalog record, hence one more than the model holds.
    ASSERT_EQ(lioCount(fsys[db_ - 1].data), int32_t(m.records.size()) + 1);
    for (int k = 0; k < kIndexes; ++k) {
      std::vector<std::string> problems;
      IndexStats stats;
      EXPECT_TRUE(checkIndexFile(fsys[db_ - 1].index[k], problems, &stats))
          << "index " << k << ": " << (problems.empty() ? "" : problems[0]);
      EXPECT_EQ(stats.keys, int32_t(m.records.size()));
      mostLevels = std::max(mostLevels, stats.levels);
      const int16_t sel = btSelect(db_, int16_t(k));
      ASSERT_GE(sel, 0) << btErrorText();
      const std::vector<int32_t> want = m.order(k);
      std::vector<int32_t> got;
      std::vector<uint8_t> buf(rec::kSize);
      for (size_t i = 0; i < want.size(); ++i) {
        // Walks the whole index from its first record, one btNext per further record, and compares
        // contents on the way and the order of record numbers afterwards.
        ASSERT_EQ((i == 0 ? btStart : btNext)(db_, buf.data()), 1) << btErrorText();
        got.push_back(btCurrent(db_, nullptr));
        ASSERT_EQ(buf, m.records.at(got.back()).bytes()) << "record " << got.back();
      }
      EXPECT_EQ(got, want) << "order of index " << k;
      if (!want.empty()) {
        // One step past the end still succeeds: it stays on the last record and reports -1 through
        // btLimit.
        ASSERT_EQ(btNext(db_, buf.data()), 1);
        EXPECT_EQ(btLimit(), -1);
      }
      // The walk has moved the database's own selection and current record, so the model takes
      // over that position.
      m.curIndex = k;
      m.current = want.empty() ? 0 : want.back();
      cursorOnCurrent = m.current != 0;
    }
  };

  // The database grows, then shrinks again: splits first, then merges,
  // borrowing and a root losing levels.
  const int kBatches = 48;
  const int kGrowing = 36;
  const int kOpsPerBatch = 250;
  for (int batch = 0; batch < kBatches; ++batch) {
    for (int op = 0; op < kOpsPerBatch; ++op) {
      unsigned dice = rng() % 100;
      // In the last 12 batches three of four adds become deletes: adds drop from 38 to about 9.5
      // percent, deletes rise from 12 to about 40.5.
      if (batch >= kGrowing && dice < 38 && rng() % 4 != 0) dice = 40;  // a delete
      std::vector<uint8_t> buf(rec::kSize);
      if (dice < 38) {  // add
        Record r = randomRecord();
        buf = r.bytes();
        // Taken before the code is checked because a refused add uses a slot as well and gives it
        // back. With an empty chain and 10 slots, the refusal leaves slot 11 on the chain.
        const int32_t slot = m.alloc();
        if (m.codeTaken(r.code, 0)) {
          ASSERT_EQ(btAdd(db_, buf.data()), 0) << r.code;
          ASSERT_STREQ(btErrorText(), "btAdd: could not insert key #2");
          m.release(slot);
          cursorOnCurrent = m.current != 0;
        } else {
          ASSERT_EQ(btAdd(db_, buf.data()), 1) << btErrorText();
          for (int k = 0; k < kIndexes; ++k) r.seq[k] = ++m.clock;
          m.records[slot] = r;
          m.current = slot;
          cursorOnCurrent = false;
        }
        expectCurrent("add");
      } else if (dice < 50) {  // delete
        if (m.current == 0) {
          ASSERT_EQ(btDelete(db_), 0);
          ASSERT_STREQ(btErrorText(), "btDelete: Current record is undefined");
          continue;
        }
        // The key has to be kept before the record is erased, since it decides which record
        // becomes current next.
        const Key gone = keyOf(m.records.at(m.current), m.curIndex);
        ASSERT_EQ(btDelete(db_), 1) << btErrorText();
        m.records.erase(m.current);
        m.release(m.current);
        // The search starts from the key, not from the neighbour: deleting the second of three
        // records with equal keys makes the first one current.
        m.current = m.seek(m.curIndex, gone);
        cursorOnCurrent = m.current != 0;
        expectCurrent("delete");
      } else if (dice < 64) {  // rewrite
        if (m.current == 0) {
          buf = randomRecord().bytes();
          ASSERT_EQ(btWrite(db_, buf.data()), 0);
          continue;
        }
        // A reference into the map, not a copy: it shows the old values only until the record is
        // assigned below.
        const Record& old = m.records.at(m.current);
        Record r = old;
        const unsigned what = rng() % 6;
        if (what == 0) r.name = randomText(rng, "abcdeABCDE", 4);
        if (what == 1) r.name = turnCase(rng, r.name);
        if (what == 2) r.amount = rng() % 40;
        if (what == 3) r.code = randomRecord().code;
        if (what == 4) r.code = turnCase(rng, r.code);
        if (what == 5) {
          r.name = randomText(rng, "abcdeABCDE", 4);
          r.amount = rng() % 40;
          r.code = randomRecord().code;
        }
        r.tag = ++tags;
        buf = r.bytes();
        // A code that differs only in letter case is the same key, so it neither conflicts nor
        // moves the entry.
        const bool codeChanges = upper(r.code) != upper(old.code);
        if (codeChanges && m.codeTaken(r.code, m.current)) {
          // A refused rewrite gives -1, unlike the 0 of a refused add, and the current record
          // keeps its old contents.
          ASSERT_EQ(btWrite(db_, buf.data()), -1);
          ASSERT_EQ(std::string(btErrorText()), "btWrite: system error inserting '" + r.code + "'");
          cursorOnCurrent = true;
        } else {
          ASSERT_EQ(btWrite(db_, buf.data()), 1) << btErrorText();
          // An entry with a changed key goes behind its equals; the others keep their place. This
          // has to run before the assignment below, which overwrites what old refers to.
          for (int k = 0; k < kIndexes; ++k)
            if (!(keyOf(r, k) == keyOf(old, k))) r.seq[k] = ++m.clock;
          m.records[m.current] = r;
          cursorOnCurrent = false;
        }
        expectCurrent("write");
      } else if (dice < 74) {  // read by key
        Record probe;
        // Three of four lookups aim at a record that exists, with the letter case turned, so that
        // most of them succeed.
        if (!m.records.empty() && rng() % 4 != 0) {
          probe = pickRecord();
          probe.name = turnCase(rng, probe.name);
          probe.code = turnCase(rng, probe.code);
        } else {
          probe = randomRecord();
        }
        buf = probe.bytes();
        const Key key = keyOf(probe, m.curIndex);
        int32_t want = 0;
        // Among equal keys the read has to return the one inserted first, which is the first match
        // in index order.
        for (int32_t r : m.order(m.curIndex))
          if (keyOf(m.records.at(r), m.curIndex) == key) {
            want = r;
            break;
          }
        if (want == 0) {
          ASSERT_EQ(btRead(db_, buf.data()), 0);
          // The key of index 1 is a binary number, so its error text is not compared.
          if (m.curIndex != 1) {
            const std::string shown = m.curIndex == 0 ? probe.name : probe.code;
            ASSERT_EQ(std::string(btErrorText()), "btRead: key '" + shown + "' not found.");
          }
          cursorOnCurrent = m.current != 0;
        } else {
          ASSERT_EQ(btRead(db_, buf.data()), 1) << btErrorText();
          ASSERT_EQ(buf, m.records.at(want).bytes());
          m.current = want;
          cursorOnCurrent = true;
        }
        expectCurrent("read");
      } else if (dice < 80) {  // find by partial key
        Record probe;
        probe.name = randomText(rng, "abcdeABCDE", 2);
        // Stored amounts end at 39, so 40 to 43 lie beyond every key and lead to the last record.
        probe.amount = rng() % 44;
        probe.code = randomText(rng, "abcdefghAB", 2);
        buf = probe.bytes();
        const int32_t want = m.seek(m.curIndex, keyOf(probe, m.curIndex));
        if (want == 0) {
          ASSERT_EQ(btFind(db_, buf.data()), 0);
        } else {
          ASSERT_EQ(btFind(db_, buf.data()), 1) << btErrorText();
          ASSERT_EQ(buf, m.records.at(want).bytes());
        }
        m.current = want;
        cursorOnCurrent = want != 0;
        expectCurrent("find");
      } else if (dice < 84) {  // select
        const int k = int(rng() % kIndexes);
        // Selecting gives 0 only when there are records but none is current; an empty database
        // gives 1.
        const int16_t want = m.records.empty() ? 1 : (m.current == 0 ? 0 : 1);
        ASSERT_EQ(btSelect(db_, int16_t(k)), want) << btErrorText();
        m.curIndex = k;
        cursorOnCurrent = m.current != 0;
        expectCurrent("select");
      } else {  // step forward or back, now and then from an end
        const unsigned how = rng() % 10;
        // btNext and btPrev go from the cursor, so it has to be put back on the current record.
        // btStart and btEnd need no such help.
        if (m.current != 0 && !cursorOnCurrent && how < 8) {
          ASSERT_EQ(btSelect(db_, int16_t(m.curIndex)), 1) << btErrorText();
          cursorOnCurrent = true;
        }
        const std::vector<int32_t> order = m.order(m.curIndex);
        int32_t want = 0;
        int16_t status = 0;
        int16_t result = 0;
        // Without a current record, btNext and btPrev both land on the first record, as btStart
        // does. The draw 9 also ends up in btStart here. On an empty database the result is 0 and
        // the status still -2.
        if (how == 8 || m.current == 0) {  // without a current record a step starts
          result = how < 4 ? btNext(db_, buf.data())
                   : how < 8 ? btPrev(db_, buf.data())
                             : btStart(db_, buf.data());
          want = order.empty() ? 0 : order.front();
          status = -2;
        } else if (how == 9) {
          result = btEnd(db_, buf.data());
          want = order.empty() ? 0 : order.back();
          status = -1;
        } else {
          const auto at = std::find(order.begin(), order.end(), m.current) - order.begin();
          if (how < 4) {
            result = btNext(db_, buf.data());
            // At an end the step stays where it is and still returns 1; only the status tells.
            // With a single record btNext reports -1 and btPrev -2, while a real move gives -3.
            want = size_t(at + 1) < order.size() ? order[size_t(at + 1)] : m.current;
            status = want == m.current ? -1 : -3;
          } else {
            result = btPrev(db_, buf.data());
            want = at > 0 ? order[size_t(at - 1)] : m.current;
            status = want == m.current ? -2 : -3;
          }
        }
        if (want == 0) {
          ASSERT_EQ(result, 0);
        } else {
          ASSERT_EQ(result, 1) << btErrorText();
          ASSERT_EQ(buf, m.records.at(want).bytes())
              << "step " << how << " in index " << m.curIndex << " from " << m.current << " op " << op
              << " got " << btCurrent(db_, nullptr) << " want " << want;
          m.current = want;
          cursorOnCurrent = true;
        }
        ASSERT_EQ(btLimit(), status);
        expectCurrent("step");
      }
    }
    verify(batch);
    if (batch % 4 == 3) {
      ASSERT_EQ(btClose(db_), 1) << btErrorText();
      db_ = btOpen("M");
      ASSERT_EQ(db_, 1) << btErrorText();
      // A reopened database has no current record and index 0 selected. The clock, the chain and
      // the slot count carry on, because the order of equal keys and the freed slots must survive
      // in the files.
      m.current = 0;
      m.curIndex = 0;
      cursorOnCurrent = false;
      verify(batch);
    }
    if (HasFatalFailure()) return;
  }
  // The run reached trees of three levels and shrank them again.
  EXPECT_GE(mostLevels, 3);
  // These limits guard the test itself: without enough records and a real decline, the splits and
  // merges would go untested.
  EXPECT_GT(mostRecords, 500u);
  EXPECT_LT(m.records.size(), mostRecords / 2);
}

}  // namespace
}  // namespace isam
