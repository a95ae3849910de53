// key_pass.cpp — one pass over the data file for the keys of every index
// that fits the memory budget.
#include "repair/key_pass.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "isam/lio.h"
#include "isam/slot_blocks.h"
#include "repair/repair.h"

namespace repair {

namespace {

// Process-wide limit in bytes, read afresh by each selection in spansThatFit, so setKeyBudget
// affects only passes started afterwards.
size_t keyBudget = kKeyBudget;

// The spans whose keys fit the budget beside the record numbers, first
// come first served.
// Spans that do not lie inside the record are left to their own pass, which
// reports them.
std::vector<size_t> spansThatFit(int len, size_t records, const std::vector<KeySpan>& spans) {
  std::vector<size_t> chosen;
  // The record numbers are charged once, since all columns share them. With a budget of 20000 and
  // 1000 records they take 4000; spans of 10, 8 and 6 bytes then give 10000 (fits, 6000 left),
  // 8000 (skipped) and 6000 (fits), so `chosen` is {0, 2}.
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

// The walk of holdKeys: from record 2 until inUse - 1 records in use have
// been collected into `c`; false when a record cannot be read.
bool walkKeys(int16_t slot, int len, int32_t inUse, HeldKeys& c) {
  isam::SlotBlocks blocks = isam::slotBlocks(len, kBlockBytes);
  if (!blocks.bytes) return false;
  for (int32_t n = 2, seen = 2; seen <= inUse; ++n) {
    const uint8_t* rec = isam::slotAt(blocks, slot, n);
    if (rec == nullptr) return false;
    if (isam::isDeletionMarker(rec)) continue;
    ++seen;
    collectKeys(c, n, rec);
  }
  return true;
}

}  // namespace

int storedKeyBytes(int16_t keyLen) {
  return std::min<int>(keyLen, isam::kMaxDupsKeyLen);
}

void setKeyBudget(size_t bytes) { keyBudget = bytes; }

HeldKeys::HeldKeys(HeldKeys&& other) noexcept
    : map(std::exchange(other.map, nullptr)),
      mapBytes(std::exchange(other.mapBytes, 0)),
      spans(std::move(other.spans)),
      columns(std::move(other.columns)),
      chosen(std::move(other.chosen)),
      room(std::move(other.room)),
      records(std::exchange(other.records, nullptr)),
      capacity(std::exchange(other.capacity, 0)),
      count(std::exchange(other.count, 0)) {}

HeldKeys& HeldKeys::operator=(HeldKeys&& other) noexcept {
  if (this != &other) {
    if (map != nullptr) ::munmap(map, mapBytes);
    map = std::exchange(other.map, nullptr);
    mapBytes = std::exchange(other.mapBytes, 0);
    spans = std::move(other.spans);
    columns = std::move(other.columns);
    chosen = std::move(other.chosen);
    room = std::move(other.room);
    records = std::exchange(other.records, nullptr);
    capacity = std::exchange(other.capacity, 0);
    count = std::exchange(other.count, 0);
  }
  return *this;
}

HeldKeys::~HeldKeys() {
  if (map != nullptr) ::munmap(map, mapBytes);
}

namespace {

// Keys that hold nothing, for `spans`.
HeldKeys noKeys(const std::vector<KeySpan>& spans) {
  HeldKeys held;
  held.spans = spans;
  held.columns.assign(spans.size(), HeldColumn{nullptr, 0, nullptr, 0});
  for (size_t k = 0; k < spans.size(); ++k) held.columns[k].width = spans[k].bytes;
  return held;
}

// A walk over `records` records: a shared mapping with room for as many
// record numbers and as many keys of each span that fits the budget, the
// columns laid out after the numbers. No room (records null) when no span
// fits or the mapping cannot be had.
HeldKeys roomFor(int len, size_t records, const std::vector<KeySpan>& spans) {
  HeldKeys c = noKeys(spans);
  const std::vector<size_t> chosen = spansThatFit(len, records, spans);
  if (chosen.empty()) return c;
  size_t bytes = records * sizeof(int32_t);
  for (size_t k : chosen) bytes += records * size_t(spans[k].bytes);
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return c;
  c.map = map;
  c.mapBytes = bytes;
  c.records = static_cast<int32_t*>(map);
  uint8_t* next = static_cast<uint8_t*>(map) + records * sizeof(int32_t);
  for (size_t k : chosen) {
    c.room.push_back(next);
    next += records * size_t(spans[k].bytes);
  }
  c.chosen = chosen;
  c.capacity = records;
  return c;
}

// The columns of a filled walk.
HeldKeys keysOf(HeldKeys& c) {
  HeldKeys held = std::move(c);
  for (size_t i = 0; i < held.chosen.size(); ++i) {
    const size_t k = held.chosen[i];
    held.columns[k] = HeldColumn{held.records, held.count, held.room[i], held.spans[k].bytes, true};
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

HeldKeys startKeys(int len, int32_t slots, const std::vector<KeySpan>& spans) {
  if (slots < 2) return noKeys(spans);
  return roomFor(len, size_t(slots) - 1, spans);
}

void collectKeys(HeldKeys& c, int32_t n, const uint8_t* rec) {
  if (c.records == nullptr || c.count == c.capacity) return;
  c.records[c.count] = n;
  for (size_t i = 0; i < c.chosen.size(); ++i) {
    const KeySpan& s = c.spans[c.chosen[i]];
    std::memcpy(c.room[i] + c.count * size_t(s.bytes), rec + s.start, size_t(s.bytes));
  }
  ++c.count;
}

HeldKeys finishKeys(HeldKeys& c, int32_t inUse) {
  if (c.records == nullptr || inUse < 2 || c.count != size_t(inUse) - 1) return noKeys(c.spans);
  return keysOf(c);
}

HeldKeys holdKeys(int16_t slot, int32_t inUse, const std::vector<KeySpan>& spans) {
  const isam::FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr || inUse < 2) return noKeys(spans);
  HeldKeys c = roomFor(h->slotLen, size_t(inUse) - 1, spans);
  if (c.records == nullptr || !walkKeys(slot, h->slotLen, inUse, c)) return noKeys(spans);
  return finishKeys(c, inUse);
}

HeldColumn heldColumn(const HeldKeys& held, size_t k, int width) {
  if (k >= held.columns.size() || held.columns[k].keys == nullptr ||
      held.columns[k].width != width)
    return HeldColumn{nullptr, 0, nullptr, width};
  return held.columns[k];
}

}  // namespace repair
