// key_pass.h — the keys of several indexes taken from a data file in one
// pass, so that each index is filled from memory instead of a pass of its
// own over the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace repair {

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
};

// Index k's column of `held`, or one that holds nothing.
HeldColumn heldColumn(const HeldKeys& held, size_t k, int width);

// Memory for the held keys and their record numbers.
constexpr size_t kKeyBudget = size_t(24) << 20;

// Reads the open data file once, from record 2 until `inUse` - 1 records in
// use have been seen, and keeps the keys of the spans that fit the budget,
// in the order given. Holds nothing when a record cannot be read, so that
// each index pass reads the file and reports the failure itself.
HeldKeys holdKeys(int16_t slot, int32_t inUse, const std::vector<KeySpan>& spans);

// Test-only: the budget holdKeys works with (kKeyBudget until set).
void setKeyBudget(size_t bytes);

}  // namespace repair
