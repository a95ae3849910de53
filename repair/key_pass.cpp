// key_pass.cpp — one pass over the data file for the keys of every index
// that fits the memory budget.
#include "repair/key_pass.h"

#include <cstring>
#include <new>

#include "isam/lio.h"
#include "repair/record_blocks.h"

namespace repair {

namespace {

size_t keyBudget = kKeyBudget;

// The spans whose keys fit the budget beside the record numbers, first
// come first served.
// Spans that do not lie inside the record are left to their own pass, which
// reports them.
std::vector<size_t> spansThatFit(int len, size_t records, const std::vector<KeySpan>& spans) {
  std::vector<size_t> chosen;
  size_t room = keyBudget;
  if (room < records * sizeof(int32_t)) return chosen;
  room -= records * sizeof(int32_t);
  for (size_t k = 0; k < spans.size(); ++k) {
    const KeySpan& s = spans[k];
    if (s.start < 0 || s.bytes < 1 || s.start + s.bytes > len) continue;
    const size_t need = records * size_t(spans[k].bytes);
    if (need > room) continue;
    room -= need;
    chosen.push_back(k);
  }
  return chosen;
}

// The pass itself; false when a record cannot be read.
bool readKeys(int16_t slot, int len, int32_t inUse, const std::vector<KeySpan>& spans,
              const std::vector<size_t>& chosen, HeldKeys& held) {
  RecordBlocks blocks = recordBlocks(slot, len);
  if (!blocks.bytes) return false;
  const size_t records = size_t(inUse) - 1;
  held.records.reserve(records);
  for (size_t k : chosen) held.keys[k].reserve(records * size_t(spans[k].bytes));
  for (int32_t n = 2, seen = 2; seen <= inUse; ++n) {
    const uint8_t* rec = recordAt(blocks, n);
    if (rec == nullptr) return false;
    if (hasMarker(rec)) continue;
    ++seen;
    held.records.push_back(n);
    for (size_t k : chosen) {
      const uint8_t* key = rec + spans[k].start;
      held.keys[k].insert(held.keys[k].end(), key, key + spans[k].bytes);
    }
  }
  return true;
}

}  // namespace

HeldColumn heldColumn(const HeldKeys& held, size_t k, int width) {
  if (k >= held.keys.size() || held.keys[k].empty() ||
      held.keys[k].size() != held.records.size() * size_t(width))
    return HeldColumn{nullptr, 0, nullptr, width};
  return HeldColumn{held.records.data(), held.records.size(), held.keys[k].data(), width};
}

void setKeyBudget(size_t bytes) { keyBudget = bytes; }

HeldKeys holdKeys(int16_t slot, int32_t inUse, const std::vector<KeySpan>& spans) {
  HeldKeys held;
  held.keys.resize(spans.size());
  const isam::FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr || inUse < 2) return held;
  const int len = h->slotLen;
  const std::vector<size_t> chosen = spansThatFit(len, size_t(inUse) - 1, spans);
  if (chosen.empty()) return held;
  bool read = false;
  try {
    read = readKeys(slot, len, inUse, spans, chosen, held);
  } catch (const std::bad_alloc&) {
    read = false;
  }
  if (!read) {
    held.records = {};
    for (auto& k : held.keys) k = {};
  }
  return held;
}

}  // namespace repair
