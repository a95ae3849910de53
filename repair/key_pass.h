// key_pass.h — the keys of several indexes taken from a data file in one
// pass, so that each index is filled from memory instead of a pass of its
// own over the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace repair {

// The bytes of a key that reach an index: the catalog's key length, at most
// the room of a stored key before its 3-byte sequence suffix.
int storedKeyBytes(int16_t keyLen);

// Where an index's key lies in a record: `bytes` bytes from `start`.
struct KeySpan {
  int16_t start;
  int16_t bytes;
};

// The records in use from record 2 on, in file order, as the index passes
// visit them, and per index the key bytes of each (empty when that index's
// keys are not held and its pass must read the file).
struct HeldKeys {
  std::vector<int32_t> records;
  std::vector<std::vector<uint8_t>> keys;
};

// The held keys of one index, for its pass; keys null when not held.
struct HeldColumn {
  const int32_t* records;
  size_t count;
  const uint8_t* keys;  // count keys of `width` bytes, in the order of records
  int width;
  bool shared = false;  // in a shared mapping (holdKeysShared, finishKeys)
};

// For a pass that has used the first `used` keys of a column in order: gives
// back this process's pages of those keys and of their record numbers when
// the column is shared, so that a worker's resident memory holds the part
// of the column still ahead of it. The keys stay in the mapping for every
// other process, and for this one should it read them again.
void releaseUsedKeys(const HeldColumn& c, size_t used);

// Index k's column of `held`, or one that holds nothing.
HeldColumn heldColumn(const HeldKeys& held, size_t k, int width);

// Memory for the held keys and their record numbers.
constexpr size_t kKeyBudget = size_t(24) << 20;

// Reads the open data file once, from record 2 until `inUse` - 1 records in
// use have been seen, and keeps the keys of the spans that fit the budget,
// in the order given. Holds nothing when a record cannot be read, so that
// each index pass reads the file and reports the failure itself.
HeldKeys holdKeys(int16_t slot, int32_t inUse, const std::vector<KeySpan>& spans);

// The same keys in memory shared with the processes forked after the pass
// (one anonymous shared mapping, unmapped with the object): the record
// numbers first, then the held columns. A worker's resident memory then
// counts only the pages it reads, where keys in the pass's own heap would
// count whole in every worker from its fork on.
struct SharedKeys {
  SharedKeys() = default;
  SharedKeys(const SharedKeys&) = delete;
  SharedKeys& operator=(const SharedKeys&) = delete;
  SharedKeys(SharedKeys&& other) noexcept;
  SharedKeys& operator=(SharedKeys&& other) noexcept;
  ~SharedKeys();

  void* map = nullptr;
  size_t mapBytes = 0;
  std::vector<KeySpan> spans;       // the spans asked for
  std::vector<HeldColumn> columns;  // one per span; keys null when not held
};

// holdKeys into shared memory: the same spans held, the same bytes. Holds
// nothing when the mapping cannot be had or a record cannot be read.
SharedKeys holdKeysShared(int16_t slot, int32_t inUse, const std::vector<KeySpan>& spans);

// The same keys taken along another walk over every record (the one that
// relinks the deletion chain), so that the file is read once for both:
// startKeys with the number of record slots, collectKeys for each record
// in use from record 2 on in file order, finishKeys with the records in use
// (the catalog record counted). The spans held are chosen as by holdKeys,
// for as many records as there are slots after the first; finishKeys holds
// nothing unless exactly inUse - 1 records were collected.
struct KeyCollector {
  SharedKeys held;
  std::vector<size_t> chosen;   // spans held
  std::vector<uint8_t*> room;   // per chosen span, its column
  int32_t* records = nullptr;
  size_t capacity = 0;
  size_t count = 0;
};
KeyCollector startKeys(int len, int32_t slots, const std::vector<KeySpan>& spans);
void collectKeys(KeyCollector& c, int32_t n, const uint8_t* rec);
SharedKeys finishKeys(KeyCollector& c, int32_t inUse);

// Index k's column of `held` when its keys are `width` bytes wide, or one
// that holds nothing.
HeldColumn heldColumn(const SharedKeys& held, size_t k, int width);

// Test-only: the budget holdKeys works with (kKeyBudget until set).
void setKeyBudget(size_t bytes);

}  // namespace repair
