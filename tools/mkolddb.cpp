// mkolddb — writes a sample database of the previous generation, for trying
// out and testing the conversion.
//
//   mkolddb NAME [--seed S] [--contacts N] [--notes N] [--logs N] [--free K]
//
// Files written in the current directory (or the directory part of NAME):
//   NAME.hdr           6020-byte header file, format number 12859
//   NAME.dt, .nx0-4    contacts, 1228-byte records, five indexes:
//                      {0,16,1} {89,16,1} {206,11,1} {337,16,1} {353,16,1}
//   NAME.not, .nt0     notes, 259-byte records, index {0,4,4}
//   NAME.log, .lo0     letters & calls, 54-byte records, index {0,4,4}
// All indexes accept duplicate keys. The same seed and counts always give
// the same files. --free K deletes K contacts after adding them all, so the
// contact data file has free slots and gaps in its record numbers. About
// one note and one letters & calls record in ten refer to a contact that
// does not exist (a deleted one, 0, or a number past the end).
//
// Contacts have names with trailing blanks, empty second names, and "-"
// names with an alternative (company) name; some have used tickler slots.
// Every file's name is checked before the first is made: none may exist,
// and each is created exclusively, without following a link. When the
// database cannot be written, the files made so far are removed again.
// Exit code 0 on success, 1 when the database cannot be written (the old
// files must not exist yet), 2 on a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/layouts.h"
#include "convert/mig1.h"
#include "convert/stage.h"
#include "isam/bt.h"
#include "isam/codec.h"
#include "isam/sysio.h"
#include "common/cli.h"
#include "common/durable.h"
#include "common/paths.h"

namespace {

using namespace convert;

const char kUsage[] =
    "Usage: mkolddb NAME [--seed S] [--contacts N] [--notes N] [--logs N] [--free K]\n"
    "Writes a sample database of the previous generation under NAME:\n"
    "  NAME.hdr (format 12859), contacts NAME.dt/.nx0-.nx4,\n"
    "  notes NAME.not/.nt0, letters & calls NAME.log/.lo0.\n"
    "  --seed S      seed of the generator (default 1)\n"
    "  --contacts N  contacts to add (default 50, at most 8190)\n"
    "  --notes N     notes to add (default 100, at most 1000000)\n"
    "  --logs N      letters & calls to add (default 100, at most 1000000)\n"
    "  --free K      contacts to delete again afterwards (default 0, below N)\n"
    "  -h, --help    print this text\n"
    "  --version     print the version\n"
    "The names of NAME's files must not exist yet; NAME has at most 60 characters.\n"
    "Exit status: 0 written, 1 the files could not be written, 2 usage error.\n";

// The most notes or letters & calls, and the most contacts a database of
// the previous generation holds.
constexpr long kMostRecords = 1000000;
constexpr long kMostContacts = 8190;

// splitmix64: the same numbers on every host.
struct Random {
  // Advanced by a fixed odd step before mixing, so seed 0 works like any other seed; the sum wraps
  // modulo 2^64, which unsigned arithmetic defines.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n = 0 it returns 0 without drawing, so the generator stays where it was;
  // otherwise it takes one draw.
  uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
  // Draws a number from 0 to 99 and compares: chance(15) holds for 0 to 14. It takes one draw
  // whatever the outcome.
  bool chance(uint32_t percent) { return below(100) < percent; }
  // The compiler takes N from the array, so a list can grow without a count to maintain. The
  // argument must be a real array, not a pointer.
  template <size_t N>
  const char* pick(const char* const (&list)[N]) { return list[below(N)]; }
};

// A pick is a draw modulo the length of the list, so adding, removing or reordering entries here
// or in the lists below changes the database a given seed produces. The mixed case gives
// makeContact's upper-casing something to do.
const char* const kSurnames[] = {"SMITH", "Johnson", "WILLIAMS", "Brown", "JONES", "Miller",
                                 "Davis", "GARCIA", "Rodriguez", "Wilson", "Martinez", "ANDERSON",
                                 "Taylor", "Thomas", "Hernandez", "MOORE", "Martin", "Jackson",
                                 "Thompson", "White", "Lopez", "Lee", "Gonzalez", "Harris",
                                 "Clark", "Lewis", "Robinson", "Walker", "Perez", "Hall",
                                 "Young", "Allen", "Sanchez", "Wright", "King", "Scott",
                                 "Oppenheimer-Fitzgerald", "Vanderbilt-Lancaster"};
const char* const kFirstNames[] = {"JOHN", "Mary", "Robert", "Patricia", "Michael", "Linda",
                                   "William", "Elizabeth", "David", "Barbara", "Richard", "Susan",
                                   "Joseph", "Jessica", "Thomas", "Sarah", "Charles", "Karen",
                                   "Christopher", "Nancy", "Maximilian-Alexander"};
const char* const kCompanies[] = {"ACME CORPORATION", "Globex Inc.", "Initech", "Umbrella Corp",
                                  "Stark Industries", "Wayne Enterprises", "Hooli",
                                  "Vandelay Industries Import Export",
                                  "Cyberdyne Systems", "Soylent"};
const char* const kStreets[] = {"12 Main Street", "450 Oak Avenue", "7 Elm Road", "1600 Pine Blvd",
                                "33 Maple Lane", "PO Box 1234"};
const char* const kCities[] = {"Springfield", "Shelbyville", "Ogdenville", "North Haverbrook",
                               "Capital City", "Brockway"};
const char* const kStates[] = {"ca", "NY", "tx", "Wa", "il", "FL", "oh", "m1"};
const char* const kNoteTexts[] = {"Called about the renewal.", "Sent the brochure.",
                                  "Wants a quote for 200 units.", "Met at the trade fair.",
                                  "Prefers mail to phone calls."};
const char* const kLogTexts[] = {"Letter: offer", "Call: follow-up", "Letter: invoice",
                                 "Call: complaint", "Sale"};
const char* const kTickShort[] = {"Call", "Write", "Visit", "Renew", "Birthday"};
const char* const kTickText[] = {"Call back about the order", "Send the new price list",
                                 "Visit the office", "Renewal due", "Birthday card"};

// Writes a text into a field of a zero-filled record, cut to room - 1.
void putText(uint8_t* rec, Field f, const char* text) {
  // No terminator is written: the zeros already in the record end the text, which is why callers
  // clear the record first. A 16-byte field given 22 characters keeps 15 and its last byte stays
  // 0. Writing a shorter text over a longer one would leave the old tail behind.
  size_t n = std::strlen(text);
  if (n > size_t(f.len - 1)) n = size_t(f.len - 1);
  std::memcpy(rec + f.off, text, n);
}

// Fills one contact from the generator. Some draws happen only in certain branches, so records use
// differing numbers of draws, and adding or moving a draw changes everything generated after it,
// including the notes and logs.
void makeContact(Random& rnd, uint8_t* rec) {
  // main passes the same buffer for every contact, so the clearing removes the previous one;
  // putText and the skipped fields and slots below rely on the zeros.
  std::memset(rec, 0, OldContactRec::kSize);
  std::string name1, name2, alt;
  if (rnd.chance(15)) {
    name1 = "-";
    if (rnd.chance(20)) name2 = rnd.pick(kFirstNames);
  } else {
    name1 = rnd.pick(kSurnames);
    if (!rnd.chance(20)) name2 = rnd.pick(kFirstNames);
  }
  // Must come before the blanks are appended, because "-" followed by blanks would no longer
  // compare equal. A "-" name gets a company without a draw, through the short circuit; other
  // names get one in about 30 of 100 cases.
  if (name1 == "-" || rnd.chance(30)) alt = rnd.pick(kCompanies);
  // Trailing blanks, as the old entry screens left them.
  if (rnd.chance(40)) name1.append(1 + rnd.below(5), ' ');
  // The test for empty keeps a missing second name truly empty instead of turning it into a few
  // blanks.
  if (!name2.empty() && rnd.chance(30)) name2.append(1 + rnd.below(3), ' ');
  // The longest result is 22 + 5 characters of first name field and 20 + 3 of second, 50 in all,
  // so 64 bytes hold it. Longer list entries would be cut by snprintf, not overflow.
  char key[64];
  std::snprintf(key, sizeof key, "%s%s", name1.c_str(), name2.c_str());
  // Upper-cases ASCII letters by hand, so the key does not depend on the locale. Blanks added to
  // name1 stay inside the key: "Lee" with two blanks and "Mary" gives "LEE  MARY".
  for (char* p = key; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
  putText(rec, OldContactRec::key0, key);
  putText(rec, OldContactRec::name1, name1.c_str());
  putText(rec, OldContactRec::name2, name2.c_str());
  char phone[16];
  // The number is padded to four digits, so 42 becomes "555-0042". The same text goes into text55
  // and, further down, text217.
  std::snprintf(phone, sizeof phone, "555-%04u", rnd.below(10000));
  putText(rec, OldContactRec::text55, phone);
  putText(rec, OldContactRec::text68, rnd.chance(50) ? "Sales manager" : "");
  putText(rec, OldContactRec::altName, alt.c_str());
  putText(rec, OldContactRec::text124, rnd.pick(kStreets));
  putText(rec, OldContactRec::text155, rnd.chance(30) ? "Suite 100" : "");
  putText(rec, OldContactRec::text186, rnd.pick(kCities));
  putText(rec, OldContactRec::code202, rnd.pick(kStates));
  char zip[12];
  std::snprintf(zip, sizeof zip, "%05u", rnd.below(100000));
  putText(rec, OldContactRec::key206, zip);
  putText(rec, OldContactRec::text217, phone);
  putText(rec, OldContactRec::text233, rnd.chance(50) ? "555-0100" : "");
  putText(rec, OldContactRec::text254, rnd.chance(50) ? "Customer" : "Prospect");
  putText(rec, OldContactRec::text275, rnd.chance(50) ? "Dear Sir or Madam" : "");
  putText(rec, OldContactRec::text296, rnd.chance(30) ? "Met at the trade fair in spring" : "");
  putText(rec, OldContactRec::key337, rnd.chance(50) ? "WEST" : "EAST");
  putText(rec, OldContactRec::key353, rnd.chance(50) ? "Hardware" : "Software");
  // below(65535) ends at 65534, so 65535 comes from the 10 percent branch alone and stays distinct
  // from the ordinary values.
  uint16_t n369 = rnd.chance(10) ? 65535 : uint16_t(rnd.below(65535));
  isam::put16(rec + OldContactRec::number369.off, n369);
  // The texts lie side by side, kTexts371Room bytes apart, and a Field is built for each place so
  // that putText cuts at that room and cannot run into the next text. Skipped places stay zero.
  for (int i = 0; i < OldContactRec::kTexts371Count; ++i) {
    if (!rnd.chance(40)) continue;
    char user[32];
    std::snprintf(user, sizeof user, "User field %d", i + 1);
    putText(rec, Field{OldContactRec::texts371.off + i * OldContactRec::kTexts371Room,
                       OldContactRec::kTexts371Room},
            user);
  }
  // One draw per statement keeps the order of the draws fixed; the casts keep the low 32 or 16
  // bits of each.
  isam::put32(rec + OldContactRec::value521.off, uint32_t(rnd.next()));
  isam::put16(rec + OldContactRec::value525.off, uint16_t(rnd.next()));
  isam::put16(rec + OldContactRec::value527.off, uint16_t(rnd.next()));
  isam::put16(rec + OldContactRec::value529.off, uint16_t(rnd.next()));
  isam::put16(rec + OldContactRec::value531.off, uint16_t(rnd.next()));
  isam::put16(rec + OldContactRec::logCountOther.off, uint16_t(rnd.below(20)));
  isam::put16(rec + OldContactRec::logCountSR.off, uint16_t(rnd.below(20)));
  isam::put32(rec + OldContactRec::value537.off, uint32_t(rnd.next()));
  isam::put32(rec + OldContactRec::logSumOther.off, rnd.below(100000));
  // Each slot is filled with a chance of 12 in 100, independently, so used slots may have unused
  // ones between them. An unused slot is all zeros, its mark included, whereas a used one has 'X'
  // or a blank there.
  for (int i = 0; i < kTicklerSlots; ++i) {
    if (!rnd.chance(12)) continue;
    uint8_t* slot = rec + OldContactRec::slot(i);
    // Day numbers run from 32000 to 43999, which fits the unsigned 16-bit field but exceeds the
    // signed range from 32768 on.
    isam::put16(slot + OldTicklerSlot::dayNumber.off, uint16_t(32000 + rnd.below(12000)));
    // The slot pointer serves as the record here, since OldTicklerSlot's offsets count from the
    // start of the slot. The two texts are picked separately, so "Visit" may stand beside
    // "Birthday card".
    putText(slot, OldTicklerSlot::shortText, rnd.pick(kTickShort));
    putText(slot, OldTicklerSlot::text, rnd.pick(kTickText));
    slot[OldTicklerSlot::mark.off] = rnd.chance(50) ? 'X' : ' ';
  }
  isam::put32(rec + OldContactRec::value1220.off, uint32_t(rnd.next()));
  isam::put32(rec + OldContactRec::value1224.off, uint32_t(rnd.next()));
}

constexpr int kNameRoom = convert::kMaxDatabaseNameLen;

// The files made so far, removed again when the database cannot be written.
std::vector<std::string> made;

// The files of `ext`s made by a create of the storage layer that returned:
// those that exist now, since none existed before.
void noteMade(const std::string& name, std::initializer_list<const char*> exts) {
  struct stat st {};
  for (const char* ext : exts)
    if (::lstat((name + ext).c_str(), &st) == 0) made.push_back(name + ext);
}

void removeMade(const std::string& name) {
  for (const std::string& file : made) ::unlink(file.c_str());
  if (!made.empty()) (void)common::commitFolderOf(name);
  made.clear();
}

// The header: the format number, then printable bytes with a terminator
// here and there, so every text field holds a text of some length. Created
// exclusively, without following a link; errno tells why it failed.
bool writeHeader(Random& rnd, const std::string& name) {
  std::vector<uint8_t> hdr(convert::kOldHeaderSize);
  for (auto& b : hdr) b = rnd.chance(12) ? 0 : uint8_t(' ' + rnd.below(95));
  isam::put16(hdr.data(), convert::kOldHeaderFormat);
  const std::string file = name + ".hdr";
  const int fd = common::createExclusive(file);
  if (fd < 0) return false;
  made.push_back(file);
  return common::fillAndClose(fd, hdr.data(), hdr.size());
}

// The first of the database's files that exists (even as a link that leads
// nowhere), or an empty text.
std::string firstExisting(const std::string& name) {
  struct stat st {};
  for (const char* ext : convert::kOldFiles)
    if (::lstat((name + ext).c_str(), &st) == 0 || errno != ENOENT) return name + ext;
  return {};
}

// A contact record number for a note or letters & calls record: mostly an
// existing contact, sometimes one that does not exist.
int32_t pickContact(Random& rnd, const std::vector<int32_t>& live, const std::vector<int32_t>& gone,
                    int32_t past) {
  // With no live contact the chance is not drawn at all and one of the dangling kinds below is
  // used.
  if (!live.empty() && !rnd.chance(10)) return live[rnd.below(uint32_t(live.size()))];
  // 0 asks for a deleted contact, 1 gives record number 0, 2 a number from past to past + 99. When
  // nothing was deleted, 0 falls through to the last kind as well.
  uint32_t k = rnd.below(3);
  if (k == 0 && !gone.empty()) return gone[rnd.below(uint32_t(gone.size()))];
  if (k == 1) return 0;
  return past + int32_t(rnd.below(100));
}

int fail(const std::string& name, const char* what) {
  std::fprintf(stderr, "mkolddb: %s: %s\n", what, isam::btErrorText());
  removeMade(name);
  return 1;
}

// Creates table t of NAME, one index per key of `keys` (ending with a
// negative offset), every index with duplicates; notes the files made and
// opens it. The handle, or 0 after a failure (reported as `what`; the files
// made removed).
int16_t makeTable(const std::string& name, convert::Table t, int16_t size, const isam::KeyDef* keys,
                  const char* what) {
  convert::useTable(t);
  const char* dataExt = convert::dataExtOf(t);
  const char* indexExt = convert::indexExtOf(t);
  const int16_t created = isam::btCreate(name.c_str(), size, keys, 1);
  noteMade(name, {dataExt});
  for (int k = 0; keys[k].offset >= 0; ++k) noteMade(name, {(indexExt + std::to_string(k)).c_str()});
  const int16_t db = created == 1 ? isam::btOpen(name.c_str()) : 0;
  if (db > 0) return db;
  fail(name, what);
  return 0;
}

// Refuses an empty text, trailing characters such as "12x", negative numbers and anything above
// max; strtol turns an overflowing number into LONG_MAX, which the range check catches where max
// is lower. On refusal out keeps its old value.
bool parseCount(const char* text, long max, long& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cli::checkOutputAtExit("mkolddb", 1);
  const char* nameArg = nullptr;
  long seed = 1, contacts = 50, notes = 100, logs = 100, freed = 0;
  const char* freedText = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (cli::answerInfoOption(a, "mkolddb", kUsage)) return 0;
    if (a[0] != '-') {
      if (nameArg != nullptr) return cli::extraArgument("mkolddb", a);
      nameArg = a;
      continue;
    }
    long* target = nullptr;
    long max = kMostRecords;
    if (std::strcmp(a, "--seed") == 0) target = &seed, max = 2147483647;
    else if (std::strcmp(a, "--contacts") == 0) target = &contacts, max = kMostContacts;
    else if (std::strcmp(a, "--notes") == 0) target = &notes;
    else if (std::strcmp(a, "--logs") == 0) target = &logs;
    else if (std::strcmp(a, "--free") == 0) target = &freed, freedText = argv[i + 1];
    if (target == nullptr) return cli::unknownOption("mkolddb", a);
    if (i + 1 >= argc) return cli::missingValue("mkolddb", a);
    if (!parseCount(argv[i + 1], max, *target))
      return target == &freed ? cli::badValue("mkolddb", a, argv[i + 1])
                              : cli::usageError("mkolddb", "bad value for %s: '%s' (a number from 0 to %ld)", a,
                                                argv[i + 1], max);
    ++i;
  }
  if (nameArg == nullptr) return cli::missingDatabase("mkolddb");
  if (freed > 0 && freed >= contacts)
    return cli::usageError("mkolddb", "bad value for --free: '%s' (below --contacts, %ld)", freedText, contacts);
  std::string name = nameArg;
  const std::string file = common::baseName(name);
  if (file.empty() || file == "." || file == "..")
    return cli::usageError("mkolddb", "bad database name: '%s' (a name without extension)", nameArg);
  if (name.size() > size_t(kNameRoom)) {
    std::fprintf(stderr, "mkolddb: database name %s is too long (at most %d characters)\n", name.c_str(),
                 kNameRoom);
    return 1;
  }
  const std::string existing = firstExisting(name);
  if (!existing.empty()) {
    std::fprintf(stderr, "mkolddb: %s already exists (the database's files must not exist yet)\n",
                 existing.c_str());
    return 1;
  }

  Random rnd{uint64_t(seed)};
  if (!writeHeader(rnd, name)) {
    std::fprintf(stderr, "mkolddb: cannot write %s.hdr (%s)\n", name.c_str(), std::strerror(errno));
    removeMade(name);
    return 1;
  }

  static const isam::KeyDef kOldContactKeys[] = {
      {0, 16, 1}, {89, 16, 1}, {206, 11, 1}, {337, 16, 1}, {353, 16, 1}, {-1, 0, 0}};
  int16_t db = makeTable(name, convert::Table::contacts, OldContactRec::kSize, kOldContactKeys, "contacts");
  if (db == 0) return 1;
  std::vector<int32_t> live, gone;
  uint8_t rec[OldContactRec::kSize];
  for (long i = 0; i < contacts; ++i) {
    makeContact(rnd, rec);
    if (isam::btAdd(db, rec) != 1) return fail(name, "adding a contact");
    live.push_back(isam::btCurrent(db, nullptr));
  }
  int32_t past = live.empty() ? 2 : live.back() + 1;
  for (long k = 0; k < freed; ++k) {
    // Delete a contact picked at random: find it by its record number's
    // place in the walk of index 0.
    uint32_t steps = rnd.below(uint32_t(live.size()));
    if (isam::btStart(db, rec) != 1) return fail(name, "walking the contacts");
    for (uint32_t s = 0; s < steps; ++s) isam::btNext(db, rec);
    int32_t r = isam::btCurrent(db, nullptr);
    if (isam::btDelete(db) != 1) return fail(name, "deleting a contact");
    for (size_t j = 0; j < live.size(); ++j)
      if (live[j] == r) {
        live.erase(live.begin() + long(j));
        break;
      }
    gone.push_back(r);
  }
  if (isam::btClose(db) != 1) return fail(name, "contacts");

  static const isam::KeyDef kNoteKeys[] = {{0, 4, 4}, {-1, 0, 0}};
  db = makeTable(name, convert::Table::notes, NoteRec::kSize, kNoteKeys, "notes");
  if (db == 0) return 1;
  uint8_t note[NoteRec::kSize];
  for (long i = 0; i < notes; ++i) {
    std::memset(note, 0, sizeof note);
    isam::put32(note + NoteRec::contactRec.off, uint32_t(pickContact(rnd, live, gone, past)));
    isam::put32(note + NoteRec::value4.off, uint32_t(rnd.next()));
    putText(note, NoteRec::text, rnd.pick(kNoteTexts));
    if (isam::btAdd(db, note) != 1) return fail(name, "adding a note");
  }
  if (isam::btClose(db) != 1) return fail(name, "notes");

  static const isam::KeyDef kLogKeys[] = {{0, 4, 4}, {-1, 0, 0}};
  db = makeTable(name, convert::Table::logs, LogRec::kSize, kLogKeys, "letters & calls");
  if (db == 0) return 1;
  static const char kKinds[] = {'S', 'R', 's', 'L', 'C'};
  uint8_t log[LogRec::kSize];
  for (long i = 0; i < logs; ++i) {
    std::memset(log, 0, sizeof log);
    isam::put32(log + LogRec::contactRec.off, uint32_t(pickContact(rnd, live, gone, past)));
    log[LogRec::kind.off] = uint8_t(kKinds[rnd.below(sizeof kKinds)]);
    isam::put32(log + LogRec::value5.off, uint32_t(rnd.next()));
    isam::put32(log + LogRec::amount.off, rnd.below(5000));
    putText(log, LogRec::text, rnd.pick(kLogTexts));
    if (isam::btAdd(db, log) != 1) return fail(name, "adding a letters & calls record");
  }
  if (isam::btClose(db) != 1) return fail(name, "letters & calls");

  if (!common::commitFolderOf(name)) {
    std::fprintf(stderr, "mkolddb: cannot sync the folder of %s (%s)\n", name.c_str(), std::strerror(errno));
    removeMade(name);
    return 1;
  }
  std::printf("%s: %ld contacts (%ld deleted again), %ld notes, %ld letters & calls\n", name.c_str(),
              contacts, freed, notes, logs);
  return 0;
}
