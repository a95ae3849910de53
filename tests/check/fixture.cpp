/*
 * Builds database tables on disk through the isam API, with contents that depend only on the
 * table's spec and the record number. makeTable creates and opens a table, adds the generated
 * records, then deletes some by generating them again to find them. The file extensions are
 * settings shared by every isam call, so they are set before each create and open.
 */
#include "fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "isam/codec.h"

namespace dbcheck_test {

namespace {

// Spreads 0..n-1 over the key order: a multiplicative step modulo a prime
// larger than every record count used here.
uint32_t spread(int32_t i) { return uint32_t((uint64_t(uint32_t(i)) * 7919u) % 1000003u); }

// Looks only at the low four bits; types 3, 4, 8 and 9 are numbers, anything else counts as text.
bool isText(int16_t type) { return (type & 15) != 4 && (type & 15) != 9 && (type & 15) != 8 && (type & 15) != 3; }

}  // namespace

const TableSpec kTestContacts{".dt", ".nx", 64, {{0, 16, 1}, {16, 4, 9}}, 300, 10};
const TableSpec kTestNotes{".not", ".nt", 32, {{0, 4, 4}}, 40, 0};
const TableSpec kTestReminders{".rem", ".re", 24, {{4, 4, 4}}, 20, 0};

std::vector<uint8_t> makeRecord(const TableSpec& t, int32_t i) {
  std::vector<uint8_t> rec(size_t(t.recordSize), uint8_t(i & 0xFF));
  for (size_t k = 0; k < t.keys.size(); ++k) {
    const isam::KeyDef& d = t.keys[k];
    uint8_t* p = rec.data() + d.offset;
    if (isText(d.type)) {
      char text[32];
      // The k added to i gives a record different numbers in its keys: record 0 has 0 in key 0 and
      // 7919 in key 1.
      std::snprintf(text, sizeof text, "K%d-%07u", int(k), unsigned(spread(i + int32_t(k))));
      std::memset(p, 0, size_t(d.length));
      // Copies at most length - 1 characters, so the zeroed last byte always ends the text;
      // "K0-0007919" has ten and just fits an 11-byte key.
      std::memcpy(p, text, std::min(std::strlen(text), size_t(d.length - 1)));
    } else {
      isam::put32(p, spread(i + int32_t(k)));
    }
  }
  return rec;
}

std::string makeTable(const std::string& name, const TableSpec& t) {
  isam::btDataExt = t.dataExt;
  isam::btIndexExt = t.indexExt;
  std::vector<isam::KeyDef> defs = t.keys;
  // The end mark goes on a copy, as makeRecord walks t.keys and must not meet it.
  defs.push_back({-1, 0, 0});
  if (isam::btCreate(name.c_str(), t.recordSize, defs.data(), 1) != 1) return isam::btErrorText();
  const int16_t db = isam::btOpen(name.c_str());
  if (db < 1) return isam::btErrorText();
  for (int32_t i = 0; i < t.records; ++i) {
    std::vector<uint8_t> rec = makeRecord(t, i);
    if (isam::btAdd(db, rec.data()) != 1) return isam::btErrorText();
  }
  if (t.deleteEvery > 0) {
    for (int32_t i = 0; i < t.records; i += t.deleteEvery) {
      std::vector<uint8_t> rec = makeRecord(t, i);
      // btDelete is given no record, so btRead has to find it first.
      if (isam::btRead(db, rec.data()) != 1 || isam::btDelete(db) != 1) return isam::btErrorText();
    }
  }
  if (isam::btClose(db) != 1) return isam::btErrorText();
  isam::btDataExt = ".dt";
  isam::btIndexExt = ".nx";
  return "";
}

std::string makeTestDatabase(const std::string& name) {
  // The three tables share one name and differ only in their extensions.
  for (const TableSpec* t : {&kTestContacts, &kTestNotes, &kTestReminders}) {
    std::string err = makeTable(name, *t);
    if (!err.empty()) return err;
  }
  return "";
}

TableSpec bigContacts(int32_t n) {
  // The contact record of the current generation and its six keys.
  return TableSpec{".dt", ".nx", 1825,
                   {{0, 16, 1}, {114, 16, 1}, {252, 11, 1}, {440, 4, 9}, {408, 16, 1}, {424, 16, 1}},
                   n, 0};
}

}  // namespace dbcheck_test
