// bt_nav.cpp — walking a database in the order of its current index,
// choosing that index, and checking that data file and index files agree.
//
// The positioning status (btLimit) is one value for the whole process, set
// by every btStart, btEnd, btNext and btPrev on any database:
//   -2  btStart; btPrev that stayed on the first record
//   -1  btEnd; btNext that stayed on the last record
//   -3  btNext or btPrev that reached another record (or found nothing)
//    0  before the first positioning call
#include <cstring>

#include "isam/bt.h"
#include "isam/bt_internal.h"
#include "isam/lio.h"

namespace isam {

namespace {

constexpr int16_t kAtStart = -2;
constexpr int16_t kAtEnd = -1;
constexpr int16_t kMoved = -3;

int16_t positionStatus = 0;

// The key found by a positioning call; not used.
uint8_t keyScratch[kKeyBufLen + 4];

enum class Step { First, Last, Next, Prev };

int16_t btEdge(int16_t handle, void* buffer, Step step) {
  btBegin(step == Step::First ? "btStart" : "btEnd");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  const int16_t slot = e.index[e.curIndex];
  const int32_t r = step == Step::First ? lioFirst(slot, keyScratch) : lioLast(slot, keyScratch);
  positionStatus = step == Step::First ? kAtStart : kAtEnd;
  return btLoad(e, r, buffer);
}

// btNext and btPrev: the entry after or before the current one in the
// current index; btStart when there is no current record. Staying on the
// current record means the end (or the start) was reached.
int16_t btStep(int16_t handle, void* buffer, Step step) {
  const bool next = step == Step::Next;
  btBegin(next ? "btNext" : "btPrev");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  if (e.current == 0) return btStart(handle, buffer);
  const int16_t slot = e.index[e.curIndex];
  const int32_t r = next ? lioNext(slot, keyScratch) : lioPrev(slot, keyScratch);
  positionStatus = r != e.current ? kMoved : (next ? kAtEnd : kAtStart);
  return btLoad(e, r, buffer);
}

}  // namespace

int16_t btLoad(FsysEntry& e, int32_t r, void* buffer) {
  if (r <= 0) return btFail(0, "Search operation failed");
  const int16_t size = lioRecSize(e.data);
  if (lioRead(e.data, r, buffer) != size)
    return btFail(-1, "read failed on record #%ld\n", long(r));
  e.current = r;
  std::memcpy(e.record, buffer, size_t(size));
  return 1;
}

int16_t btStart(int16_t handle, void* buffer) { return btEdge(handle, buffer, Step::First); }
int16_t btEnd(int16_t handle, void* buffer) { return btEdge(handle, buffer, Step::Last); }

int16_t btNext(int16_t handle, void* buffer) { return btStep(handle, buffer, Step::Next); }
int16_t btPrev(int16_t handle, void* buffer) { return btStep(handle, buffer, Step::Prev); }

int16_t btLimit() { return positionStatus; }

int16_t btSelect(int16_t handle, int16_t k) {
  btBegin("btSelect");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  if (k < 0 || k >= e.nIndex)
    return btFail(-1, "key given is out of range (0 <= keyNum < %d", e.nIndex);
  e.curIndex = k;
  if (lioCount(e.index[0]) != 0) return btReposition(handle, e.current);
  return 1;
}

int32_t btSize(int16_t handle) {
  btSetOperation("btSize");
  if (!btCheckHandle(handle - 1)) return -1;
  const FsysEntry& e = fsys[handle - 1];
  const int32_t c = lioCount(e.index[0]);
  for (int i = 1; i < e.nIndex; ++i)
    if (lioCount(e.index[i]) != c) return btFail(-1, "Indices out of sync");
  // Compared in 64 bits: a damaged index header may hold the largest count.
  if (int64_t(lioCount(e.data)) != int64_t(c) + 1) return btFail(-1, "Data file out of sync");
  return c;
}

}  // namespace isam
