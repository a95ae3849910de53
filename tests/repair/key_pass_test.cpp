// The shared pass over the records: dbmend writes the same files and the
// same output whether an index's keys come from memory or from a pass of
// its own, and holdKeys keeps exactly the keys of the records in use.
#include "repair/key_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "isam/lio.h"
#include "repair/repair.h"

namespace {

using namespace repair_test;

constexpr int kLen = 1825;
const std::vector<KeyTriple> kKeys = {{0, 16, 1},  {114, 16, 1}, {252, 11, 1},
                                      {440, 4, 9}, {408, 16, 1}, {424, 16, 1}};

// Contact-sized records over many blocks of reading, with duplicate keys
// and free slots, and notes keyed by contact number.
void writeDatabase(int contacts) {
  std::mt19937 rng(20261224);
  const char* const words[] = {"Smith", "SMITH", "jones", "Brown", "Miller", "Davis", "zhang"};
  auto word = [&](size_t room) {
    return (std::string(words[rng() % 7]) + char('a' + rng() % 5)).substr(0, room - 1);
  };
  DataFile m;
  m.recLen = kLen;
  m.records.push_back(catalog(kLen, 6, kKeys));
  for (int i = 0; i < contacts; ++i) {
    if (rng() % 9 == 0) {
      m.records.push_back(freeSlot(kLen, 0));
      continue;
    }
    std::string r = record(kLen, word(16), 0);
    for (const auto& [at, room] : {std::pair{114, 16}, {252, 11}, {408, 16}, {424, 16}}) {
      const std::string w = word(size_t(room));
      r.replace(size_t(at), w.size(), w);
    }
    set32(r, 440, rng() % 400);
    m.records.push_back(r);
  }
  m.modified = true;
  DataFile n;
  n.recLen = 259;
  n.records.push_back(catalog(259, 1, {{0, 4, 4}}));
  for (int i = 0; i < contacts / 2; ++i) {
    std::string r = record(259, "note text");
    set32(r, 0, rng() % 300);
    n.records.push_back(rng() % 7 == 0 ? freeSlot(259, 0) : r);
  }
  writeFile("CONTACT.dt", m.bytes());
  writeFile("CONTACT.not", n.bytes());
}

struct Outcome {
  int code = -1;
  std::string out;
  std::map<std::string, std::string> files;
};

// dbmend in a child with the given key budget; its output and every file
// of the directory afterwards.
Outcome mendWithBudget(size_t budget) {
  const std::string outName = "/tmp/key_pass_out_" + std::to_string(getpid());
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    repair::setKeyBudget(budget);
    const char* const argv[] = {"dbmend", "CONTACT", nullptr};
    const int code = repair::dbmend(2, argv);
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  o.out = readFile(outName);
  std::remove(outName.c_str());
  for (const std::string& name : listDir()) o.files[name] = readFile(name);
  return o;
}

TEST(KeyPass, FilesAndOutputAreTheSameForEveryBudget) {
  // Budgets (in record numbers plus key bytes per record in use) that hold
  // every index, none, or some: 4 + 16 + 11 holds indexes 0 and 2 of the
  // contacts and the notes' index, the others get passes of their own.
  ScratchDir dir;
  constexpr int kContacts = 3000;
  writeDatabase(kContacts);
  const std::string contacts = readFile("CONTACT.dt");
  const std::string notes = readFile("CONTACT.not");
  const Outcome reference = mendWithBudget(0);
  ASSERT_EQ(reference.code, 0) << reference.out;
  ASSERT_EQ(reference.files.size(), 9u);
  // The reference agrees with the records, not only the runs with each
  // other: each index holds, once, the key bytes of every record in use.
  std::map<int32_t, size_t> inUse;  // record number -> its offset in the file
  for (size_t at = kHdrSize + kLen, n = 2; at + kLen <= contacts.size(); at += kLen, ++n)
    if (contacts.compare(at, kMarker.size(), kMarker) != 0) inUse[int32_t(n)] = at;
  for (size_t k = 0; k < kKeys.size(); ++k) {
    const std::string name = "CONTACT.nx" + std::to_string(k);
    std::vector<std::string> problems;
    const std::vector<Entry> entries = readIndex(name, problems);
    EXPECT_TRUE(problems.empty()) << name;
    ASSERT_EQ(entries.size(), inUse.size()) << name;
    std::map<int32_t, int> seen;
    for (const Entry& e : entries) {
      ASSERT_EQ(inUse.count(e.recno), 1u) << name << " names record " << e.recno;
      EXPECT_EQ(++seen[e.recno], 1) << name << " names record " << e.recno << " twice";
      EXPECT_EQ(e.key, contacts.substr(inUse[e.recno] + size_t(kKeys[k].start), size_t(kKeys[k].length)))
          << name << " record " << e.recno;
    }
  }
  const size_t records = kContacts;  // more than the records in use
  for (size_t budget : {repair::kKeyBudget, records * (4 + 16 + 11), records * 4 + 10}) {
    writeFile("CONTACT.dt", contacts);
    writeFile("CONTACT.not", notes);
    for (int k = 0; k < 6; ++k) std::remove(("CONTACT.nx" + std::to_string(k)).c_str());
    std::remove("CONTACT.nt0");
    const Outcome o = mendWithBudget(budget);
    EXPECT_EQ(o.code, 0) << budget;
    EXPECT_EQ(o.out, reference.out) << budget;
    ASSERT_EQ(o.files.size(), reference.files.size()) << budget;
    for (const auto& [name, bytes] : reference.files)
      EXPECT_TRUE(o.files.at(name) == bytes) << name << " differs with budget " << budget;
  }
}

// The keys of a column as text, or "-" when it holds none.
std::string columnText(const repair::HeldKeys& held, size_t k, int width) {
  const repair::HeldColumn c = repair::heldColumn(held, k, width);
  if (c.keys == nullptr) return "-";
  std::string numbers;
  for (size_t i = 0; i < c.count; ++i) numbers += std::to_string(c.records[i]) + ",";
  return numbers + std::string(reinterpret_cast<const char*>(c.keys), c.count * size_t(width));
}

// holdKeys on a hand-made file: records 2.. with free slots between them.
class HoldKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    DataFile f;
    f.records.push_back(catalog(32, 2, {{4, 3, 1}, {30, 2, 1}}));
    for (int n = 2; n <= 9; ++n) {
      if (n == 3 || n == 7) {
        f.records.push_back(freeSlot(32, 0));
        continue;
      }
      const char text[] = {'k', char('0' + n), 'x', '\0'};
      std::string r = record(32, text, 4);
      r[30] = char('a' + n);
      r[31] = char('A' + n);
      f.records.push_back(r);
    }
    writeFile("HOLD.dt", f.bytes());
    slot = isam::lioBadOpen("HOLD.dt");
    ASSERT_NE(slot, -1);
  }
  void TearDown() override {
    if (slot != -1) isam::lioClose(slot);
    repair::setKeyBudget(repair::kKeyBudget);
  }
  ScratchDir dir;
  int16_t slot = -1;
};

TEST_F(HoldKeys, KeysOfTheRecordsInUseInFileOrder) {
  // 9 slots, 2 free: 7 in use, the catalog and records 2, 4, 5, 6, 8, 9.
  const repair::HeldKeys held = repair::holdKeys(slot, 7, {{4, 3}, {30, 2}});
  ASSERT_EQ(held.columns.size(), 2u);
  EXPECT_EQ(columnText(held, 0, 3), "2,4,5,6,8,9,k2xk4xk5xk6xk8xk9x");
  EXPECT_EQ(columnText(held, 1, 2), "2,4,5,6,8,9,cCeEfFgGiIjJ");
}

TEST_F(HoldKeys, BudgetTakesTheSpansThatFitInOrder) {
  // Six records in use: 24 bytes of numbers, then 18 for the first span
  // does not fit in 24 + 12, the second (12) does.
  repair::setKeyBudget(24 + 12);
  const repair::HeldKeys held = repair::holdKeys(slot, 7, {{4, 3}, {30, 2}});
  EXPECT_EQ(columnText(held, 0, 3), "-");
  EXPECT_EQ(columnText(held, 1, 2), "2,4,5,6,8,9,cCeEfFgGiIjJ");
  const repair::HeldColumn none = repair::heldColumn(held, 0, 3);
  const repair::HeldColumn second = repair::heldColumn(held, 1, 2);
  EXPECT_EQ(none.keys, nullptr);
  EXPECT_EQ(second.count, 6u);
  EXPECT_EQ(second.records[5], 9);
  // Below the numbers alone nothing is held.
  repair::setKeyBudget(23);
  const repair::HeldKeys nothing = repair::holdKeys(slot, 7, {{4, 3}, {30, 2}});
  EXPECT_EQ(columnText(nothing, 0, 3), "-");
  EXPECT_EQ(columnText(nothing, 1, 2), "-");
}

TEST_F(HoldKeys, SpansOutsideTheRecordAndUnreadableRecordsHoldNothing) {
  // A span past the record's end is left to its own pass; a count of
  // records in use beyond the file's end makes the walk fail, and then no
  // index is held.
  const repair::HeldKeys partial = repair::holdKeys(slot, 7, {{31, 2}, {-1, 2}, {4, 3}});
  EXPECT_EQ(columnText(partial, 0, 2), "-");
  EXPECT_EQ(columnText(partial, 1, 2), "-");
  EXPECT_EQ(columnText(partial, 2, 3), "2,4,5,6,8,9,k2xk4xk5xk6xk8xk9x");
  const repair::HeldKeys beyond = repair::holdKeys(slot, 9, {{4, 3}});
  EXPECT_EQ(columnText(beyond, 0, 3), "-");
}

}  // namespace

TEST_F(HoldKeys, SharedAndCollectedKeysAreTheSameKeys) {
  const std::vector<repair::KeySpan> spans = {{4, 3}, {30, 2}};
  const repair::HeldKeys shared = repair::holdKeys(slot, 7, spans);
  EXPECT_EQ(columnText(shared, 0, 3), "2,4,5,6,8,9,k2xk4xk5xk6xk8xk9x");
  EXPECT_EQ(columnText(shared, 1, 2), "2,4,5,6,8,9,cCeEfFgGiIjJ");
  EXPECT_EQ(columnText(shared, 1, 3), "-");  // another width: not this column

  // Along a walk of its own over the 9 slots, as the deletion chain's walk
  // hands them over; the count of records in use must agree.
  const struct {
    size_t budget;
    int32_t inUse;
    const char* first;
    const char* second;
  } cases[] = {
      {repair::kKeyBudget, 7, "2,4,5,6,8,9,k2xk4xk5xk6xk8xk9x", "2,4,5,6,8,9,cCeEfFgGiIjJ"},
      {repair::kKeyBudget, 8, "-", "-"},  // one record fewer than said
      {repair::kKeyBudget, 6, "-", "-"},
      {8 * 4 + 8 * 2, 7, "-", "2,4,5,6,8,9,cCeEfFgGiIjJ"},  // room for 8 numbers and 2-byte keys
      {8 * 4, 7, "-", "-"},
  };
  for (const auto& c : cases) {
    repair::setKeyBudget(c.budget);
    repair::HeldKeys keys = repair::startKeys(32, 9, spans);
    for (int32_t n = 2; n <= 9; ++n) {
      uint8_t rec[32];
      ASSERT_EQ(isam::lioRead(slot, n, rec), 32);
      if (!isam::isDeletionMarker(rec)) repair::collectKeys(keys, n, rec);
    }
    const repair::HeldKeys held = repair::finishKeys(keys, c.inUse);
    EXPECT_EQ(columnText(held, 0, 3), c.first) << c.budget << " " << c.inUse;
    EXPECT_EQ(columnText(held, 1, 2), c.second) << c.budget << " " << c.inUse;
  }
}

namespace {

// The resident shared memory of this process, in KiB.
long rssShmemKib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "RssShmem: %ld", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

}  // namespace

// The used part of a shared column leaves this process's resident memory
// and reads back the same; a column in the process's own memory keeps its
// pages and its bytes.
TEST(ReleaseUsedKeys, SharedPagesGoBackAndTheKeysStay) {
  constexpr size_t kCount = size_t(1) << 20;
  constexpr int kWidth = 7;
  const size_t bytes = kCount * (sizeof(int32_t) + kWidth);
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* records = static_cast<int32_t*>(map);
  auto* keys = reinterpret_cast<uint8_t*>(records + kCount);
  for (size_t i = 0; i < kCount; ++i) records[i] = int32_t(i + 2);
  for (size_t i = 0; i < kCount * kWidth; ++i) keys[i] = uint8_t(i * 31 + 7);
  std::vector<int32_t> ownRecords(records, records + kCount);
  std::vector<uint8_t> ownKeys(keys, keys + kCount * kWidth);

  const long before = rssShmemKib();
  ASSERT_GT(before, long(bytes / 1024) - 64);
  // Three quarters used: at least that part of both goes back.
  repair::releaseUsedKeys(repair::HeldColumn{records, kCount, keys, kWidth, true}, kCount / 4 * 3);
  const long after = rssShmemKib();
  EXPECT_LT(after, before - long(bytes / 1024 / 4 * 3) + 64);
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(records[i], int32_t(i + 2)) << i;
  for (size_t i = 0; i < kCount * kWidth; ++i) ASSERT_EQ(keys[i], uint8_t(i * 31 + 7)) << i;

  repair::releaseUsedKeys(repair::HeldColumn{ownRecords.data(), kCount, ownKeys.data(), kWidth}, kCount);
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(ownRecords[i], int32_t(i + 2)) << i;
  for (size_t i = 0; i < kCount * kWidth; ++i) ASSERT_EQ(ownKeys[i], uint8_t(i * 31 + 7)) << i;
  ::munmap(map, bytes);
}
