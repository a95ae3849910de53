// stage.cpp — the conventions shared by the conversion stages.
#include "convert/stage.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/lookup.h"
#include "dates/dates.h"
#include "isam/bt.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/lock.h"
#include "common/cli.h"
#include "common/progress.h"

namespace convert {

// Holds what the stages have in common: command line checks, the remaining-records counter,
// checked walks over a table, the two whole-table passes built on them, and small file and field
// helpers. transferTable and patchContacts open their tables through useTable's process-wide
// extensions, drive a callback through walkRecords, and turn the result into an exit code. The
// counter and the bitmap of reached records are process-wide state that beginWalk resets, so a
// second walk must not start inside a running one. Messages call flushProgress first wherever a
// counter may still be held back, which keeps the error stream in order.
void writeUsage(std::FILE* out, const char* stage) { std::fprintf(out, "Usage: %s <database>\n\n", stage); }

bool checkArgCount(int argc, const char* stage) {
  if (argc == 2) return true;
  writeUsage(stderr, stage);
  return false;
}

namespace {

// Set by stageProgram before the option check, because the usage callback receives only the output
// stream and has no other way to learn the stage's name.
const char* programStage = "";  // the stage whose program runs
void writeProgramUsage(std::FILE* out) { writeUsage(out, programStage); }

}  // namespace

int stageProgram(int argc, char** argv, const char* stage, int (*body)(int argc, char** argv)) {
  programStage = stage;
  int status = 0;
  if (cli::answerLoneOption(argc, argv, stage, writeProgramUsage, status)) return status;
  status = body(argc, argv);
  if (status != kExitOk) reportRefusal();
  return status;
}

GatheredWrites::GatheredWrites() { isam::lioGatherRecordWrites(true); }
GatheredWrites::~GatheredWrites() { isam::lioGatherRecordWrites(false); }

// The limit is 64 - 4 = 60: a name of 60 characters passes, one of 61 is refused.
bool checkDatabaseName(const char* name) {
  if (std::strlen(name) <= size_t(kMaxDatabaseNameLen)) return true;
  std::fprintf(stderr, "ERROR: database name %s is too long (at most %d characters)\n", name,
               kMaxDatabaseNameLen);
  return false;
}

// ---- the progress counter ----

namespace {

enum class Sink { unknown, pipe, terminal };

// The counter bytes held back on a pipe: a piece of this size is one write.
constexpr size_t kHeldRoom = 4096;
// On a terminal, updates closer together than this are skipped.
constexpr int64_t kTerminalGapNs = 50 * 1000 * 1000;

// The held bytes serve the pipe case, the pending fields the terminal case. shownOnce lets the
// very first value through, whatever the clock reads.
struct ProgressState {
  ProgressFn observer = nullptr;
  Sink sink = Sink::unknown;
  char held[kHeldRoom];
  size_t heldLen = 0;
  bool pending = false;  // terminal: a value not shown yet
  int32_t pendingValue = 0;
  int64_t shownAt = 0;   // terminal: when the last value was shown
  bool shownOnce = false;
};
ProgressState progress;

// Monotonic rather than wall time, so that setting the system clock cannot stretch or cancel the
// gap between terminal updates.
int64_t monotonicNs() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The counter's text: the records still to go. Room: 16 bytes.
constexpr progress::Format kCounter{.text = "%04ld\r", .fields = {progress::Field::count}};

int formatCounter(char* out, int32_t remaining) {
  progress::Reading r;
  r.count = remaining;
  return int(progress::render(out, 16, kCounter, r));
}

void writeCounter(int32_t remaining) {
  char text[16];
  std::fwrite(text, 1, size_t(formatCounter(text, remaining)), stderr);
}

void flushAtExit() { flushProgress(); }

}  // namespace

void showProgress(int32_t remaining) {
  ProgressState& p = progress;
  if (p.observer) {
    p.observer(remaining);
    return;
  }
  if (p.sink == Sink::unknown) {
    p.sink = ::isatty(STDERR_FILENO) ? Sink::terminal : Sink::pipe;
    // A function-local static registers the handler once per process, although the sink goes back
    // to unknown at every walk.
    static const bool flushesAtExit = std::atexit(flushAtExit) == 0;
    (void)flushesAtExit;
  }
  if (p.sink == Sink::pipe) {
    char text[16];
    const int len = formatCounter(text, remaining);
    // Flushing before the copy keeps the buffer within bounds and never splits a counter text
    // between two writes.
    if (p.heldLen + size_t(len) > kHeldRoom) flushProgress();
    std::memcpy(p.held + p.heldLen, text, size_t(len));
    p.heldLen += size_t(len);
    return;
  }
  const int64_t now = monotonicNs();
  // Zero is shown at once whatever the gap, since no later value of the walk would replace it.
  if (remaining == 0 || !p.shownOnce || now - p.shownAt >= kTerminalGapNs) {
    writeCounter(remaining);
    p.shownAt = now;
    p.shownOnce = true;
    p.pending = false;
  } else {
    // A later skipped value overwrites this one, so a flush shows only the newest.
    p.pending = true;
    p.pendingValue = remaining;
  }
}

void flushProgress() {
  ProgressState& p = progress;
  if (p.heldLen > 0) {
    std::fwrite(p.held, 1, p.heldLen, stderr);
    p.heldLen = 0;
  }
  if (p.pending) {
    writeCounter(p.pendingValue);
    p.shownAt = monotonicNs();
    p.pending = false;
  }
}

void setProgressObserver(ProgressFn fn) {
  flushProgress();  // what was held back stays in front of what follows
  progress.observer = fn;
}

const char* dataExtOf(Table t) { return common::kTableFiles[int(t)].dataExt; }
const char* indexExtOf(Table t) { return common::kTableFiles[int(t)].indexExt; }

void useTable(Table t) {
  isam::btDataExt = dataExtOf(t);
  isam::btIndexExt = indexExtOf(t);
}

bool holdTables(const char* name, std::initializer_list<Table> old, std::initializer_list<Table> temp,
                bool shared) {
  const isam::LockKind kind = shared ? isam::LockKind::shared : isam::LockKind::exclusive;
  std::vector<std::string> files;
  for (Table t : old) files.push_back(std::string(name) + dataExtOf(t));
  for (Table t : temp) files.push_back(std::string(kTempName) + dataExtOf(t));
  for (const std::string& f : files)
    if (isam::holdFile(f, kind) == isam::LockResult::inUse) return false;
  return true;
}

void printErrorText() {
  const char* text = isam::btErrorText();
  if (text) std::fputs(text, stderr);
}

void stopStage() {
  reportRefusal();
  std::exit(kExitFailure);
}

void reportRefusal() {
  flushProgress();
  isam::reportInUse(stderr);
  isam::forgetInUse();
}

bool closeTable(int16_t db, const char* name) {
  flushProgress();
  if (isam::btClose(db) == 1) return true;
  std::fprintf(stderr, "ERROR: Cannot close %s: ", name);
  printErrorText();
  std::fputc('\n', stderr);
  return false;
}

bool closeWritten(int16_t db) { return closeTable(db, kTempName); }

// ---- record walks ----

namespace {

// A bit per record number an index can hold (3 bytes in its pages).
constexpr int32_t kMaxRecord = isam::kMaxSlotNumber;
// The extra word makes room for kMaxRecord itself. Record 130 is bit 2 of word 2.
uint64_t seen[size_t(kMaxRecord) / 64 + 1];
// The range of words the walk has set bits in, cleared by the next walk.
size_t seenLow = sizeof seen / sizeof seen[0];
size_t seenHigh = 0;

// Clears only the words between the lowest and highest one touched, which spares small tables a
// sweep of the whole bitmap. The reset values, low above high, mean that nothing is set.
void forgetSeen() {
  if (seenLow <= seenHigh) std::memset(seen + seenLow, 0, (seenHigh - seenLow + 1) * sizeof seen[0]);
  seenLow = sizeof seen / sizeof seen[0];
  seenHigh = 0;
}

// Marks r as reached; false if it was reached before.
bool markSeen(int32_t r) {
  const size_t word = size_t(r) / 64;
  const uint64_t bit = uint64_t(1) << (uint32_t(r) % 64);
  if (seen[word] & bit) return false;
  seen[word] |= bit;
  if (word < seenLow) seenLow = word;
  if (word > seenHigh) seenHigh = word;
  return true;
}

bool fail(Walk& w, WalkFault f) {
  w.fault = f;
  return false;
}

uint8_t walkRecord[kAnyRecord];     // the record a walk stands on
uint8_t chainRecord[kAnyRecord];    // a free slot on the deletion chain

// Counts the deletion chain of the walk's data file and checks that slots
// in use and free slots make up the slots of the file; false on a fault.
bool accountSlots(Walk& w) {
  const int16_t data = isam::btDataFile(w.db);
  const isam::FILEHDR* h = data >= 0 ? isam::lioHeaderOf(data) : nullptr;
  if (h == nullptr || h->slotLen < 1) return true;  // the walk's first call fails instead
  const int64_t size = isam::lioFileSize(data);
  if (size < 0) return true;
  w.inUse = h->inUse;
  w.slots = size < isam::kHeaderSize ? 0 : (size - isam::kHeaderSize) / h->slotLen;
  for (int32_t n = h->chainHead; n != 0;) {
    if (n < 1 || n > w.slots) {
      w.at = n;
      return fail(w, WalkFault::chainOutside);
    }
    if (w.freeSlots >= w.slots) return fail(w, WalkFault::chainCycle);
    ++w.freeSlots;
    if (h->slotLen < isam::kFreeSlotBytes || isam::lioRead(data, n, chainRecord) != h->slotLen) {
      w.at = n;
      return fail(w, WalkFault::chainOutside);
    }
    n = isam::getS32(chainRecord + isam::kFreeLinkOffset);
  }
  if (int64_t(w.inUse) + w.freeSlots != w.slots) return fail(w, WalkFault::slotsUnaccounted);
  return true;
}
uint8_t contactRecord[kAnyRecord];  // the contact of the counting walk
uint8_t linkedRecord[kAnyRecord];   // the new record of a linked table being built
uint8_t linkRecord[kAnyRecord];     // key and read buffer of visitLinked

}  // namespace

Walk beginWalk(int16_t db, int32_t n) {
  // Where the counter goes is asked once per walk, not once per record.
  flushProgress();
  // The next showProgress asks again whether standard error is a terminal. The flush has to come
  // first, while the held output still belongs to the old sink.
  progress.sink = Sink::unknown;
  forgetSeen();
  Walk w;
  w.db = db;
  w.count = n;
  return w;
}

bool walkStep(Walk& w, void* buffer) {
  const bool first = w.calls == 0;
  if (first && !accountSlots(w)) return false;
  const int16_t answer = (first ? isam::btStart : isam::btNext)(w.db, buffer);
  const int32_t call = w.calls++;
  const int32_t r = answer == 1 ? isam::btCurrent(w.db, nullptr) : 0;
  if (call >= w.count) {
    // The end of the walk: its counter reaches the stream before whatever
    // follows. The call after the last record stays where the walk stands
    // (the last record again) or finds nothing; another record, or a read
    // that fails, is not the end.
    flushProgress();
    if (answer == 0 || (answer == 1 && r == w.at && w.count > 0)) return true;
    return fail(w, answer == 1 ? WalkFault::beyondCount : WalkFault::noRecord);
  }
  if (answer != 1) return fail(w, WalkFault::noRecord);
  w.at = r;
  if (r < 2 || r > kMaxRecord) return fail(w, WalkFault::notUserRecord);
  if (!markSeen(r)) return fail(w, WalkFault::reachedTwice);
  if (isam::isDeletionMarker(static_cast<const uint8_t*>(buffer))) return fail(w, WalkFault::markedFree);
  return true;
}

void reportCorrupt(Side side, const char* name) {
  flushProgress();
  if (side == Side::oldDatabase)
    std::fprintf(stderr, "ERROR: Old database %s corrupt\n", name);
  else
    std::fprintf(stderr, "ERROR: New database %s corrupt\n", name);
}

void reportCorruptCall(Side side, const char* name, const char* what) {
  reportCorrupt(side, name);
  const char* text = isam::btErrorText();
  if (text && *text)
    std::fputs(text, stderr);
  else
    std::fputs(what, stderr);
}

void reportWalkFault(const Walk& w, Side side, const char* name) {
  char what[160];
  switch (w.fault) {
    case WalkFault::noRecord:
      std::snprintf(what, sizeof what, "record %ld of %ld missing\n", long(w.calls),
                    long(w.count));
      reportCorruptCall(side, name, what);
      return;
    case WalkFault::notUserRecord:
      std::snprintf(what, sizeof what, "index entry for record #%ld, which holds no record\n",
                    long(w.at));
      break;
    case WalkFault::reachedTwice:
      std::snprintf(what, sizeof what, "record #%ld reached twice\n", long(w.at));
      break;
    case WalkFault::markedFree:
      std::snprintf(what, sizeof what, "record #%ld is marked deleted\n", long(w.at));
      break;
    case WalkFault::beyondCount:
      std::snprintf(what, sizeof what, "more records than the count of %ld\n", long(w.count));
      break;
    case WalkFault::chainOutside:
      std::snprintf(what, sizeof what, "the deletion chain links to slot #%ld, which the data file cannot give\n",
                    long(w.at));
      break;
    case WalkFault::chainCycle:
      std::snprintf(what, sizeof what, "the deletion chain has more members than the %lld slots of the data file\n",
                    (long long)w.slots);
      break;
    case WalkFault::slotsUnaccounted:
      std::snprintf(what, sizeof what,
                    "%ld slots in use and %ld free slots, but the data file has %lld slots\n",
                    long(w.inUse), long(w.freeSlots), (long long)w.slots);
      break;
    case WalkFault::none:
      return;
  }
  reportCorrupt(side, name);
  std::fputs(what, stderr);
}

void printAddCause(int err) {
  if (err == ENOSPC) return;
  const char* text = isam::btErrorText();
  std::fputs(text != nullptr && *text != '\0' ? text : "the record was not added", stderr);
  if (err != 0) std::fprintf(stderr, ": %s", std::strerror(err));
  std::fputc('\n', stderr);
}

namespace {

void reportLostRecord(int err) {
  flushProgress();
  std::fprintf(stderr, "FATAL ERROR - OUT OF DISK SPACE!\n");
  std::fprintf(stderr, "QUITTING CONVERSION NOW\n");
  printAddCause(err);
}

}  // namespace

bool addConverted(int16_t newDb, uint8_t* rec) {
  errno = 0;
  if (isam::btAdd(newDb, rec) == 1) return true;
  reportLostRecord(errno);
  return false;
}

bool writeHeldRecords(int16_t db) {
  errno = 0;
  if (isam::lioWriteHeld(isam::btDataFile(db)) == 0) return true;
  reportLostRecord(errno);
  return false;
}

namespace {

// Opens the table `file` of the current table settings; when it cannot be,
// writes "ERROR: Cannot open AGE WHAT FILE" and closes `opened` (unless 0).
int16_t openTable(const char* file, const char* age, const char* what, int16_t opened) {
  const int16_t db = isam::btOpen(file);
  if (db > 0) return db;
  std::fprintf(stderr, "ERROR: Cannot open %s %s %s", age, what, file);
  if (opened != 0) isam::btClose(opened);
  return db;
}

// The walk of transferTable and patchContacts over two open tables: the
// records of `walked` (named `name` on `side`) into `rec`, each handed to
// `each`. When the walk cannot begin or stops, both tables are closed,
// `closeFirst` first, and the answer is false.
template <class Each>
bool walkOpenPair(int16_t walked, int16_t closeFirst, int16_t closeSecond, Side side, const char* name, uint8_t* rec,
                  Each each) {
  const int32_t n = isam::btSize(walked);
  if (n < 0) {
    reportCorrupt(side, name);
  } else {
    std::memset(rec, 0, kAnyRecord);
    if (walkRecords(walked, n, rec, side, name, nullptr, each)) return true;
  }
  isam::btClose(closeFirst);
  isam::btClose(closeSecond);
  return false;
}

}  // namespace

int transferTable(Table t, const char* name, const char* what, ConvertFn convert) {
  useTable(t);
  const int16_t oldDb = openTable(name, "old", what, 0);
  if (oldDb <= 0) return kExitFailure;
  const int16_t newDb = openTable(kTempName, "new", what, oldDb);
  if (newDb <= 0) return kExitFailure;
  uint8_t* old = walkRecord;
  if (!walkOpenPair(oldDb, newDb, oldDb, Side::oldDatabase, name, old, [&] { return convert(newDb, old) >= 0; }))
    return kExitFailure;
  if (!writeHeldRecords(newDb)) {
    isam::btClose(newDb);
    isam::btClose(oldDb);
    return kExitFailure;
  }
  const bool closed = closeWritten(newDb);
  const bool closedOld = closeTable(oldDb, name);
  return closed && closedOld ? kExitOk : kExitFailure;
}

int patchContacts(Table t, const char* what, CountFn count) {
  useTable(Table::contacts);
  const int16_t contactDb = openTable(kTempName, "new", "contact", 0);
  if (contactDb <= 0) return kExitFailure;
  useTable(t);
  const int16_t tableDb = openTable(kTempName, "new", what, contactDb);
  if (tableDb <= 0) return kExitFailure;
  uint8_t* contact = contactRecord;
  if (!walkOpenPair(contactDb, contactDb, tableDb, Side::newDatabase, kTempName, contact,
                    [&] { return count(contactDb, tableDb, contact) >= 0; }))
    return kExitFailure;
  const bool closed = closeWritten(contactDb);
  const bool closedTable = closeWritten(tableDb);
  return closed && closedTable ? kExitOk : kExitFailure;
}

int16_t openOldContacts(const char* name, const char* cannotOpen, const char* tooFew, int32_t least,
                        int32_t& records) {
  useTable(Table::contacts);
  const int16_t db = isam::btOpen(name);
  if (db <= 0) {
    std::fprintf(stderr, cannotOpen, name);
    return db;
  }
  records = isam::btSize(db);
  if (records >= least) return db;
  std::fprintf(stderr, tooFew, name);
  isam::btClose(db);
  return 0;
}

bool storeCounters(int16_t contactDb, const uint8_t* contact, const char* what) {
  if (isam::btWrite(contactDb, contact) == 1) return true;
  flushProgress();
  std::fprintf(stderr, "ERROR: Cannot store %s in %s: ", what, kTempName);
  printErrorText();
  std::fputs("\n", stderr);
  return false;
}

int linkedStageMain(int argc, char** argv, const char* stage, Table t, const char* title,
                    int (*transfer)(const char* name), int (*patch)()) {
  if (!checkArgCount(argc, stage)) return kExitFailure;
  GatheredWrites gathered;  // the records it writes come in runs of adjacent slots
  dates::setRefDate(".");
  const char* name = argv[1];
  if (!checkDatabaseName(name)) return kExitFailure;
  if (!holdTables(name, {t}, {t, Table::contacts})) stopStage();
  lkpLoad();  // ends the process when the lookup file fails
  std::fprintf(stderr, "Transferring %s\n", title);
  if (transfer(name) != kExitOk) return kExitFailure;
  std::fprintf(stderr, "Patching up %s\n", title);
  if (patch() != kExitOk) return kExitFailure;
  return kExitOk;
}

uint8_t* beginLinked(const uint8_t* old, Field link, size_t size) {
  uint8_t* rec = linkedRecord;
  std::memset(rec, 0, size);
  const int32_t c = lkpFind(isam::getS32(old + link.off));
  if (c == 0) return nullptr;
  isam::put32(rec + link.off, uint32_t(c));
  return rec;
}

int32_t visitLinked(int16_t tableDb, int32_t r, size_t recSize, LinkVisit visit) {
  uint8_t* rec = linkRecord;
  std::memset(rec, 0, recSize);
  isam::put32(rec, uint32_t(r));
  const int16_t found = isam::btRead(tableDb, rec);
  if (found == 0) return 0;
  int32_t visited = 0;
  if (found == 1) {
    for (;;) {
      ++visited;
      if (visit) visit(rec, isam::btCurrent(tableDb, nullptr));
      if (isam::btNext(tableDb, rec) != 1) break;
      if (isam::btLimit() == -1 || isam::getS32(rec) != r) return visited;
    }
  }
  reportCorruptCall(Side::newDatabase, kTempName, "a linked record cannot be read\n");
  return -1;
}

// An answer below n means the end of the file came first. After an error the count of bytes
// already read is lost.
long readFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return long(got);
}

// A field without a terminator is full, so its whole room is the text; the search never leaves the
// field.
size_t textLen(const uint8_t* rec, Field f) {
  const uint8_t* p = rec + f.off;
  const void* nul = std::memchr(p, 0, size_t(f.len));
  return nul ? size_t(static_cast<const uint8_t*>(nul) - p) : size_t(f.len);
}

// Text of 5 characters into a field of 5 fills it without a terminator, so read it back with
// textLen, not strlen. Into a field of 3 it is cut to the first 3. Bytes after the terminator are
// left as they were.
void copyText(uint8_t* dst, Field to, const uint8_t* src, Field from) {
  size_t n = textLen(src, from);
  if (n > size_t(to.len)) n = size_t(to.len);
  std::memcpy(dst + to.off, src + from.off, n);
  if (n < size_t(to.len)) dst[to.off + n] = 0;
}

}  // namespace convert
