// Tests of the page cache at a capacity of one page, of five pages and at
// the capacity its memory budget gives: the order of eviction, the write-back
// of a dirty victim, what a failed read leaves behind, emptying by
// lioFlushPages, and images that start as zeros.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "isam/lio.h"
#include "isam/nod.h"
#include "isam/page_cache.h"
#include "isam/sysio.h"
#include "test_support.h"

using namespace isam;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

constexpr size_t kHeader = 198;

// Overwrites or appends bytes of a file behind the storage layer's back.
void patchFile(const std::string& name, size_t at, const std::vector<uint8_t>& bytes) {
  std::fstream f(name, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool allBytes(const uint8_t* p, int n, uint8_t v) {
  for (int i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// Page p of a file read back, 0-based place p - 1 behind the header.
const uint8_t* pageAt(const std::vector<uint8_t>& f, int P, int32_t p) {
  return f.data() + kHeader + size_t(p - 1) * size_t(P);
}

// Writes to descriptor failFd fail with ENOSPC; all others go through.
int failFd = -1;
ssize_t failingWrite(int fd, const void* buf, size_t n, off_t off) {
  if (fd == failFd) {
    errno = ENOSPC;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

// A new index of keyLen-byte keys without duplicates, open; -1 when it
// cannot be made.
int16_t openNewIndex(const char* name, int16_t keyLen) {
  if (lioCreate(name, keyLen, 9, 0) != 0) return -1;
  return lioOpen(name);
}

// The fill byte of page p in these tests.
uint8_t fillOf(int32_t p, int base = 0) { return uint8_t((p + base) & 0xFF); }

class PageCacheAt : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    capacity_ = GetParam() == 0 ? cacheBudgetCapacity() : GetParam();
    ASSERT_EQ(cacheSetCapacity(capacity_), 0);
  }
  void TearDown() override {
    cacheReset();
    cacheSetCapacity(cacheBudgetCapacity());
  }

  // An index of 4-byte keys (page length 145), open.
  int16_t makeIndex(const char* name) { return openNewIndex(name, 4); }

  // Images for pages 1..n of index s from lioPutPage, each filled with
  // fillOf(page, base); false when one cannot be had.
  static bool fillPages(int16_t s, int32_t n, int base = 0) {
    const int P = lioHeaderOf(s)->slotLen;
    for (int32_t p = 1; p <= n; ++p) {
      uint8_t* img = lioPutPage(s, p);
      if (img == nullptr) return false;
      std::memset(img, fillOf(p, base), size_t(P));
    }
    return true;
  }

  // Pages 1..n of the index filled with their number, written through the
  // cache and flushed.
  int16_t indexWithPages(const char* name, int32_t n) {
    int16_t s = makeIndex(name);
    if (s < 0 || !fillPages(s, n) || lioFlushPages() != 0) return -1;
    return s;
  }

  int capacity_ = 0;
};

TEST_P(PageCacheAt, LeastRecentlyUsedPageIsEvictedAndWrittenBackFirst) {
  ScratchDir dir;
  int16_t s = makeIndex("p.nx0");
  ASSERT_GE(s, 0);
  const int P = lioHeaderOf(s)->slotLen;
  ASSERT_EQ(P, 145);
  const int32_t c = capacity_;
  // As many dirty pages as the cache holds, each filled with its number.
  ASSERT_TRUE(fillPages(s, c));
  EXPECT_EQ(readFile("p.nx0").size(), kHeader);  // nothing written back yet
  // Page 1 used again: page 2 is the oldest now (with one entry, page 1 is).
  ASSERT_NE(lioGetPage(s, 1), nullptr);
  const int32_t victim = c == 1 ? 1 : 2;

  // One page more evicts the victim, which goes to its own place first.
  uint8_t* extra = lioPutPage(s, c + 1);
  ASSERT_NE(extra, nullptr);
  std::memset(extra, fillOf(c + 1), size_t(P));
  std::vector<uint8_t> f = readFile("p.nx0");
  ASSERT_EQ(f.size(), kHeader + size_t(victim) * size_t(P));
  EXPECT_TRUE(allBytes(pageAt(f, P, victim), P, fillOf(victim)));
  if (victim == 2) {
    EXPECT_TRUE(allBytes(pageAt(f, P, 1), P, 0));  // page 1 still only cached
  }

  // The victim read again comes from the disk, evicting the next oldest.
  const uint8_t* back = lioGetPage(s, victim);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(allBytes(back, P, fillOf(victim)));
  const int32_t second = c == 1 ? 2 : (c == 2 ? 1 : 3);
  f = readFile("p.nx0");
  EXPECT_TRUE(allBytes(pageAt(f, P, second), P, fillOf(second)));
  if (c > 3) {
    EXPECT_LT(f.size(), kHeader + 4 * size_t(P));  // page 4 not written yet
  }

  ASSERT_EQ(lioFlushPages(), 0);
  f = readFile("p.nx0");
  ASSERT_EQ(f.size(), kHeader + size_t(c + 1) * size_t(P));
  for (int32_t p = 1; p <= c + 1; ++p) ASSERT_TRUE(allBytes(pageAt(f, P, p), P, fillOf(p))) << "page " << p;
  ASSERT_EQ(lioClose(s), 0);
}

TEST_P(PageCacheAt, FailedReadIntoADirtyVictimLeavesNoStaleImage) {
  ScratchDir dir;
  const int32_t c = capacity_;
  int16_t s = indexWithPages("v.nx0", c);
  ASSERT_GE(s, 0);
  const int P = lioHeaderOf(s)->slotLen;
  // Half of one more page at the end of the file: its read comes back short
  // and has already overwritten the front of the image it was read into.
  const size_t end = kHeader + size_t(c) * size_t(P);
  patchFile("v.nx0", end, std::vector<uint8_t>(size_t(P / 2), 0xEE));

  // Every entry dirty, page 1 the least recently used.
  ASSERT_TRUE(fillPages(s, c, 10));
  EXPECT_EQ(lioGetPage(s, c + 1), nullptr);
  // Page 1 went to disk before the failed read; asking for it again must give
  // its contents, not the bytes of the failed read.
  std::vector<uint8_t> f = readFile("v.nx0");
  ASSERT_EQ(f.size(), end + size_t(P / 2));
  EXPECT_TRUE(allBytes(pageAt(f, P, 1), P, fillOf(1, 10)));
  const uint8_t* one = lioGetPage(s, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(allBytes(one, P, fillOf(1, 10)));

  ASSERT_EQ(lioFlushPages(), 0);
  f = readFile("v.nx0");
  ASSERT_EQ(f.size(), end + size_t(P / 2));  // nothing written as the failed page
  for (int32_t p = 1; p <= c; ++p) ASSERT_TRUE(allBytes(pageAt(f, P, p), P, fillOf(p, 10))) << p;
  EXPECT_TRUE(allBytes(f.data() + end, P / 2, 0xEE));
  ASSERT_EQ(lioClose(s), 0);
}

// A victim whose write-back fails fails its own file and nothing else: the
// page asked for, of another file, is had; the failed file is written no
// more, keeps its mark on disk and fails its close; the other file flushes
// and closes cleanly.
TEST_P(PageCacheAt, FailedWriteBackOfTheVictimFailsOnlyItsFile) {
  ScratchDir dir;
  const int32_t c = capacity_;
  int16_t bad = indexWithPages("f.nx0", c);
  int16_t good = indexWithPages("g.nx0", 1);
  ASSERT_GE(bad, 0);
  ASSERT_GE(good, 0);
  ASSERT_EQ(lioClose(good), 0);
  good = lioOpen("g.nx0");
  ASSERT_GE(good, 0);
  const int P = lioHeaderOf(bad)->slotLen;
  const std::vector<uint8_t> before = readFile("f.nx0");
  ASSERT_TRUE(fillPages(bad, c, 20));  // the cache full of dirty pages of f
  failFd = lioHeaderOf(bad)->descriptor;
  sysio::writeHook = failingWrite;
  const uint8_t* page = lioGetPage(good, 1);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(allBytes(page, P, fillOf(1)));
  EXPECT_TRUE(lioFailed(bad));
  EXPECT_FALSE(lioFailed(good));
  failFd = -1;  // f could be written again: it is not, it failed
  uint8_t* img = lioPutPage(good, 1);
  ASSERT_NE(img, nullptr);
  std::memset(img, 0x77, size_t(P));
  EXPECT_EQ(lioFlush(bad), -1);
  EXPECT_EQ(lioClose(good), 0);
  EXPECT_EQ(lioClose(bad), -1);
  sysio::writeHook = nullptr;
  EXPECT_EQ(lioHeaderOf(bad), nullptr);  // the slot is given up all the same
  const std::vector<uint8_t> f = readFile("f.nx0");
  ASSERT_EQ(f.size(), before.size());
  EXPECT_EQ(f[hdr::kModified], 1);
  EXPECT_TRUE(std::equal(f.begin() + kHeader, f.end(), before.begin() + kHeader));  // no page of 20s
  const std::vector<uint8_t> g = readFile("g.nx0");
  EXPECT_EQ(g[hdr::kModified], 0);
  EXPECT_TRUE(allBytes(pageAt(g, P, 1), P, 0x77));
}

TEST_P(PageCacheAt, FlushWritesBackAndEmptiesTheCacheEvenWhenNothingIsDirty) {
  ScratchDir dir;
  int16_t s = indexWithPages("e.nx0", 2);
  ASSERT_GE(s, 0);
  const int P = lioHeaderOf(s)->slotLen;
  const uint8_t* img = lioGetPage(s, 1);
  ASSERT_NE(img, nullptr);
  ASSERT_TRUE(allBytes(img, P, 1));
  patchFile("e.nx0", kHeader, std::vector<uint8_t>(size_t(P), 0x77));
  img = lioGetPage(s, 1);  // still the cached, clean image
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(allBytes(img, P, 1));
  ASSERT_EQ(lioFlushPages(), 0);
  std::vector<uint8_t> f = readFile("e.nx0");
  EXPECT_TRUE(allBytes(f.data() + kHeader, P, 0x77));  // a clean image is not written back
  img = lioGetPage(s, 1);                              // read from disk again
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(allBytes(img, P, 0x77));

  // A dirty image reaches the disk at the flush.
  uint8_t* two = lioPutPage(s, 2);
  ASSERT_NE(two, nullptr);
  std::memset(two, 0x42, size_t(P));
  EXPECT_TRUE(allBytes(pageAt(readFile("e.nx0"), P, 2), P, 2));
  ASSERT_EQ(lioFlushPages(), 0);
  EXPECT_TRUE(allBytes(pageAt(readFile("e.nx0"), P, 2), P, 0x42));
  ASSERT_EQ(lioClose(s), 0);
}

TEST_P(PageCacheAt, PutPageHitCountsAsTheLatestUse) {
  ScratchDir dir;
  const int32_t c = capacity_;
  int16_t s = indexWithPages("u.nx0", c + 1);
  ASSERT_GE(s, 0);
  const int P = lioHeaderOf(s)->slotLen;
  for (int32_t p = 1; p <= c; ++p) ASSERT_NE(lioGetPage(s, p), nullptr);
  uint8_t* img = lioPutPage(s, 1);  // a hit: page 2 is now the oldest (with one entry, page 1)
  ASSERT_NE(img, nullptr);
  std::memset(img, 0x55, size_t(P));
  ASSERT_NE(lioGetPage(s, c + 1), nullptr);
  std::vector<uint8_t> f = readFile("u.nx0");
  if (c == 1) {
    // The only entry held page 1, dirty: it went to the disk for page 2.
    EXPECT_TRUE(allBytes(f.data() + kHeader, P, 0x55));
  } else {
    // Page 2, clean, made room; page 1 is still cached, not written.
    EXPECT_TRUE(allBytes(f.data() + kHeader, P, 1));
  }
  ASSERT_EQ(lioFlushPages(), 0);
  f = readFile("u.nx0");
  EXPECT_TRUE(allBytes(f.data() + kHeader, P, 0x55));
  ASSERT_EQ(lioClose(s), 0);
}

// An image taken without reading the disk starts as zeros, whether the page
// was cached or not: bytes behind the last entry never keep old contents.
TEST_P(PageCacheAt, PutPageImagesStartAsZeros) {
  ScratchDir dir;
  int16_t s = indexWithPages("z.nx0", 2);
  ASSERT_GE(s, 0);
  const int P = lioHeaderOf(s)->slotLen;
  ASSERT_NE(lioGetPage(s, 1), nullptr);  // cached and clean
  const uint8_t* hit = lioPutPage(s, 1);
  ASSERT_NE(hit, nullptr);
  EXPECT_TRUE(allBytes(hit, P, 0));
  const uint8_t* miss = lioPutPage(s, 3);  // not cached, not on disk
  ASSERT_NE(miss, nullptr);
  EXPECT_TRUE(allBytes(miss, P, 0));
  ASSERT_EQ(lioFlushPages(), 0);
  std::vector<uint8_t> f = readFile("z.nx0");
  ASSERT_EQ(f.size(), kHeader + 3 * size_t(P));
  EXPECT_TRUE(allBytes(pageAt(f, P, 1), P, 0));
  EXPECT_TRUE(allBytes(pageAt(f, P, 2), P, 2));
  EXPECT_TRUE(allBytes(pageAt(f, P, 3), P, 0));
  ASSERT_EQ(lioClose(s), 0);
}

TEST_P(PageCacheAt, NodWriteOfAnUncachedPageReadsNothing) {
  ScratchDir dir;
  int16_t s = makeIndex("w.nx0");
  ASSERT_GE(s, 0);
  // Page 3 does not exist on disk: a read would fail, so a working write
  // proves nothing was read.
  NODE node;
  uint8_t keys[14 * 5] = {};
  node.count = 1;
  node.leftmost = 0;
  node.ent[0] = NODEENT{keys, 42, 0};
  keys[0] = 77;
  ASSERT_EQ(nodWrite(s, 3, node), 0);
  const uint8_t* img = lioGetPage(s, 3);
  ASSERT_NE(img, nullptr);
  const uint8_t want[] = {1, 0, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0, 0, 42};
  EXPECT_EQ(std::memcmp(img, want, sizeof want), 0);
  EXPECT_TRUE(allBytes(img + sizeof want, 145 - int(sizeof want), 0));
  EXPECT_EQ(lioGetPage(s, 4), nullptr);  // not cached, not on disk
  ASSERT_EQ(lioFlushPages(), 0);
  ASSERT_EQ(lioClose(s), 0);
}

// The writes of a flush as the write hook sees them.
struct Write {
  int fd;
  off_t off;
  size_t n;
};
std::vector<Write> flushWrites;
ssize_t recordWrite(int fd, const void* buf, size_t n, off_t off) {
  flushWrites.push_back({fd, off, n});
  return ::pwrite(fd, buf, n, off);
}

// The flush writes each run of adjacent dirty pages of a file in one
// transfer, in file and page order, after the file's mark.
TEST(PageCacheBudget, FlushWritesEachRunOfAdjacentPagesAtOnce) {
  ScratchDir dir;
  ASSERT_EQ(lioCreate("a.nx0", 4, 9, 0), 0);
  ASSERT_EQ(lioCreate("b.nx0", 8, 9, 0), 0);
  int16_t a = lioOpen("a.nx0");
  int16_t b = lioOpen("b.nx0");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int Pa = lioHeaderOf(a)->slotLen;
  const int Pb = lioHeaderOf(b)->slotLen;
  ASSERT_EQ(Pa, 145);
  ASSERT_EQ(Pb, 201);
  // Put in a scattered order: b 2, a 25, a 20 down to 1, b 1.
  auto put = [](int16_t s, int32_t p, int P) {
    uint8_t* img = lioPutPage(s, p);
    ASSERT_NE(img, nullptr);
    std::memset(img, fillOf(p), size_t(P));
  };
  put(b, 2, Pb);
  put(a, 25, Pa);
  for (int32_t p = 20; p >= 1; --p) put(a, p, Pa);
  put(b, 1, Pb);
  flushWrites.clear();
  sysio::writeHook = recordWrite;
  const int16_t r = lioFlushPages();
  sysio::writeHook = nullptr;
  ASSERT_EQ(r, 0);
  const int fa = lioHeaderOf(a)->descriptor;
  const int fb = lioHeaderOf(b)->descriptor;
  const Write want[] = {
      {fa, 0, kHeader},                                   // the mark of a
      {fa, off_t(kHeader), size_t(20 * Pa)},              // pages 1..20
      {fa, off_t(kHeader + 24 * size_t(Pa)), size_t(Pa)},  // page 25
      {fb, 0, kHeader},                                   // the mark of b
      {fb, off_t(kHeader), size_t(2 * Pb)},               // pages 1..2
  };
  ASSERT_EQ(flushWrites.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(flushWrites[i].fd, want[i].fd) << i;
    EXPECT_EQ(flushWrites[i].off, want[i].off) << i;
    EXPECT_EQ(flushWrites[i].n, want[i].n) << i;
  }
  const std::vector<uint8_t> fileA = readFile("a.nx0");
  ASSERT_EQ(fileA.size(), kHeader + 25 * size_t(Pa));
  for (int32_t p = 1; p <= 20; ++p) EXPECT_TRUE(allBytes(pageAt(fileA, Pa, p), Pa, fillOf(p))) << p;
  EXPECT_TRUE(allBytes(pageAt(fileA, Pa, 25), Pa, fillOf(25)));
  const std::vector<uint8_t> fileB = readFile("b.nx0");
  ASSERT_EQ(fileB.size(), kHeader + 2 * size_t(Pb));
  for (int32_t p = 1; p <= 2; ++p) EXPECT_TRUE(allBytes(pageAt(fileB, Pb, p), Pb, fillOf(p))) << p;
  ASSERT_EQ(lioClose(a), 0);
  ASSERT_EQ(lioClose(b), 0);
}

// Many pages of two files through a cache of 2,000 entries: random reads
// and writes, with evictions, write-backs and entries that share a hash
// bucket, must always give the page last written, and the files must hold
// it after the flush. The pages of each file come in two runs, the second
// one a bucket count above the first, so that page i of the first run and
// page i of the second share a bucket.
TEST(PageCacheBudget, RandomUseAgreesWithAModelOfThePages) {
  ScratchDir dir;
  ASSERT_EQ(cacheSetCapacity(2000), 0);
  const char* names[] = {"m0.nx0", "m1.nx0"};
  constexpr int32_t kPages = 12000;
  constexpr int32_t kRun = kPages / 2;
  const int32_t buckets = cacheBucketCount();
  ASSERT_GT(buckets, kRun);
  // Page number of model page i, 1..kPages.
  const auto pageOf = [&](int32_t i) { return i <= kRun ? i : i - kRun + buckets; };
  int16_t slots[2];
  std::vector<uint8_t> model[2];
  for (int f = 0; f < 2; ++f) {
    ASSERT_EQ(lioCreate(names[f], 4, 9, 0), 0);
    slots[f] = lioOpen(names[f]);
    ASSERT_GE(slots[f], 0);
    model[f].assign(size_t(kPages) + 1, 0);
    for (int32_t i = 1; i <= kPages; ++i) {  // every page on disk, filled with 0
      ASSERT_NE(lioPutPage(slots[f], pageOf(i)), nullptr);
    }
  }
  ASSERT_EQ(lioFlushPages(), 0);
  const int P = lioHeaderOf(slots[0])->slotLen;
  std::mt19937 random(20261224);
  for (int op = 0; op < 200000; ++op) {
    const int f = int(random() % 2);
    // Mostly a working set of 3,000 pages per file (1,500 pairs that share
    // a bucket), now and then any page.
    const int32_t w = int32_t(random() % 3000);
    const int32_t i = int32_t(random() % 8 == 0 ? 1 + random() % kPages : (w % 2 == 0 ? 1 + w / 2 : kRun + 1 + w / 2));
    const int32_t p = pageOf(i);
    if (random() % 3 == 0) {
      const uint8_t v = uint8_t(1 + random() % 255);
      uint8_t* img = lioPutPage(slots[f], p);
      ASSERT_NE(img, nullptr) << op;
      std::memset(img, v, size_t(P));
      model[f][size_t(i)] = v;
    } else {
      const uint8_t* img = lioGetPage(slots[f], p);
      ASSERT_NE(img, nullptr) << op;
      ASSERT_TRUE(allBytes(img, P, model[f][size_t(i)])) << "file " << f << " page " << p << " at " << op;
    }
  }
  ASSERT_EQ(lioFlushPages(), 0);
  for (int f = 0; f < 2; ++f) {
    const std::vector<uint8_t> bytes = readFile(names[f]);
    ASSERT_EQ(bytes.size(), kHeader + size_t(pageOf(kPages)) * size_t(P));
    for (int32_t i = 1; i <= kPages; ++i)
      ASSERT_TRUE(allBytes(pageAt(bytes, P, pageOf(i)), P, model[f][size_t(i)])) << "file " << f << " page " << pageOf(i);
    ASSERT_EQ(lioClose(slots[f]), 0);
  }
  cacheReset();
  ASSERT_EQ(cacheSetCapacity(cacheBudgetCapacity()), 0);
}

TEST(PageCacheBudget, CapacityFollowsTheBudgetAndSmallCapacitiesAreTestOnly) {
  // Every page image of the largest page length fits the budget at once.
  EXPECT_GE(size_t(cacheBudgetCapacity()) * size_t(kMaxPageLen), kCacheBudget * 8 / 10);
  EXPECT_LE(size_t(cacheBudgetCapacity()) * size_t(kMaxPageLen), kCacheBudget);
  EXPECT_EQ(cacheCapacity(), cacheBudgetCapacity());
  EXPECT_EQ(cacheSetCapacity(0), -1);
  EXPECT_EQ(cacheSetCapacity(cacheBudgetCapacity() + 1), -1);
  EXPECT_EQ(cacheCapacity(), cacheBudgetCapacity());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The process's address space now, in bytes.
size_t addressSpace() {
  unsigned long pages = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
  std::fclose(f);
  return size_t(pages) * size_t(::sysconf(_SC_PAGESIZE));
}

// Leaves the process room for `more` bytes beyond what it holds now.
bool limitAddressSpace(size_t more) {
  const size_t now = addressSpace();
  struct rlimit rl {};
  rl.rlim_cur = rl.rlim_max = now + more;
  return now != 0 && ::setrlimit(RLIMIT_AS, &rl) == 0;
}

// The cache's memory is taken at its first use, not reserved when the
// program starts: a cache that cannot get it ends the process with a message
// and a failure status instead of a crash. Each test runs in a process of
// its own, in which this is the cache's first use.
TEST(PageCacheBudget, MemoryThatCannotBeHadAtFirstUseEndsTheProcessWithAMessage) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer's allocator stops the process itself when an address-space limit is hit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  ASSERT_EQ(lioCreate("m.nx0", 4, 9, 0), 0);
  const int16_t s = lioOpen("m.nx0");
  ASSERT_GE(s, 0);
  EXPECT_EXIT(
      {
        if (!limitAddressSpace(size_t(1) << 20)) std::exit(3);
        (void)lioPutPage(s, 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "page cache: can't allocate [0-9]+ bytes");
  ASSERT_EQ(lioClose(s), 0);
}

INSTANTIATE_TEST_SUITE_P(Capacities, PageCacheAt, ::testing::Values(1, 5, 0),
                         [](const auto& param) {
                           return param.param == 0 ? std::string("Budget") : "Pages" + std::to_string(param.param);
                         });

}  // namespace

// A process that caches one index's pages holds them at that index's page
// length: every page reads back as written, across chunks of images and
// with eviction; a longer page then writes back every cached page first
// and the images hold any page again.
TEST(PageCacheFit, ImagesFollowTheFirstPageAndWidenForALongerOne) {
  for (const int capacity : {5, 4000}) {
    SCOPED_TRACE(capacity);
    ScratchDir dir;
    ASSERT_EQ(cacheSetCapacity(capacity), 0);
    cacheFitImages();
    EXPECT_EQ(cacheImageLen(), 0);
    const int16_t shortKeys = openNewIndex("fit.nx0", 4);
    const int16_t longKeys = openNewIndex("fit.nx1", 20);
    ASSERT_GE(shortKeys, 0);
    ASSERT_GE(longKeys, 0);
    const int P = lioHeaderOf(shortKeys)->slotLen;
    const int L = lioHeaderOf(longKeys)->slotLen;
    ASSERT_EQ(P, 145);
    ASSERT_EQ(L, kMaxPageLen);
    constexpr int32_t kPages = 3000;  // more than one chunk of images
    for (int32_t p = 1; p <= kPages; ++p) {
      uint8_t* img = lioPutPage(shortKeys, p);
      ASSERT_NE(img, nullptr) << p;
      std::memset(img, fillOf(p), size_t(P));
    }
    EXPECT_EQ(cacheImageLen(), P);
    for (int32_t p = 1; p <= kPages; p += 7) {
      const uint8_t* img = lioGetPage(shortKeys, p);
      ASSERT_NE(img, nullptr) << p;
      ASSERT_TRUE(allBytes(img, P, fillOf(p))) << p;
    }
    // The longer page: the short index's dirty pages reach its file at once.
    uint8_t* wide = lioPutPage(longKeys, 1);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(cacheImageLen(), kMaxPageLen);
    std::memset(wide, 0x77, size_t(L));
    std::vector<uint8_t> f = readFile("fit.nx0");
    ASSERT_EQ(f.size(), kHeader + size_t(kPages) * size_t(P));
    for (int32_t p = 1; p <= kPages; ++p) ASSERT_TRUE(allBytes(pageAt(f, P, p), P, fillOf(p))) << p;
    const uint8_t* back = lioGetPage(shortKeys, 9);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(allBytes(back, P, fillOf(9)));
    ASSERT_EQ(lioFlushPages(), 0);
    f = readFile("fit.nx1");
    ASSERT_EQ(f.size(), kHeader + size_t(L));
    EXPECT_TRUE(allBytes(pageAt(f, L, 1), L, 0x77));
    EXPECT_EQ(lioClose(shortKeys), 0);
    EXPECT_EQ(lioClose(longKeys), 0);
  }
  cacheReset();
  ASSERT_EQ(cacheSetCapacity(cacheBudgetCapacity()), 0);
}

// An index filled from nothing, its pages held whole: pages put one after
// another and read or put again at random always give the page last
// written; no write reaches the file before its header is written, which
// writes every page in one transfer after the mark. A page the array cannot
// hold (past its room) writes back the pages held and leaves the file to
// the cache, which goes on giving the pages last written.
TEST(PageCacheWhole, PagesHeldWholeAgreeWithAModelAndReachTheFileInOneTransfer) {
  for (const int room : {0, 40}) {  // the budget's share, or 40 pages
    SCOPED_TRACE(room);
    ScratchDir dir;
    if (room != 0) {
      ASSERT_EQ(cacheSetCapacity(room), 0);
    }
    const int16_t s = openNewIndex("w.nx0", 4);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(lioHoldWhole(s));
    const int P = lioHeaderOf(s)->slotLen;
    constexpr int32_t kPages = 300;
    std::vector<uint8_t> model(size_t(kPages) + 1, 0);
    std::mt19937 random(20270103);
    flushWrites.clear();
    sysio::writeHook = recordWrite;
    int32_t put = 0;
    for (int op = 0; op < 20000; ++op) {
      const bool grow = put < kPages && (put == 0 || random() % 20 == 0);
      const int32_t p = grow ? ++put : int32_t(1 + random() % uint32_t(put));
      if (grow || random() % 3 == 0) {
        const uint8_t v = uint8_t(1 + random() % 255);
        uint8_t* img = lioPutPage(s, p);
        ASSERT_NE(img, nullptr) << op;
        ASSERT_TRUE(allBytes(img, P, 0)) << op;
        std::memset(img, v, size_t(P));
        model[size_t(p)] = v;
      } else {
        const uint8_t* img = lioGetPage(s, p);
        ASSERT_NE(img, nullptr) << op;
        ASSERT_TRUE(allBytes(img, P, model[size_t(p)])) << "page " << p << " at " << op;
      }
      // Held whole until a page past the room.
      ASSERT_EQ(cacheHoldsWhole(s), room == 0 || put <= room) << op;
    }
    ASSERT_EQ(put, kPages);
    if (room == 0) {
      EXPECT_TRUE(flushWrites.empty());
    }
    lioHeaderOf(s)->inUse = kPages;
    const int fd = lioHeaderOf(s)->descriptor;
    flushWrites.clear();
    ASSERT_EQ(lioWriteHeader(s), 0);
    sysio::writeHook = nullptr;
    EXPECT_FALSE(cacheHoldsWhole(s));
    if (room == 0) {
      // The mark, every page in one transfer, the clean header.
      ASSERT_EQ(flushWrites.size(), 3u);
      for (const Write& w : flushWrites) EXPECT_EQ(w.fd, fd);
      EXPECT_EQ(flushWrites[0].off, 0);
      EXPECT_EQ(flushWrites[1].off, off_t(kHeader));
      EXPECT_EQ(flushWrites[1].n, size_t(kPages) * size_t(P));
      EXPECT_EQ(flushWrites[2].off, 0);
    }
    const std::vector<uint8_t> bytes = readFile("w.nx0");
    ASSERT_EQ(bytes.size(), kHeader + size_t(kPages) * size_t(P));
    for (int32_t p = 1; p <= kPages; ++p)
      ASSERT_TRUE(allBytes(pageAt(bytes, P, p), P, model[size_t(p)])) << "page " << p;
    ASSERT_EQ(lioClose(s), 0);
    cacheReset();
    ASSERT_EQ(cacheSetCapacity(cacheBudgetCapacity()), 0);
  }
}

// Only an empty index is held whole; a page read past the pages held, or
// put past the next one, leaves the file to the cache after the pages held
// reach it, and the file is read as the cache reads it.
TEST(PageCacheWhole, OnlyAnEmptyIndexIsHeldAndAPageOutOfTurnLeavesItToTheCache) {
  ScratchDir dir;
  const int16_t s = openNewIndex("o.nx0", 4);
  const int16_t t = openNewIndex("q.nx0", 4);
  ASSERT_GE(s, 0);
  ASSERT_GE(t, 0);
  const int P = lioHeaderOf(s)->slotLen;
  ASSERT_TRUE(lioHoldWhole(s));
  for (int32_t p = 1; p <= 2; ++p) {
    uint8_t* img = lioPutPage(s, p);
    ASSERT_NE(img, nullptr);
    std::memset(img, fillOf(p), size_t(P));
  }
  EXPECT_EQ(readFile("o.nx0").size(), kHeader);
  // Page 3 was never put: the pages held reach the file, and the read of
  // page 3 fails as past its end.
  EXPECT_EQ(lioGetPage(s, 3), nullptr);
  EXPECT_FALSE(cacheHoldsWhole(s));
  std::vector<uint8_t> bytes = readFile("o.nx0");
  ASSERT_EQ(bytes.size(), kHeader + 2 * size_t(P));
  for (int32_t p = 1; p <= 2; ++p) EXPECT_TRUE(allBytes(pageAt(bytes, P, p), P, fillOf(p))) << p;
  const uint8_t* back = lioGetPage(s, 2);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(allBytes(back, P, fillOf(2)));
  // An index with pages is not held whole.
  lioHeaderOf(s)->inUse = 2;
  EXPECT_FALSE(lioHoldWhole(s));
  EXPECT_FALSE(cacheHoldsWhole(s));

  // Put past the next page: the same, the page then cached.
  ASSERT_TRUE(lioHoldWhole(t));
  uint8_t* first = lioPutPage(t, 1);
  ASSERT_NE(first, nullptr);
  std::memset(first, 0x31, size_t(P));
  uint8_t* far = lioPutPage(t, 5);
  ASSERT_NE(far, nullptr);
  EXPECT_FALSE(cacheHoldsWhole(t));
  std::memset(far, 0x35, size_t(P));
  ASSERT_EQ(lioFlushPages(), 0);
  bytes = readFile("q.nx0");
  ASSERT_EQ(bytes.size(), kHeader + 5 * size_t(P));
  EXPECT_TRUE(allBytes(pageAt(bytes, P, 1), P, 0x31));
  EXPECT_TRUE(allBytes(pageAt(bytes, P, 5), P, 0x35));
  EXPECT_EQ(lioClose(s), 0);
  EXPECT_EQ(lioClose(t), 0);
}
