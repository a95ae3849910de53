// key_pass.cpp — one pass over the data file for the keys of every index
// that fits the memory budget.
#include "repair/key_pass.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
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

// The pass itself, into room for inUse - 1 record numbers and, per chosen
// span (in the order of `chosen`), as many keys; false when a record cannot
// be read.
bool readKeys(int16_t slot, int len, int32_t inUse, const std::vector<KeySpan>& spans,
              const std::vector<size_t>& chosen, int32_t* records, uint8_t* const* keys) {
  RecordBlocks blocks = recordBlocks(slot, len);
  if (!blocks.bytes) return false;
  size_t at = 0;
  for (int32_t n = 2, seen = 2; seen <= inUse; ++n) {
    const uint8_t* rec = recordAt(blocks, n);
    if (rec == nullptr) return false;
    if (hasMarker(rec)) continue;
    ++seen;
    records[at] = n;
    for (size_t c = 0; c < chosen.size(); ++c) {
      const KeySpan& s = spans[chosen[c]];
      std::memcpy(keys[c] + at * size_t(s.bytes), rec + s.start, size_t(s.bytes));
    }
    ++at;
  }
  return true;
}

}  // namespace

int storedKeyBytes(int16_t keyLen) {
  return std::min<int>(keyLen, isam::kMaxDupsKeyLen);
}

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
    const size_t records = size_t(inUse) - 1;
    held.records.resize(records);
    std::vector<uint8_t*> columns;
    for (size_t k : chosen) {
      held.keys[k].resize(records * size_t(spans[k].bytes));
      columns.push_back(held.keys[k].data());
    }
    read = readKeys(slot, len, inUse, spans, chosen, held.records.data(), columns.data());
  } catch (const std::bad_alloc&) {
    read = false;
  }
  if (!read) {
    held.records = {};
    for (auto& k : held.keys) k = {};
  }
  return held;
}

SharedKeys::SharedKeys(SharedKeys&& other) noexcept
    : map(std::exchange(other.map, nullptr)),
      mapBytes(std::exchange(other.mapBytes, 0)),
      spans(std::move(other.spans)),
      columns(std::move(other.columns)) {}

SharedKeys& SharedKeys::operator=(SharedKeys&& other) noexcept {
  if (this != &other) {
    if (map != nullptr) ::munmap(map, mapBytes);
    map = std::exchange(other.map, nullptr);
    mapBytes = std::exchange(other.mapBytes, 0);
    spans = std::move(other.spans);
    columns = std::move(other.columns);
  }
  return *this;
}

SharedKeys::~SharedKeys() {
  if (map != nullptr) ::munmap(map, mapBytes);
}

namespace {

// A shared mapping with room for `records` record numbers and as many keys
// of each chosen span, the columns laid out after the numbers; false when
// it cannot be had.
bool mapKeys(const std::vector<KeySpan>& spans, const std::vector<size_t>& chosen, size_t records,
             KeyCollector& c) {
  size_t bytes = records * sizeof(int32_t);
  for (size_t k : chosen) bytes += records * size_t(spans[k].bytes);
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  c.held.map = map;
  c.held.mapBytes = bytes;
  c.records = static_cast<int32_t*>(map);
  uint8_t* next = static_cast<uint8_t*>(map) + records * sizeof(int32_t);
  for (size_t k : chosen) {
    c.room.push_back(next);
    next += records * size_t(spans[k].bytes);
  }
  c.chosen = chosen;
  c.capacity = records;
  return true;
}

// Keys that hold nothing, for `spans`.
SharedKeys noKeys(const std::vector<KeySpan>& spans) {
  SharedKeys held;
  held.spans = spans;
  held.columns.assign(spans.size(), HeldColumn{nullptr, 0, nullptr, 0});
  for (size_t k = 0; k < spans.size(); ++k) held.columns[k].width = spans[k].bytes;
  return held;
}

// The columns of a filled collector.
SharedKeys keysOf(KeyCollector& c) {
  SharedKeys held = std::move(c.held);
  for (size_t i = 0; i < c.chosen.size(); ++i) {
    const size_t k = c.chosen[i];
    held.columns[k] = HeldColumn{c.records, c.count, c.room[i], held.spans[k].bytes, true};
  }
  return held;
}

// Gives back this process's whole pages of [from, to) of a shared mapping.
void releasePages(const uint8_t* from, const uint8_t* to) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(to) / page * page;
  // A refusal costs memory only: the pages stay as they are.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace

void releaseUsedKeys(const HeldColumn& c, size_t used) {
  if (!c.shared || c.keys == nullptr) return;
  used = std::min(used, c.count);
  releasePages(c.keys, c.keys + used * size_t(c.width));
  releasePages(reinterpret_cast<const uint8_t*>(c.records), reinterpret_cast<const uint8_t*>(c.records + used));
}

SharedKeys holdKeysShared(int16_t slot, int32_t inUse, const std::vector<KeySpan>& spans) {
  const isam::FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr || inUse < 2) return noKeys(spans);
  const int len = h->slotLen;
  const size_t records = size_t(inUse) - 1;
  const std::vector<size_t> chosen = spansThatFit(len, records, spans);
  KeyCollector c;
  c.held = noKeys(spans);
  if (chosen.empty() || !mapKeys(spans, chosen, records, c)) return noKeys(spans);
  if (!readKeys(slot, len, inUse, spans, chosen, c.records, c.room.data())) return noKeys(spans);
  c.count = records;
  return keysOf(c);
}

KeyCollector startKeys(int len, int32_t slots, const std::vector<KeySpan>& spans) {
  KeyCollector c;
  c.held = noKeys(spans);
  if (slots < 2) return c;
  const size_t records = size_t(slots) - 1;
  const std::vector<size_t> chosen = spansThatFit(len, records, spans);
  if (!chosen.empty()) mapKeys(spans, chosen, records, c);  // holds nothing when it fails
  return c;
}

void collectKeys(KeyCollector& c, int32_t n, const uint8_t* rec) {
  if (c.records == nullptr || c.count == c.capacity) return;
  c.records[c.count] = n;
  for (size_t i = 0; i < c.chosen.size(); ++i) {
    const KeySpan& s = c.held.spans[c.chosen[i]];
    std::memcpy(c.room[i] + c.count * size_t(s.bytes), rec + s.start, size_t(s.bytes));
  }
  ++c.count;
}

SharedKeys finishKeys(KeyCollector& c, int32_t inUse) {
  if (c.records == nullptr || inUse < 2 || c.count != size_t(inUse) - 1) return noKeys(c.held.spans);
  return keysOf(c);
}

HeldColumn heldColumn(const SharedKeys& held, size_t k, int width) {
  if (k >= held.columns.size() || held.columns[k].keys == nullptr ||
      held.columns[k].width != width)
    return HeldColumn{nullptr, 0, nullptr, width};
  return held.columns[k];
}

}  // namespace repair
