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

// The held keys of one index, for its pass; keys null when not held.
struct HeldColumn {
  const int32_t* records;
  size_t count;
  const uint8_t* keys;  // count keys of `width` bytes, in the order of records
  int width;
  bool shared = false;  // in the shared mapping of a HeldKeys
};

// For a pass that has used the first `used` keys of a column in order: gives
// back this process's pages of those keys and of their record numbers when
// the column is shared, so that a worker's resident memory holds the part
// of the column still ahead of it. The keys stay in the mapping for every
// other process, and for this one should it read them again.
void releaseUsedKeys(const HeldColumn& c, size_t used);

// Memory for the held keys and their record numbers.
constexpr size_t kKeyBudget = size_t(24) << 20;

// The keys of the records in use from record 2 on, in file order, for the
// spans that fit the budget, first come first served (a span that does not
// lie inside the record is left to its own pass, which reports it). They
// live in memory shared with the processes forked after the walk (one
// anonymous shared mapping, unmapped with the object): the record numbers
// first, then the held columns. A worker's resident memory then counts only
// the pages it reads, where keys in the walk's own heap would count whole
// in every worker from its fork on.
//
// The keys are taken along a walk over every record: startKeys with the
// number of record slots, collectKeys for each record in use from record 2
// on in file order, finishKeys with the records in use (the catalog record
// counted). Until finishKeys no column holds anything; it holds nothing
// unless exactly inUse - 1 records were collected.
struct HeldKeys {
  HeldKeys() = default;
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;
  HeldKeys(HeldKeys&& other) noexcept;
  HeldKeys& operator=(HeldKeys&& other) noexcept;
  ~HeldKeys();

  void* map = nullptr;
  size_t mapBytes = 0;
  std::vector<KeySpan> spans;       // the spans asked for
  std::vector<HeldColumn> columns;  // one per span; keys null when not held
  // The walk: the spans that fit, per chosen span its room in the mapping,
  // and the record numbers taken so far.
  std::vector<size_t> chosen;
  std::vector<uint8_t*> room;
  int32_t* records = nullptr;
  size_t capacity = 0;
  size_t count = 0;
};
HeldKeys startKeys(int len, int32_t slots, const std::vector<KeySpan>& spans);
void collectKeys(HeldKeys& keys, int32_t n, const uint8_t* rec);
HeldKeys finishKeys(HeldKeys& keys, int32_t inUse);

// The same keys along a walk of its own over the open data file, from
// record 2 until `inUse` - 1 records in use have been seen. Holds nothing
// when the mapping cannot be had or a record cannot be read, so that each
// index pass reads the file and reports the failure itself.
HeldKeys holdKeys(int16_t slot, int32_t inUse, const std::vector<KeySpan>& spans);

// Index k's column of `held` when its keys are `width` bytes wide, or one
// that holds nothing.
HeldColumn heldColumn(const HeldKeys& held, size_t k, int width);

// Test-only: the budget holdKeys works with (kKeyBudget until set).
void setKeyBudget(size_t bytes);

}  // namespace repair
