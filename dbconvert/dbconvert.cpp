// dbconvert.cpp — the whole conversion: checks, the four stages, the
// summary, and the install.
#include "dbconvert/dbconvert.h"
#include "common/cli.h"
#include "common/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/migsum.h"
#include "convert/stage.h"
#include "isam/lock.h"
#include "check/dbcheck.h"
#include "dbconvert/header_keep.h"
#include "dbconvert/install.h"
#include "dbconvert/interrupt.h"
#include "dbconvert/stage_run.h"

namespace dbconvert {

namespace {

// Drives one conversion from the command line to the exit status. dbconvertMain settles the names,
// moves into the database's folder and calls convertIn, which opens a journal and then either
// recovers a stopped install or checks the old database, runs the stages, checks and counts their
// output, and installs or keeps it. The Journal is handed from step to step, and the path that
// ends the run decides whether it and the converted files go. Failures travel upwards as cause
// strings; an empty one means success or an interrupt, so callers test interruptSignal before
// reading it as success.
const char kUsage[] =
    "Usage: dbconvert [-q] [--install [--backup DIR]] NAME\n"
    "Converts the database NAME of the previous generation in one step: checks\n"
    "it, runs mig1 to mig4, checks the result and prints the records per table\n"
    "before and after. The converted database is {x}{x}xx.*, beside NAME's files.\n"
    "  --install     then puts it in place of NAME: the old files move into\n"
    "                NAME.before-conversion/, the new ones are renamed to NAME.*\n"
    "  --backup DIR  the folder for the old files instead (empty or absent, on\n"
    "                the same file system)\n"
    "  -q            no progress; only the messages\n"
    "  -h, --help    print this text\n"
    "  --version     print the version\n"
    "A failure removes every {x}{x}xx.* file the run made and leaves NAME as it\n"
    "was. After a stopped install, run dbconvert NAME again: it finishes or undoes\n"
    "the install.\n"
    "Exit status: 0 success, 1 failure, 2 usage error, 128 + the signal when\n"
    "interrupted (SIGINT, SIGTERM, SIGHUP: nothing is installed then).\n";

constexpr int kProblemsShown = 20;

struct Options {
  bool quiet = false;
  bool install = false;
  // Kept apart from the folder itself: it ties --backup to --install and tells dbconvertMain
  // whether to resolve a typed path or build the default name.
  bool backupGiven = false;
  std::string backup;
  std::string name;
};


// -1: go on; else the exit code.
int parseOptions(int argc, const char* const* argv, Options& o) {
  // Turned off by "--", after which an argument that begins with "-" is taken as the database
  // name.
  bool options = true;
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Arguments are answered in order, so an unknown option that stands before --help ends the run
    // first.
    if (options && cli::answerInfoOption(a.c_str(), "dbconvert", kUsage)) return kExitOk;
    if (options && a == "-q") {
      o.quiet = true;
    } else if (options && a == "--install") {
      o.install = true;
    } else if (options && (a == "--backup" || a.compare(0, 9, "--backup=") == 0)) {
      if (a == "--backup") {
        if (i + 1 == argc) return cli::usageError("dbconvert", "option '%s' needs a folder", "--backup");
        o.backup = argv[++i];
      } else {
        // 9 is the length of "--backup=", so "--backup=old" gives "old" and a bare "--backup="
        // gives an empty text, refused below.
        o.backup = a.substr(9);
      }
      if (o.backup.empty() || o.backup.find_first_of("\t\n") != std::string::npos)
        return cli::badValue("dbconvert", "--backup", o.backup.c_str());
      o.backupGiven = true;
    } else if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      // A lone "-" is one character long, so it passes this test and counts as a name.
      return cli::unknownOption("dbconvert", a.c_str());
    } else if (named) {
      return cli::extraArgument("dbconvert", a.c_str());
    } else {
      o.name = a;
      named = true;
    }
  }
  if (!named) return cli::missingDatabase("dbconvert");
  // Tested after the loop, so --backup may stand before --install.
  if (o.backupGiven && !o.install) return cli::usageError("dbconvert", "%s", "--backup goes with --install");
  return -1;
}

// The problem lines of a check, at most kProblemsShown, then the rest
// counted.
void listProblems(const dbcheck::Report& r) {
  int shown = 0;
  for (const std::string& p : r.problems) {
    if (shown == kProblemsShown) break;
    std::fprintf(stderr, "  %s\n", p.c_str());
    ++shown;
  }
  // Counted from problemCount, not from the size of the list, so problems the report counted
  // without keeping their text are included: 50 problems with 20 shown print "and 30 more".
  if (r.problemCount > shown) std::fprintf(stderr, "  ... and %lld more\n", (long long)(r.problemCount - shown));
}

void reportClean(const char* name, bool quiet) {
  if (!quiet) std::fprintf(stderr, "Checked %s: no problems\n", name);
}

// The old database must have the three tables the stages read.
bool checkOld(const std::string& name, bool quiet) {
  // A database in use ends the check at once; otherwise missing tables and found problems are both
  // gathered first, so one run can name both.
  const dbcheck::Report r = dbcheck::checkDatabase(name);
  if (!r.inUse.empty()) {
    std::fprintf(stderr, "dbconvert: %s\n", isam::inUseText(r.inUse).c_str());
    std::fprintf(stderr, "dbconvert: nothing was written; %s is unchanged.\n", name.c_str());
    return false;
  }
  std::vector<std::string> missing;
  // Looks at the first three entries of kTables, whose data files the stages need. A failed stat
  // for whatever cause counts as missing.
  for (int t = 0; t < 3; ++t) {
    struct stat st{};
    const std::string data = name + dbcheck::kTables[t].dataExt;
    if (::stat(data.c_str(), &st) != 0) missing.push_back(data);
  }
  if (r.problemCount == 0 && missing.empty()) {
    reportClean(name.c_str(), quiet);
    return true;
  }
  if (!missing.empty()) {
    std::fprintf(stderr, "dbconvert: %s cannot be converted: missing", name.c_str());
    for (const std::string& m : missing) std::fprintf(stderr, " %s", m.c_str());
    std::fprintf(stderr, " (the conversion reads the contacts, notes and letters & calls tables)\n");
  }
  if (r.problemCount > 0) {
    std::fprintf(stderr, "dbconvert: the check of %s found problems:\n", name.c_str());
    listProblems(r);
    std::fprintf(stderr, "%s\n", dbcheck::verdict(r).c_str());
  }
  std::fprintf(stderr, "dbconvert: nothing was written; %s is unchanged.\n", name.c_str());
  return false;
}

// Judges the output of the stages by the same checker as the old database, but asks for four
// tables: too few tables fail the check even when no problem was counted.
bool checkNew(bool quiet) {
  const dbcheck::Report r = dbcheck::checkDatabase(convert::kTempName);
  if (!r.inUse.empty()) {
    std::fprintf(stderr, "dbconvert: %s\n", isam::inUseText(r.inUse).c_str());
    return false;
  }
  if (r.problemCount == 0 && r.tablesFound == 4) {
    reportClean(convert::kTempName, quiet);
    return true;
  }
  std::fprintf(stderr, "dbconvert: the check of the converted database %s found problems:\n", convert::kTempName);
  if (r.tablesFound != 4) std::fprintf(stderr, "  %d of its 4 tables found\n", r.tablesFound);
  listProblems(r);
  return false;
}

// The end of a run that made the converted files and will not keep them:
// they go, then the journal. False when either is left (with the message).
bool removeWhatTheRunMade(Journal& j) { return removeTemporaryFiles() && removeJournal(j); }

int failConversion(Journal& j, const std::string& name, const char* cause, bool oldUnchanged = true) {
  // The files go before the journal, and if one of them cannot be removed the journal is left too,
  // because removeWhatTheRunMade stops at the first failure.
  const bool removed = removeWhatTheRunMade(j);
  std::fprintf(stderr, "dbconvert: %s; the files of %s.* this run made %s", cause, convert::kTempName,
               removed ? "are removed" : "could not all be removed");
  if (oldUnchanged)
    std::fprintf(stderr, " and %s is unchanged.\n", name.c_str());
  else
    std::fprintf(stderr, "; nothing is installed.\n");
  std::fprintf(stderr, "Mend what the message above names, then run dbconvert %s again.\n", name.c_str());
  return kExitFailure;
}

// An interrupted run: what it made goes, the old database stays.
int stopInterrupted(Journal& j, const std::string& name) {
  // This signal gives both the message and the exit status, which by the usage text is 128 plus
  // its number: 130 for SIGINT, which is 2.
  const int sig = interruptSignal();
  const bool removed = removeWhatTheRunMade(j);
  std::fprintf(stderr, "dbconvert: interrupted by signal %d (%s); the files of %s.* this run made %s and %s is "
               "unchanged.\n",
               sig, strsignal(sig), convert::kTempName, removed ? "are removed" : "could not all be removed",
               name.c_str());
  return interruptExitCode(sig);
}

// Only names the files and removes none of them; the caller still has to drop the journal, which
// it does through refuse.
int refuseStale(const std::vector<std::string>& stale) {
  std::fprintf(stderr, "dbconvert: files of an earlier conversion are in the way:");
  for (const std::string& f : stale) std::fprintf(stderr, " %s", f.c_str());
  std::fprintf(stderr,
               "\nThey may be a conversion you still need. Move them away or delete them (%s.*), then run "
               "dbconvert again.\n",
               convert::kTempName);
  return kExitFailure;
}

// Runs mig1..mig4; "" when all ended with 0 (or an interrupt stopped
// them, which the caller sees), else what went wrong.
std::string runStages(const std::string& name, Progress progress) {
  // -1 means the number is not known yet. It is handed to each stage, and a stage that walks its
  // records supplies it for the later ones.
  int32_t contacts = -1;
  for (const StageSpec& s : kStages) {
    // Asked before each stage, so a signal that came between two stages starts no further one.
    if (interruptSignal() != 0) return "";
    const StageResult r = runStage(s, name.c_str(), progress, contacts);
    // Must come before the exit code test, or a stage ended by the interrupt would be reported as
    // a failed conversion.
    if (r.interrupted) return "";
    if (r.exitCode != 0) {
      char cause[160];
      // A death by signal is told apart first; of the other failures, a negative exit code means
      // the stage never started.
      if (r.signal != 0)
        std::snprintf(cause, sizeof cause, "%s was stopped by signal %d (%s)", s.name, r.signal, strsignal(r.signal));
      else if (r.exitCode < 0)
        std::snprintf(cause, sizeof cause, "%s could not be started", s.name);
      else
        std::snprintf(cause, sizeof cause, "%s failed", s.name);
      return cause;
    }
    // Taken from the first stage that has a walk; once it is zero or more, later stages no longer
    // change it.
    if (contacts < 0 && s.walks > 0) contacts = r.firstWalk;
  }
  return "";
}

// Stages, check and counts of the new database; "" when all is sound or
// an interrupt came (the caller asks).
std::string convertChecked(const std::string& name, Progress progress, bool quiet) {
  std::string cause = runStages(name, progress);
  // An empty cause is also what an interrupted stage leaves, so the signal is asked for here
  // before the unfinished files are checked.
  if (!cause.empty() || interruptSignal() != 0) return cause;
  if (!checkNew(quiet)) return "the converted database is not sound";
  if (interruptSignal() != 0) return "";
  // Counting opens the new tables; their headers are put back after it.
  std::vector<KeptFile> kept;
  // Has to precede the count, since the headers to be restored are those from before the tables
  // are opened again.
  if (!keepFiles(databaseFiles(convert::kTempName), Compare::headerOnly, kept))
    return "the converted database cannot be read";
  const convert::ConversionSummary s = convert::summarizeConversion(name.c_str());
  // Runs before the interrupt is looked at, so the headers are put back even when a signal came
  // during the count.
  if (!restoreFiles(kept)) return "the converted database was not left as the count found it";
  if (interruptSignal() != 0) return "";
  convert::printSummary(name.c_str(), s, stdout);
  // Pushes the summary out now, so that messages written to stderr afterwards do not overtake it
  // in a shared output.
  std::fflush(stdout);
  if (convert::summaryConsistent(s)) return "";
  // A count that could not be taken is named with its file and cause.
  for (const std::string& p : s.problems) std::fprintf(stderr, "dbconvert: %s\n", p.c_str());
  return s.problems.empty() ? "the counts of the converted database do not add up"
                            : "the converted database could not be counted whole";
}

// A signal that came while the end of the run was held: the run was
// complete by then; it ends with the signal's code all the same.
int lateInterrupt(int rc, const char* state) {
  // Without a signal rc passes through unchanged; with one, the signal's exit code replaces it,
  // even where rc was a failure.
  const int sig = interruptSignal();
  if (sig == 0) return rc;
  std::fprintf(stderr, "dbconvert: interrupted by signal %d (%s) when the run was complete: %s.\n", sig,
               strsignal(sig), state);
  return interruptExitCode(sig);
}

// Finishes or undoes the install that the journal left describes; an
// interrupt waits until that is done.
int recoverLeft(Journal& j, const std::string& name) {
  // The hold spans the whole recovery, so a signal cannot leave the install half finished a second
  // time; lateInterrupt reports it afterwards.
  holdInterrupts();
  const InstallResult r = recover(j, name);
  endHold();
  // Finishing and undoing both count as success. No conversion follows in this run, so after an
  // undone install dbconvert has to be started again to convert.
  const int rc = r == InstallResult::failed ? kExitFailure : kExitOk;
  return lateInterrupt(rc, r == InstallResult::finished ? "the stopped install is finished"
                           : r == InstallResult::undone ? "the stopped install is undone"
                                                        : "the journal is left as it was");
}

// A refusal before the first file was made: the run's journal goes.
int refuse(Journal& j, int rc) {
  removeJournal(j);
  return rc;
}

int installConverted(Journal& j, const std::string& name, const std::string& backup) {
  // The hold starts first and the question follows, so a signal that came after convertIn's last
  // test still stops the run before a file is moved.
  holdInterrupts();
  if (interruptRequested()) {
    endHold();
    return stopInterrupted(j, name);
  }
  // Signals are held now, so install is given interruptRequested to ask for itself whether to turn
  // back.
  const InstallResult r = install(j, name, backup, interruptRequested);
  endHold();
  if (r == InstallResult::installed) {
    std::printf("Installed: %s is the converted database; the old files are in %s/\n", name.c_str(), backup.c_str());
    return lateInterrupt(kExitOk, "the converted database is installed");
  }
  if (r == InstallResult::interrupted) {
    // The undone install has already dealt with the converted files, so this reports the signal
    // without going through stopInterrupted.
    const int sig = interruptSignal();
    std::fprintf(stderr, "dbconvert: interrupted by signal %d (%s); the install is undone: %s is the old database, "
                 "the converted files are removed.\n",
                 sig, strsignal(sig), name.c_str());
    return interruptExitCode(sig);
  }
  // Failed before its first step: the converted files and the journal go.
  if (j.fd >= 0) failConversion(j, name, "the install could not begin");
  return kExitFailure;
}

// The order matters: the journal is opened before the folder is looked at, the refusals come
// before a stage has written anything, and the old files are kept before the stages open them.
// Failures up to that point go through refuse, which drops only the journal; later ones also
// remove the converted files.
int convertIn(const Options& o, const std::string& name, const std::string& backup) {
  Journal j;
  switch (openJournal(name, j)) {
    case JournalFound::busy: return kExitFailure;
    case JournalFound::failed:
      std::fprintf(stderr, "dbconvert: nothing was written; %s is unchanged.\n", name.c_str());
      return kExitFailure;
    // A left journal takes precedence over the command line: the options are not passed on, and
    // the run ends with the recovery.
    case JournalFound::left: return recoverLeft(j, name);
    case JournalFound::created: break;
  }
  std::vector<std::string> stale = filesStartingWith(std::string(convert::kTempName) + ".");
  // The journal this run has just created is taken out of the list, or it would be reported as a
  // leftover itself.
  stale.erase(std::remove(stale.begin(), stale.end(), std::string(kJournal)), stale.end());
  if (!stale.empty()) return refuse(j, refuseStale(stale));
  if (o.install) {
    // Looked at before the stages run, so an unusable folder is refused before any conversion work
    // is done.
    const std::string why = checkBackupFolder(backup);
    if (!why.empty()) {
      std::fprintf(stderr, "dbconvert: cannot use %s for the old files: %s. Nothing was written.\n", backup.c_str(),
                   why.c_str());
      return refuse(j, kExitFailure);
    }
  }
  if (!checkOld(name, o.quiet)) return refuse(j, kExitFailure);
  if (interruptSignal() != 0) return stopInterrupted(j, name);

  // Descriptor 2 is stderr: a terminal gets a bar, while output sent to a file or pipe gets plain
  // lines.
  const Progress progress = o.quiet ? Progress::none : ::isatty(2) ? Progress::bar : Progress::lines;
  // The stages and the counting only read the old database, but each open
  // rewrites a header's bookkeeping: the headers are put back afterwards,
  // and every byte after them must be as it was.
  std::vector<KeptFile> oldKept;
  if (!keepFiles(databaseFiles(name), Compare::everyByte, oldKept)) return refuse(j, kExitFailure);
  const std::string cause = convertChecked(name, progress, o.quiet);
  // Done whatever convertChecked returned, ahead of the branches below, so failed and interrupted
  // runs put the old headers back as well.
  const bool oldAsItWas = restoreFiles(oldKept);
  // Comes before the cause is read: an interrupt leaves the cause empty, and without this test the
  // run would go on to install unfinished files.
  if (interruptSignal() != 0) return stopInterrupted(j, name);
  if (!oldAsItWas) return failConversion(j, name, "the old database was not left as it was", false);
  if (!cause.empty()) return failConversion(j, name, cause.c_str());
  if (o.install) return installConverted(j, name, backup);

  holdInterrupts();
  if (interruptRequested()) {
    endHold();
    return stopInterrupted(j, name);
  }
  // Removing the journal completes a run without --install. It happens under the hold, so a signal
  // arriving from here on changes the exit status but no longer removes the converted files.
  const bool ended = removeJournal(j);
  if (ended) std::printf("The converted database is %s.*; %s is unchanged.\n", convert::kTempName, name.c_str());
  endHold();
  return lateInterrupt(ended ? kExitOk : kExitFailure, "the converted database is kept");
}

}  // namespace

int dbconvertMain(int argc, const char* const* argv) {
  Options o;
  const int parsed = parseOptions(argc, argv, o);
  // Zero or more is an exit code, from a printed help text or a usage error; only -1 goes on.
  if (parsed >= 0) return parsed;

  // NAME's directory part is where the work happens.
  const std::string dir = common::hasFolder(o.name) ? common::folderOf(o.name) : "";
  const std::string name = common::baseName(o.name);
  if (name.empty() || name == "." || name == "..")
    return cli::usageError("dbconvert", "bad database name: '%s' (a name without extension)", o.name.c_str());
  // With this name the old database and the converted one would be the same files.
  if (name == convert::kTempName)
    return cli::usageError("dbconvert", "bad database name: '%s' is the name the conversion writes", o.name.c_str());
  if (name.size() > size_t(convert::kMaxDatabaseNameLen) || name.find_first_of("\t\n") != std::string::npos)
    return cli::usageError("dbconvert", "bad database name: '%s'", o.name.c_str());

  // The default stays relative and so lands beside the database after the chdir below. Run from
  // /work, data/club gives club.before-conversion inside data, while "--backup old" becomes
  // /work/old.
  std::string backup = o.backupGiven ? o.backup : name + ".before-conversion";
  if (o.backupGiven && backup[0] != '/') {
    // A folder given on the command line is taken from where dbconvert runs.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      std::fprintf(stderr, "dbconvert: cannot tell the current folder: %s\n", std::strerror(errno));
      return kExitFailure;
    }
    backup = std::string(cwd) + "/" + backup;
  }
  while (backup.size() > 1 && backup.back() == '/') backup.pop_back();

  // An open descriptor of the starting folder, so that fchdir can return there at the end without
  // needing its path.
  const int home = ::open(".", O_RDONLY | O_DIRECTORY);
  if (home < 0) {
    std::fprintf(stderr, "dbconvert: cannot open the current folder: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  // Stays a failure when chdir does not succeed; convertIn sets it otherwise.
  int rc = kExitFailure;
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "dbconvert: cannot go to %s: %s\n", dir.c_str(), std::strerror(errno));
  } else {
    // Signals are caught only around convertIn, which holds all the work that may need undoing.
    catchInterrupts();
    rc = convertIn(o, name, backup);
    releaseInterrupts();
  }
  std::fflush(nullptr);
  // Failing to return to the starting folder turns even a successful run into a failure.
  if (::fchdir(home) != 0) rc = kExitFailure;
  ::close(home);
  return rc;
}

}  // namespace dbconvert
