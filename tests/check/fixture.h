// fixture.h — databases for the checker's tests and its timing script, made
// through the database API, and byte-level access to their files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isam/bt.h"

namespace dbcheck_test {

// One table to make: extensions, record size, keys, how many records to add
// and every how many-th added record to delete again (0: none).
struct TableSpec {
  const char* dataExt;
  const char* indexExt;
  int16_t recordSize;
  std::vector<isam::KeyDef> keys;  // without the terminating triple
  int32_t records;
  int32_t deleteEvery;
};

// Record i (0-based) of a table: key k of a text index holds "K<k>-" and a
// number that spreads the records over the key order, a number key holds
// that number; every other byte is i's low byte.
std::vector<uint8_t> makeRecord(const TableSpec& t, int32_t i);

// Creates the table under `name` with btCreate (duplicates allowed), adds
// the records with btAdd and deletes every deleteEvery-th with btDelete.
// Returns "" or the API's error text.
std::string makeTable(const std::string& name, const TableSpec& t);

// The test database: contacts (300 records, 30 deleted, two indexes), notes
// (40 records, one index), reminders (20 records, one index); no letters &
// calls.
std::string makeTestDatabase(const std::string& name);
extern const TableSpec kTestContacts, kTestNotes, kTestReminders;

// The contact table of the current generation: 1825-byte records, six
// indexes, n contacts.
TableSpec bigContacts(int32_t n);

}  // namespace dbcheck_test
