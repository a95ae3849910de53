// Tests of the fill of an empty index: against the plain insertions, key
// after key (lioInsertKey, the last one by lioInsert), every byte of the
// file is the same, for every key type and length, keys in several letter
// cases, high-bit bytes, bytes behind a terminator and many equal keys; and
// the words of the key order order as the key comparison does.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "isam/check.h"
#include "isam/lio.h"
#include "isam/nod.h"
#include "isam/page_cache.h"
#include "test_support.h"

using namespace isam;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

// Keys of `len` bytes for a key type: few distinct ones (so that many are
// equal), in mixed letter case, with high-bit bytes, with a terminator early
// and bytes behind it, as a record's field may hold them.
std::vector<uint8_t> makeKeys(std::mt19937& random, int count, int len, int distinct) {
  const uint8_t alphabet[] = {'a', 'A', 'b', 'B', 'z', 'Z', '@', '[', '`', '{', 0xE9, 0xC9, 0x7F, 0x80, 0xFF, '0', 1};
  std::vector<std::vector<uint8_t>> pool;
  for (int d = 0; d < distinct; ++d) {
    std::vector<uint8_t> k(static_cast<size_t>(len));
    for (uint8_t& b : k) b = alphabet[random() % sizeof alphabet];
    if (random() % 3 == 0) k[random() % size_t(len)] = 0;  // a terminator, bytes behind it
    pool.push_back(k);
  }
  std::vector<uint8_t> keys;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> k = pool[random() % pool.size()];
    // The same text in another case now and then.
    for (uint8_t& b : k)
      if (random() % 4 == 0 && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))) b ^= 0x20;
    keys.insert(keys.end(), k.begin(), k.end());
  }
  return keys;
}

// An empty index as dbmend makes it (duplicates allowed), open, its pages
// held whole when asked.
int16_t emptyIndex(const char* name, int16_t len, int16_t type, bool whole) {
  if (lioCreateMarked(name, len, type, 1) != 0) return -1;
  const int16_t s = lioBadOpen(name);
  if (s >= 0 && whole) lioHoldWhole(s);
  return s;
}

}  // namespace

TEST(IndexFill, EveryByteIsAsKeyAfterKeyInsertionForEveryTypeAndLength) {
  const int16_t types[] = {0, 1, 4, 8, 9, 2};
  std::mt19937 random(20270103);
  int cases = 0;
  for (const int16_t type : types) {
    for (int16_t len = 1; len <= kMaxStoredKey - 3; ++len) {
      for (const int distinct : {3, 400}) {
        for (const bool whole : {true, false}) {
          SCOPED_TRACE("type " + std::to_string(type) + " length " + std::to_string(len) + " distinct " +
                       std::to_string(distinct) + (whole ? " held whole" : " cached"));
          ScratchDir dir;
          const int count = 1500 + int(random() % 300);
          const std::vector<uint8_t> keys = makeKeys(random, count, len, distinct);
          std::vector<int32_t> recnos(static_cast<size_t>(count));
          for (int i = 0; i < count; ++i) recnos[size_t(i)] = 2 + i + int(random() % 3) * count;
          const int16_t plain = emptyIndex("plain.nx0", len, type, whole);
          ASSERT_GE(plain, 0);
          uint8_t key[kMaxStoredKey + 1] = {};
          for (int i = 0; i < count; ++i) {
            std::memcpy(key, &keys[size_t(i) * size_t(len)], size_t(len));
            ASSERT_NE((i + 1 < count ? lioInsertKey : lioInsert)(plain, key, recnos[size_t(i)]), -1) << i;
          }
          ASSERT_EQ(lioClose(plain), 0);
          const int16_t filled = emptyIndex("fill.nx0", len, type, whole);
          ASSERT_GE(filled, 0);
          ASSERT_EQ(lioFillIndex(filled, keys.data(), size_t(len), recnos.data(), count), count);
          ASSERT_EQ(lioClose(filled), 0);
          std::vector<uint8_t> a = readFile("plain.nx0");
          std::vector<uint8_t> b = readFile("fill.nx0");
          ASSERT_GT(a.size(), size_t(198));
          // The descriptor and the name in the header differ by the file.
          for (auto* f : {&a, &b}) {
            std::memset(f->data() + 8, 0, 2);
            std::memset(f->data() + 97, 0, 65);
          }
          ASSERT_EQ(a.size(), b.size());
          ASSERT_TRUE(a == b);
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 6 * 17 * 2 * 2);
}

// The fill changes nothing where it cannot run: the 16-bit difference, an
// index that holds keys, one without duplicates, a record number a page
// cannot hold. The keys then go in one at a time.
TEST(IndexFill, RefusesWhatItCannotFillAndChangesNothing) {
  ScratchDir dir;
  const uint8_t keys[] = {1, 0, 2, 0, 3, 0};
  const int32_t recnos[] = {2, 3, 4};
  const int32_t badRecnos[] = {2, kMaxSlotNumber + 1, 4};
  const int16_t diff = emptyIndex("d.nx0", 2, 3, true);
  ASSERT_GE(diff, 0);
  EXPECT_EQ(lioFillIndex(diff, keys, 2, recnos, 3), -1);
  const int16_t numbers = emptyIndex("n.nx0", 2, 8, true);
  ASSERT_GE(numbers, 0);
  EXPECT_EQ(lioFillIndex(numbers, keys, 2, badRecnos, 3), -1);
  EXPECT_EQ(lioFillIndex(numbers, keys, 1, recnos, 3), -1);  // keys narrower than the caller's part
  ASSERT_EQ(lioInsert(numbers, keys, 2), 2);
  EXPECT_EQ(lioFillIndex(numbers, keys + 2, 2, recnos + 1, 2), -1);  // not empty
  ASSERT_EQ(lioCreate("u.nx0", 2, 8, 0), 0);
  const int16_t unique = lioOpen("u.nx0");
  ASSERT_GE(unique, 0);
  EXPECT_EQ(lioFillIndex(unique, keys, 2, recnos, 3), -1);
  for (const int16_t s : {diff, unique}) {
    EXPECT_EQ(lioHeaderOf(s)->inUse, 0);
    EXPECT_EQ(lioHeaderOf(s)->keyCount, 0);
    EXPECT_FALSE(lioFailed(s));
  }
  EXPECT_EQ(lioHeaderOf(numbers)->keyCount, 1);
  for (const int16_t s : {diff, numbers, unique}) EXPECT_EQ(lioClose(s), 0);
}

// Two keys compare as their order words do, for every key type, length and
// pair of a table of keys: letter case, high-bit bytes, a terminator with
// bytes behind it, bytes that are alike up to every place.
TEST(IndexFill, OrderWordsOrderAsTheKeyComparison) {
  using namespace std::string_view_literals;
  // Each with its bytes behind a terminator, as a record's field may hold them.
  const std::string_view texts[] = {
      ""sv, "a"sv, "A"sv, "b"sv, "abc"sv, "ABC"sv, "abd"sv, "ab"sv, "abc\0zz"sv, "abc\0yy"sv, "\xe9t\xe9"sv,
      "\xc9T\xc9"sv, "\x7f"sv, "\x80"sv, "\xff\xff"sv, "["sv, "`"sv, "{"sv, "@"sv, "z"sv, "Z"sv,
      "smith jo"sv, "SMITH JO"sv, "smith jo\xe9"sv, "smith joe"sv, "0123456789abcdefghij"sv,
      "0123456789ABCDEFGHIj"sv, "0123456789abcdefghiJ"sv, "0123456789abcdefgh\0j"sv};
  const int16_t types[] = {0, 1, 3, 4, 8, 9};
  int compared = 0;
  for (const int16_t type : types) {
    for (int16_t len = 1; len <= kMaxStoredKey; ++len) {
      FILEHDR h{};
      h.type = type;
      h.size = len;
      h.dups = 0;
      OrderWords words{};
      const bool has = nodOrderWordsFor(h, words);
      // Only the 16-bit difference, which wraps, has none.
      EXPECT_EQ(has, !((type & 15) == 3 && len >= 2)) << type << " " << len;
      if (!has) continue;
      for (const std::string_view x : texts) {
        for (const std::string_view y : texts) {
          uint8_t a[kMaxStoredKey + 1] = {};
          uint8_t b[kMaxStoredKey + 1] = {};
          std::memcpy(a, x.data(), std::min(x.size(), size_t(kMaxStoredKey)));
          std::memcpy(b, y.data(), std::min(y.size(), size_t(kMaxStoredKey)));
          uint64_t wa[kMaxOrderWords] = {};
          uint64_t wb[kMaxOrderWords] = {};
          words.take(a, len, wa);
          words.take(b, len, wb);
          int order = 0;
          for (int j = 0; j < words.count && order == 0; ++j) order = wa[j] < wb[j] ? -1 : (wa[j] > wb[j] ? 1 : 0);
          const int16_t c = lioKeyCmp(len, a, b, type);
          EXPECT_EQ(order, c > 0 ? 1 : (c < 0 ? -1 : 0))
              << "type " << type << " length " << len << ": '" << x << "' and '" << y << "'";
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 5 * 20 * 29 * 29 - 100);
}
