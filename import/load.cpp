// load.cpp — the tables of an import checked and turned into records.
#include "import/load.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/progress.h"
#include "convert/layouts.h"
#include "convert/mig2.h"
#include "isam/codec.h"

namespace dbimport {

namespace {

using dbexport::Column;
using dbexport::Kind;

// Reads each table of the input into fixed-size records and then settles what depends on more than
// one row. loadImport gives every table a Loader, whose row method is called by the reader and
// appends one record plus its old number, links, place and verdict to arrays that run in step.
// settleImport must follow: it rejects duplicates and dangling links, drops the bad rows and
// replaces old record numbers with new ones. Faulty values are collected as problems in the tables
// and do not stop the reading; a false return is kept for input that cannot be read.
constexpr int64_t kMaxRecno = INT32_MAX;
constexpr size_t kProgressRows = 16384;  // rows between two progress lines
// The rows read of a table so far, and when it has been read.
constexpr progress::Format kProgressLine{.text = "\r%-14s %lld rows read",
                                         .fields = {progress::Field::name, progress::Field::count}};
// Ends the line that the other format keeps rewriting with its carriage return, so that later
// messages start on a line of their own.
constexpr progress::Format kLastProgressLine{.text = "\r%-14s %lld rows read\n",
                                             .fields = {progress::Field::name, progress::Field::count}};

// What a column of the input is to the table.
struct Target {
  // recno, contact and slot have no bytes in the record and go to the table's side arrays; field
  // and raw are written at the offset of col.
  enum Role : uint8_t { recno, contact, slot, field, raw } role;
  const Column* col;  // field, raw: the field
  std::string name;
  // Checked once against the header for CSV and SQLite, and on every line for JSON Lines.
  bool required;
};

// Follows the pointer unchecked, so the kind must be one with a definition; the tickler has its
// own and is handled apart by the callers.
const dbexport::TableDef& defOf(int kind) { return *dbexport::tableDef(kind, dbexport::Generation::current); }

// The order of the result matters: putField finds the raw column of a stamp by looking at the very
// next target.
std::vector<Target> targetsOf(int kind) {
  std::vector<Target> s;
  const Column* cols = nullptr;
  int n = 0;
  if (kind == kTickler) {
    s.push_back({Target::contact, nullptr, "contact", true});
    s.push_back({Target::slot, nullptr, "slot", true});
    const dbexport::TicklerDef& t = dbexport::ticklerDef(dbexport::Generation::current);
    cols = t.columns, n = t.columnCount;
  } else {
    s.push_back({Target::recno, nullptr, "recno", true});
    cols = defOf(kind).columns, n = defOf(kind).columnCount;
  }
  for (int k = 0; k < n; ++k) {
    const Column& c = cols[k];
    if (c.kind == Kind::stampRaw) {  // after its stamp column, which it overrides when given
      s.push_back({Target::raw, &c, c.name, false});
      continue;
    }
    // The one field that may be left out, because row can build it from the rest of the contact.
    // The kind is tested too, as another table may have a different field at that offset.
    const bool sortName = kind == dbexport::kContacts && c.off == convert::ContactRec::sortName.off;
    s.push_back({Target::field, &c, c.name, !sortName});
  }
  return s;
}

const char* kindExt(Format f) { return f == Format::csv ? ".csv" : ".jsonl"; }

// An integer in [lo, hi] into `bytes` little-endian bytes at p; an empty
// value leaves them (zero).
std::string putInteger(const Cell& v, int64_t lo, int64_t hi, int bytes, uint8_t* p, int64_t& n) {
  // Nothing is written when the value is out of range. Negative numbers go in as two's complement:
  // -2 in two bytes is stored as FE FF.
  std::string why = getInteger(v, lo, hi, n);
  if (!why.empty() || v.type == Cell::null || (v.type == Cell::text && v.s.empty())) return why;
  if (bytes == 1)
    p[0] = uint8_t(n);
  else if (bytes == 2)
    isam::put16(p, uint16_t(n));
  else
    isam::put32(p, uint32_t(n));
  return why;
}

bool isLogLastRec(int kind, const Column& c) {
  return kind == dbexport::kContacts && c.off == convert::ContactRec::logLastRec.off;
}

// The room a text may fill: all of a block (the note's text, one character),
// else all but the terminator.
int textRoom(int kind, const Column& c) {
  // For example, an ordinary text column of 31 bytes takes 30 bytes of text, while the note's text
  // may fill its whole length.
  if (c.kind == Kind::chr) return c.len;
  if (kind == 1 && c.off == convert::NoteRec::text.off) return c.len;
  return c.len - 1;
}

// Serves one table and holds a reference to it. The table's arrays recno, link, link2, place and
// bad have one entry per record in recs, and the code after the load relies on equal indexes.
struct Loader {
  Table& t;
  const Encoder& enc;
  std::vector<Target> targets;
  std::vector<int> ids;                 // per input column, the target it fills, or -1
  std::vector<std::string> cachedNames;
  bool headerChecked = false;
  bool perRow = false;                  // JSON Lines: the members of each line
  // Points into the cells of the row at hand, so it holds only during one call of row.
  std::vector<const Cell*> byTarget;
  bool progress = false;                // a line on standard error (a terminal)
  bool shown = false;

  void showProgress(bool last) {
    if (!progress || (!last && (t.place.size() % kProgressRows) != 0)) return;
    // A table too short for a first progress line gets no last one either.
    if (last && !shown) return;
    progress::Reading r;
    r.name = t.name.c_str();
    r.count = int64_t(t.place.size());
    char line[512];
    std::fwrite(line, 1, progress::render(line, sizeof line, last ? kLastProgressLine : kProgressLine, r), stderr);
    std::fflush(stderr);
    shown = true;
  }

  // Records a problem but marks no row: row compares the number of problems before and after to
  // decide. Once a row is stored, reject does both.
  void problem(int64_t place, const std::string& column, const std::string& what) {
    t.problems.push_back({place, column, what});
  }

  // Works out ids again only when the names differ from those of the previous row. CSV rows share
  // one header, while JSON Lines may change members from line to line. A name that fits no target
  // keeps -1 and its cells are ignored.
  void mapNames(const std::vector<std::string_view>& names) {
    bool same = names.size() == cachedNames.size();
    for (size_t k = 0; same && k < names.size(); ++k) same = names[k] == cachedNames[k];
    if (same) return;
    cachedNames.assign(names.begin(), names.end());
    ids.assign(names.size(), -1);
    for (size_t k = 0; k < names.size(); ++k)
      for (size_t s = 0; s < targets.size(); ++s)
        if (names[k] == targets[s].name && ids[k] < 0) {
          bool taken = false;
          // Looks for an earlier input column with the same target. In CSV and SQLite that is
          // fatal; in JSON Lines the first one keeps the target.
          for (size_t j = 0; j < k; ++j) taken = taken || ids[j] == int(s);
          if (taken && !perRow) {
            problem(1, targets[s].name, "the column is there twice");
            t.fatal = true;
          }
          if (!taken) ids[k] = int(s);
        }
  }

  void row(const RowView& r) {
    mapNames(*r.names);
    // Goes by the presence of the column and not by its value: a given but empty sortName is not
    // replaced by a built one.
    bool sortNameGiven = false;
    for (int id : ids) sortNameGiven = sortNameGiven || (id >= 0 && targets[size_t(id)].role == Target::field &&
                                                         targets[size_t(id)].col->off == convert::ContactRec::sortName.off &&
                                                         t.kind == dbexport::kContacts);
    if (!perRow && !headerChecked) {
      headerChecked = true;
      for (size_t s = 0; s < targets.size(); ++s)
        if (targets[s].required && std::find(ids.begin(), ids.end(), int(s)) == ids.end()) {
          problem(1, targets[s].name, "a required column is missing");
          t.fatal = true;
        }
    }
    // Leaves before any array has grown, so they stay in step. After a fatal problem further rows
    // are read but not stored.
    if (t.fatal) return;
    const size_t at = t.recs.size();
    // The new bytes are zero, which is what a field without a value keeps.
    t.recs.resize(at + size_t(t.size));
    t.recno.push_back(-1);
    t.link.push_back(0);
    t.link2.push_back(0);
    t.place.push_back(r.place);
    const size_t before = t.problems.size();
    // Good until the next row, whose resize may move the records.
    uint8_t* rec = t.recs.data() + at;
    const std::vector<Cell>& cells = *r.cells;
    if (!perRow && cells.size() != r.names->size())
      problem(r.place, "", "the row has " + std::to_string(cells.size()) + " fields, the header " +
                               std::to_string(r.names->size()));
    byTarget.assign(targets.size(), nullptr);
    // Stops at the shorter of the two, since a faulty CSV row can have more or fewer cells than
    // the header.
    for (size_t k = 0; k < cells.size() && k < ids.size(); ++k)
      if (ids[k] >= 0) byTarget[size_t(ids[k])] = &cells[k];
    for (size_t s = 0; s < targets.size(); ++s) {
      const Target& sp = targets[s];
      const Cell* v = byTarget[s];
      if (v == nullptr) {
        // In CSV and SQLite a missing column was reported with the header, and a short row by its
        // field count, so nothing is added here.
        if (sp.required && perRow) problem(r.place, sp.name, "a required column is missing");
        continue;
      }
      std::string why;
      int64_t n = 0;
      switch (sp.role) {
        case Target::recno:
          why = getInteger(*v, 1, kMaxRecno, n);
          // An empty number is allowed and kept as -1. Such a row is imported and gets a new
          // number, but no link can name it.
          t.recno.back() = v->type == Cell::null || (v->type == Cell::text && v->s.empty()) ? -1 : n;
          break;
        case Target::contact:
          why = getInteger(*v, 1, kMaxRecno, n);
          // The range begins at 1, so a zero without an error comes from an empty value.
          if (why.empty() && n == 0) why = "a tickler row needs its contact";
          t.link.back() = n;
          break;
        case Target::slot:
          why = getInteger(*v, 0, convert::kTicklerSlots - 1, n);
          t.link2.back() = n;
          break;
        case Target::raw:
          // An empty cell writes nothing, so the stamp put there by the column before it stays.
          why = putInteger(*v, 0, UINT32_MAX, 4, rec + sp.col->off, n);
          break;
        case Target::field:
          why = putField(*sp.col, *v, rec, s);
          break;
      }
      if (!why.empty()) problem(r.place, sp.name, why);
    }
    // After the loop, because it works from the fields already in the record.
    if (t.kind == dbexport::kContacts && !sortNameGiven) convert::buildSortName(rec);
    // One verdict per row, however many problems it had.
    t.bad.push_back(t.problems.size() > before ? 1 : 0);
    showProgress(false);
  }

  // A field from its cell, unless the raw column after it holds the value.
  std::string putField(const Column& c, const Cell& v, uint8_t* rec, size_t s) {
    uint8_t* p = rec + c.off;
    int64_t n = 0;
    std::string why;
    // The export leaves a stamp that names no moment empty and puts its number in the raw column.
    // When that column has a value it wins, and the cell of the stamp is not even checked.
    const bool rawGiven = s + 1 < targets.size() && targets[s + 1].role == Target::raw && byTarget[s + 1] != nullptr &&
                          byTarget[s + 1]->type != Cell::null &&
                          !(byTarget[s + 1]->type == Cell::text && byTarget[s + 1]->s.empty());
    switch (c.kind) {
      case Kind::text:
      case Kind::chr:
        return putText(v, enc, p, textRoom(t.kind, c));
      case Kind::u8:
        return putInteger(v, 0, UINT8_MAX, 1, p, n);
      case Kind::s16:
        return putInteger(v, INT16_MIN, INT16_MAX, 2, p, n);
      case Kind::u16:
        return putInteger(v, 0, UINT16_MAX, 2, p, n);
      case Kind::s32:
        return putInteger(v, INT32_MIN, INT32_MAX, 4, p, n);
      case Kind::u32:
        why = putInteger(v, 0, UINT32_MAX, 4, p, n);
        // This number refers to a letter, so it is also kept aside for settleImport to look up
        // under the new numbering.
        if (isLogLastRec(t.kind, c)) t.link2.back() = n;
        return why;
      case Kind::link:
        why = getInteger(v, 0, kMaxRecno, n);
        // Kept aside and not written to the record: the new number of the contact is not known
        // until all tables are read.
        t.link.back() = n;
        return why;
      case Kind::day: {
        if (rawGiven) return "";
        uint16_t d = 0;
        why = getDay(v, d);
        isam::put16(p, d);
        return why;
      }
      case Kind::stampRaw:  // read as a raw column, never as a field
        return "";
      case Kind::stamp: {
        if (rawGiven) return "";
        uint32_t w = 0;
        why = getStamp(v, w);
        isam::put32(p, w);
        return why;
      }
    }
    return "";
  }
};

// Row indexes of the table sorted by record number, those with one only.
std::vector<int32_t> byRecno(const Table& t) {
  std::vector<int32_t> order;
  for (int32_t k = 0; k < t.count(); ++k)
    if (t.recno[size_t(k)] > 0) order.push_back(k);
  // Stable, so that rows with the same number stay in input order and the first of them is the one
  // kept.
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return t.recno[size_t(a)] < t.recno[size_t(b)]; });
  return order;
}

// Marks the row as well, for checks made after row has given its verdict. The row stays in the
// arrays until compact.
void reject(Table& t, int32_t k, const std::string& column, const std::string& what) {
  t.problems.push_back({t.place[size_t(k)], column, what});
  t.bad[size_t(k)] = 1;
}

void checkDuplicates(Table& t) {
  // Equal numbers are neighbours after sorting: for 5, 3, 5 the row order is 1, 0, 2, and row 2 is
  // rejected. Rows that are already bad take part too.
  const std::vector<int32_t> order = byRecno(t);
  for (size_t k = 1; k < order.size(); ++k)
    if (t.recno[size_t(order[k])] == t.recno[size_t(order[k - 1])])
      reject(t, order[k], "recno", "the record number " + std::to_string(t.recno[size_t(order[k])]) +
                                       " is there twice (first at " + std::to_string(t.place[size_t(order[k - 1])]) +
                                       ")");
}

// The new record numbers of the accepted rows (2, 3, ... in row order),
// per old record number, sorted.
struct Renumber {
  std::vector<std::pair<int64_t, int32_t>> map;
  int32_t find(int64_t old) const {
    // New numbers start at 2, so a pair with 0 sorts before the entry of the same old number, and
    // 0 is free to mean not found.
    const auto it = std::lower_bound(map.begin(), map.end(), std::make_pair(old, int32_t(0)));
    return it != map.end() && it->first == old ? it->second : 0;
  }
};

Renumber renumber(const Table& t) {
  Renumber r;
  // Rows with the old numbers 10, none, 7 (bad) and 4 give 10 to 2 and 4 to 4; the row without a
  // number takes 3. Bad rows use up no number, so after compact the row at index k has the number
  // k + 2. Rejecting a row after this call would break that.
  int32_t next = 2;
  for (int32_t k = 0; k < t.count(); ++k) {
    if (t.bad[size_t(k)]) continue;
    if (t.recno[size_t(k)] > 0) r.map.emplace_back(t.recno[size_t(k)], next);
    ++next;
  }
  std::sort(r.map.begin(), r.map.end());
  return r;
}

// Rejects the rows whose link names no accepted row of `to`; true when one
// was rejected.
bool checkLinks(Table& t, const std::vector<int64_t>& links, const Renumber& to, const char* column,
                const char* target) {
  bool changed = false;
  for (int32_t k = 0; k < t.count(); ++k) {
    const int64_t old = links[size_t(k)];
    // A row already bad gets no second complaint, and 0 means that there is no link.
    if (t.bad[size_t(k)] || old == 0 || to.find(old) != 0) continue;
    reject(t, k, column, std::string("names ") + target + " " + std::to_string(old) + ", which is not in the import");
    changed = true;
  }
  return changed;
}

// Keeps only the accepted rows.
void compact(Table& t) {
  size_t to = 0;
  const size_t n = size_t(t.size);
  for (size_t k = 0; k < t.place.size(); ++k) {
    if (t.bad[k]) {
      // Added to, not set, since the tickler is compacted twice.
      ++t.rejected;
      continue;
    }
    if (to != k) {
      std::memmove(t.recs.data() + to * n, t.recs.data() + k * n, n);
      t.recno[to] = t.recno[k];
      t.link[to] = t.link[k];
      t.link2[to] = t.link2[k];
      t.place[to] = t.place[k];
    }
    // The entry may have belonged to a rejected row, so the mark is cleared.
    t.bad[to] = 0;
    ++to;
  }
  t.recs.resize(to * n);
  for (auto* v : {&t.recno, &t.link, &t.link2, &t.place}) v->resize(to);
  t.bad.resize(to);
}

}  // namespace

// True means that the input could be read, not that its rows are valid; the caller has to look at
// the problems. Tables are read in order of kind, and the first failure ends the loop.
bool loadImport(Format format, const std::string& from, const Encoder& enc, bool progress, Import& im,
                std::string& why) {
  im.format = format;
  SqliteInput sql;
  if (format == Format::sqlite && !openSqlite(sql, from, why)) return false;
  bool ok = true;
  for (int k = 0; k < kTables && ok; ++k) {
    Table& t = im.t[k];
    t.kind = k;
    t.name = k == kTickler ? "tickler" : dbexport::tableNameOf(k);
    t.size = k == kTickler ? convert::TicklerSlot::kSize : defOf(k).recordSize;
    t.file = format == Format::sqlite ? from : from + "-" + t.name + kindExt(format);
    Loader l{t, enc, targetsOf(k), {}, {}, false, false, {}};
    l.perRow = format == Format::jsonl;
    l.progress = progress;
    const RowFn fn = [&](const RowView& r) { l.row(r); };
    ReadResult r = ReadResult::ok;
    if (format == Format::sqlite) {
      r = readSqliteTable(sql, t.name, fn, why);
    } else {
      std::string bytes;
      r = readWholeFile(t.file, bytes, why);
      // Room for a row per line, so that the records are not moved as they grow.
      if (r == ReadResult::ok) t.recs.reserve(size_t(std::count(bytes.begin(), bytes.end(), '\n')) * size_t(t.size));
      if (r == ReadResult::ok &&
          !(format == Format::csv ? parseCsv(bytes, t.file, fn, why) : parseJsonl(bytes, t.file, fn, why)))
        r = ReadResult::failed;
    }
    // Called after a failed read too, so that the error message does not run on from the progress
    // line.
    l.showProgress(true);
    t.found = r == ReadResult::ok;
    // Contacts must be there. Any other table may be missing and is then left empty, with found
    // false.
    if (r == ReadResult::missing && k == dbexport::kContacts) {
      why = (format == Format::sqlite ? from + ": no table contacts" : t.file + ": does not exist");
      r = ReadResult::failed;
    }
    ok = r != ReadResult::failed;
  }
  closeSqlite(sql);
  return ok;
}

// The steps depend on each other: duplicates go before numbering, contacts are numbered before
// links to them are checked, letters are numbered after their own links, and compact waits until
// both maps are made.
void settleImport(Import& im) {
  Table& contacts = im.t[dbexport::kContacts];
  Table& notes = im.t[1];
  Table& letters = im.t[2];
  Table& reminders = im.t[3];
  Table& tickler = im.t[kTickler];
  for (int k = 0; k < kTickler; ++k) checkDuplicates(im.t[k]);
  const Renumber people = renumber(contacts);
  checkLinks(letters, letters.link, people, "contactRec", "the contact");
  checkLinks(notes, notes.link, people, "contactRec", "the contact");
  checkLinks(reminders, reminders.link, people, "contactRec", "the contact");
  checkLinks(tickler, tickler.link, people, "contact", "the contact");
  // Not earlier, because a letter rejected for its contact must not take a number.
  const Renumber logs = renumber(letters);

  for (Table* t : {&contacts, &notes, &letters, &reminders, &tickler}) compact(*t);
  namespace C = convert::ContactRec;
  for (int32_t k = 0; k < contacts.count(); ++k)
    if (const int32_t to = logs.find(contacts.link2[size_t(k)]); to != 0)
      isam::put32(contacts.recs.data() + size_t(k) * C::kSize + C::logLastRec.off, uint32_t(to));
  const auto linkAt = [&](Table& t, int off) {
    // An empty link is 0, which find does not know, so 0 is written. Every other link passed
    // checkLinks and has a new number.
    for (int32_t k = 0; k < t.count(); ++k)
      isam::put32(t.recs.data() + size_t(k) * size_t(t.size) + off, uint32_t(people.find(t.link[size_t(k)])));
  };
  linkAt(notes, convert::NoteRec::contactRec.off);
  linkAt(letters, convert::LogRec::contactRec.off);
  linkAt(reminders, convert::ReminderRec::contactRec.off);

  // The tickler rows into their contacts' slots; a slot twice is a problem.
  std::vector<uint16_t> used(size_t(contacts.count()), 0);
  for (int32_t k = 0; k < tickler.count(); ++k) {
    // The new number less 2 is the row of the contact. It cannot be negative here: rows without a
    // contact or with an unknown one are gone.
    const int32_t to = people.find(tickler.link[size_t(k)]) - 2;
    const int slot = int(tickler.link2[size_t(k)]);
    // One bit per slot of each contact: slot 3 sets the value 8, and a second row for slot 3 finds
    // it set and is rejected, so the first one stays.
    if (used[size_t(to)] & (1u << slot)) {
      reject(tickler, k, "slot", "the slot " + std::to_string(slot) + " of the contact " +
                                     std::to_string(tickler.link[size_t(k)]) + " is there twice");
      continue;
    }
    used[size_t(to)] = uint16_t(used[size_t(to)] | 1u << slot);
    std::memcpy(contacts.recs.data() + size_t(to) * C::kSize + C::slot(slot),
                tickler.recs.data() + size_t(k) * size_t(tickler.size), size_t(tickler.size));
  }
  // Takes out the doubled slots, so that the summary counts them as rejected.
  compact(tickler);
}

// Counts problems and not rows; one row can have several.
int64_t problemCount(const Import& im) {
  int64_t n = 0;
  for (const Table& t : im.t) n += int64_t(t.problems.size());
  return n;
}

bool anyFatal(const Import& im) {
  for (const Table& t : im.t)
    if (t.fatal) return true;
  return false;
}

}  // namespace dbimport
