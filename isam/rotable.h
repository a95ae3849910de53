// rotable.h — one table of a database read without changing a byte.
//
// Every file is opened read-only (rofile.h). Before a record is read the
// table is checked: the data file's header (format 7, a data file, slot
// length = record length, no modified mark), whole slots only (unless a
// partial record at the end is allowed), the deletion chain (links in
// range, marked slots, no cycle) and slots in use + chain = slots; the
// catalog record (1 to 10 keys, each inside the record); every index file
// named by it (present, no modified mark, key count = records). A table that
// fails any of these is refused: a reader never reports success over a
// record it could not read. The records are then read in slot order, and a
// slot off the chain that carries the deletion marker fails the read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/rofile.h"
#include "isam/slot_blocks.h"

namespace isam {

struct KeySpec {
  int16_t off;
  int16_t len;
  int16_t type;  // as stored: bit 0x80 marks duplicates
};

struct RoTable {
  std::string dataName;
  RoFile file;
  int recordSize = 0;
  int32_t slots = 0;    // whole slots in the data file
  int32_t records = 0;  // user records in use
  std::vector<bool> onChain;  // one per slot (index 0 unused)
  std::vector<KeySpec> keys;  // from the catalog record
  // The headers as the check found them.
  std::array<uint8_t, kHeaderSize> dataHeader{};
  std::vector<std::array<uint8_t, kHeaderSize>> indexHeaders;
};

enum class Probe {
  ok,
  missing,  // no data file
  marked,   // a file of the table was not closed cleanly
  damaged,  // anything else that stops the table from being read whole
  inUse,    // a program that changes the database holds one of its files
};

// Opens and checks the table whose data file is `dataName` and whose index
// file k is `indexPrefix` followed by k. On anything but ok, `why` names the
// file and the cause. A partial record after the last whole slot (a write
// cut short) is damage unless `partialAllowed`.
Probe probeTable(const std::string& dataName, const std::string& indexPrefix, RoTable& t, std::string& why,
                 bool partialAllowed = false);

// True when the data file (its header and size) and every index header are
// as probeTable found them; else `why` names the file that another program
// changed in the meantime.
bool unchangedSinceProbe(const std::string& indexPrefix, const RoTable& t, std::string& why);

// Walks the records in use in slot order, reading about a megabyte at a time.
struct Scan {
  SlotBlocks blocks;  // the slots read last (slot_blocks.h)
  int32_t next = kFirstUserRecord;  // the slot to look at next (record 1 is the catalog)
};

// 1: recno and rec give the next record; 0: no more; -1: a read failed, or
// a slot off the deletion chain carries the deletion marker (`why` says
// where).
int scanNext(const RoTable& t, Scan& s, int32_t& recno, const uint8_t*& rec, std::string& why);

}  // namespace isam
