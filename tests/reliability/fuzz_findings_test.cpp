// fuzz_findings_test.cpp — regression cases of what the fuzz targets found.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/check.h"
#include "isam/lio.h"
#include "tests/reliability/harness.h"
#include "tests/reliability/stages.h"

namespace reliability {
namespace {

int sign(int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// A damaged catalog gave a numeric key type to a key shorter than the
// number: the comparison read 4 (or 2) bytes of a 1-byte key, past the key
// and into the next one or past the end of its buffer. Each key here lives
// in an allocation of exactly its length, so a sanitizer build sees any
// read past it.
TEST(FuzzFindings, NumericTypeOnAShorterKeyComparesOnlyItsBytes) {
  const struct {
    int16_t len;
    int16_t type;
    std::vector<uint8_t> a, b;
    int want;
  } cases[] = {
      {1, 9, {0x01}, {0x02}, -1},                               // 32-bit type, 1-byte key: bytes
      {1, 4, {0x80}, {0x7F}, 1},                                // unsigned bytes
      {1, 8, {0x03}, {0x03}, 0},                                // 16-bit type, 1-byte key
      {1, 3, {0x05}, {0x03}, 1},                                // difference type, 1-byte key
      {3, 4 | 0x50, {0x01, 0x01, 0x01}, {0x01, 0x01, 0x02}, -1},  // high bits of the type ignored
      {4, 4, {0x01, 0x00, 0x00, 0x00}, {0x00, 0x01, 0x00, 0x00}, -1},  // whole width: 1 < 256
      {2, 8, {0xFF, 0x00}, {0x00, 0x01}, -1},                   // whole width: 255 < 256
  };
  for (const auto& c : cases) {
    std::unique_ptr<uint8_t[]> a(new uint8_t[size_t(c.len)]);
    std::unique_ptr<uint8_t[]> b(new uint8_t[size_t(c.len)]);
    std::copy(c.a.begin(), c.a.end(), a.get());
    std::copy(c.b.begin(), c.b.end(), b.get());
    EXPECT_EQ(sign(isam::lioKeyCmp(c.len, a.get(), b.get(), c.type)), c.want)
        << "length " << c.len << ", type " << c.type;
  }
}

// The same catalog through dbmend: the rebuilt index, built with duplicate
// keys (a 1-byte key and the 3-byte sequence suffix), must be in order.
TEST(FuzzFindings, DbmendBuildsASoundIndexOfANumericTypeOnAOneByteKey) {
  std::string dir = freshDir();
  std::string data = dir + "/D.dt";
  // 9-byte records: the least that holds a free slot's marker and link,
  // which dbmend asks of every table it mends.
  ASSERT_EQ(isam::lioCreate(data.c_str(), 9, 6, 0), 0);
  int16_t slot = isam::lioOpen(data.c_str());
  ASSERT_GE(slot, 0);
  // Catalog: one index, key at offset 0, length 1, type 9.
  uint8_t catalog[9] = {1, 0, 0, 0, 1, 0, 9, 0, 0};
  ASSERT_EQ(isam::lioAlloc(slot), 1);
  ASSERT_EQ(isam::lioWrite(slot, 1, catalog), 9);
  std::vector<uint8_t> keys;
  for (int i = 0; i < 40; ++i) {
    uint8_t rec[9] = {uint8_t((i * 37) % 11 * 20), 0, 0, 0, uint8_t(i), 0, 0, 0, 0};
    int32_t n = isam::lioAlloc(slot);
    ASSERT_EQ(isam::lioWrite(slot, n, rec), 9);
    keys.push_back(rec[0]);
  }
  ASSERT_EQ(isam::lioClose(slot), 0);

  Outcome o = runChild(Plan{}, [&] { return runStage(Program::dbmend, dir, "D"); });
  ASSERT_TRUE(o.exited) << o.out << o.err;
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;  // the notes file is missing: exit 0 after the main file

  int16_t index = isam::lioOpen((dir + "/D.nx0").c_str());
  ASSERT_GE(index, 0);
  std::vector<std::string> problems;
  std::vector<uint8_t> seen;
  isam::IndexStats stats;
  EXPECT_TRUE(isam::checkIndexFile(index, problems, &stats, [&](const uint8_t* key, int32_t) { seen.push_back(key[0]); }));
  isam::lioClose(index);
  for (const auto& p : problems) ADD_FAILURE() << p;
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(seen, keys);
}

}  // namespace
}  // namespace reliability
