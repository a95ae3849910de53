// page_stack.cpp — the page stack: the key buffers of the nodes in use
// during one B-tree operation, and the B-tree work areas.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isam/nod.h"
#include "isam/page_cache.h"

namespace isam {

BtreeWork nodWork;

namespace {

// The page stack: buffers of the nodes in use during one B-tree operation.
// Buffers come from a fixed pool big enough for the largest node, so no
// operation allocates; a slot is in use until nodFreeAll.
constexpr int kNodeBufLen = kNodeEntries * (kMaxStoredKey + 1);
int16_t nodStack[kPageStackSlots];  // in-use flag of each slot
uint8_t nodPool[kPageStackSlots][kNodeBufLen];

}  // namespace

void nodInitWork() {
  std::memset(&nodWork, 0, sizeof nodWork);
  std::memset(nodStack, 0, sizeof nodStack);
  cacheReset();
}

uint8_t* nodAlloc(int size) {
  if (size < 0 || size > kNodeBufLen) {
    std::fputs("nodAlloc: can't allocate any more space\n\n", stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  for (int i = 0; i < kPageStackSlots; ++i) {
    if (nodStack[i] == 0) {
      nodStack[i] = 1;
      std::memset(nodPool[i], 0, size_t(size));
      return nodPool[i];
    }
  }
  std::fputs("nodAlloc: no page stack space left\n\n", stdout);
  std::fflush(stdout);
  std::exit(255);
}

int32_t nodFailed() {
  nodFreeAll();
  return -1;
}

void nodFreeAll() {
  for (int i = 0; i < kPageStackSlots; ++i) {
    nodStack[i] = 0;
  }
}

}  // namespace isam
