// fuzz_dbmend — the repair passes of dbmend over a data file from the
// fuzzer, with or without index files left from before.
//
// The per-file run of dbmend is followed step by step with the functions
// that do not end the process (the run itself ends it on every failure):
// lioBadOpen, countRecords, rebuildDeletionList, rebuildIndexes, lioClose.
// rebuildIndexes ends the process on an index count outside 1..30, so such
// a catalog is not handed to it.
//
// Checked beyond "no crash, no sanitizer report": after a repair that
// reports success, the header counts every slot once (in use or on the
// chain), and every rebuilt index opens and passes the structural check
// with one entry per record in use.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "isam/bt.h"
#include "isam/check.h"
#include "isam/lio.h"
#include "isam/nod.h"
#include "repair/repair.h"
#include "tests/fuzz/container.h"

namespace {

int16_t get16(const std::vector<uint8_t>& b, size_t at) { return int16_t(b[at] | b[at + 1] << 8); }

bool anyFileOpen() {
  for (int16_t i = 0; i < isam::kMaxFiles; ++i) {
    if (isam::lioHeaderOf(i) != nullptr) return true;
  }
  return false;
}

// The index count of the catalog record (record 1), or 0 when the file
// does not hold it.
int catalogCount(int16_t slot, std::vector<uint8_t>& catalog) {
  const isam::FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr || h->slotLen < 2) return 0;
  catalog.assign(size_t(h->slotLen), 0);
  if (isam::lioRead(slot, 1, catalog.data()) != h->slotLen) return 0;
  return get16(catalog, 0);
}

void checkRepaired(int32_t inUse, const std::vector<uint8_t>& catalog, int n) {
  for (int k = 0; k < n && 2 + 6 * k + 6 <= int(catalog.size()); ++k) {
    if (get16(catalog, size_t(2 + 6 * k)) == -1) break;
    std::string name = "D.nx" + std::to_string(k);
    int16_t slot = isam::lioOpen(name.c_str());
    if (slot < 0) __builtin_trap();  // rebuilt, yet not openable
    std::vector<std::string> problems;
    isam::IndexStats stats;
    bool sound = isam::checkIndexFile(slot, problems, &stats);
    isam::lioClose(slot);
    if (!sound || stats.keys != inUse - 1) {
      std::fprintf(stderr, "%s (offset %d, length %d, type %d): %d keys for %d records in use\n", name.c_str(),
                   get16(catalog, size_t(2 + 6 * k)), get16(catalog, size_t(4 + 6 * k)),
                   get16(catalog, size_t(6 + 6 * k)), int(stats.keys), int(inUse - 1));
      for (const auto& p : problems) std::fprintf(stderr, "%s: %s\n", name.c_str(), p.c_str());
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t n) {
  fuzzing::enterScratch();
  fuzzing::Files f = fuzzing::unpack(in, n);
  if (!fuzzing::writeFile("D.dt", f.data)) return 0;
  for (size_t k = 0; k < f.indexes.size(); ++k) fuzzing::writeFile("D.nx" + std::to_string(k), f.indexes[k]);

  isam::btIndexExt = ".nx";
  int16_t slot = isam::lioBadOpen("D.dt");
  if (slot >= 0) {
    isam::FILEHDR* h = isam::lioHeaderOf(slot);
    int32_t slots = repair::countRecords(slot);
    bool ok = slots >= 0;
    if (ok) {
      h->inUse = slots;
      int32_t freed = repair::rebuildDeletionList(slot);
      ok = freed >= 0;
      if (ok) h->inUse = slots - freed;
    }
    std::vector<uint8_t> catalog;
    int count = ok ? catalogCount(slot, catalog) : 0;
    if (ok && count >= 1 && count <= repair::kMaxCatalogIndexes) ok = repair::rebuildIndexes(slot) == 0;
    else ok = false;
    int32_t inUse = h->inUse;
    // After the relinking the chain head is 0 or a slot of the file.
    if (slots >= 0 && (h->chainHead < 0 || h->chainHead > slots)) __builtin_trap();
    if (isam::lioClose(slot) != 0) ok = false;
    if (ok) checkRepaired(inUse, catalog, count);
  }
  isam::nodFreeAll();
  if (anyFileOpen()) __builtin_trap();  // a file slot leaked
  std::remove("D.dt");
  for (int k = 0; k < 31; ++k) std::remove(("D.nx" + std::to_string(k)).c_str());
  return 0;
}
