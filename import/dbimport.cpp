// dbimport.cpp — the program: options, the check of every value, then the
// database built beside its name and put in place.
#include "import/dbimport.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "import/load.h"
#include "import/place.h"
#include "import/readers.h"
#include "import/write.h"
#include "common/cli.h"
#include "common/paths.h"
#include "export/values.h"

namespace dbimport {

namespace {

// Turns the command line into an exit status by way of one long run. The options are parsed first,
// then all the input is read and checked in memory, and after that the database is built in a work
// folder and swapped in for the old files. The order carries the promise that a failed run leaves
// the database as it was: no work folder is made before the problems are counted, and signals are
// held during the swap. Signal handlers set a flag that run tests between its stages and hands to
// writeDatabase.
const char kUsage[] =
    "Usage: dbimport NAME --from csv|jsonl|sqlite PATH [--encoding cp437|cp850|latin1]\n"
    "                [--replace] [--skip-bad]\n"
    "Makes the database NAME (a name without extension) of the current generation\n"
    "from what dbexport writes.\n"
    "  --from csv PATH     the files PATH-TABLE.csv (PATH a directory: PATH/NAME-TABLE.csv)\n"
    "  --from jsonl PATH   the files PATH-TABLE.jsonl, the same way\n"
    "  --from sqlite PATH  the SQLite database PATH\n"
    "  --encoding CP       code page of the database's texts: cp437 (the default),\n"
    "                      cp850 or latin1; the input is UTF-8\n"
    "  --replace           an existing NAME is moved into NAME.before-import/ first\n"
    "  --skip-bad          import the valid rows, list the others in NAME.rejected.csv\n"
    "  -h, --help          print this text\n"
    "  --version           print the version\n"
    "Exit status: 0 every row imported; 1 nothing imported; 2 usage;\n"
    "3 imported with --skip-bad, rows rejected.\n";

// Limits what goes to standard error, per table; the rejected list has no limit.
constexpr int kShownPerFile = 100;
constexpr int kExitFailed = 1;

// The format has a default value, so formatGiven is what tells whether --from was there.
struct Options {
  std::string name;
  Format format = Format::csv;
  bool formatGiven = false;
  std::string from;
  std::string encoding = "cp437";
  bool replace = false;
  bool skipBad = false;
};

volatile sig_atomic_t gotSignal = 0;
// Set by the handler, tested by run after the load, after a failed build and before the swap. It
// is never cleared.
volatile int interrupted = 0;

// Does nothing but store to the two flags, because little else is allowed inside a signal handler.
void onSignal(int sig) {
  gotSignal = sig;
  interrupted = 1;
}

// With a handler installed these signals no longer end the process; it goes on until run looks at
// the flag and can remove its work folder. No SA_RESTART is set, so a blocking system call may
// return EINTR.
void catchSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Signals held while the files are put in place, so that the steps run to
// their end; one that came is answered afterwards.
void holdSignals(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Returns -1 when the run may go on, otherwise the exit status to end with: 0 after --help or
// --version, else what the cli helper returns for the usage error. If an option is given twice,
// the last one counts.
int parseOptions(int argc, const char* const* argv, Options& o) {
  bool named = false;
  // After "--" every argument is taken as a name, so a name that begins with a dash can be given.
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && cli::answerInfoOption(a.c_str(), "dbimport", kUsage)) return 0;
    if (options && (a == "--replace" || a == "--skip-bad")) {
      (a == "--replace" ? o.replace : o.skipBad) = true;
      continue;
    }
    if (options && (a == "--from" || a == "--encoding" || a.rfind("--from=", 0) == 0 ||
                    a.rfind("--encoding=", 0) == 0)) {
      // Both spellings end up the same: "--encoding=cp850" is split at the sign, "--encoding
      // cp850" takes the next argument.
      const size_t eq = a.find('=');
      const std::string option = a.substr(0, eq);
      std::string given;
      if (eq != std::string::npos)
        given = a.substr(eq + 1);
      else if (i + 1 < argc)
        given = argv[++i];
      else
        return cli::missingValue("dbimport", option.c_str());
      // Compared in lower case, so CSV and csv are equal, while an error message quotes the value
      // as it was typed.
      const std::string value = cli::lowerCase(given);
      if (option == "--encoding") {
        if (value != "cp437" && value != "cp850" && value != "latin1")
          return cli::badValue("dbimport", option.c_str(), given.c_str());
        o.encoding = value;
        continue;
      }
      if (value == "csv")
        o.format = Format::csv;
      else if (value == "jsonl")
        o.format = Format::jsonl;
      else if (value == "sqlite")
        o.format = Format::sqlite;
      else
        return cli::badValue("dbimport", option.c_str(), given.c_str());
      // The PATH is the argument after the format in both spellings, as in "--from=csv out/shop".
      // It is taken even when it begins with a dash; an empty one is refused.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return cli::usageError("dbimport", "--from %s needs a PATH", value.c_str());
      o.from = argv[++i];
      o.formatGiven = true;
      continue;
    }
    if (options && a.size() > 1 && a[0] == '-') return cli::unknownOption("dbimport", a.c_str());
    // Tested by a flag and not by an empty o.name, so that an empty first name still counts as
    // given.
    if (named) return cli::extraArgument("dbimport", a.c_str());
    o.name = a;
    named = true;
  }
  if (!named) return cli::missingDatabase("dbimport");
  // The last component alone is checked; NAME may have a folder in front.
  const std::string file = common::baseName(o.name);
  if (file.empty() || file == "." || file == "..")
    return cli::usageError("dbimport", "bad database name: '%s' (a name without extension)", o.name.c_str());
  if (!o.formatGiven) return cli::usageError("dbimport", "no input named (--from csv|jsonl|sqlite PATH)");
  return -1;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Place 0 means that the problem belongs to no row, and gives an empty text. Row 7 of contacts is
// "table contacts row 7" for SQLite and plain "7" for the text formats.
std::string placeText(Format f, const Table& t, int64_t place) {
  if (place == 0) return "";
  if (f == Format::sqlite) return "table " + t.name + " row " + std::to_string(place);
  return std::to_string(place);
}

void reportProblems(const Import& im) {
  for (const Table& t : im.t) {
    int shown = 0;
    for (const Problem& p : t.problems) {
      // The count goes up after the comparison, so 100 problems are printed and the 101st ends the
      // loop. With 103 problems the line below says 3 more.
      if (shown++ == kShownPerFile) break;
      const std::string at = placeText(im.format, t, p.place);
      const char* sep = im.format == Format::sqlite ? ": " : ":";
      std::fprintf(stderr, "dbimport: %s%s%s: %s%s%s%s\n", t.file.c_str(), at.empty() ? "" : sep, at.c_str(),
                   p.column.empty() ? "" : "column ", p.column.c_str(), p.column.empty() ? "" : ": ", p.what.c_str());
    }
    if (t.problems.size() > size_t(kShownPerFile))
      std::fprintf(stderr, "dbimport: %s: %zu more problems not shown\n", t.file.c_str(),
                   t.problems.size() - size_t(kShownPerFile));
  }
}

// Quotes a field under the same rule as the export's CSV: a"b becomes "a""b", and a text without
// comma, quote, CR or LF stays bare.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// NAME.rejected.csv: one line per problem (file, place, column, problem).
bool writeRejected(const Options& o, const Import& im, std::string& path, std::string& why) {
  // Set before anything can fail. A row with several problems gets several lines in the list.
  path = o.name + ".rejected.csv";
  std::string text = "file,place,column,problem\r\n";
  for (const Table& t : im.t)
    for (const Problem& p : t.problems)
      text += csvField(t.file) + "," + csvField(p.place == 0 ? "" : std::string(placeWord(im.format)) + " " +
                                                                     placeText(im.format, t, p.place)) +
              "," + csvField(p.column) + "," + csvField(p.what) + "\r\n";
  // Written under a second name and then renamed, so that the final name never shows half a list;
  // a list from an earlier run is replaced by the rename.
  const std::string temp = path + ".part";
  ::unlink(temp.c_str());
  if (!writeNewFile(temp, text.data(), text.size(), why)) return false;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The message is made before the unlink, which could change errno.
    why = path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return syncFolder(placeOf(o.name).dir, why);
}

void summary(const Import& im) {
  for (const Table& t : im.t) {
    if (!t.found) {
      std::printf("%s: not in the input, empty\n", t.name.c_str());
      continue;
    }
    // Rejected rows have left the table by now, so the rows read are the sum of both counts. This
    // needs settleImport to have run.
    const int64_t read = t.count() + t.rejected;
    std::printf("%s: %lld read, %lld imported, %lld rejected\n", t.name.c_str(), (long long)read,
                (long long)t.count(), (long long)t.rejected);
  }
}

int failed(const std::string& why) {
  std::fprintf(stderr, "dbimport: %s\n", why.c_str());
  return kExitFailed;
}

int run(const Options& o) {
  static dbexport::CodePage cp;
  static Encoder enc;
  std::string why;
  if (!dbexport::loadCodePage(o.encoding, cp, why)) return failed(why);
  makeEncoder(cp, enc);

  Place place = placeOf(o.name);
  std::string done;
  // Comes before the look at the existing files, since finishing or undoing an earlier import can
  // change which files there are. For the same reason the place is worked out again below.
  if (!recoverEarlier(place, done, why)) return failed(why);
  if (!done.empty()) std::fprintf(stderr, "dbimport: %s\n", done.c_str());
  // An import that was put in place is the one asked for again: done.
  if (done.rfind("finished", 0) == 0) return 0;
  place = placeOf(o.name);

  const std::vector<std::string> existing = filesOf(place);
  if (!existing.empty() && !o.replace)
    return failed(o.name + ": the database exists (" + place.dir + "/" + existing[0] +
                  "); --replace moves it into " + place.backup + " first");
  // Refused here, before the input is read, and only when there are old files to move.
  if (o.replace && !existing.empty() && ::access(place.backup.c_str(), F_OK) == 0)
    return failed(place.backup + ": exists already; move it away first");
  // A lock that cannot be had ends the run before the input is read.
  for (const std::string& f : existing)
    if (!lockFile(place, place.dir + "/" + f, why)) return failed(why);
  place.oldFiles = existing;

  std::string from = o.from;
  // A directory stands for the files named after the database: with --from csv out and the base
  // name shop, the contacts are read from out/shop-contacts.csv.
  if (o.format != Format::sqlite && isDirectory(from)) from += "/" + place.base;
  // loadImport appends to the tables without emptying them, so this object serves one run per
  // process.
  static Import im;
  if (!loadImport(o.format, from, enc, isatty(fileno(stderr)) == 1, im, why)) return failed(why);
  // Must come before the count: duplicates, dangling links and doubled slots become problems in
  // here.
  settleImport(im);
  // The load is not given the flag, so a signal during it is answered at this point.
  if (interrupted) return failed("interrupted; nothing was written");
  const int64_t problems = problemCount(im);
  // A fatal problem concerns a whole column, so --skip-bad cannot get past it by leaving out rows.
  if (problems > 0 && (!o.skipBad || anyFatal(im))) {
    reportProblems(im);
    std::fprintf(stderr, "dbimport: %lld problems; nothing was written%s\n", (long long)problems,
                 anyFatal(im) || o.skipBad ? "" : " (--skip-bad imports the valid rows)");
    return kExitFailed;
  }

  if (!makeWork(place, why)) return failed(why);
  const std::string base = place.work + "/" + place.base;
  if (!writeDatabase(base, im, interrupted, why)) {
    abandonWork(place);
    return failed(interrupted ? "interrupted; nothing was written" : why + "; nothing was written");
  }
  // Signals are held first and the flag tested second. One that came earlier is seen by the test,
  // and a later one waits, so none can fall in between.
  holdSignals(true);
  if (interrupted || !putInPlace(place, o.replace && !existing.empty(), why)) {
    // The work folder is removed while signals are still held.
    abandonWork(place);
    holdSignals(false);
    return failed(interrupted ? "interrupted; nothing was written" : why + "; nothing was written");
  }
  // A signal that waited is delivered here. It sets flags that nothing below reads, so the
  // finished import is still reported as done.
  holdSignals(false);
  summary(im);
  if (!existing.empty()) std::printf("the old files: %s\n", place.backup.c_str());
  if (problems == 0) return 0;
  std::string rejected;
  if (!writeRejected(o, im, rejected, why)) {
    // The database is in place: the exit tells of the rejected rows all the same.
    std::fprintf(stderr, "dbimport: the rejected rows cannot be listed: %s; the problems follow\n", why.c_str());
    reportProblems(im);
    return kExitRejected;
  }
  std::printf("rejected rows: %s\n", rejected.c_str());
  return kExitRejected;
}

}  // namespace

int dbimportMain(int argc, const char* const* argv) {
  Options o;
  // Handlers are installed after the options, so a usage error or --help ends without them.
  if (const int rc = parseOptions(argc, argv, o); rc >= 0) return rc;
  catchSignals();
  return run(o);
}

}  // namespace dbimport
