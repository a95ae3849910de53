// tables.h — the tables of an export: which file holds them, and one
// column per field of their record layouts (convert/layouts.h).
//
// Every exported table starts with the record number `recno` (the slot of
// the record in its data file). The tickler slots of a contact are a table of
// their own, `tickler`, with the columns `contact` (the contact's record
// number) and `slot` (0 to 14) in front of the slot's fields; a slot is
// exported unless all its bytes are zero. Reserved fields are left out.
// Every date-time stamp column `X` is followed by the integer column `XRaw`
// of the same field: empty unless the stamp is invalid (no day, or a time of
// 24:00:00 or later), then its 32-bit value; `X` is empty then, so that
// every value of a date column is an ISO 8601 date and time.
//
//   table          data file   index prefix  record size
//   contacts       NAME.dt     NAME.nx<k>    1825 (current) or 1228 (previous)
//   notes          NAME.not    NAME.nt<k>    259
//   letters_calls  NAME.log    NAME.lo<k>    54
//   reminders      NAME.rem    NAME.re<k>    72 (current generation only)
//   tickler        from the contacts
#pragma once

#include <cstdint>

namespace dbexport {

// How a field's bytes become a value.
enum class Kind : uint8_t {
  text,   // characters up to the terminator (or the end of the field), code page to UTF-8
  chr,    // one character, the same way
  u8,     // unsigned byte
  s16,    // 16-bit
  u16,    // unsigned 16-bit
  s32,    // 32-bit
  u32,    // unsigned 32-bit
  link,   // record number of a contact; 0 (no record) is empty
  day,    // day number: ISO 8601 date, empty for 0
  stamp,  // date-time stamp: ISO 8601 date and time, empty for 0 and when invalid
  stampRaw,  // the same stamp's 32-bit value when it is invalid, else empty
};

struct Column {
  const char* name;
  Kind kind;
  int16_t off;  // in the record, or in the tickler slot
  int16_t len;
};

enum class Generation { current, previous, unknown };

// One table of the database as it is exported.
struct TableDef {
  const char* name;       // table name and file-name suffix
  int recordSize;
  const Column* columns;  // after recno
  int columnCount;
};

// The tickler slots of a contact record.
struct TicklerDef {
  int first;     // offset of slot 0 in the contact record
  int slotSize;
  int slots;
  const Column* columns;  // after contact and slot
  int columnCount;
};

constexpr int kTableKinds = 4;  // contacts, notes, letters_calls, reminders
constexpr int kContacts = 0;
constexpr int kMaxColumns = 48;

// The table of kind k (0..3) in generation g; null when g has no such table.
const TableDef* tableDef(int k, Generation g);
const TicklerDef& ticklerDef(Generation g);
// Data-file extension and index prefix of kind k, whatever the generation.
const char* dataExtOf(int k);
const char* indexExtOf(int k);
const char* tableNameOf(int k);

// The generation a contact record size belongs to.
Generation generationOf(int contactRecordSize);

}  // namespace dbexport
