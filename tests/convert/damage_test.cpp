// Damaged old (and half-converted) databases: each damage makes the stage
// that walks the damaged table stop with its corrupt-database message and
// exit code 1, instead of converting blank, doubled or missing records and
// ending with 0. The damage is made here, byte by byte, from the file
// formats: index pages (entry count, leftmost child, then per entry the key,
// the child and the record number, 3-byte numbers most significant first),
// data slots behind the 198-byte file header, and the deletion marker.
#include <cctype>
#include <functional>

#include "convert/lookup.h"
#include "convert/mig3.h"
#include "late_stage_fixture.h"

#if defined(MKOLDDB_PATH) && defined(MIG1_PATH) && defined(MIG2_PATH) && defined(MIG3_PATH) && \
    defined(MIG4_PATH)

namespace {

using namespace latestage;
using convert::Table;

constexpr int kFileHeader = 198;

Bytes readBytes(const std::string& file) {
  const std::string s = slurp(file.c_str());
  return Bytes(s.begin(), s.end());
}

void writeBytes(const std::string& file, const Bytes& b) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

uint32_t get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
void put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}

// The leftmost leaf of an index file: its bytes' offset in the file and the
// stored key length (header: key length at 0, slot length at 6, root at 24).
struct Leaf {
  size_t at;
  int keyLen;
};

Leaf leftmostLeaf(const Bytes& index) {
  const int keyLen = get16(&index[0]);
  const int slotLen = get16(&index[6]);
  uint32_t page = get32(&index[24]);
  for (;;) {
    const size_t at = size_t(kFileHeader) + size_t(page - 1) * size_t(slotLen);
    const uint32_t left = get24(&index[at + 1]);
    if (left == 0) return {at, keyLen};
    page = left;
  }
}

// The record number of entry i of the leftmost leaf.
size_t recnoAt(const Leaf& leaf, int i) { return leaf.at + 4 + size_t(i) * size_t(leaf.keyLen + 6) + size_t(leaf.keyLen) + 3; }

int32_t entryRecord(const std::string& indexFile, int i) {
  const Bytes b = readBytes(indexFile);
  return int32_t(get24(&b[recnoAt(leftmostLeaf(b), i)]));
}

void setEntryRecord(const std::string& indexFile, int i, uint32_t recno) {
  Bytes b = readBytes(indexFile);
  put24(&b[recnoAt(leftmostLeaf(b), i)], recno);
  writeBytes(indexFile, b);
}

// Cuts a data file just inside record r (slot length from its header).
void cutInside(const std::string& dataFile, int32_t r) {
  Bytes b = readBytes(dataFile);
  const size_t slotLen = get16(&b[6]);
  b.resize(size_t(kFileHeader) + size_t(r - 1) * slotLen + slotLen / 2);
  writeBytes(dataFile, b);
}

// Writes the deletion marker over the start of record r.
void markDeleted(const std::string& dataFile, int32_t r) {
  Bytes b = readBytes(dataFile);
  const size_t slotLen = get16(&b[6]);
  const uint8_t marker[5] = {0x1B, 'd', 'e', 'l', 0x1B};
  std::memcpy(&b[size_t(kFileHeader) + size_t(r - 1) * slotLen], marker, sizeof marker);
  writeBytes(dataFile, b);
}

// The standard error stream without its progress counters ("dddd\r").
std::string withoutCounters(const std::string& err) {
  std::string out;
  for (size_t i = 0; i < err.size(); ++i) {
    size_t j = i;
    while (j < err.size() && std::isdigit(static_cast<unsigned char>(err[j]))) ++j;
    if (j - i >= 4 && j < err.size() && err[j] == '\r') {
      i = j;
      continue;
    }
    out += err[i];
  }
  return out;
}

const char* const kStages[] = {MIG1_PATH, MIG2_PATH, MIG3_PATH, MIG4_PATH};

struct Damage {
  const char* what;
  int before;  // the stage (1..4) before which the damage is made
  // Damages the files; answers the message expected after the stage's own
  // lines (the corrupt-database line and what is wrong).
  std::function<std::string()> damage;
  int failing;        // the stage that must stop
  const char* lines;  // its lines before the corrupt message, counters removed
};

std::string oldCorrupt(const std::string& detail) { return "ERROR: Old database OLD corrupt\n" + detail; }
std::string readFailed(const char* op, int32_t r) {
  return std::string(op) + ": read failed on record #" + std::to_string(r) + "\n";
}
std::string twice(int32_t r) { return "record #" + std::to_string(r) + " reached twice\n"; }

// The damages, each answering the message it must cause.
std::function<std::string()> entryBeyond(std::string index, int i, uint32_t recno, const char* op) {
  return [=] {
    setEntryRecord(index, i, recno);
    return oldCorrupt(readFailed(op, int32_t(recno)));
  };
}
std::function<std::string()> entryAsNeighbour(std::string index, int i, const char* side = "Old",
                                              const char* name = "OLD") {
  return [=] {
    const int32_t r = entryRecord(index, i - 1);
    setEntryRecord(index, i, uint32_t(r));
    return std::string("ERROR: ") + side + " database " + name + " corrupt\n" + twice(r);
  };
}
// What the accounts of a data file say when its slots in use and free
// slots do not make up its slots.
std::string unaccounted(int32_t inUse, int32_t freeSlots, int64_t slots) {
  return std::to_string(inUse) + " slots in use and " + std::to_string(freeSlots) +
         " free slots, but the data file has " + std::to_string(slots) + " slots\n";
}
int32_t slotsInUse(const std::string& data) { return int32_t(get32(&readBytes(data)[12])); }

// The first record in index order cut: the file has fewer slots than its
// header counts in use.
std::function<std::string()> cutFirst(std::string index, std::string data) {
  return [=] {
    const int32_t r = entryRecord(index, 0);
    cutInside(data, r);
    return oldCorrupt(unaccounted(slotsInUse(data), 0, r - 1));
  };
}
// A copy of the last record appended to the data file, in no index and
// beyond the count of slots in use: a record the walk of the indexes would
// never reach.
std::function<std::string()> liveSlotBeyondTheCount(std::string data) {
  return [=] {
    Bytes b = readBytes(data);
    const size_t slotLen = get16(&b[6]);
    const int32_t inUse = int32_t(get32(&b[12]));
    const Bytes last(b.end() - long(slotLen), b.end());
    b.insert(b.end(), last.begin(), last.end());
    writeBytes(data, b);
    return oldCorrupt(unaccounted(inUse, 0, inUse + 1));
  };
}
// The deletion chain head set to `head` in the data file's header.
std::function<std::string()> chainHead(std::string data, uint32_t head, std::string detail) {
  return [=] {
    Bytes b = readBytes(data);
    put32(&b[20], head);
    writeBytes(data, b);
    return oldCorrupt(detail);
  };
}
std::function<std::string()> markedDeleted(std::string index, int i, std::string data) {
  return [=] {
    const int32_t r = entryRecord(index, i);
    markDeleted(data, r);
    return oldCorrupt("record #" + std::to_string(r) + " is marked deleted\n");
  };
}

TEST(DamagedDatabases, TheStageThatWalksTheDamageStops) {
  const char* const contacts = "Transferring contact information\n";
  const char* const notes = "Transferring notes\n";
  const char* const logs = "Transferring letters & calls\n";
  const Damage cases[] = {
      // Index entries whose record number lies beyond the data file.
      {"contact entry 2 beyond the file", 1, entryBeyond("OLD.nx0", 2, 32767, "btNext"), 2, contacts},
      {"contact entry 0 beyond the file", 1, entryBeyond("OLD.nx0", 0, 32767, "btStart"), 2, contacts},
      {"note entry 3 beyond the file", 1, entryBeyond("OLD.nt0", 3, 40000, "btNext"), 3, notes},
      {"letters & calls entry 1 beyond the file", 1, entryBeyond("OLD.lo0", 1, 40000, "btNext"), 4,
       logs},
      // An entry naming the same record as its neighbour: one record reached
      // twice, another never.
      {"contact entry 2 as entry 1", 1, entryAsNeighbour("OLD.nx0", 2), 2, contacts},
      {"note entry 1 as entry 0", 1, entryAsNeighbour("OLD.nt0", 1), 3, notes},
      {"letters & calls entry 4 as entry 3", 1, entryAsNeighbour("OLD.lo0", 4), 4, logs},
      // An entry naming the catalog record.
      {"note entry 2 names record 1", 1,
       [] {
         setEntryRecord("OLD.nt0", 2, 1);
         return oldCorrupt("index entry for record #1, which holds no record\n");
       },
       3, notes},
      // Counts one short in the index header (key count at 16) and the data
      // header (slots in use at 12): they agree, but the walk's last call
      // brings a record more.
      {"note counts one short", 1,
       [] {
         for (auto [file, at] : {std::pair{"OLD.nt0", 16}, {"OLD.not", 12}}) {
           Bytes b = readBytes(file);
           put32(&b[size_t(at)], get32(&b[size_t(at)]) - 1);
           writeBytes(file, b);
         }
         // The file's slots outnumber those counted: found before the walk.
         return oldCorrupt(unaccounted(300, 0, 301));
       },
       3, notes},
      // Data files cut short with their indexes intact.
      {"contact data file cut short", 1, cutFirst("OLD.nx0", "OLD.dt"), 2, contacts},
      {"notes data file cut short", 1, cutFirst("OLD.nt0", "OLD.not"), 3, notes},
      {"letters & calls data file cut short", 1, cutFirst("OLD.lo0", "OLD.log"), 4, logs},
      // A live contact after the last counted slot, in no index: the walk
      // would convert the others and end with 0.
      {"contact beyond the count in no index", 1, liveSlotBeyondTheCount("OLD.dt"), 2, contacts},
      {"note beyond the count in no index", 1, liveSlotBeyondTheCount("OLD.not"), 3, notes},
      {"letters & calls record beyond the count in no index", 1, liveSlotBeyondTheCount("OLD.log"), 4,
       logs},
      // A deletion chain that leaves the file, or whose head is a record in
      // use whose first bytes link on to itself.
      {"contact chain head beyond the file", 1,
       chainHead("OLD.dt", 5000, "the deletion chain links to slot #5000, which the data file cannot give\n"),
       2, contacts},
      // A live record given the deletion marker (the repair tool would take
      // it for a free slot).
      {"contact marked deleted", 1, markedDeleted("OLD.nx0", 3, "OLD.dt"), 2, contacts},
      {"note marked deleted", 1, markedDeleted("OLD.nt0", 2, "OLD.not"), 3, notes},
      {"letters & calls record marked deleted", 1, markedDeleted("OLD.lo0", 0, "OLD.log"), 4, logs},
      // The new contacts, walked by the counting pass of the notes stage.
      {"new contact entry 1 as entry 0", 3, entryAsNeighbour("{x}{x}xx.nx0", 1, "New", "{x}{x}xx"), 3,
       "Transferring notes\nPatching up notes\n"},
  };
  for (const Damage& c : cases) {
    ScratchDir dir;
    ASSERT_EQ(run(MKOLDDB_PATH, {"OLD", "--seed", "4", "--contacts", "60", "--notes", "300",
                                 "--logs", "300"})
                  .code,
              0);
    std::string message;
    for (int stage = 1; stage <= c.failing; ++stage) {
      if (stage == c.before) message = c.damage();
      const RunResult r = run(kStages[stage - 1], {"OLD"});
      if (stage < c.failing) {
        ASSERT_EQ(r.code, 0) << c.what << ", stage " << stage << "\n" << r.out << r.err;
        continue;
      }
      EXPECT_EQ(r.code, 1) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(withoutCounters(r.err), c.lines + message) << c.what;
    }
    if (c.before == 1 && c.failing == 2) {
      // The contacts stage writes no lookup file for the later stages.
      EXPECT_FALSE(fs::exists("{x}{x}xx.xxx")) << c.what;
    }
  }
}

// Damage found by the first call of a walk stops the stage before it writes
// a record: the new table stays empty.
TEST(DamagedDatabases, DamageAtTheFirstRecordWritesNothing) {
  ScratchDir dir;
  ASSERT_EQ(run(MKOLDDB_PATH, {"OLD", "--contacts", "20", "--notes", "40", "--logs", "40"}).code, 0);
  setEntryRecord("OLD.nx0", 0, 32767);
  ASSERT_EQ(run(MIG1_PATH, {"OLD"}).code, 0);
  EXPECT_EQ(run(MIG2_PATH, {"OLD"}).code, 1);
  EXPECT_EQ(tableSize(kTemp, Table::contacts), 0);
  EXPECT_EQ(tableSize(kTemp, Table::reminders), 0);
}

// The counting pass reads each contact's notes from the new notes table: a
// note that cannot be read there stops it instead of counting too few.
TEST(DamagedDatabases, ANewNoteThatCannotBeReadStopsTheCount) {
  ScratchDir dir;
  ASSERT_EQ(run(MKOLDDB_PATH, {"OLD", "--seed", "4", "--contacts", "60", "--notes", "300",
                               "--logs", "300"})
                .code,
            0);
  for (const char* stage : {MIG1_PATH, MIG2_PATH}) ASSERT_EQ(run(stage, {"OLD"}).code, 0) << stage;
  // The notes stage's two passes in this process, the damage between them.
  convert::lkpLoad();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(convert::transferNotes("OLD"), 0);
  ::testing::internal::GetCapturedStderr();
  setEntryRecord("{x}{x}xx.nt0", 1, 40000);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(convert::patchNotes(), 1);
  const std::string err = withoutCounters(::testing::internal::GetCapturedStderr());
  const std::string head = "ERROR: New database {x}{x}xx corrupt\n";
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  EXPECT_NE(err.find(": read failed on record #40000\n"), std::string::npos) << err;
  EXPECT_TRUE(allTablesClosed());
}

}  // namespace

#endif
