// The tree check lists at most 1000 problems but counts every one, so that
// the checker's "... and N more" stays exact on badly damaged indexes.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/check.h"

namespace {

// A hand-built index of 4-byte unsigned keys (type 9, no duplicates): page
// layout count, leftmost child (3 bytes, most significant first), then per
// entry the key (little-endian), child and record number.
constexpr int kKey = 4;
constexpr int kPage = 14 * (kKey + 6) + 5;

struct Tree {
  std::map<int32_t, std::vector<uint8_t>> pages;
  int32_t next = 1;
  uint32_t key = 1;
  int32_t entries = 0;

  static void put3(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
  }
  // Makes a full subtree of `levels` levels (14 entries per page) whose
  // entries all name record `recno`; returns its page number.
  int32_t build(int levels, uint32_t recno) {
    const int32_t me = next++;
    std::vector<uint8_t> img(kPage, 0);
    img[0] = 14;
    if (levels > 1) put3(&img[1], uint32_t(build(levels - 1, recno)));
    for (int i = 0; i < 14; ++i) {
      uint8_t* e = &img[size_t(4 + i * (kKey + 6))];
      const uint32_t k = key++;
      e[0] = uint8_t(k), e[1] = uint8_t(k >> 8), e[2] = uint8_t(k >> 16), e[3] = uint8_t(k >> 24);
      entries += 1;
      if (levels > 1) put3(e + kKey, uint32_t(build(levels - 1, recno)));
      put3(e + kKey + 3, recno);
    }
    pages[me] = img;
    return me;
  }
  // Reads the pages built so far; a page never built reads as a failure.
  isam::PageReader reader() const {
    return [this](int32_t p, uint8_t* buf) {
      auto it = pages.find(p);
      if (it == pages.end()) return false;
      std::memcpy(buf, it->second.data(), kPage);
      return true;
    };
  }
};

TEST(TreeCheckCount, ProblemsPastTheListCapAreCounted) {
  Tree t;
  const int32_t root = t.build(3, 5);  // 1 + 15 + 225 pages, 14 entries each
  ASSERT_EQ(t.entries, 3374);
  const int32_t pages = int32_t(t.pages.size());
  ASSERT_EQ(pages, 241);
  isam::IndexShape shape{kKey, 9, 0, root, t.entries, pages, 0, pages, 1};  // records above 1 are out of range
  isam::PageReader reader = t.reader();
  std::vector<std::string> lines;
  isam::IndexStats st;
  EXPECT_FALSE(isam::checkIndexTree(shape, reader, lines, &st));
  EXPECT_EQ(lines.size(), 1000u);
  EXPECT_EQ(st.problemCount, 3374);  // one per entry, nothing else is wrong
  EXPECT_EQ(st.keys, 3374);
  EXPECT_EQ(st.pages, 241);
  EXPECT_EQ(st.levels, 3);
  EXPECT_EQ(lines.front(), "page 3 entry 0: record number 5 out of range");  // leftmost leaf: made third
}

TEST(TreeCheckCount, CleanTreeCountsNoProblem) {
  Tree t;
  const int32_t root = t.build(2, 5);
  const int32_t pages = int32_t(t.pages.size());
  isam::IndexShape shape{kKey, 9, 0, root, t.entries, pages, 0, pages, 5};
  isam::PageReader reader = t.reader();
  std::vector<std::string> lines;
  isam::IndexStats st;
  EXPECT_TRUE(isam::checkIndexTree(shape, reader, lines, &st));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(st.problemCount, 0);
  EXPECT_EQ(st.keys, 14 + 15 * 14);
  EXPECT_EQ(st.levels, 2);
}

}  // namespace
