// btree_support.h — an index file in a scratch directory, keys as bytes, and
// pages decoded straight from their bytes (count, leftmost child, entries of
// key, child, record number), for the tests of search, cursor moves and
// deletion.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/check.h"
#include "isam/lio.h"
#include "test_support.h"

namespace btreetest {

// A stored key: the caller's part, then zeros (the sequence suffix place).
struct Key {
  uint8_t b[isam::kMaxStoredKey + 1] = {};
  const uint8_t* data() const { return b; }
  uint8_t* data() { return b; }
};

inline Key numKey(uint32_t v) {
  Key k;
  k.b[0] = uint8_t(v);
  k.b[1] = uint8_t(v >> 8);
  k.b[2] = uint8_t(v >> 16);
  k.b[3] = uint8_t(v >> 24);
  return k;
}

inline Key textKey(const char* s) {
  Key k;
  std::strncpy(reinterpret_cast<char*>(k.b), s, isam::kMaxStoredKey);
  return k;
}

inline uint32_t numOf(const uint8_t* key) {
  return uint32_t(key[0]) | (uint32_t(key[1]) << 8) | (uint32_t(key[2]) << 16) | (uint32_t(key[3]) << 24);
}

// One entry of a page as the page's bytes hold it.
struct PageEntry {
  std::vector<uint8_t> key;  // stored key
  int32_t child;
  int32_t recno;
};
struct Page {
  int count = -1;
  int32_t leftmost = 0;
  std::vector<PageEntry> ent;
  bool freed = false;  // starts with the deletion marker
};

inline int32_t be24(const uint8_t* p) { return int32_t((p[0] << 16) | (p[1] << 8) | p[2]); }

// Decodes page n of an open index from its bytes (through the page cache):
// byte 0 count, bytes 1-3 leftmost child, then per entry k key bytes, 3 bytes
// child and 3 bytes record number, 3-byte numbers most significant first.
inline Page pageAt(int16_t slot, int32_t n) {
  Page p;
  const isam::FILEHDR* h = isam::lioHeaderOf(slot);
  const uint8_t* img = isam::lioGetPage(slot, n);
  if (h == nullptr || img == nullptr) return p;
  p.freed = std::memcmp(img, "\x1b" "del" "\x1b", 5) == 0;
  if (p.freed) return p;
  const int k = h->size;
  p.count = img[0];
  p.leftmost = be24(img + 1);
  for (int i = 0; i < p.count && i < 14; ++i) {
    const uint8_t* e = img + 4 + i * (k + 6);
    p.ent.push_back({std::vector<uint8_t>(e, e + k), be24(e + k), be24(e + k + 3)});
  }
  return p;
}

// The numeric keys of a page of a type-4/9 index.
inline std::vector<uint32_t> numsOf(const Page& p) {
  std::vector<uint32_t> v;
  for (const PageEntry& e : p.ent) v.push_back(numOf(e.key.data()));
  return v;
}

inline std::vector<uint32_t> range(uint32_t from, uint32_t to, uint32_t step = 1) {
  std::vector<uint32_t> v;
  for (uint32_t x = from; x <= to; x += step) v.push_back(x);
  return v;
}

// An index file created and opened in a scratch directory of its own.
class IndexFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int16_t s : open_)
      if (isam::lioHeaderOf(s) != nullptr) isam::lioClose(s);
  }

  int16_t makeIndex(const char* name, int16_t size, int16_t type, int16_t dups) {
    if (isam::lioCreate(name, size, type, dups) != 0) return -1;
    return openIndex(name);
  }
  int16_t openIndex(const char* name) {
    int16_t s = isam::lioOpen(name);
    if (s >= 0) open_.push_back(s);
    return s;
  }
  int16_t reopen(int16_t slot) {
    std::string name = isam::lioHeaderOf(slot)->name;
    if (isam::lioClose(slot) != 0) return -1;
    return openIndex(name.c_str());
  }

  // Inserts numeric keys, record number = key * 10 unless given.
  void insertNums(int16_t slot, const std::vector<uint32_t>& keys) {
    for (uint32_t k : keys) {
      Key key = numKey(k);
      ASSERT_EQ(isam::lioInsert(slot, key.data(), int32_t(k * 10)), int32_t(k * 10)) << "key " << k;
    }
  }

  // Structural check; returns the problems joined (empty when sound).
  std::string problems(int16_t slot, isam::IndexStats* stats = nullptr) {
    std::vector<std::string> lines;
    isam::checkIndexFile(slot, lines, stats);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }

  const isam::FILEHDR& hdr(int16_t slot) { return *isam::lioHeaderOf(slot); }

  testsupport::ScratchDir dir_;
  std::vector<int16_t> open_;
};

// Record numbers of a full walk: lioFirst then lioNext until the number
// repeats (at most limit calls), and the mirror image.
using EndFn = int32_t (*)(int16_t, void*);
inline std::vector<int32_t> walk(int16_t slot, size_t limit, EndFn start, EndFn step) {
  std::vector<int32_t> seen;
  uint8_t out[isam::kMaxStoredKey + 1] = {};
  int32_t r = start(slot, out);
  seen.push_back(r);
  while (r > 0 && seen.size() < limit) {
    int32_t n = step(slot, out);
    seen.push_back(n);
    if (n == r || n <= 0) break;
    r = n;
  }
  return seen;
}
inline std::vector<int32_t> walkForward(int16_t slot, size_t limit) {
  return walk(slot, limit, isam::lioFirst, isam::lioNext);
}
inline std::vector<int32_t> walkBackward(int16_t slot, size_t limit) {
  return walk(slot, limit, isam::lioLast, isam::lioPrev);
}

}  // namespace btreetest
