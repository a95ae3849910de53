// Page cache and page stack cases: what a failed read leaves in the cache,
// emptying by lioFlushPages, the use stamp of a lioPutPage hit, the page
// layout of the longest stored keys, and the two fatal messages of nodAlloc.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"
#include "test_support.h"

using namespace isam;
using testsupport::le16;
using testsupport::le32;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

// Overwrites or appends bytes of a file behind the storage layer's back.
void patchFile(const std::string& name, size_t at, const std::vector<uint8_t>& bytes) {
  std::fstream f(name, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An index of 4-byte keys (page length 145) whose pages 1..n hold the byte
// of their number in every place, written through the cache.
int16_t indexWithPages(const char* name, int n) {
  if (lioCreate(name, 4, 9, 0) != 0) return -1;
  int16_t s = lioOpen(name);
  if (s < 0) return -1;
  const int P = lioHeaderOf(s)->slotLen;
  for (int32_t p = 1; p <= n; ++p) {
    uint8_t* img = lioPutPage(s, p);
    if (img == nullptr) return -1;
    std::memset(img, int(p), size_t(P));
  }
  if (lioFlushPages() != 0) return -1;
  return s;
}

bool allBytes(const uint8_t* p, int n, uint8_t v) {
  for (int i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

}  // namespace

TEST(CacheReview, FailedReadIntoADirtyVictimLeavesNoStaleImage) {
  ScratchDir dir;
  int16_t s = indexWithPages("v.nx0", 5);
  ASSERT_GE(s, 0);
  const int P = lioHeaderOf(s)->slotLen;
  ASSERT_EQ(P, 145);
  // Half of a sixth page at the end of the file: its read comes back short
  // and has already overwritten the front of the image it was read into.
  const size_t end = size_t(198 + 5 * P);
  patchFile("v.nx0", end, std::vector<uint8_t>(size_t(P / 2), 0xEE));

  // Five dirty images, page 1 the least recently used.
  for (int32_t p = 1; p <= 5; ++p) {
    uint8_t* img = lioPutPage(s, p);
    ASSERT_NE(img, nullptr);
    std::memset(img, 10 + int(p), size_t(P));
  }
  EXPECT_EQ(lioGetPage(s, 6), nullptr);
  // Page 1 went to disk before the failed read; asking for it again must give
  // its contents, not the bytes of the failed read.
  std::vector<uint8_t> f = readFile("v.nx0");
  ASSERT_EQ(f.size(), end + size_t(P / 2));
  EXPECT_TRUE(allBytes(f.data() + 198, P, 11));
  const uint8_t* one = lioGetPage(s, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(allBytes(one, P, 11));

  ASSERT_EQ(lioFlushPages(), 0);
  f = readFile("v.nx0");
  ASSERT_EQ(f.size(), end + size_t(P / 2));  // nothing written as page 6
  for (int p = 1; p <= 5; ++p) EXPECT_TRUE(allBytes(f.data() + 198 + (p - 1) * P, P, uint8_t(10 + p))) << p;
  EXPECT_TRUE(allBytes(f.data() + end, P / 2, 0xEE));
  ASSERT_EQ(lioClose(s), 0);
}

TEST(CacheReview, FlushEmptiesTheCacheEvenWhenNothingIsDirty) {
  ScratchDir dir;
  int16_t s = indexWithPages("e.nx0", 2);
  ASSERT_GE(s, 0);
  const int P = lioHeaderOf(s)->slotLen;
  const uint8_t* img = lioGetPage(s, 1);
  ASSERT_NE(img, nullptr);
  ASSERT_TRUE(allBytes(img, P, 1));
  patchFile("e.nx0", 198, std::vector<uint8_t>(size_t(P), 0x77));
  img = lioGetPage(s, 1);  // still the cached, clean image
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(allBytes(img, P, 1));
  ASSERT_EQ(lioFlushPages(), 0);
  std::vector<uint8_t> f = readFile("e.nx0");
  EXPECT_TRUE(allBytes(f.data() + 198, P, 0x77));  // a clean image is not written back
  img = lioGetPage(s, 1);                           // read from disk again
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(allBytes(img, P, 0x77));
  ASSERT_EQ(lioClose(s), 0);
}

TEST(CacheReview, PutPageHitCountsAsTheLatestUse) {
  ScratchDir dir;
  int16_t s = indexWithPages("u.nx0", 6);
  ASSERT_GE(s, 0);
  const int P = lioHeaderOf(s)->slotLen;
  for (int32_t p = 1; p <= 5; ++p) ASSERT_NE(lioGetPage(s, p), nullptr);
  uint8_t* img = lioPutPage(s, 1);  // a hit: page 2 is now the oldest
  ASSERT_NE(img, nullptr);
  std::memset(img, 0x55, size_t(P));
  ASSERT_NE(lioGetPage(s, 6), nullptr);  // evicts page 2, which is clean
  std::vector<uint8_t> f = readFile("u.nx0");
  EXPECT_TRUE(allBytes(f.data() + 198, P, 1));  // page 1 is still cached, not written
  ASSERT_NE(lioGetPage(s, 2), nullptr);  // page 2 again: evicts page 3
  f = readFile("u.nx0");
  EXPECT_TRUE(allBytes(f.data() + 198, P, 1));
  ASSERT_EQ(lioFlushPages(), 0);
  f = readFile("u.nx0");
  EXPECT_TRUE(allBytes(f.data() + 198, P, 0x55));
  ASSERT_EQ(lioClose(s), 0);
}

// Pages of an index with duplicates: stored key = caller's key + 3-byte
// sequence number; entry i at 4 + i * (k + 6): key, child, record number.
TEST(CacheReview, PageLayoutWithSequenceSuffix) {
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
      EXPECT_EQ(get24be(e + caller), want[i].seq) << c.name << " entry " << i;
      EXPECT_EQ(get24be(e + c.stored), 0u) << c.name << " entry " << i;  // leaf: no child
      EXPECT_EQ(get24be(e + c.stored + 3), want[i].recno) << c.name << " entry " << i;
    }
  }
}

// Both fatal ends of the page stack: the message (and one more line end) on
// standard output, and the exit status.
TEST(PageStackFatalDeathTest, MessagesOnStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    int size, calls, status;
    const char* text;
  } cases[] = {
      {"full", 10, 21, 255, "nodAlloc: no page stack space left\n\n"},
      // No node buffer is larger than 14 * 21 bytes; a larger request is one
      // that cannot be met.
      {"nomem", 14 * 21 + 1, 1, 0, "nodAlloc: can't allocate any more space\n\n"},
  };
  for (const auto& c : cases) {
    const std::string out = ::testing::TempDir() + "nodalloc_" + c.what + ".txt";
    std::remove(out.c_str());
    EXPECT_EXIT(
        {
          if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(99);
          for (int i = 0; i < c.calls; ++i) nodAlloc(c.size);
          std::_Exit(98);
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.what;
    std::ifstream in(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.text) << c.what;
    std::remove(out.c_str());
  }
}
