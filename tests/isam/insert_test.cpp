// Tests of the 3-byte numbers, key order and B-tree insertion: the first
// key, splits in every region of a full page, duplicates, descents through
// full pages, and counters of damaged headers.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "isam/check.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"
#include "isam/page_cache.h"
#include "test_support.h"

using namespace isam;
using testsupport::le16;
using testsupport::le32;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

int16_t makeIndex(const char* name, int16_t size, int16_t type, int16_t dups) {
  if (lioCreate(name, size, type, dups) != 0) return -1;
  return lioOpen(name);
}

void expectSound(int16_t slot) {
  std::vector<std::string> problems;
  EXPECT_TRUE(checkIndexFile(slot, problems));
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

// A 3-byte number of a page, most significant byte first.
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]); }

// A 4-byte numeric key, least significant byte first.
uint32_t le32At(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A text key of the index's stored length.
std::vector<uint8_t> textKey(const std::string& s, int stored) {
  std::vector<uint8_t> k(size_t(stored), 0);
  std::memcpy(k.data(), s.data(), std::min(s.size(), size_t(stored)));
  return k;
}

}  // namespace

TEST(Codec, ThreeByteNumbers) {
  uint8_t b[3];
  lioPut3(66051, b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(b[2], 3);
  const uint8_t ff[3] = {255, 255, 255};
  EXPECT_EQ(lioGet3(ff), 16777215u);
  lioPut3(16777216, b);
  EXPECT_EQ(b[0] | b[1] | b[2], 0);
}

TEST(KeyCmp, OrderOfEveryKeyType) {
  auto n16 = [](uint16_t v) { std::vector<uint8_t> k(4); put16(k.data(), v); return k; };
  auto n32 = [](uint32_t v) { std::vector<uint8_t> k(4); put32(k.data(), v); return k; };
  struct Case {
    const char* what;
    std::vector<uint8_t> a, b;
    int16_t len, type;
    int sign;
  } cases[] = {
      {"type 1 ignores case", textKey("smith", 8), textKey("SMITH", 8), 8, 1, 0},
      {"type 1 prefix is less", textKey("SM", 8), textKey("smith", 8), 8, 1, -1},
      {"type 1 bytes above 0x7F unsigned", textKey("\xE9", 4), textKey("z", 4), 4, 1, 1},
      {"type 2 is case-sensitive", textKey("a", 4), textKey("B", 4), 4, 2, 1},
      {"type 2 stops after len", textKey("abcX", 4), textKey("abcY", 4), 3, 2, 0},
      {"type 9: 65536 after 255", n32(65536), n32(255), 4, 9, 1},
      {"type 4 unsigned", n32(0x80000000u), n32(1), 4, 4, 1},
      {"type 8 unsigned 16", n16(0x8000), n16(1), 2, 8, 1},
      {"type 3: 30000 before -30000", n16(30000), n16(uint16_t(-30000)), 2, 3, -1},
      {"type 3 plain", n16(5), n16(7), 2, 3, -1},
      // A text ends at its first zero byte: what follows is never compared,
      // and an ended text is less than any byte the other still has.
      {"type 1 bytes after both terminators", {'a', 'b', 0, 'X'}, {'A', 'B', 0, 'Y'}, 4, 1, 0},
      {"type 2 bytes after both terminators", {'a', 'b', 0, 'X'}, {'a', 'b', 0, 'Y'}, 4, 2, 0},
      {"type 1 ended text before byte 1", {'a', 0, 'z', 'z'}, {'a', 1, 0, 0}, 4, 1, -1},
      {"type 2 byte 1 after ended text", {'a', 1, 0, 0}, {'a', 0, 'z', 'z'}, 4, 2, 1},
      {"type 2 terminator at the first byte", {0, 'z'}, {0, 'a'}, 2, 2, 0},
  };
  for (const Case& c : cases) {
    int r = lioKeyCmp(c.len, c.a.data(), c.b.data(), c.type);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.what;
  }
  // No terminator inside the key: nothing past len is read (checked under ASan).
  std::vector<uint8_t> a(5, 'q'), b(5, 'q');
  EXPECT_EQ(lioKeyCmp(5, a.data(), b.data(), 1), 0);
}

// Stored keys (the search key and the keys of pages, which always have all
// their bytes) are compared eight bytes at a time where they are alike. The
// order must be that of the texts byte by byte: keys from a few letters in
// both cases, digits and terminators, so that long common prefixes, case-only
// differences and terminators fall at every place of an 8-byte group. The
// expected order comes from a plain reading of the rule: letters folded (type
// 1 only), the first differing byte decides, a common terminator ends.
namespace {

int textOrder(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int len, bool noCase) {
  const auto fold = [&](uint8_t c) { return noCase && c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c; };
  for (int i = 0; i < len; ++i) {
    const uint8_t x = fold(a[size_t(i)]), y = fold(b[size_t(i)]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

}  // namespace

TEST(KeyCmp, StoredTextKeysOfEveryLengthInTheOrderOfTheirBytes) {
  ScratchDir dir;
  std::mt19937 rng(77);
  // One byte in 16 a terminator. The second alphabet holds the bytes next
  // to the letters and letters with the high bit set: only a-z fold.
  const uint8_t alphabets[2][16] = {
      {'a', 'A', 'b', 'B', '1', 0, 'z', 0xE9, 'a', 'A', 'b', 'B', 'c', 'C', '_', 'Z'},
      {'`', 'a', 'z', '{', '@', 'A', 'Z', '[', 0xE1, 0xC1, 0xFA, 0xDA, 0x7F, 0x80, 0, 0x01}};
  int cases = 0;
  int bySign[3] = {};
  for (const uint8_t* alphabet : alphabets) {
    for (int16_t type : {1, 2}) {
      for (int16_t len = 1; len <= 20; ++len) {
        std::string name = testsupport::concat(alphabet == alphabets[0] ? "t" : "u", std::to_string(type));
        name += "_";
        name += std::to_string(len);
        name += ".nx0";
        const int16_t s = makeIndex(name.c_str(), len, type, 0);
        ASSERT_GE(s, 0) << name;
        for (int n = 0; n < 400; ++n) {
          // b is a copy of a changed from a random place on, so that the
          // common prefix has every length.
          std::vector<uint8_t> a(static_cast<size_t>(len));
          for (uint8_t& c : a) c = alphabet[rng() % 16];
          const size_t from = rng() % size_t(len + 1);
          std::vector<uint8_t> b = a;
          for (size_t i = from; i < b.size(); ++i)
            if (rng() % 3 != 0) b[i] = alphabet[rng() % 16];
          const int want = textOrder(a, b, len, type == 1);
          const int got = nodCompare(s, a.data(), b.data());
          ASSERT_EQ((got > 0) - (got < 0), want) << "type " << type << " len " << len << " case " << n;
          const int byBytes = lioKeyCmp(len, a.data(), b.data(), type);
          ASSERT_EQ((byBytes > 0) - (byBytes < 0), want) << "type " << type << " len " << len << " case " << n;
          ++cases;
          ++bySign[want + 1];
        }
        ASSERT_EQ(lioClose(s), 0);
      }
    }
  }
  // The draw gives equal keys (common terminators, case-only differences)
  // as well as keys in both orders.
  for (int n : bySign) EXPECT_GT(n, cases / 10);
}

// The letter fold of case-insensitive keys, byte by byte and at the first
// difference of an 8-byte group, for every pair of bytes: only a-z read as
// A-Z, every other byte (the neighbours of the letters, high-bit bytes) as
// it is.
TEST(KeyCmp, EveryPairOfBytesFoldsOnlyTheLetters) {
  ScratchDir dir;
  const int16_t s = makeIndex("fold.nx0", 9, 1, 0);
  ASSERT_GE(s, 0);
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      // The pair at the first byte and, after eight alike, at the last.
      std::vector<uint8_t> a(9, 'k'), b(9, 'k');
      a[0] = uint8_t(x);
      b[0] = uint8_t(y);
      const int want = textOrder(a, b, 9, true);
      const int byBytes = lioKeyCmp(9, a.data(), b.data(), 1);
      ASSERT_EQ((byBytes > 0) - (byBytes < 0), want) << x << " " << y;
      std::vector<uint8_t> c(9, 'k'), d(9, 'k');
      c[8] = uint8_t(x);
      d[8] = uint8_t(y);
      const int stored = nodCompare(s, c.data(), d.data());
      ASSERT_EQ((stored > 0) - (stored < 0), textOrder(c, d, 9, true)) << x << " " << y;
    }
  }
  ASSERT_EQ(lioClose(s), 0);
}

TEST(Insert, FirstKeyMakesRootPage) {
  ScratchDir dir;
  int16_t s = makeIndex("one.nx0", 4, 9, 0);
  ASSERT_GE(s, 0);
  uint8_t key[4];
  put32(key, 1234);
  EXPECT_EQ(lioInsert(s, key, 17), 17);
  FILEHDR* h = lioHeaderOf(s);
  EXPECT_EQ(h->root, 1);
  EXPECT_EQ(h->keyCount, 1);
  EXPECT_EQ(h->inUse, 1);
  ASSERT_EQ(lioClose(s), 0);
  std::vector<uint8_t> f = readFile("one.nx0");
  ASSERT_EQ(f.size(), size_t(198 + 14 * 10 + 5));
  const uint8_t* page = f.data() + 198;
  EXPECT_EQ(page[0], 1);                 // count
  EXPECT_EQ(be24(page + 1), 0u);      // leftmost child
  EXPECT_EQ(le32At(page + 4), 1234u);     // key
  EXPECT_EQ(be24(page + 8), 0u);      // child
  EXPECT_EQ(be24(page + 11), 17u);    // record number
  EXPECT_EQ(le32(f, 16), 1u);
  EXPECT_EQ(le32(f, 24), 1u);
}

TEST(Insert, RecordNumbersBeyondThreeBytesAreRefused) {
  ScratchDir dir;
  int16_t s = makeIndex("big.nx0", 4, 9, 0);
  ASSERT_GE(s, 0);
  uint8_t key[4];
  put32(key, 1);
  EXPECT_EQ(lioInsert(s, key, kMaxSlotNumber + 1), -1);
  EXPECT_EQ(lioInsert(s, key, 0), -1);
  EXPECT_EQ(lioHeaderOf(s)->keyCount, 0);
  EXPECT_EQ(lioInsert(s, key, kMaxSlotNumber), kMaxSlotNumber);
  ASSERT_EQ(lioClose(s), 0);
}

TEST(Insert, HeaderWithoutRoomForTheSuffixIsRefused) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("short.nx0", 4, 1, 1), 0);
  std::vector<uint8_t> f = readFile("short.nx0");
  put16(f.data() + 0, 2);             // stored key of 2 bytes, yet duplicates allowed
  put16(f.data() + 6, 14 * 8 + 5);    // a page length that matches it
  testsupport::writeFile("short.nx0", f);
  int16_t s = lioOpen("short.nx0");
  ASSERT_GE(s, 0);
  uint8_t key[20] = {'A'};
  EXPECT_EQ(lioInsert(s, key, 2), -1);
  EXPECT_EQ(lioHeaderOf(s)->keyCount, 0);
  ASSERT_EQ(lioClose(s), 0);
}

TEST(Insert, FifteenthKeySplitsTheRoot) {
  ScratchDir dir;
  int16_t s = makeIndex("split.nx0", 4, 9, 0);
  ASSERT_GE(s, 0);
  for (uint32_t v = 1; v <= 15; ++v) {
    uint8_t key[4];
    put32(key, v * 10);
    ASSERT_EQ(lioInsert(s, key, int32_t(100 + v)), int32_t(100 + v));
  }
  FILEHDR* h = lioHeaderOf(s);
  EXPECT_EQ(h->root, 3);
  EXPECT_EQ(h->inUse, 3);
  EXPECT_EQ(h->keyCount, 15);
  expectSound(s);
  ASSERT_EQ(lioClose(s), 0);
  std::vector<uint8_t> f = readFile("split.nx0");
  const int P = 14 * 10 + 5;
  ASSERT_EQ(f.size(), size_t(198 + 3 * P));
  const uint8_t* p1 = f.data() + 198;
  const uint8_t* p2 = p1 + P;
  const uint8_t* p3 = p2 + P;
  EXPECT_EQ(p1[0], 7);
  EXPECT_EQ(p2[0], 7);
  EXPECT_EQ(p3[0], 1);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(le32At(p1 + 4 + i * 10), uint32_t(10 * (i + 1)));
    EXPECT_EQ(le32At(p2 + 4 + i * 10), uint32_t(10 * (i + 9)));
    EXPECT_EQ(be24(p2 + 4 + i * 10 + 7), uint32_t(100 + i + 9));
  }
  EXPECT_EQ(le32At(p3 + 4), 80u);        // the 8th smallest key
  EXPECT_EQ(be24(p3 + 1), 1u);       // leftmost child: the old page
  EXPECT_EQ(be24(p3 + 8), 2u);       // its child: the new right page
  EXPECT_EQ(be24(p3 + 11), 108u);
}

TEST(Insert, DuplicatesGetSequenceSuffixesInInsertionOrder) {
  ScratchDir dir;
  int16_t s = makeIndex("dup.nx0", 4, 1, 1);  // stored key 7
  ASSERT_GE(s, 0);
  EXPECT_EQ(lioInsert(s, textKey("B", 7).data(), 2), 2);
  EXPECT_EQ(lioInsert(s, textKey("A", 7).data(), 3), 3);
  EXPECT_EQ(lioInsert(s, textKey("b", 7).data(), 4), 4);  // equal to B without regard to case
  EXPECT_EQ(lioHeaderOf(s)->sequence, 1);
  std::vector<std::pair<std::string, uint32_t>> walked;
  std::vector<std::string> problems;
  ASSERT_TRUE(checkIndexFile(s, problems, nullptr, [&](const uint8_t* key, int32_t recno) {
    walked.emplace_back(std::string(reinterpret_cast<const char*>(key)) + "/" + std::to_string(be24(key + 4)),
                        uint32_t(recno));
  }));
  std::vector<std::pair<std::string, uint32_t>> want = {{"A/0", 3}, {"B/0", 2}, {"b/1", 4}};
  EXPECT_EQ(walked, want);
  ASSERT_EQ(lioClose(s), 0);
}

TEST(Insert, EqualKeyWithoutDuplicatesIsRefusedAndChangesNothing) {
  ScratchDir dir;
  int16_t s = makeIndex("uniq.nx0", 8, 1, 0);
  ASSERT_GE(s, 0);
  ASSERT_EQ(lioInsert(s, textKey("JONES", 8).data(), 5), 5);
  ASSERT_EQ(lioInsert(s, textKey("ADAMS", 8).data(), 6), 6);
  ASSERT_EQ(lioFlushPages(), 0);
  std::vector<uint8_t> before = readFile("uniq.nx0");
  FILEHDR saved = *lioHeaderOf(s);
  EXPECT_EQ(lioInsert(s, textKey("jones", 8).data(), 9), 5);
  ASSERT_EQ(lioFlushPages(), 0);
  EXPECT_EQ(readFile("uniq.nx0"), before);
  EXPECT_EQ(lioHeaderOf(s)->keyCount, saved.keyCount);
  EXPECT_EQ(lioHeaderOf(s)->inUse, saved.inUse);
  ASSERT_EQ(lioClose(s), 0);
}

TEST(Insert, ThousandsOfRandomKeysKeepTheTreeSound) {
  ScratchDir dir;
  struct Case {
    const char* name;
    int16_t size, type, dups;
  } cases[] = {
      {"t1d.nx0", 16, 1, 1}, {"t1u.nx0", 16, 1, 0}, {"t9d.nx0", 4, 9, 1},
      {"t4u.nx0", 4, 4, 0},  {"t3d.nx0", 2, 3, 1},  {"t8u.nx0", 2, 8, 0},
  };
  std::mt19937 rng(20261223);
  for (const Case& c : cases) {
    int16_t s = makeIndex(c.name, c.size, c.type, c.dups);
    ASSERT_GE(s, 0);
    const int stored = lioHeaderOf(s)->size;
    int32_t inserted = 0;
    for (int i = 0; i < 5000; ++i) {
      std::vector<uint8_t> key(size_t(std::max(stored, 20)), 0);
      if ((c.type & 15) == 1) {
        int len = 1 + int(rng() % 6);
        for (int j = 0; j < len; ++j) key[size_t(j)] = uint8_t("abcdEFGH"[rng() % 8]);
      } else {
        uint32_t v = rng() % 3000;
        if ((c.type & 15) == 3 || (c.type & 15) == 8) {
          put16(key.data(), uint16_t(v));
        } else {
          put32(key.data(), v);
        }
      }
      int32_t r = lioInsert(s, key.data(), i + 2);
      ASSERT_NE(r, -1) << c.name;
      if (r == i + 2) {
        ++inserted;
      } else {
        EXPECT_EQ(c.dups, 0) << c.name << ": an index with duplicates refused a key";
      }
    }
    EXPECT_EQ(lioHeaderOf(s)->keyCount, inserted) << c.name;
    if (c.dups) {
      EXPECT_EQ(inserted, 5000) << c.name;
    }
    std::vector<std::string> problems;
    EXPECT_TRUE(checkIndexFile(s, problems)) << c.name;
    for (size_t i = 0; i < problems.size() && i < 5; ++i) ADD_FAILURE() << c.name << ": " << problems[i];
    ASSERT_EQ(lioClose(s), 0);
  }
}

TEST(Insert, DamagedPagesFailCleanly) {
  ScratchDir dir;
  int16_t s = makeIndex("bad.nx0", 4, 9, 0);
  ASSERT_GE(s, 0);
  for (uint32_t v = 1; v <= 40; ++v) {
    uint8_t key[4];
    put32(key, v);
    ASSERT_EQ(lioInsert(s, key, int32_t(v + 1)), int32_t(v + 1));
  }
  ASSERT_EQ(lioClose(s), 0);
  std::vector<uint8_t> f = readFile("bad.nx0");
  const int P = 145;
  uint32_t root = le32(f, 24);
  struct Damage {
    const char* what;
    int at;
    uint8_t value;
  } damages[] = {
      {"root count above 14", 0, 20},
      {"root count 0", 0, 0},
      {"leftmost child beyond the file", 1, 0x7F},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> g = f;
    g[size_t(198 + int(root - 1) * P + d.at)] = d.value;
    testsupport::writeFile("bad.nx0", g);
    int16_t t = lioOpen("bad.nx0");
    ASSERT_GE(t, 0);
    uint8_t key[4];
    put32(key, 0);  // goes to the leftmost leaf
    EXPECT_EQ(lioInsert(t, key, 99), -1) << d.what;
    ASSERT_EQ(lioClose(t), 0);
    ::unlink("bad.nx0");
  }
}

// Pages of an index with duplicates: stored key = caller's key + 3-byte
// sequence number; entry i at 4 + i * (k + 6): key, child, record number.
TEST(Insert, PageLayoutWithSequenceSuffix) {
  ScratchDir dir;
  const struct {
    const char* name;
    int16_t size, type;
    int stored, pageLen;
  } cases[] = {
      {"t.nx0", 16, 0x81, 19, 355},  // text of 16 bytes
      {"n.nx0", 4, 0x89, 7, 187},    // a 4-byte number
  };
  for (const auto& c : cases) {
    ASSERT_EQ(lioCreate(c.name, c.size, c.type, 0), 0) << c.name;
    int16_t s = lioOpen(c.name);
    ASSERT_GE(s, 0) << c.name;
    ASSERT_EQ(lioHeaderOf(s)->slotLen, c.pageLen) << c.name;
    // Keys B, A, B (text) or 66, 65, 66 (number) for records 2, 3, 4.
    const uint8_t bytes[] = {'B', 'A', 'B'};
    for (int i = 0; i < 3; ++i) {
      uint8_t key[20] = {};
      key[0] = bytes[i];
      ASSERT_EQ(lioInsert(s, key, 2 + i), 2 + i) << c.name;
    }
    ASSERT_EQ(lioClose(s), 0) << c.name;
    std::vector<uint8_t> f = readFile(c.name);
    ASSERT_EQ(f.size(), size_t(198 + c.pageLen)) << c.name;
    EXPECT_EQ(le32(f, 12), 1u) << c.name;  // pages in use
    EXPECT_EQ(le32(f, 16), 3u) << c.name;  // keys
    EXPECT_EQ(le32(f, 24), 1u) << c.name;  // root
    EXPECT_EQ(le32(f, 93), 1u) << c.name;  // sequence counter
    const uint8_t* page = f.data() + 198;
    EXPECT_EQ(page[0], 3) << c.name;
    EXPECT_EQ(page[1] | page[2] | page[3], 0) << c.name;
    // In order: A/0 record 3, B/0 record 2, B/1 record 4.
    const struct {
      uint8_t first;
      uint32_t seq, recno;
    } want[] = {{'A', 0, 3}, {'B', 0, 2}, {'B', 1, 4}};
    const int caller = c.stored - 3;
    for (int i = 0; i < 3; ++i) {
      const uint8_t* e = page + 4 + i * (c.stored + 6);
      EXPECT_EQ(e[0], want[i].first) << c.name << " entry " << i;
      for (int j = 1; j < caller; ++j) EXPECT_EQ(e[j], 0) << c.name << " entry " << i << " byte " << j;
      EXPECT_EQ(be24(e + caller), want[i].seq) << c.name << " entry " << i;
      EXPECT_EQ(be24(e + c.stored), 0u) << c.name << " entry " << i;  // leaf: no child
      EXPECT_EQ(be24(e + c.stored + 3), want[i].recno) << c.name << " entry " << i;
    }
  }
}

namespace {

// A text key of 4 bytes followed by room for the 3-byte suffix.
std::vector<uint8_t> charKey(char c) {
  std::vector<uint8_t> k(8, 0);
  k[0] = uint8_t(c);
  return k;
}

}  // namespace

// A damaged header's sequence counter at its top: counted on modulo 2^32,
// skipping the suffix 0 of a group's first key.
TEST(Insert, SequenceCounterAtItsTopGivesTheNextSuffix) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("s.nx0", 4, 1, 1), 0);  // stored key 7
  int16_t s = lioOpen("s.nx0");
  ASSERT_GE(s, 0);
  ASSERT_EQ(lioInsert(s, charKey('A').data(), 2), 2);
  lioHeaderOf(s)->sequence = INT32_MAX;
  // 0x7FFFFFFF + 1 = 0x80000000, whose low 24 bits are 0, the suffix of a
  // group's first key: the counter goes on to 0x80000001, suffix 1.
  ASSERT_EQ(lioInsert(s, charKey('A').data(), 3), 3);
  EXPECT_EQ(uint32_t(lioHeaderOf(s)->sequence), 0x80000001u);
  uint8_t out[20] = {};
  ASSERT_EQ(lioFirst(s, out), 2);
  ASSERT_EQ(lioNext(s, out), 3);
  EXPECT_EQ(be24(lioHeaderOf(s)->curKey + 4), 1u);
  ASSERT_EQ(lioClose(s), 0);
}

// A damaged header's key count at the ends of its range: insertion and
// deletion count modulo 2^32 (a sanitizer build fails on signed overflow).
TEST(Insert, KeyCountCountsModulo2To32AtTheEndsOfItsRange) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("k.nx0", 4, 1, 0), 0);
  int16_t s = lioOpen("k.nx0");
  ASSERT_GE(s, 0);
  ASSERT_EQ(lioInsert(s, charKey('A').data(), 2), 2);
  lioHeaderOf(s)->keyCount = INT32_MAX;
  EXPECT_EQ(lioInsert(s, charKey('B').data(), 3), 3);
  EXPECT_EQ(lioHeaderOf(s)->keyCount, INT32_MIN);  // counted on, modulo 2^32
  lioHeaderOf(s)->keyCount = INT32_MIN;
  EXPECT_EQ(lioDelete(s, charKey('B').data()), 3);
  EXPECT_EQ(lioHeaderOf(s)->keyCount, INT32_MAX);
  lioHeaderOf(s)->keyCount = 1;
  ASSERT_EQ(lioClose(s), 0);
}

// A damaged index whose descent path runs through full pages down to the
// deepest level the cursor path holds: an insertion there would split every
// page on the path and need more node buffers than the page stack has. It
// must fail with -1, not end the program.
namespace {

// Pages 1..depth, each with 14 keys 10, 20, ..., 140 (record numbers 1..14);
// every child of page p is page p + 1, the last page is a leaf. Page 1 is
// the root.
int16_t chainOfFullPages(const char* name, int depth) {
  if (lioCreate(name, 4, 9, 0) != 0) return -1;
  int16_t s = lioOpen(name);
  if (s < 0) return -1;
  for (int32_t p = 1; p <= depth; ++p) {
    uint8_t keys[14 * 5] = {};
    NODE node;
    node.count = 14;
    const int32_t child = p < depth ? p + 1 : 0;
    node.leftmost = child;
    for (int i = 0; i < 14; ++i) {
      put32(keys + i * 5, uint32_t(10 * (i + 1)));
      node.ent[i] = NODEENT{keys + i * 5, i + 1, child};
    }
    if (nodWrite(s, p, node) != 0) return -1;
  }
  if (lioFlushPages() != 0) return -1;
  FILEHDR* h = lioHeaderOf(s);
  h->root = 1;
  h->inUse = depth;
  h->keyCount = 14 * depth;
  return s;
}

}  // namespace

TEST(InsertDeathTest, DescentThroughTenFullPagesFailsInsteadOfEndingTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes of the child: 3 the insertion failed cleanly and changed
  // nothing, 4 it answered something else, 5 the file changed, 6 setup.
  EXPECT_EXIT(
      {
        ScratchDir dir;
        const int16_t s = chainOfFullPages("deep.nx0", 10);
        if (s < 0) std::_Exit(6);
        const std::vector<uint8_t> before = readFile("deep.nx0");
        uint8_t key[4];
        put32(key, 5);
        const int32_t r = lioInsert(s, key, 99);
        if (lioFlushPages() != 0) std::_Exit(6);
        if (readFile("deep.nx0") != before) std::_Exit(5);
        if (lioHeaderOf(s)->keyCount != 140 || lioHeaderOf(s)->inUse != 10) std::_Exit(5);
        std::_Exit(r == -1 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(Insert, DescentThroughNineFullPagesSplitsEveryOneUpToANewRoot) {
  ScratchDir dir;
  const int16_t s = chainOfFullPages("nine.nx0", 9);
  ASSERT_GE(s, 0);
  uint8_t key[4];
  put32(key, 5);
  // Every page on the path splits and a new root comes on top: 9 new pages.
  EXPECT_EQ(lioInsert(s, key, 99), 99);
  EXPECT_EQ(lioHeaderOf(s)->inUse, 19);
  EXPECT_EQ(lioHeaderOf(s)->root, 19);
  EXPECT_EQ(lioHeaderOf(s)->keyCount, 127);
  ASSERT_EQ(lioFlushPages(), 0);
  ASSERT_EQ(lioClose(s), 0);
}

// The split of a full root page, for a 15th key in every region of the 14
// held: the 8th smallest of the 15 goes up into a new root, the 7 smaller
// stay on page 1, the 7 larger go to page 2. Page bytes read from the file.
namespace {

constexpr int kKey = 4;                          // type 9, no duplicates
constexpr int kEntry = kKey + 6;                 // key, child, record number
constexpr int kPage = 14 * kEntry + 5;           // 145
static_assert(kPage == 145);

struct PageBytes {
  int count;
  uint32_t leftmost;
  std::vector<uint32_t> keys, children, recnos;
};

PageBytes splitPage(const std::vector<uint8_t>& f, int n) {
  const uint8_t* p = f.data() + 198 + (n - 1) * kPage;
  PageBytes b{p[0], be24(p + 1), {}, {}, {}};
  for (int i = 0; i < b.count && i < 14; ++i) {
    const uint8_t* e = p + 4 + i * kEntry;
    b.keys.push_back(le32At(e));
    b.children.push_back(be24(e + kKey));
    b.recnos.push_back(be24(e + kKey + 3));
  }
  return b;
}

std::vector<uint32_t> plus(const std::vector<uint32_t>& v, uint32_t d) {
  std::vector<uint32_t> r;
  for (uint32_t x : v) r.push_back(x + d);
  return r;
}

}  // namespace

TEST(Insert, FifteenthKeyInEveryRegionOfAFullRootSplitsAroundTheEighth) {
  // Keys 10, 20, ..., 140 first (record number = key + 1000), then the 15th.
  const struct {
    uint32_t key;
    std::vector<uint32_t> left;
    uint32_t up;
    std::vector<uint32_t> right;
  } cases[] = {
      {5, {5, 10, 20, 30, 40, 50, 60}, 70, {80, 90, 100, 110, 120, 130, 140}},    // in front
      {65, {10, 20, 30, 40, 50, 60, 65}, 70, {80, 90, 100, 110, 120, 130, 140}},  // after entry 5
      {75, {10, 20, 30, 40, 50, 60, 70}, 75, {80, 90, 100, 110, 120, 130, 140}},  // after entry 6: goes up
      {85, {10, 20, 30, 40, 50, 60, 70}, 80, {85, 90, 100, 110, 120, 130, 140}},  // after entry 7
      {135, {10, 20, 30, 40, 50, 60, 70}, 80, {90, 100, 110, 120, 130, 135, 140}},
      {145, {10, 20, 30, 40, 50, 60, 70}, 80, {90, 100, 110, 120, 130, 140, 145}},  // at the end
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ASSERT_EQ(lioCreate("s.nx0", kKey, 9, 0), 0);
    int16_t s = lioOpen("s.nx0");
    ASSERT_GE(s, 0);
    uint8_t key[kKey];
    for (uint32_t v = 10; v <= 140; v += 10) {
      put32(key, v);
      ASSERT_EQ(lioInsert(s, key, int32_t(v + 1000)), int32_t(v + 1000));
    }
    put32(key, c.key);
    ASSERT_EQ(lioInsert(s, key, int32_t(c.key + 1000)), int32_t(c.key + 1000)) << c.key;
    ASSERT_EQ(lioClose(s), 0);

    std::vector<uint8_t> f = readFile("s.nx0");
    ASSERT_EQ(f.size(), size_t(198 + 3 * kPage)) << c.key;
    EXPECT_EQ(le32(f, 12), 3u) << c.key;   // pages in use
    EXPECT_EQ(le32(f, 16), 15u) << c.key;  // keys
    EXPECT_EQ(le32(f, 24), 3u) << c.key;   // root
    const PageBytes left = splitPage(f, 1), right = splitPage(f, 2), root = splitPage(f, 3);
    EXPECT_EQ(left.keys, c.left) << c.key;
    EXPECT_EQ(left.recnos, plus(c.left, 1000)) << c.key;
    EXPECT_EQ(left.children, std::vector<uint32_t>(7, 0)) << c.key;
    EXPECT_EQ(left.leftmost, 0u) << c.key;
    EXPECT_EQ(right.keys, c.right) << c.key;
    EXPECT_EQ(right.recnos, plus(c.right, 1000)) << c.key;
    EXPECT_EQ(right.children, std::vector<uint32_t>(7, 0)) << c.key;
    EXPECT_EQ(right.leftmost, 0u) << c.key;
    EXPECT_EQ(root.keys, std::vector<uint32_t>{c.up}) << c.key;
    EXPECT_EQ(root.recnos, std::vector<uint32_t>{c.up + 1000}) << c.key;
    EXPECT_EQ(root.leftmost, 1u) << c.key;
    EXPECT_EQ(root.children, std::vector<uint32_t>{2}) << c.key;
  }
}

TEST(Insert, LeafSplitUnderARootPutsItsMiddleKeyIntoTheRoot) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("l.nx0", kKey, 9, 0), 0);
  int16_t s = lioOpen("l.nx0");
  ASSERT_GE(s, 0);
  uint8_t key[kKey];
  // 10 .. 230 ascending: the 15th key (150) splits the root leaf (80 goes
  // up); page 2 then fills to 14 keys (90 .. 220) and the 23rd key (230)
  // splits it: its 8th of 15, 160, joins 80 in the root, and a new page 4
  // takes the 7 largest.
  for (uint32_t v = 10; v <= 230; v += 10) {
    put32(key, v);
    ASSERT_EQ(lioInsert(s, key, int32_t(v)), int32_t(v));
  }
  ASSERT_EQ(lioClose(s), 0);
  std::vector<uint8_t> f = readFile("l.nx0");
  ASSERT_EQ(f.size(), size_t(198 + 4 * kPage));
  EXPECT_EQ(le32(f, 12), 4u);
  EXPECT_EQ(le32(f, 16), 23u);
  EXPECT_EQ(le32(f, 24), 3u);
  const PageBytes root = splitPage(f, 3);
  EXPECT_EQ(root.keys, (std::vector<uint32_t>{80, 160}));
  EXPECT_EQ(root.recnos, (std::vector<uint32_t>{80, 160}));
  EXPECT_EQ(root.leftmost, 1u);
  EXPECT_EQ(root.children, (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(splitPage(f, 1).keys, (std::vector<uint32_t>{10, 20, 30, 40, 50, 60, 70}));
  EXPECT_EQ(splitPage(f, 2).keys, (std::vector<uint32_t>{90, 100, 110, 120, 130, 140, 150}));
  EXPECT_EQ(splitPage(f, 4).keys, (std::vector<uint32_t>{170, 180, 190, 200, 210, 220, 230}));
  for (int n : {1, 2, 4}) {
    EXPECT_EQ(splitPage(f, n).leftmost, 0u) << n;
    EXPECT_EQ(splitPage(f, n).children, std::vector<uint32_t>(7, 0)) << n;
  }
}

namespace {

// The bytes of an index of 3,000 keys with many duplicates, inserted with
// the cache at `capacity` pages: descents that search the pages above the
// leaf in their images and then split them, with the images long gone from
// a small cache.
std::vector<uint8_t> indexBuiltWithCache(int capacity, bool keyByKey = false, int32_t count = 3000) {
  // One name for all: the header holds it.
  const char* const name = "keys.nx0";
  std::remove(name);
  EXPECT_EQ(cacheSetCapacity(capacity), 0);
  const int16_t s = makeIndex(name, 8, 1, 1);  // stored key 11
  EXPECT_GE(s, 0);
  std::mt19937 rng(4242);
  for (int32_t n = 1; n <= count; ++n) {
    const std::vector<uint8_t> key = textKey(testsupport::concat("k", std::to_string(rng() % 300)), 11);
    // Key by key: no cursor search after a split but for the last key.
    EXPECT_EQ((keyByKey && n < count ? lioInsertKey : lioInsert)(s, key.data(), n), n);
  }
  EXPECT_EQ(lioCount(s), count);
  expectSound(s);
  EXPECT_EQ(lioClose(s), 0);
  EXPECT_EQ(cacheSetCapacity(cacheBudgetCapacity()), 0);
  return readFile(name);
}

TEST(Insert, SameFileWhateverTheCacheHolds) {
  ScratchDir dir;
  const std::vector<uint8_t> budget = indexBuiltWithCache(cacheBudgetCapacity());
  ASSERT_GT(budget.size(), size_t(50) * 117);  // many pages, several levels
  for (int capacity : {1, 2, 5}) EXPECT_TRUE(indexBuiltWithCache(capacity) == budget) << capacity;
}

// dbmend's insertion, which leaves the cursor alone between keys, makes the
// file that lioInsert makes, with a large cache and with the five pages;
// runs of several lengths end with a split and without one.
TEST(Insert, KeyByKeyMakesTheSameFile) {
  ScratchDir dir;
  for (int32_t count = 2900; count <= 3000; ++count) {
    const std::vector<uint8_t> plain = indexBuiltWithCache(cacheBudgetCapacity(), false, count);
    for (int capacity : {cacheBudgetCapacity(), 5})
      EXPECT_TRUE(indexBuiltWithCache(capacity, true, count) == plain) << capacity << " " << count;
  }
}

}  // namespace
