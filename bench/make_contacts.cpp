// make_contacts NAME COUNT [NOTES] — writes a contact data file NAME.dt of
// COUNT 1825-byte records with the six keys of the contact table in its
// catalog, and a notes data file NAME.not of NOTES 259-byte notes (default
// COUNT / 10), for timing dbmend (and, once dbmend has made the indexes,
// dbexport). Every tenth contact is freed again, and both files are left with
// the modified mark set, as after a program that did not close them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "isam/codec.h"
#include "isam/lio.h"

namespace {

// Key fields of a contact: (offset, length, type) as the catalog holds them.
struct Key {
  int16_t offset, length, type;
};
constexpr Key kContactKeys[] = {{0, 16, 1},  {114, 16, 1}, {252, 11, 1},
                                {440, 4, 9}, {408, 16, 1}, {424, 16, 1}};
constexpr int kContactSize = 1825;
constexpr int kNoteSize = 259;

void putText(std::vector<uint8_t>& rec, int at, int room, const std::string& s) {
  const size_t n = std::min(s.size(), size_t(room - 1));
  std::memcpy(&rec[size_t(at)], s.data(), n);
}

// Data file with its catalog record; returns the open slot or -1.
int16_t createTable(const std::string& name, int size, const Key* keys, int count) {
  std::remove(name.c_str());
  namespace cat = isam::catalog;
  if (isam::lioCreate(name.c_str(), int16_t(size), isam::kDataType, 0) != 0) return -1;
  const int16_t slot = isam::lioOpen(name.c_str());
  if (slot < 0 || isam::lioAlloc(slot) != isam::kCatalogRecord) return -1;
  std::vector<uint8_t> rec(size_t(size), 0);
  isam::put16(&rec[cat::kCount], uint16_t(count));
  for (int k = 0; k < count; ++k) {
    uint8_t* def = &rec[size_t(cat::minSize(k))];
    isam::put16(def + cat::kDefOffset, uint16_t(keys[k].offset));
    isam::put16(def + cat::kDefLength, uint16_t(keys[k].length));
    isam::put16(def + cat::kDefType, uint16_t(keys[k].type));
  }
  if (isam::lioWrite(slot, isam::kCatalogRecord, rec.data()) != size) return -1;
  return slot;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: make_contacts NAME COUNT [NOTES]\n");
    return 2;
  }
  const std::string base = argv[1];
  const int count = std::atoi(argv[2]);
  const int noteCount = argc == 4 ? std::atoi(argv[3]) : count / 10;
  std::mt19937 rng(42);
  const char* const names[] = {"Smith", "Jones", "Brown", "Miller", "Davis", "Garcia",
                               "Lopez", "Young", "Zhang", "Kowalski", "Meyer", "Rossi"};
  auto name = [&] {
    return std::string(names[rng() % 12]) + " " + char('A' + rng() % 26) + char('a' + rng() % 26);
  };

  const int16_t contacts = createTable(base + ".dt", kContactSize, kContactKeys, 6);
  if (contacts < 0) {
    std::fprintf(stderr, "cannot create %s.dt\n", base.c_str());
    return 1;
  }
  std::vector<uint8_t> rec(kContactSize);
  for (int i = 0; i < count; ++i) {
    std::fill(rec.begin(), rec.end(), 0);
    putText(rec, 0, 16, name());
    putText(rec, 16, 21, "First");
    putText(rec, 114, 46, name());
    putText(rec, 252, 11, std::to_string(10000 + rng() % 90000));
    putText(rec, 408, 16, name());
    putText(rec, 424, 16, name());
    isam::put32(&rec[440], uint32_t(rng() % 5000));
    const int32_t n = isam::lioAlloc(contacts);
    if (n < 0 || isam::lioWrite(contacts, n, rec.data()) != kContactSize) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
  }
  for (int32_t n = 5; n <= count; n += 10) isam::lioFree(contacts, n);

  const Key noteKey[] = {{0, 4, 4}};
  const int16_t notes = createTable(base + ".not", kNoteSize, noteKey, 1);
  if (notes < 0) {
    std::fprintf(stderr, "cannot create %s.not\n", base.c_str());
    return 1;
  }
  std::vector<uint8_t> note(kNoteSize);
  for (int i = 0; i < noteCount; ++i) {
    std::fill(note.begin(), note.end(), 0);
    isam::put32(&note[0], uint32_t(2 + rng() % uint32_t(count)));
    putText(note, 8, 251, "called back about the order");
    const int32_t n = isam::lioAlloc(notes);
    if (n < 0 || isam::lioWrite(notes, n, note.data()) != kNoteSize) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
  }
  // Left open on purpose: both headers carry the modified mark on disk.
  return 0;
}
