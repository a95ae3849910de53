// isam2sql — writes the records of an ISAM table as SQL for the sqlite3
// program, and the conversion of an old database done in SQL, so that the
// benchmarks can time SQLite on the very rows our programs work on.
//
//   isam2sql [--record] TABLE NAME SQLNAME
//                                 CREATE TABLE SQLNAME and one INSERT per
//                                 record of NAME's table, in one transaction;
//                                 with --record each row also carries the
//                                 whole record as a blob ("record")
//   isam2sql indexes              the seven CREATE INDEX of a contact table
//                                 and its notes (the keys that dbmend builds)
//   isam2sql convert              the four conversion stages in SQL, from
//                                 old_contact, old_note and old_log into
//                                 contact, note, log, reminder and lookup
//   isam2sql convert2             the same conversion in other SQL: the
//                                 renumbering as an ordered table joined
//                                 through an index, the reminders as a
//                                 join with the fifteen slot numbers, the
//                                 counting passes as subqueries per contact
//
// TABLE is one of contact (1825-byte contacts, ".dt"), oldcontact (1228-byte
// contacts of the previous generation, ".dt"), note (".not"), log (".log")
// and reminder (".rem"). The table is read through the database API, so its
// files must be clean. Every row keeps its record number as "rec" (the
// rowid); each field of the layout is one column (texts up to their
// terminator, numbers as integers, a note's text as a 251-byte blob),
// except the reserved ranges, which are always zero. The rows come in the
// order of index 0; load them and VACUUM to get a table in rowid order.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/layouts.h"
#include "isam/bt.h"
#include "isam/codec.h"
#include "common/cli.h"

namespace {

using convert::Field;

enum class Kind { text, character, u8, u16, u32, blob };

struct Column {
  std::string name;
  Field field;
  Kind kind;
};

struct Table {
  const char* name;
  const char* dataExt;
  const char* indexExt;
  int size;
  std::vector<Column> columns;
};

const char* sqlType(Kind k) {
  switch (k) {
    case Kind::text:
    case Kind::character: return "TEXT";
    case Kind::blob: return "BLOB";
    default: return "INTEGER";
  }
}

// A numbered run of fields: name_0 .. name_{count-1}, each `room` bytes.
void addArray(std::vector<Column>& cols, const char* name, Field all, int count, Kind kind) {
  const int room = all.len / count;
  for (int i = 0; i < count; ++i)
    cols.push_back({std::string(name) + "_" + std::to_string(i), Field{all.off + i * room, room}, kind});
}

// The tickler slots as columns tick<i>_<part>: slot i starts at
// first + i * size, each part at its offset in the slot.
void addTickler(std::vector<Column>& cols, int first, int size, const std::vector<Column>& parts) {
  for (int i = 0; i < convert::kTicklerSlots; ++i)
    for (const Column& p : parts)
      cols.push_back({"tick" + std::to_string(i) + "_" + p.name,
                      Field{first + i * size + p.field.off, p.field.len}, p.kind});
}

std::vector<Column> contactColumns() {
  namespace C = convert::ContactRec;
  std::vector<Column> c = {
      {"sortName", C::sortName, Kind::text},   {"name1", C::name1, Kind::text},
      {"name2", C::name2, Kind::text},         {"text55", C::text55, Kind::text},
      {"text68", C::text68, Kind::text},       {"altName", C::altName, Kind::text},
      {"text160", C::text160, Kind::text},     {"text191", C::text191, Kind::text},
      {"text222", C::text222, Kind::text},     {"code248", C::code248, Kind::text},
      {"key252", C::key252, Kind::text},       {"text263", C::text263, Kind::text},
      {"text279", C::text279, Kind::text},     {"text300", C::text300, Kind::text},
      {"text342", C::text342, Kind::text},     {"text367", C::text367, Kind::text},
      {"key408", C::key408, Kind::text},       {"key424", C::key424, Kind::text},
      {"number440", C::number440, Kind::u32}};
  addArray(c, "text444", C::texts444, C::kTexts444Count, Kind::text);
  const std::vector<Column> numbers = {
      {"value1082", C::value1082, Kind::u32},         {"value1086", C::value1086, Kind::u16},
      {"value1088", C::value1088, Kind::u16},         {"value1090", C::value1090, Kind::u16},
      {"noteCount", C::noteCount, Kind::u16},         {"logCountOther", C::logCountOther, Kind::u16},
      {"logCountSR", C::logCountSR, Kind::u16},       {"logLastRec", C::logLastRec, Kind::u32},
      {"logSumOther", C::logSumOther, Kind::u32}};
  c.insert(c.end(), numbers.begin(), numbers.end());
  namespace T = convert::TicklerSlot;
  addTickler(c, C::slot(0), T::kSize,
             {{"when", T::when, Kind::u32}, {"short", T::shortText, Kind::text},
              {"text", T::text, Kind::text}, {"mark", T::mark, Kind::u8}});
  c.push_back({"value1817", C::value1817, Kind::u32});
  c.push_back({"value1821", C::value1821, Kind::u32});
  return c;
}

std::vector<Column> oldContactColumns() {
  namespace O = convert::OldContactRec;
  std::vector<Column> c = {
      {"key0", O::key0, Kind::text},           {"name1", O::name1, Kind::text},
      {"name2", O::name2, Kind::text},         {"text55", O::text55, Kind::text},
      {"text68", O::text68, Kind::text},       {"altName", O::altName, Kind::text},
      {"text124", O::text124, Kind::text},     {"text155", O::text155, Kind::text},
      {"text186", O::text186, Kind::text},     {"code202", O::code202, Kind::text},
      {"key206", O::key206, Kind::text},       {"text217", O::text217, Kind::text},
      {"text233", O::text233, Kind::text},     {"text254", O::text254, Kind::text},
      {"text275", O::text275, Kind::text},     {"text296", O::text296, Kind::text},
      {"key337", O::key337, Kind::text},       {"key353", O::key353, Kind::text},
      {"number369", O::number369, Kind::u16}};
  addArray(c, "text371", O::texts371, O::kTexts371Count, Kind::text);
  const std::vector<Column> numbers = {
      {"value521", O::value521, Kind::u32},           {"value525", O::value525, Kind::u16},
      {"value527", O::value527, Kind::u16},           {"value529", O::value529, Kind::u16},
      {"value531", O::value531, Kind::u16},           {"logCountOther", O::logCountOther, Kind::u16},
      {"logCountSR", O::logCountSR, Kind::u16},       {"value537", O::value537, Kind::u32},
      {"logSumOther", O::logSumOther, Kind::u32}};
  c.insert(c.end(), numbers.begin(), numbers.end());
  namespace T = convert::OldTicklerSlot;
  addTickler(c, O::slot(0), T::kSize,
             {{"day", T::dayNumber, Kind::u16}, {"short", T::shortText, Kind::text},
              {"text", T::text, Kind::text}, {"mark", T::mark, Kind::u8}});
  c.push_back({"value1220", O::value1220, Kind::u32});
  c.push_back({"value1224", O::value1224, Kind::u32});
  return c;
}

Table tableNamed(const std::string& which) {
  namespace N = convert::NoteRec;
  namespace L = convert::LogRec;
  namespace R = convert::ReminderRec;
  if (which == "contact") return {"contact", ".dt", ".nx", convert::ContactRec::kSize, contactColumns()};
  if (which == "oldcontact")
    return {"oldcontact", ".dt", ".nx", convert::OldContactRec::kSize, oldContactColumns()};
  if (which == "note")
    return {"note", ".not", ".nt", N::kSize,
            {{"contactRec", N::contactRec, Kind::u32}, {"value4", N::value4, Kind::u32},
             {"text", N::text, Kind::blob}}};
  if (which == "log")
    return {"log", ".log", ".lo", L::kSize,
            {{"contactRec", L::contactRec, Kind::u32}, {"kind", L::kind, Kind::character},
             {"value5", L::value5, Kind::u32}, {"amount", L::amount, Kind::u32},
             {"text", L::text, Kind::text}}};
  if (which == "reminder")
    return {"reminder", ".rem", ".re", R::kSize,
            {{"when", R::when, Kind::u32}, {"contactRec", R::contactRec, Kind::u32},
             {"slot", R::slot, Kind::u8}, {"name", R::name, Kind::text},
             {"shortText", R::shortText, Kind::text}, {"text", R::text, Kind::text},
             {"mark", R::mark, Kind::u8}}};
  return {nullptr, nullptr, nullptr, 0, {}};
}

void createTable(std::FILE* out, const char* sqlName, const std::vector<Column>& cols) {
  std::fprintf(out, "CREATE TABLE \"%s\"(\"rec\" INTEGER PRIMARY KEY", sqlName);
  for (const Column& c : cols) std::fprintf(out, ", \"%s\" %s", c.name.c_str(), sqlType(c.kind));
  std::fprintf(out, ");\n");
}

void hexBlob(std::FILE* out, const uint8_t* p, size_t n) {
  std::fputs("X'", out);
  for (size_t i = 0; i < n; ++i) std::fprintf(out, "%02X", p[i]);
  std::fputc('\'', out);
}

// A text as an SQL literal: quoted when printable ASCII, else its bytes.
void textLiteral(std::FILE* out, const uint8_t* p, size_t n) {
  bool plain = true;
  for (size_t i = 0; i < n; ++i) plain = plain && p[i] >= 0x20 && p[i] < 0x7F;
  if (!plain) {
    std::fputs("CAST(", out);
    hexBlob(out, p, n);
    std::fputs(" AS TEXT)", out);
    return;
  }
  std::fputc('\'', out);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\'') std::fputc('\'', out);
    std::fputc(p[i], out);
  }
  std::fputc('\'', out);
}

void value(std::FILE* out, const uint8_t* rec, const Column& c) {
  const uint8_t* p = rec + c.field.off;
  switch (c.kind) {
    case Kind::text: textLiteral(out, p, strnlen(reinterpret_cast<const char*>(p), size_t(c.field.len))); break;
    case Kind::character: textLiteral(out, p, p[0] ? 1 : 0); break;
    case Kind::u8: std::fprintf(out, "%u", unsigned(p[0])); break;
    case Kind::u16: std::fprintf(out, "%u", unsigned(isam::get16(p))); break;
    case Kind::u32: std::fprintf(out, "%lu", static_cast<unsigned long>(isam::get32(p))); break;
    case Kind::blob: hexBlob(out, p, size_t(c.field.len)); break;
  }
}

int dumpTable(const Table& t, const char* name, const char* sqlName) {
  isam::btDataExt = t.dataExt;
  isam::btIndexExt = t.indexExt;
  const int16_t db = isam::btOpen(name);
  if (db <= 0) {
    std::fprintf(stderr, "isam2sql: cannot open %s%s: %s\n", name, t.dataExt, isam::btErrorText());
    return 1;
  }
  const int32_t n = isam::btSize(db);
  if (n < 0) {
    std::fprintf(stderr, "isam2sql: %s%s: %s\n", name, t.dataExt, isam::btErrorText());
    return 1;
  }
  std::vector<uint8_t> rec(size_t(t.size) + 64, 0);
  std::fprintf(stdout, "BEGIN;\n");
  createTable(stdout, sqlName, t.columns);
  isam::btSelect(db, 0);
  for (int32_t i = 0; i < n; ++i) {
    if ((i == 0 ? isam::btStart : isam::btNext)(db, rec.data()) != 1) {
      std::fprintf(stderr, "isam2sql: %s%s: record %ld of %ld: %s\n", name, t.dataExt, long(i + 1),
                   long(n), isam::btErrorText());
      return 1;
    }
    std::fprintf(stdout, "INSERT INTO \"%s\" VALUES(%ld", sqlName, long(isam::btCurrent(db, nullptr)));
    for (const Column& c : t.columns) {
      std::fputc(',', stdout);
      value(stdout, rec.data(), c);
    }
    std::fputs(");\n", stdout);
  }
  std::fprintf(stdout, "COMMIT;\n");
  isam::btClose(db);
  return std::ferror(stdout) ? 1 : 0;
}

// The keys of the new tables, as SQL indexes: a text key that ignores
// letter case is COLLATE NOCASE.
void contactIndexes(std::FILE* out) {
  const char* const keys[] = {"\"sortName\" COLLATE NOCASE", "\"altName\" COLLATE NOCASE",
                              "\"key252\" COLLATE NOCASE",   "\"number440\"",
                              "\"key408\" COLLATE NOCASE",   "\"key424\" COLLATE NOCASE"};
  for (int k = 0; k < 6; ++k)
    std::fprintf(out, "CREATE INDEX \"contact_%d\" ON \"contact\"(%s);\n", k, keys[k]);
}

void writeIndexes(std::FILE* out) {
  contactIndexes(out);
  std::fprintf(out, "CREATE INDEX \"note_0\" ON \"note\"(\"contactRec\");\n");
}

// Column list of a table, each name prefixed (e.g. "o.").
std::string columnList(const std::vector<Column>& cols, const char* prefix) {
  std::string s;
  for (const Column& c : cols) s += std::string(s.empty() ? "" : ", ") + prefix + "\"" + c.name + "\"";
  return s;
}

// The four stages, each after a line "-- stage N". Each stage is one
// transaction, as each program closes its tables at its end. New record numbers count from 2, as in the store,
// whose record 1 is the catalog.
// Stage 1, the same in both formulations: the new, empty tables and their
// indexes.
void writeStage1(std::FILE* out) {
  const std::vector<Column> contact = contactColumns();
  std::fprintf(out, "-- stage 1\nBEGIN;\n");
  createTable(out, "contact", contact);
  contactIndexes(out);
  createTable(out, "note", tableNamed("note").columns);
  std::fprintf(out, "CREATE INDEX \"note_0\" ON \"note\"(\"contactRec\");\n");
  createTable(out, "log", tableNamed("log").columns);
  std::fprintf(out, "CREATE INDEX \"log_0\" ON \"log\"(\"contactRec\");\n");
  createTable(out, "reminder", tableNamed("reminder").columns);
  std::fprintf(out, "CREATE INDEX \"reminder_0\" ON \"reminder\"(\"when\");\n");
  std::fprintf(out, "COMMIT;\n");
}

// The contacts through the renumbering "lookup": the new fields from the
// old ones, in the order of the new record numbers.
void writeContactInsert(std::FILE* out) {
  const std::vector<Column> contact = contactColumns();
  std::fprintf(out, "INSERT INTO \"contact\"(\"rec\", %s)\nSELECT l.\"new\",\n",
               columnList(contact, "").c_str());
  const char* trim1 = "rtrim(o.\"name1\", ' ')";
  const char* trim2 = "rtrim(o.\"name2\", ' ')";
  std::fprintf(out,
               "  substr(%s || CASE WHEN length(%s) < 15 THEN ' ' ELSE '' END || %s, 1, 15),\n"
               "  %s, %s, o.\"text55\", o.\"text68\", o.\"altName\", o.\"text124\", o.\"text155\",\n"
               "  o.\"text186\", upper(o.\"code202\"), o.\"key206\", o.\"text217\", o.\"text233\",\n"
               "  o.\"text254\", CASE WHEN o.\"text275\" = '' THEN o.\"name2\" ELSE '' END,\n"
               "  o.\"text296\", o.\"key337\", o.\"key353\", o.\"number369\",\n",
               trim1, trim1, trim2, trim1, trim2);
  for (int i = 0; i < convert::OldContactRec::kTexts371Count; ++i) std::fprintf(out, "  o.\"text371_%d\",", i);
  std::fprintf(out,
               "\n  o.\"value521\", o.\"value525\", o.\"value527\", o.\"value529\", 0,\n"
               "  o.\"logCountOther\", o.\"logCountSR\", 0, o.\"logSumOther\",\n");
  for (int i = 0; i < convert::kTicklerSlots; ++i)
    std::fprintf(out, "  o.\"tick%d_day\" * 65536, o.\"tick%d_short\", o.\"tick%d_text\", o.\"tick%d_mark\",\n",
                 i, i, i, i);
  std::fprintf(out,
               "  o.\"value1220\", o.\"value1224\"\n"
               "FROM \"lookup\" l JOIN \"old_contact\" o ON o.\"rec\" = l.\"old\" ORDER BY l.\"new\";\n");
}

// The name a reminder carries: the contact's names joined, or its
// alternative name when they give only "-".
const char kJoinedName[] = "c.\"name1\" || CASE WHEN c.\"name2\" <> '' THEN ', ' || c.\"name2\" ELSE '' END";
void writeNamed(std::FILE* out) {
  std::fprintf(out,
               "\"named\" AS (SELECT *, CASE WHEN substr(%s, 1, 19) = '-' AND c.\"altName\" <> ''\n"
               "  THEN printf('%%-19.19s', c.\"altName\") ELSE substr(%s, 1, 19) END AS \"rname\"\n"
               "  FROM \"contact\" c)\n",
               kJoinedName, kJoinedName);
}

const char kReminderInsert[] =
    "INSERT INTO \"reminder\"(\"rec\", \"when\", \"contactRec\", \"slot\", \"name\", "
    "\"shortText\", \"text\", \"mark\")\n"
    "SELECT 1 + row_number() OVER (ORDER BY s COLLATE NOCASE, r, i), w, r, i, n, st, t, m FROM";

void writeLinkedInserts(std::FILE* out, int stage);
void writeLinkedStages(std::FILE* out);

void writeConversion(std::FILE* out) {
  writeStage1(out);
  // Stage 2: the renumbering (old contacts in the order of their index 0),
  // the contacts through it, and one reminder per used tickler slot in the
  // order of the new index 0.
  std::fprintf(out,
               "-- stage 2\n"
               "BEGIN;\n"
               "CREATE TABLE \"lookup\"(\"old\" INTEGER PRIMARY KEY, \"new\" INTEGER);\n"
               "INSERT INTO \"lookup\" SELECT \"rec\", 1 + row_number() OVER "
               "(ORDER BY \"key0\" COLLATE NOCASE, \"rec\") FROM \"old_contact\";\n");
  writeContactInsert(out);
  std::fprintf(out, "WITH ");
  writeNamed(out);
  std::fprintf(out, "%s (\n", kReminderInsert);
  for (int i = 0; i < convert::kTicklerSlots; ++i)
    std::fprintf(out,
                 "%s  SELECT \"sortName\" AS s, \"rec\" AS r, %d AS i, \"tick%d_when\" AS w, \"rname\" AS n, "
                 "\"tick%d_short\" AS st, \"tick%d_text\" AS t, \"tick%d_mark\" AS m "
                 "FROM \"named\" WHERE \"tick%d_when\" <> 0\n",
                 i ? "  UNION ALL\n" : "", i, i, i, i, i, i);
  std::fprintf(out, ") ORDER BY s COLLATE NOCASE, r, i;\nCOMMIT;\n");
  writeLinkedStages(out);
}

// Tickler part `part` of slot i of a contact row, i a column of the query.
void slotCase(std::FILE* out, const char* part, const char* as) {
  std::fprintf(out, "CASE i");
  for (int i = 0; i < convert::kTicklerSlots; ++i) std::fprintf(out, " WHEN %d THEN \"tick%d_%s\"", i, i, part);
  std::fprintf(out, " END AS %s", as);
}

void writeConversion2(std::FILE* out) {
  writeStage1(out);
  // Stage 2: the renumbering as a table filled in the order of the old
  // index 0 (its row numbers counting up), then looked up through an index.
  std::fprintf(out,
               "-- stage 2\n"
               "BEGIN;\n"
               "CREATE TABLE \"renumbered\"(\"n\" INTEGER PRIMARY KEY, \"old\" INTEGER);\n"
               "INSERT INTO \"renumbered\"(\"old\") SELECT \"rec\" FROM \"old_contact\" "
               "ORDER BY \"key0\" COLLATE NOCASE, \"rec\";\n"
               "CREATE TABLE \"lookup\"(\"old\" INTEGER, \"new\" INTEGER);\n"
               "INSERT INTO \"lookup\" SELECT \"old\", \"n\" + 1 FROM \"renumbered\";\n"
               "CREATE UNIQUE INDEX \"lookup_old\" ON \"lookup\"(\"old\");\n"
               "DROP TABLE \"renumbered\";\n");
  writeContactInsert(out);
  std::fprintf(out,
               "WITH RECURSIVE \"slots\"(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM \"slots\" WHERE i < %d),\n",
               convert::kTicklerSlots - 1);
  writeNamed(out);
  std::fprintf(out, ", \"used\" AS (SELECT \"sortName\" AS s, \"rec\" AS r, i, \"rname\" AS n, ");
  slotCase(out, "when", "w");
  std::fprintf(out, ", ");
  slotCase(out, "short", "st");
  std::fprintf(out, ", ");
  slotCase(out, "text", "t");
  std::fprintf(out, ", ");
  slotCase(out, "mark", "m");
  std::fprintf(out, "\n  FROM \"named\" CROSS JOIN \"slots\")\n%s \"used\" WHERE w <> 0 ORDER BY s COLLATE NOCASE, r, i;\n"
               "COMMIT;\n", kReminderInsert);
  // Stages 3 and 4: the records through the renumbering as in the first
  // formulation; the counts as subqueries per contact that has records,
  // through the indexes on the link.
  writeLinkedInserts(out, 3);
  std::fprintf(out,
               "UPDATE \"contact\" SET \"noteCount\" = (SELECT count(*) FROM \"note\" "
               "WHERE \"note\".\"contactRec\" = \"contact\".\"rec\") & 65535\n"
               "WHERE \"rec\" IN (SELECT \"contactRec\" FROM \"note\");\n"
               "COMMIT;\n");
  writeLinkedInserts(out, 4);
  const char* of = "FROM \"log\" WHERE \"log\".\"contactRec\" = \"contact\".\"rec\"";
  std::fprintf(out,
               "UPDATE \"contact\" SET\n"
               "  \"logCountOther\" = (SELECT count(*) %s AND \"kind\" NOT IN ('S', 'R')) & 65535,\n"
               "  \"logCountSR\" = (SELECT count(*) %s AND \"kind\" IN ('S', 'R')) & 65535,\n"
               "  \"logLastRec\" = (SELECT max(\"rec\") %s),\n"
               "  \"logSumOther\" = (SELECT total(\"amount\") %s AND \"kind\" NOT IN ('S', 'R')) & 4294967295\n"
               "WHERE \"rec\" IN (SELECT \"contactRec\" FROM \"log\");\n"
               "COMMIT;\n",
               of, of, of, of);
}

// The notes (stage 3) or the letters & calls (stage 4) through the
// renumbering (those of unknown contacts dropped), in the order of the old
// index 0; the stage's transaction is left open for its counting pass.
void writeLinkedInserts(std::FILE* out, int stage) {
  if (stage == 3)
    std::fprintf(out,
                 "-- stage 3\n"
                 "BEGIN;\n"
                 "INSERT INTO \"note\"(\"rec\", \"contactRec\", \"value4\", \"text\")\n"
                 "SELECT 1 + row_number() OVER (ORDER BY o.\"contactRec\", o.\"rec\"), l.\"new\", "
                 "o.\"value4\", o.\"text\"\n"
                 "FROM \"old_note\" o JOIN \"lookup\" l ON l.\"old\" = o.\"contactRec\" "
                 "ORDER BY o.\"contactRec\", o.\"rec\";\n");
  else
    std::fprintf(out,
                 "-- stage 4\n"
                 "BEGIN;\n"
                 "INSERT INTO \"log\"(\"rec\", \"contactRec\", \"kind\", \"value5\", \"amount\", \"text\")\n"
                 "SELECT 1 + row_number() OVER (ORDER BY o.\"contactRec\", o.\"rec\"), l.\"new\", "
                 "o.\"kind\", o.\"value5\", o.\"amount\", o.\"text\"\n"
                 "FROM \"old_log\" o JOIN \"lookup\" l ON l.\"old\" = o.\"contactRec\" "
                 "ORDER BY o.\"contactRec\", o.\"rec\";\n");
}

// Stages 3 and 4 of the first formulation: the records, then the counting
// passes as one grouping each, which rewrite only the contacts that have
// such records.
void writeLinkedStages(std::FILE* out) {
  writeLinkedInserts(out, 3);
  std::fprintf(out,
               "UPDATE \"contact\" SET \"noteCount\" = g.n & 65535 FROM\n"
               "  (SELECT \"contactRec\", count(*) AS n FROM \"note\" GROUP BY \"contactRec\") AS g\n"
               "WHERE \"contact\".\"rec\" = g.\"contactRec\";\n"
               "COMMIT;\n");
  writeLinkedInserts(out, 4);
  std::fprintf(out,
               "UPDATE \"contact\" SET \"logCountOther\" = g.other & 65535, \"logCountSR\" = g.sr & 65535,\n"
               "  \"logLastRec\" = g.last, \"logSumOther\" = g.total & 4294967295 FROM\n"
               "  (SELECT \"contactRec\", sum(\"kind\" NOT IN ('S', 'R')) AS other,\n"
               "     sum(\"kind\" IN ('S', 'R')) AS sr, max(\"rec\") AS last,\n"
               "     sum(CASE WHEN \"kind\" IN ('S', 'R') THEN 0 ELSE \"amount\" END) AS total\n"
               "   FROM \"log\" GROUP BY \"contactRec\") AS g\n"
               "WHERE \"contact\".\"rec\" = g.\"contactRec\";\n"
               "COMMIT;\n");
}

const char kUsage[] =
    "Usage: isam2sql [--record] TABLE NAME SQLNAME\n"
    "       isam2sql indexes | convert | convert2\n"
    "Writes SQL for the sqlite3 program on standard output:\n"
    "  TABLE NAME SQLNAME  CREATE TABLE SQLNAME and the records of NAME's\n"
    "                      table, TABLE one of contact, oldcontact, note, log,\n"
    "                      reminder; --record: each row also holds the whole\n"
    "                      record as a blob\n"
    "  indexes             the seven CREATE INDEX of a contact table and its notes\n"
    "  convert             the four conversion stages in SQL\n"
    "  convert2            the same conversion in other SQL (an ordered renumbering\n"
    "                      table, a join with the slot numbers, subqueries per\n"
    "                      contact for the counts)\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && cli::isHelp(argv[1])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    cli::printVersion("isam2sql");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "indexes") == 0) {
    writeIndexes(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "convert") == 0) {
    writeConversion(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "convert2") == 0) {
    writeConversion2(stdout);
    return 0;
  }
  const bool whole = argc > 1 && std::strcmp(argv[1], "--record") == 0;
  if (argc > 1 && argv[1][0] == '-' && !whole) return cli::unknownOption("isam2sql", argv[1]);
  if (argc != (whole ? 5 : 4)) {
    std::fputs(kUsage, stderr);
    return cli::kExitUsage;
  }
  Table t = tableNamed(argv[argc - 3]);
  if (!t.name) return cli::usageError("isam2sql", "unknown table '%s'", argv[argc - 3]);
  if (whole) t.columns.push_back({"record", Field{0, t.size}, Kind::blob});
  return dumpTable(t, argv[argc - 2], argv[argc - 1]);
}
