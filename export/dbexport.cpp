// dbexport.cpp — the program: options, the check of every table, then one
// pass over each table's records into the chosen output.
#include "export/dbexport.h"
#include "common/cli.h"
#include "common/paths.h"
#include "common/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "export/read.h"
#include "export/tables.h"
#include "export/values.h"
#include "export/write.h"

namespace dbexport {

namespace {

// Exports the tables of a database to CSV, JSON Lines or one SQLite file. dbexportMain reads the
// options and loads the code page, probeAll opens the tables and settles the generation,
// planOutputs names the outputs, and writeAll copies the records. A Source carries one table
// through these steps: its probed file, its column definition and the indexes of its output
// tables. The option, table and path checks come before the first output is opened, and the
// database is compared with its probed state after the last read, before the outputs are finished.
const char kUsage[] =
    "Usage: dbexport NAME [--format csv|jsonl|sqlite] [--out PATH] [--encoding cp437|cp850|latin1]\n"
    "Writes every table of the database NAME (a name without extension) to files\n"
    "that other tools read, without changing the database.\n"
    "  --format csv     one CSV file per table, PATH/NAME-TABLE.csv (the default)\n"
    "  --format jsonl   one JSON Lines file per table, PATH/NAME-TABLE.jsonl\n"
    "  --format sqlite  one SQLite database, PATH (default NAME.sqlite; a\n"
    "                   directory PATH gets PATH/NAME.sqlite)\n"
    "  --out PATH       directory of the CSV or JSON Lines files (default: the\n"
    "                   current directory), or the SQLite file\n"
    "  --encoding CP    code page of the texts in the database: cp437 (the\n"
    "                   default), cp850 or latin1; texts are written in UTF-8\n"
    "  -h, --help       print this text\n"
    "  --version        print the version\n"
    "  --               end of the options (for a NAME that starts with '-')\n"
    "Tables: contacts, tickler (the contacts' tickler slots), notes,\n"
    "letters_calls, reminders.\n"
    "Exit status: 0 done, 1 a table could not be read or written, 2 usage.\n";

// One bar per table on a terminal, redrawn when its percentage changes.
constexpr progress::Format kProgressLine{
    .text = "\r%-14s [%s] %3d%%",
    .fields = {progress::Field::name, progress::Field::bar, progress::Field::percent},
    .bar = {.width = 30, .byPercent = true}};

struct Options {
  std::string name;
  Format format = Format::csv;
  // Empty means that --out was not given, since an empty value is refused; outPath and planOutputs
  // then choose the default.
  std::string out;
  std::string encoding = "cp437";
};



// Expects the word in lower case, and leaves f as it was when the word is unknown.
bool parseFormat(const std::string& v, Format& f) {
  if (v == "csv")
    f = Format::csv;
  else if (v == "jsonl")
    f = Format::jsonl;
  else if (v == "sqlite")
    f = Format::sqlite;
  else
    return false;
  return true;
}

// -1 when the export should run, else the exit status.
int parseOptions(int argc, const char* const* argv, Options& o) {
  bool named = false;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Only the first "--" ends the options; a second one is taken as NAME.
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (!options) {
      if (named || a.empty()) return cli::extraArgument("dbexport", a.c_str());
      o.name = a;
      named = true;
      continue;
    }
    if (cli::answerInfoOption(a.c_str(), "dbexport", kUsage)) return 0;
    if (a == "--format" || a == "--out" || a == "--encoding" || a.rfind("--format=", 0) == 0 ||
        a.rfind("--out=", 0) == 0 || a.rfind("--encoding=", 0) == 0) {
      // Splits at the first '=', so "--out=a=b" gives the option "--out" and the value "a=b".
      // Without '=' eq is npos, and substr takes the whole word as the option.
      const size_t eq = a.find('=');
      const std::string option = a.substr(0, eq);
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < argc) {
        // The next argument is the value even when it begins with '-'.
        value = argv[++i];
      } else {
        return cli::missingValue("dbexport", option.c_str());
      }
      // Formats and code pages are compared in lower case; the path of --out is stored as typed.
      const std::string word = cli::lowerCase(value);
      if (option == "--format" && !parseFormat(word, o.format))
        return cli::badValue("dbexport", option.c_str(), value.c_str());
      if (option == "--encoding" && word != "cp437" && word != "cp850" && word != "latin1")
        return cli::badValue("dbexport", option.c_str(), value.c_str());
      if (option == "--out" && value.empty()) return cli::badValue("dbexport", option.c_str(), "");
      if (option == "--out") o.out = value;
      if (option == "--encoding") o.encoding = word;
      continue;
    }
    // A lone "-" is not an option and goes on to be taken as NAME.
    if (a.size() > 1 && a[0] == '-') return cli::unknownOption("dbexport", a.c_str());
    if (named || a.empty()) return cli::extraArgument("dbexport", a.c_str());
    o.name = a;
    named = true;
  }
  if (!named) return cli::missingDatabase("dbexport");
  return -1;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Progress {
  bool shown = false;
  // The percentage last drawn; -1 while the current bar has not been drawn.
  int percent = -1;
};

void showProgress(Progress& p, const char* table, int64_t done, int64_t total) {
  if (!p.shown) return;
  const int percent = progress::percentOf(done, total);
  // Called for each record, but draws only when the whole percentage moves, which keeps terminal
  // writes to about a hundred per table.
  if (percent == p.percent) return;
  p.percent = percent;
  progress::Reading r;
  r.name = table;
  r.done = done;
  r.total = total;
  char line[512];
  std::fwrite(line, 1, progress::render(line, sizeof line, kProgressLine, r), stderr);
  std::fflush(stderr);
}

void endProgress(Progress& p) {
  // The bar line has no line end of its own; without this one the next message would start behind
  // it.
  if (p.shown && p.percent >= 0) std::fputc('\n', stderr);
  p.percent = -1;
}

// What the export does with one table of the database.
struct Source {
  int kind = 0;
  const TableDef* def = nullptr;
  TableFile file;
  // An index into the tables vector, not a pointer: planOutputs is still appending when it sets
  // this, and growth would leave a pointer stale.
  int out = -1;      // its OutTable
  int tickler = -1;  // contacts: the OutTable of the tickler slots
};

// Links reference the contacts only when they are exported too.
OutColumn column(const Column& c, bool withContacts) {
  // Days and stamps count as text here; the remaining kinds get the same flag as the recno and
  // slot numbers.
  const bool text = c.kind == Kind::text || c.kind == Kind::chr || c.kind == Kind::day || c.kind == Kind::stamp;
  return {c.name, !text, withContacts && c.kind == Kind::link};
}

// An index for every key of the ISAM table, over the columns that its key
// field covers; NOCASE where the key ignores letter case.
void addIndexes(OutTable& t, const TableDef& def, const std::vector<KeySpec>& keys) {
  for (size_t k = 0; k < keys.size(); ++k) {
    OutIndex x;
    x.name = t.name + "_key" + std::to_string(k);
    for (int c = 0; c < def.columnCount; ++c) {
      const Column& col = def.columns[c];
      // Skips a column that shares no byte with the key. A column at 10 of length 4 ends before
      // 14: a key at 12 overlaps it and keeps it, a key at 14 does not.
      if (col.off >= keys[k].off + keys[k].len || keys[k].off >= col.off + col.len) continue;
      if (col.kind == Kind::stampRaw) continue;  // the key's stamp column is indexed already
      x.columns.push_back(col.name);
      // The duplicates bit is masked off first, so a caseless key is recognised whether or not it
      // allows duplicates.
      x.nocase.push_back((keys[k].type & ~isam::kDupsBit) == isam::kTypeCaseless && col.kind == Kind::text);
    }
    // A key that covers no exported column gets no index, but the names keep the key numbers: with
    // key 1 left out, _key0 is followed by _key2.
    if (!x.columns.empty()) t.indexes.push_back(x);
  }
}

std::string outPath(const Options& o, const std::string& table) {
  const std::string file = common::baseName(o.name) + "-" + table + (o.format == Format::csv ? ".csv" : ".jsonl");
  // With NAME abc, table notes, format csv and --out exp this gives "exp/abc-notes.csv"; without
  // --out the file goes to the current directory.
  return o.out.empty() ? file : o.out + "/" + file;
}

OutTable mainTable(const Options& o, const Source& s, bool withContacts) {
  OutTable t;
  t.name = s.def->name;
  // The record number comes first, then the defined columns in order. exportTable adds its values
  // by position in this same order, so the two must change together.
  t.columns.push_back({"recno", true, false});
  for (int c = 0; c < s.def->columnCount; ++c) t.columns.push_back(column(s.def->columns[c], withContacts));
  t.primaryKey = {"recno"};
  addIndexes(t, *s.def, s.file.keys);
  t.finalPath = outPath(o, t.name);
  return t;
}

OutTable ticklerTable(const Options& o, const TicklerDef& def) {
  OutTable t;
  t.name = "tickler";
  t.columns.push_back({"contact", true, true});
  t.columns.push_back({"slot", true, false});
  for (int c = 0; c < def.columnCount; ++c) t.columns.push_back(column(def.columns[c], true));
  // One contact can give several rows, so the contact number alone is not unique; the slot number
  // completes the key.
  t.primaryKey = {"contact", "slot"};
  t.finalPath = outPath(o, t.name);
  return t;
}

bool allZero(const uint8_t* p, int n) {
  for (int k = 0; k < n; ++k)
    if (p[k] != 0) return false;
  return true;
}

// One pass over the table's records; false with `why` on a failure.
bool exportTable(Output& out, std::vector<OutTable>& tables, const Source& s, const TicklerDef& tick,
                 const CodePage& cp, Row& row, std::string& why) {
  OutTable& t = tables[size_t(s.out)];
  // Null for a table other than contacts, which switches off the slot loop and the second table
  // below.
  OutTable* slots = s.tickler >= 0 ? &tables[size_t(s.tickler)] : nullptr;
  // Both tables are begun before the first record because their rows are written in turn, a
  // contact and then its slots.
  if (!beginTable(out, t, why) || (slots != nullptr && !beginTable(out, *slots, why))) return false;
  Progress bar{isatty(fileno(stderr)) == 1};
  Scan scan;
  int32_t recno = 0;
  const uint8_t* rec = nullptr;
  int got = 0;
  while ((got = scanNext(s.file, scan, recno, rec, why)) == 1) {
    beginRow(row);
    addInteger(row, recno);
    for (int c = 0; c < s.def->columnCount; ++c) addField(row, s.def->columns[c], rec, cp);
    if (!writeRow(out, t, row, why)) return false;
    for (int i = 0; slots != nullptr && i < tick.slots; ++i) {
      // Slots lie one after another inside the contact record. With first 100 and slotSize 20,
      // slot 2 begins at byte 140.
      const uint8_t* slot = rec + tick.first + i * tick.slotSize;
      // A slot of zero bytes gives no row, yet i still counts it: a contact using slots 0 and 3
      // gets rows numbered 0 and 3.
      if (allZero(slot, tick.slotSize)) continue;
      beginRow(row);
      addInteger(row, recno);
      addInteger(row, i);
      // The slot's address stands in for the record's, so the tickler columns' offsets count from
      // the start of the slot.
      for (int c = 0; c < tick.columnCount; ++c) addField(row, tick.columns[c], slot, cp);
      if (!writeRow(out, *slots, row, why)) return false;
    }
    showProgress(bar, t.name.c_str(), recno, s.file.slots);
  }
  showProgress(bar, t.name.c_str(), s.file.slots, s.file.slots);
  endProgress(bar);
  // A failed read and the end of the table both leave the loop; the sign tells them apart, once
  // the bar's line has been ended.
  if (got < 0) return false;
  return endTable(out, t, why) && (slots == nullptr || endTable(out, *slots, why));
}

// Opens and checks every table; false when one cannot be exported.
bool probeAll(const Options& o, Source (&all)[kTableKinds], std::vector<Source*>& sources, Generation& g) {
  // A problem clears this but the loop goes on, so one run reports the trouble of all the tables.
  bool ok = true;
  g = Generation::unknown;
  for (int k = 0; k < kTableKinds; ++k) {
    Source& s = all[k];
    s.kind = k;
    std::string why;
    switch (probeTable(o.name, k, s.file, why)) {
      case Probe::ok:
        break;
      case Probe::missing:
        // An absent table is no error in itself; dbexportMain objects only when none is found.
        continue;
      case Probe::marked:
        std::fprintf(stderr, "dbexport: %s; run 'dbcheck %s' and then 'dbmend %s' before exporting\n", why.c_str(),
                     o.name.c_str(), o.name.c_str());
        ok = false;
        continue;
      case Probe::damaged:
        std::fprintf(stderr, "dbexport: %s; run 'dbcheck %s'\n", why.c_str(), o.name.c_str());
        ok = false;
        continue;
      case Probe::inUse:
        std::fprintf(stderr, "dbexport: %s\n", why.c_str());
        ok = false;
        continue;
    }
    if (k == kContacts) {
      // The size of the contact records alone decides the generation, which then selects the
      // definitions of the other tables.
      g = generationOf(s.file.recordSize);
      if (g == Generation::unknown) {
        std::fprintf(stderr, "dbexport: %s: contact records of %d bytes belong to neither generation (%d or %d)\n",
                     s.file.dataName.c_str(), s.file.recordSize, tableDef(kContacts, Generation::current)->recordSize,
                     tableDef(kContacts, Generation::previous)->recordSize);
        ok = false;
        continue;
      }
    }
    // These pointers lead into the caller's array and are added in order of kind. Later steps look
    // for the contact table at sources[0], so that order must be kept.
    sources.push_back(&s);
  }
  // A second pass, because a definition can be chosen only once the generation is settled.
  for (Source* p : sources) {
    Source& s = *p;
    s.def = tableDef(s.kind, g);
    if (s.def == nullptr || s.def->recordSize != s.file.recordSize) {
      std::fprintf(stderr, "dbexport: %s: records of %d bytes, not those of a %s table of this generation\n",
                   s.file.dataName.c_str(), s.file.recordSize, tableNameOf(s.kind));
      ok = false;
    }
  }
  return ok;
}

void sayGeneration(const Options& o, Generation g, const std::vector<Source*>& sources) {
  if (g == Generation::unknown) {
    std::printf("%s: no contact table, generation not known\n", o.name.c_str());
    return;
  }
  // A known generation means that the contact table was accepted, so sources[0] is that table.
  std::printf("%s: a database of the %s generation (contact records of %d bytes)\n", o.name.c_str(),
              g == Generation::current ? "current" : "previous", sources[0]->file.recordSize);
}

// The file of the database that `path` names (the same file, under any
// name), or "" when it names none of them.
std::string databaseFileAt(const std::string& path, const std::string& name, const std::vector<Source*>& sources) {
  struct stat target {};
  // A path that does not exist yet cannot be one of the database's files.
  if (::stat(path.c_str(), &target) != 0) return "";
  for (const Source* s : sources) {
    std::vector<std::string> files{s->file.dataName};
    // Each key has an index file numbered from 0: a table with two keys adds the names ending in 0
    // and 1.
    for (size_t k = 0; k < s->file.keys.size(); ++k) files.push_back(name + indexExtOf(s->kind) + std::to_string(k));
    for (const std::string& f : files) {
      struct stat st {};
      // Device and inode together identify a file, so a hard link, a symbolic link or another
      // spelling of the path is recognised too.
      if (::stat(f.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) return f;
    }
  }
  return "";
}

// The output tables and their paths; false (after the message) when an
// output would replace a file of the database, which would write to it.
bool planOutputs(const Options& o, Generation g, std::vector<Source*>& sources, Output& out,
                 std::vector<OutTable>& tables) {
  out.format = o.format;
  if (o.format == Format::sqlite) {
    out.finalPath = o.out.empty() ? common::baseName(o.name) + ".sqlite" : o.out;
    // An existing directory receives the file under its default name: --out exp with NAME abc
    // gives "exp/abc.sqlite". Any other path is used as the file itself.
    if (isDirectory(out.finalPath)) out.finalPath += "/" + common::baseName(o.name) + ".sqlite";
  }
  for (Source* p : sources) {
    Source& s = *p;
    // The index is taken before the table is appended, so it is the position that the table is
    // about to get.
    s.out = int(tables.size());
    tables.push_back(mainTable(o, s, sources[0]->kind == kContacts));
    if (s.kind == kContacts) {
      s.tickler = int(tables.size());
      // The tickler table exists only beside the contacts, so its contact column always has a
      // table to refer to.
      tables.push_back(ticklerTable(o, ticklerDef(g)));
    }
  }
  // Every table of an SQLite export goes into the one file.
  std::vector<std::string> paths;
  if (o.format == Format::sqlite)
    paths.push_back(out.finalPath);
  else
    for (const OutTable& t : tables) paths.push_back(t.finalPath);
  for (const std::string& path : paths) {
    if (const std::string file = databaseFileAt(path, o.name, sources); !file.empty()) {
      std::fprintf(stderr, "dbexport: %s: is %s, a file of the database\n", path.c_str(), file.c_str());
      return false;
    }
    // Checked again just before the outputs are put in place.
    if (std::string why; !checkFinalPath(path, why)) {
      std::fprintf(stderr, "dbexport: %s\n", why.c_str());
      return false;
    }
  }
  return true;
}

// Every table written, the database found unchanged, and every output
// complete under its final name; false with `why`.
bool writeAll(const Options& o, Generation g, const std::vector<Source*>& sources, Output& out,
              std::vector<OutTable>& tables, const CodePage& cp, std::string& why) {
  static Row row;
  if (!openOutput(out, why)) return false;
  for (const Source* s : sources)
    if (!exportTable(out, tables, *s, ticklerDef(g), cp, row, why)) return false;
  // Another program may have written to the database while it was read.
  for (const Source* s : sources)
    if (!unchangedSinceProbe(o.name, s->kind, s->file, why)) return false;
  // Comes after the comparison, so an export of a database that changed meanwhile is given up
  // before its outputs are finished.
  return finishOutput(out, tables, why);
}

void sayWritten(const Options& o, const Output& out, const std::vector<OutTable>& tables) {
  for (const OutTable& t : tables)
    if (o.format == Format::sqlite)
      std::printf("%s: %lld rows\n", t.name.c_str(), (long long)t.rows);
    else
      std::printf("%s: %lld rows -> %s\n", t.name.c_str(), (long long)t.rows, t.finalPath.c_str());
  if (o.format == Format::sqlite) std::printf("written: %s\n", out.finalPath.c_str());
}

}  // namespace

int dbexportMain(int argc, const char* const* argv) {
  Options o;
  // Any status from 0 up ends the program here, including the 0 of --help and --version.
  if (int rc = parseOptions(argc, argv, o); rc >= 0) return rc;

  static CodePage cp;
  std::string why;
  if (!loadCodePage(o.encoding, cp, why)) {
    std::fprintf(stderr, "dbexport: %s\n", why.c_str());
    return 1;
  }
  // SQLite is left out because its --out may name a file that is still to be created.
  if (o.format != Format::sqlite && !o.out.empty() && !isDirectory(o.out)) {
    std::fprintf(stderr, "dbexport: %s: not a directory\n", o.out.c_str());
    return 1;
  }

  // Owns the probed tables; sources only points into it, so it must live until the export ends.
  Source all[kTableKinds];
  std::vector<Source*> sources;
  Generation g = Generation::unknown;
  const bool ok = probeAll(o, all, sources, g);
  // When ok is false probeAll has already written its messages; this one is for a run that met no
  // trouble and no table.
  if (ok && sources.empty()) {
    const char* n = o.name.c_str();
    std::fprintf(stderr, "dbexport: no table of %s found (%s.dt, %s.not, %s.log, %s.rem)\n", n, n, n, n, n);
    return 1;
  }
  if (!ok) return 1;
  Output out;
  std::vector<OutTable> tables;
  // Nothing has been opened for writing yet, so a refusal here needs no abandonOutput.
  if (!planOutputs(o, g, sources, out, tables)) return 1;
  sayGeneration(o, g, sources);
  if (!writeAll(o, g, sources, out, tables, cp, why)) {
    abandonOutput(out, tables);
    std::fprintf(stderr, "dbexport: %s\n", why.c_str());
    return 1;
  }
  sayWritten(o, out, tables);
  return 0;
}

}  // namespace dbexport
