// tables.cpp — the columns of every exported table, from the record
// layouts of both generations.
#include "export/tables.h"

#include "common/paths.h"
#include "convert/layouts.h"

namespace dbexport {

namespace {

using convert::Field;

// The casts are spelled out because braces refuse a narrowing from int. Offsets within a record of
// at most 1825 bytes fit int16_t.
constexpr Column col(const char* name, Kind kind, Field f) { return {name, kind, int16_t(f.off), int16_t(f.len)}; }
// Element i of an array of texts of the given room.
constexpr Column elem(const char* name, Field f, int room, int i) {
  // With a room of 10, element 2 starts 20 bytes after the field. The length is that of one
  // element, not of the whole array.
  return {name, Kind::text, int16_t(f.off + room * i), int16_t(room)};
}

namespace C = convert::ContactRec;
// The order here is the column order of the exported table after recno, and the strings are its
// column names, so moving or renaming an entry changes what users of an export see.
constexpr Column kContactColumns[] = {
    col("sortName", Kind::text, C::sortName),
    col("name1", Kind::text, C::name1),
    col("name2", Kind::text, C::name2),
    col("text55", Kind::text, C::text55),
    col("text68", Kind::text, C::text68),
    col("altName", Kind::text, C::altName),
    col("text160", Kind::text, C::text160),
    col("text191", Kind::text, C::text191),
    col("text222", Kind::text, C::text222),
    col("code248", Kind::text, C::code248),
    col("key252", Kind::text, C::key252),
    col("text263", Kind::text, C::text263),
    col("text279", Kind::text, C::text279),
    col("text300", Kind::text, C::text300),
    col("text342", Kind::text, C::text342),
    col("text367", Kind::text, C::text367),
    col("key408", Kind::text, C::key408),
    col("key424", Kind::text, C::key424),
    col("number440", Kind::u32, C::number440),
    elem("texts444_0", C::texts444, C::kTexts444Room, 0),
    elem("texts444_1", C::texts444, C::kTexts444Room, 1),
    elem("texts444_2", C::texts444, C::kTexts444Room, 2),
    elem("texts444_3", C::texts444, C::kTexts444Room, 3),
    elem("texts444_4", C::texts444, C::kTexts444Room, 4),
    elem("texts444_5", C::texts444, C::kTexts444Room, 5),
    col("value1082", Kind::s32, C::value1082),
    col("value1086", Kind::s16, C::value1086),
    col("value1088", Kind::s16, C::value1088),
    col("value1090", Kind::s16, C::value1090),
    col("noteCount", Kind::u16, C::noteCount),
    col("logCountOther", Kind::u16, C::logCountOther),
    col("logCountSR", Kind::u16, C::logCountSR),
    col("logLastRec", Kind::u32, C::logLastRec),
    col("logSumOther", Kind::s32, C::logSumOther),
    col("value1817", Kind::s32, C::value1817),
    col("value1821", Kind::s32, C::value1821),
};
// The six elements are listed by hand above; a layout with another count stops the build instead
// of losing texts or reading past the array.
static_assert(C::kTexts444Count == 6);

namespace O = convert::OldContactRec;
// Names shared with the current list, such as name1 or logCountSR, give the same column in both
// generations; the others exist in one only. Widths differ too: number369 is read as 16 bits,
// number440 as 32.
constexpr Column kOldContactColumns[] = {
    col("key0", Kind::text, O::key0),
    col("name1", Kind::text, O::name1),
    col("name2", Kind::text, O::name2),
    col("text55", Kind::text, O::text55),
    col("text68", Kind::text, O::text68),
    col("altName", Kind::text, O::altName),
    col("text124", Kind::text, O::text124),
    col("text155", Kind::text, O::text155),
    col("text186", Kind::text, O::text186),
    col("code202", Kind::text, O::code202),
    col("key206", Kind::text, O::key206),
    col("text217", Kind::text, O::text217),
    col("text233", Kind::text, O::text233),
    col("text254", Kind::text, O::text254),
    col("text275", Kind::text, O::text275),
    col("text296", Kind::text, O::text296),
    col("key337", Kind::text, O::key337),
    col("key353", Kind::text, O::key353),
    col("number369", Kind::u16, O::number369),
    elem("texts371_0", O::texts371, O::kTexts371Room, 0),
    elem("texts371_1", O::texts371, O::kTexts371Room, 1),
    elem("texts371_2", O::texts371, O::kTexts371Room, 2),
    elem("texts371_3", O::texts371, O::kTexts371Room, 3),
    elem("texts371_4", O::texts371, O::kTexts371Room, 4),
    elem("texts371_5", O::texts371, O::kTexts371Room, 5),
    col("value521", Kind::s32, O::value521),
    col("value525", Kind::s16, O::value525),
    col("value527", Kind::s16, O::value527),
    col("value529", Kind::s16, O::value529),
    col("value531", Kind::s16, O::value531),
    col("logCountOther", Kind::u16, O::logCountOther),
    col("logCountSR", Kind::u16, O::logCountSR),
    col("value537", Kind::s32, O::value537),
    col("logSumOther", Kind::s32, O::logSumOther),
    col("value1220", Kind::s32, O::value1220),
    col("value1224", Kind::s32, O::value1224),
};
static_assert(O::kTexts371Count == 6);

namespace T = convert::TicklerSlot;
// Offsets count from the start of the slot, not of the contact record. Both when and whenRaw read
// the same four bytes: a valid stamp fills the first, an invalid one other than zero fills the
// second, and zero leaves both null.
constexpr Column kTicklerColumns[] = {
    col("when", Kind::stamp, T::when),
    col("whenRaw", Kind::stampRaw, T::when),
    col("shortText", Kind::text, T::shortText),
    col("text", Kind::text, T::text),
    col("mark", Kind::u8, T::mark),
};
namespace OT = convert::OldTicklerSlot;
// A day number carries no time and only 0 gives no date, so this list needs no raw companion.
constexpr Column kOldTicklerColumns[] = {
    col("dayNumber", Kind::day, OT::dayNumber),
    col("shortText", Kind::text, OT::shortText),
    col("text", Kind::text, OT::text),
    col("mark", Kind::u8, OT::mark),
};

namespace N = convert::NoteRec;
// Serves both generations, as kLogColumns does, so a change here alters the export of either.
constexpr Column kNoteColumns[] = {
    col("contactRec", Kind::link, N::contactRec),
    col("value4", Kind::s32, N::value4),
    col("text", Kind::text, N::text),
};

namespace L = convert::LogRec;
// A kind byte of zero comes out as an empty text, not as null, because chr is read the same way as
// text.
constexpr Column kLogColumns[] = {
    col("contactRec", Kind::link, L::contactRec),
    col("kind", Kind::chr, L::kind),
    col("value5", Kind::s32, L::value5),
    col("amount", Kind::s32, L::amount),
    col("text", Kind::text, L::text),
};

namespace R = convert::ReminderRec;
// A contactRec of 0 becomes null, so a reminder without a contact does not point at a record 0.
constexpr Column kReminderColumns[] = {
    col("when", Kind::stamp, R::when),
    col("whenRaw", Kind::stampRaw, R::when),
    col("contactRec", Kind::link, R::contactRec),
    col("slot", Kind::u8, R::slot),
    col("name", Kind::text, R::name),
    col("shortText", Kind::text, R::shortText),
    col("text", Kind::text, R::text),
    col("mark", Kind::u8, R::mark),
};

// Takes the length from the array's type, so the counts in the definitions below follow the lists
// by themselves.
template <size_t N>
constexpr int count(const Column (&)[N]) {
  return int(N);
}
// Strictly less, so that recno still fits in front: both lists have 36 entries, which makes 37 of
// 48.
static_assert(count(kContactColumns) < kMaxColumns && count(kOldContactColumns) < kMaxColumns);

// True when every stamp column X, and no other, is followed by its
// companion XRaw over the same bytes.
template <size_t N>
constexpr bool stampsHaveTheirRaw(const Column (&cols)[N]) {
  for (size_t i = 0; i < N; ++i) {
    // A raw column that comes first, or after anything but a stamp, has no partner.
    if (cols[i].kind == Kind::stampRaw && (i == 0 || cols[i - 1].kind != Kind::stamp)) return false;
    if (cols[i].kind != Kind::stamp) continue;
    // The test for the last entry comes first and keeps cols[i + 1] within the array. Equal
    // offsets show that both columns read the same field.
    if (i + 1 == N || cols[i + 1].kind != Kind::stampRaw || cols[i + 1].off != cols[i].off) return false;
    // Walks past the common beginning of both names. For "when" and "whenRaw" it stops after four
    // letters, with a at its end and b at "Raw"; anything left in a, or any other rest in b,
    // fails.
    const char* a = cols[i].name;
    const char* b = cols[i + 1].name;
    while (*a != 0 && *a == *b) ++a, ++b;
    if (*a != 0 || b[0] != 'R' || b[1] != 'a' || b[2] != 'w' || b[3] != 0) return false;
  }
  return true;
}
// Only the lists named here are checked, so a new column list needs a term of its own.
static_assert(stampsHaveTheirRaw(kContactColumns) && stampsHaveTheirRaw(kOldContactColumns) &&
              stampsHaveTheirRaw(kTicklerColumns) && stampsHaveTheirRaw(kOldTicklerColumns) &&
              stampsHaveTheirRaw(kNoteColumns) && stampsHaveTheirRaw(kLogColumns) &&
              stampsHaveTheirRaw(kReminderColumns));

static_assert(kTableKinds == common::kTableCount);  // kind k's files are common::kTableFiles[k]

// The index is the table kind, so the order must be that of common::kTableFiles, with contacts at
// kContacts.
const TableDef kCurrent[kTableKinds] = {
    {"contacts", C::kSize, kContactColumns, count(kContactColumns)},
    {"notes", N::kSize, kNoteColumns, count(kNoteColumns)},
    {"letters_calls", L::kSize, kLogColumns, count(kLogColumns)},
    {"reminders", R::kSize, kReminderColumns, count(kReminderColumns)},
};
// One entry shorter, because this generation has no reminders. That works without gaps only while
// reminders is the last kind; tableDef relies on it for its bound.
const TableDef kPrevious[kTableKinds - 1] = {
    {"contacts", O::kSize, kOldContactColumns, count(kOldContactColumns)},
    {"notes", N::kSize, kNoteColumns, count(kNoteColumns)},
    {"letters_calls", L::kSize, kLogColumns, count(kLogColumns)},
};

// Slot s of a contact starts at first + s * slotSize, and the column offsets count from there.
// Both generations have the same number of slots but differ in where they start and how a slot is
// laid out.
const TicklerDef kTickler{C::tickler.off, T::kSize, convert::kTicklerSlots, kTicklerColumns, count(kTicklerColumns)};
const TicklerDef kOldTickler{O::tickler.off, OT::kSize, convert::kTicklerSlots, kOldTicklerColumns, count(kOldTicklerColumns)};

}  // namespace

// Kinds outside 0 to 3 give null, as do reminders of the previous generation.
const TableDef* tableDef(int k, Generation g) {
  if (k < 0 || k >= kTableKinds) return nullptr;
  switch (g) {
    case Generation::current:
      return &kCurrent[k];
    case Generation::previous:
      return k < kTableKinds - 1 ? &kPrevious[k] : nullptr;
    case Generation::unknown:
      // Without a known contact record size the contacts cannot be split into fields. The other
      // kinds can: notes and letters_calls are laid out alike in both generations, and reminders
      // exist in the current one only.
      return k == kContacts ? nullptr : &kCurrent[k];
  }
  return nullptr;
}

// An unknown generation gets the current slots, but tableDef gives it no contacts table to take
// them from.
const TicklerDef& ticklerDef(Generation g) { return g == Generation::previous ? kOldTickler : kTickler; }

// Unlike tableDef, this and the next two functions do not check k, which must be 0 to 3.
const char* dataExtOf(int k) { return common::kTableFiles[k].dataExt; }
const char* indexExtOf(int k) { return common::kTableFiles[k].indexExt; }
// The current list is the one that names all four kinds.
const char* tableNameOf(int k) { return kCurrent[k].name; }

// The size alone decides: 1825 is current, 1228 previous, and 1300 would be unknown. This works
// only while the two sizes differ.
Generation generationOf(int contactRecordSize) {
  if (contactRecordSize == C::kSize) return Generation::current;
  if (contactRecordSize == O::kSize) return Generation::previous;
  return Generation::unknown;
}

}  // namespace dbexport
