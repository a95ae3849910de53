// layouts.h — the records of both database generations, field by field, and
// the key definitions of the new tables.
//
// convert/ turns a database of the old generation into one of the new in
// four stages, mig1..mig4, each a program of its own (stage.h holds what they
// share), and counts the records of both (migsum); this header is its base.
//
// Records are packed (no alignment gaps), integers little-endian. A text is a
// zero-terminated string inside a field of fixed room: at most room - 1
// characters and the terminator. Every field below is a Field {offset, room}
// (for an array, room is the whole array: count x element); each layout is
// checked at compile time to tile its record without gaps or overlap.
//
// New contact record, ContactRec (1825 bytes):
//   offset  room    contents
//   0       16      sortName: name1, a blank, name2, at most 15 characters;
//                   key of index 0
//   16      21      name1 (trailing blanks removed)
//   37      18      name2 (trailing blanks removed)
//   55      13      text from old 55
//   68      46      text from old 68
//   114     46      altName, from old 89; key of index 1
//   160     31      text from old 124
//   191     31      text from old 155
//   222     26      text from old 186
//   248     4       text from old 202, letters a-z turned into A-Z
//   252     11      text from old 206; key of index 2
//   263     16      text from old 217
//   279     21      text from old 233
//   300     42      text from old 254
//   342     25      old 37 unchanged when the old text at 275 is empty
//   367     41      text from old 296
//   408     16      text from old 337; key of index 4
//   424     16      text from old 353; key of index 5
//   440     4       unsigned 32-bit from old 369 (16-bit); key of index 3
//   444     6x25    six texts from old 371 + 25 i
//   594     488     reserved, zero
//   1082    4       32-bit from old 521
//   1086    2       16-bit from old 525
//   1088    2       16-bit from old 527
//   1090    2       16-bit from old 529
//   1092    2       reserved, zero
//   1094    2       noteCount (set by the notes stage)
//   1096    2       logCountOther, old 533
//   1098    2       logCountSR, old 535
//   1100    2       reserved, zero
//   1102    4       logLastRec (set by the letters & calls stage)
//   1106    4       logSumOther, old 541
//   1110    2       reserved, zero
//   1112    15x47   tickler: 15 TicklerSlot
//   1817    4       32-bit from old 1220
//   1821    4       32-bit from old 1224
//
// New tickler slot, TicklerSlot (47 bytes, slot i at 1112 + 47 i):
//   0 4 when (day number << 16 | seconds / 2; 0 = empty slot), 4 11 shortText,
//   15 31 text, 46 1 mark.
//
// Old contact record, OldContactRec (1228 bytes):
//   0 16 text (not read), 16 21 name1, 37 18 name2, 55 13, 68 21, 89 35
//   altName, 124 31, 155 31, 186 16, 202 4, 206 11, 217 16, 233 21, 254 21,
//   275 21 (only tested for being empty), 296 41, 337 16, 353 16,
//   369 2 unsigned 16-bit, 371 6x25 texts, 521 4, 525 2, 527 2, 529 2,
//   531 2 (not read), 533 2, 535 2, 537 4 (not read), 541 4,
//   545 15x45 tickler: 15 OldTicklerSlot, 1220 4, 1224 4.
//
// Old tickler slot, OldTicklerSlot (45 bytes, slot i at 545 + 45 i):
//   0 2 dayNumber (0 = empty slot), 2 11 shortText, 13 31 text, 44 1 mark.
//
// Note record, NoteRec (259 bytes, both generations):
//   0 4 contactRec (key of index 0), 4 4 carried, 8 251 text (a block).
// Letters & calls record, LogRec (54 bytes, both generations):
//   0 4 contactRec (key of index 0), 4 1 kind, 5 4 carried, 9 4 amount,
//   13 41 text.
// Reminder record, ReminderRec (72 bytes, new only):
//   0 4 when (key of index 0), 4 4 contactRec, 8 1 slot, 9 20 name,
//   29 11 shortText, 40 31 text, 71 1 mark.
//
// New tables' indexes (all created with duplicates allowed):
//   contacts  ".dt"/".nx"   1825  {0,16,1} {114,16,1} {252,11,1} {440,4,9}
//                                 {408,16,1} {424,16,1}
//   notes     ".not"/".nt"  259   {0,4,4}
//   letters   ".log"/".lo"  54    {0,4,4}
//   reminders ".rem"/".re"  72    {0,4,4}
#pragma once

#include <cstddef>
#include <cstdint>

#include "isam/bt.h"

namespace convert {

// One field of a record: where it starts and how many bytes it has.
struct Field {
  int off;
  int len;
  constexpr int end() const { return off + len; }
};

// True when the fields, in the order given, tile [0, size) exactly.
template <size_t N>
constexpr bool tiles(const Field (&fields)[N], int size) {
  int at = 0;
  for (const Field& f : fields) {
    if (f.off != at || f.len <= 0) return false;
    at = f.end();
  }
  return at == size;
}

// Key types of the new tables' indexes.
constexpr int16_t kKeyText = isam::kTypeCaseless;        // text, letter case ignored
constexpr int16_t kKeyUnsigned = isam::kTypeUnsigned32;   // unsigned 32-bit
constexpr int16_t kKeyUnsigned9 = isam::kTypeUnsigned32b; // unsigned 32-bit

namespace TicklerSlot {
constexpr int kSize = 47;
constexpr Field when{0, 4};
constexpr Field shortText{4, 11};
constexpr Field text{15, 31};
constexpr Field mark{46, 1};
constexpr Field kAll[] = {when, shortText, text, mark};
static_assert(tiles(kAll, kSize));
}  // namespace TicklerSlot

namespace OldTicklerSlot {
constexpr int kSize = 45;
constexpr Field dayNumber{0, 2};
constexpr Field shortText{2, 11};
constexpr Field text{13, 31};
constexpr Field mark{44, 1};
constexpr Field kAll[] = {dayNumber, shortText, text, mark};
static_assert(tiles(kAll, kSize));
}  // namespace OldTicklerSlot

constexpr int kTicklerSlots = 15;

namespace ContactRec {
constexpr int kSize = 1825;
constexpr Field sortName{0, 16};
constexpr Field name1{16, 21};
constexpr Field name2{37, 18};
constexpr Field text55{55, 13};
constexpr Field text68{68, 46};
constexpr Field altName{114, 46};
constexpr Field text160{160, 31};
constexpr Field text191{191, 31};
constexpr Field text222{222, 26};
constexpr Field code248{248, 4};  // upper-cased
constexpr Field key252{252, 11};
constexpr Field text263{263, 16};
constexpr Field text279{279, 21};
constexpr Field text300{300, 42};
constexpr Field text342{342, 25};  // old name2 when old 275 is empty
constexpr Field text367{367, 41};
constexpr Field key408{408, 16};
constexpr Field key424{424, 16};
constexpr Field number440{440, 4};
constexpr int kTexts444Count = 6;
constexpr int kTexts444Room = 25;
constexpr Field texts444{444, kTexts444Count * kTexts444Room};
constexpr Field reserved594{594, 488};
constexpr Field value1082{1082, 4};
constexpr Field value1086{1086, 2};
constexpr Field value1088{1088, 2};
constexpr Field value1090{1090, 2};
constexpr Field reserved1092{1092, 2};
constexpr Field noteCount{1094, 2};
constexpr Field logCountOther{1096, 2};
constexpr Field logCountSR{1098, 2};
constexpr Field reserved1100{1100, 2};
constexpr Field logLastRec{1102, 4};
constexpr Field logSumOther{1106, 4};
constexpr Field reserved1110{1110, 2};
constexpr Field tickler{1112, kTicklerSlots * TicklerSlot::kSize};
constexpr Field value1817{1817, 4};
constexpr Field value1821{1821, 4};
constexpr Field kAll[] = {
    sortName,     name1,        name2,       text55,       text68,     altName,
    text160,      text191,      text222,     code248,      key252,     text263,
    text279,      text300,      text342,     text367,      key408,     key424,
    number440,    texts444,     reserved594, value1082,    value1086,  value1088,
    value1090,    reserved1092, noteCount,   logCountOther, logCountSR, reserved1100,
    logLastRec,   logSumOther,  reserved1110, tickler,     value1817,  value1821};
static_assert(tiles(kAll, kSize));
static_assert(tickler.end() == 1817);
// Start of tickler slot i.
constexpr int slot(int i) { return tickler.off + i * TicklerSlot::kSize; }
}  // namespace ContactRec

namespace OldContactRec {
constexpr int kSize = 1228;
constexpr Field key0{0, 16};  // not read
constexpr Field name1{16, 21};
constexpr Field name2{37, 18};
constexpr Field text55{55, 13};
constexpr Field text68{68, 21};
constexpr Field altName{89, 35};
constexpr Field text124{124, 31};
constexpr Field text155{155, 31};
constexpr Field text186{186, 16};
constexpr Field code202{202, 4};
constexpr Field key206{206, 11};
constexpr Field text217{217, 16};
constexpr Field text233{233, 21};
constexpr Field text254{254, 21};
constexpr Field text275{275, 21};  // only tested for being empty
constexpr Field text296{296, 41};
constexpr Field key337{337, 16};
constexpr Field key353{353, 16};
constexpr Field number369{369, 2};
constexpr int kTexts371Count = 6;
constexpr int kTexts371Room = 25;
constexpr Field texts371{371, kTexts371Count * kTexts371Room};
constexpr Field value521{521, 4};
constexpr Field value525{525, 2};
constexpr Field value527{527, 2};
constexpr Field value529{529, 2};
constexpr Field value531{531, 2};  // not read
constexpr Field logCountOther{533, 2};
constexpr Field logCountSR{535, 2};
constexpr Field value537{537, 4};  // not read
constexpr Field logSumOther{541, 4};
constexpr Field tickler{545, kTicklerSlots * OldTicklerSlot::kSize};
constexpr Field value1220{1220, 4};
constexpr Field value1224{1224, 4};
constexpr Field kAll[] = {
    key0,     name1,     name2,     text55,    text68,        altName,    text124,
    text155,  text186,   code202,   key206,    text217,       text233,    text254,
    text275,  text296,   key337,    key353,    number369,     texts371,   value521,
    value525, value527,  value529,  value531,  logCountOther, logCountSR, value537,
    logSumOther, tickler, value1220, value1224};
static_assert(tiles(kAll, kSize));
static_assert(tickler.end() == 1220);
constexpr int slot(int i) { return tickler.off + i * OldTicklerSlot::kSize; }
}  // namespace OldContactRec

namespace NoteRec {
constexpr int kSize = 259;
constexpr Field contactRec{0, 4};
constexpr Field value4{4, 4};
constexpr Field text{8, 251};
constexpr Field kAll[] = {contactRec, value4, text};
static_assert(tiles(kAll, kSize));
}  // namespace NoteRec

namespace LogRec {
constexpr int kSize = 54;
constexpr Field contactRec{0, 4};
constexpr Field kind{4, 1};
constexpr Field value5{5, 4};
constexpr Field amount{9, 4};
constexpr Field text{13, 41};
constexpr Field kAll[] = {contactRec, kind, value5, amount, text};
static_assert(tiles(kAll, kSize));
}  // namespace LogRec

namespace ReminderRec {
constexpr int kSize = 72;
constexpr Field when{0, 4};
constexpr Field contactRec{4, 4};
constexpr Field slot{8, 1};
constexpr Field name{9, 20};
constexpr Field shortText{29, 11};
constexpr Field text{40, 31};
constexpr Field mark{71, 1};
constexpr Field kAll[] = {when, contactRec, slot, name, shortText, text, mark};
static_assert(tiles(kAll, kSize));
}  // namespace ReminderRec

// Key definitions with which the new tables are created (every index takes
// duplicate keys through the last argument of btCreate). Each list ends with
// a negative offset.
inline constexpr isam::KeyDef kContactKeys[] = {
    {int16_t(ContactRec::sortName.off), 16, kKeyText},
    {int16_t(ContactRec::altName.off), 16, kKeyText},
    {int16_t(ContactRec::key252.off), 11, kKeyText},
    {int16_t(ContactRec::number440.off), 4, kKeyUnsigned9},
    {int16_t(ContactRec::key408.off), 16, kKeyText},
    {int16_t(ContactRec::key424.off), 16, kKeyText},
    {-1, 0, 0}};
inline constexpr isam::KeyDef kNoteKeys[] = {
    {int16_t(NoteRec::contactRec.off), 4, kKeyUnsigned}, {-1, 0, 0}};
inline constexpr isam::KeyDef kLogKeys[] = {
    {int16_t(LogRec::contactRec.off), 4, kKeyUnsigned}, {-1, 0, 0}};
inline constexpr isam::KeyDef kReminderKeys[] = {
    {int16_t(ReminderRec::when.off), 4, kKeyUnsigned}, {-1, 0, 0}};

static_assert(ContactRec::number440.len == 4 && ContactRec::altName.off == 114);

}  // namespace convert
