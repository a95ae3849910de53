// node_codec.cpp — the conversion between index pages and NODEs, and the
// 3-byte numbers that pages hold.
#include <cstring>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"
#include "isam/page_cache.h"

namespace isam {

bool nodKeyLenValid(const FILEHDR& h) {
  return h.type != kDataType && h.size >= (h.dups != 0 ? 4 : 1) && h.size <= kMaxStoredKey;
}

bool nodPageGeometry(int16_t slot, int& keyLen, int& pageLen) {
  const FILEHDR* h = lioHeaderOf(slot);
  if (h == nullptr || !nodKeyLenValid(*h)) return false;
  keyLen = h->size;
  pageLen = h->slotLen;
  return pageLen == lioPageLen(keyLen);
}

void lioPut3(uint32_t v, uint8_t* dst) { put24be(dst, v); }
uint32_t lioGet3(const uint8_t* src) { return get24be(src); }

bool nodPageValid(int16_t slot, int32_t page) {
  const FILEHDR* h = lioHeaderOf(slot);
  // Pages beyond the end of the file fail at their read.
  return h != nullptr && h->type != kDataType && nodPageInRange(page);
}

uint8_t* nodTreePage(int16_t slot, int32_t page, int pageLen) {
  if (!nodPageInRange(page)) return nullptr;
  uint8_t* img = cacheGetPage(slot, page, pageLen);
  // A page of the tree holds 1 to 14 entries; anything else is a freed page
  // or damage.
  if (img == nullptr || img[kPageCount] < 1 || img[kPageCount] > kNodeEntries) return nullptr;
  return img;
}

const uint8_t* nodPageImage(int16_t slot, int32_t page, int& keyLen) {
  int pageLen = 0;
  // A right geometry means an index slot, so the page is valid when in range.
  if (!nodPageGeometry(slot, keyLen, pageLen)) return nullptr;
  return nodTreePage(slot, page, pageLen);
}

int16_t nodRead(int16_t slot, int32_t page, NODE& node) {
  int keyLen = 0;
  const uint8_t* img = nodPageImage(slot, page, keyLen);
  if (img == nullptr) return -1;
  const int count = img[kPageCount];
  uint8_t* buf = nodAlloc(kNodeEntries * (keyLen + 1));
  node.count = int16_t(count);
  node.leftmost = int32_t(lioGet3(img + kPageLeftmost));
  for (int i = 0; i < kNodeEntries; ++i) {
    NODEENT& e = node.ent[i];
    e.key = buf + i * (keyLen + 1);
    if (i < count) {
      const uint8_t* p = nodEntryAt(img, keyLen, i);
      std::memcpy(e.key, p, size_t(keyLen));
      e.child = int32_t(lioGet3(p + nodChildAt(keyLen)));
      e.recno = int32_t(lioGet3(p + nodRecnoAt(keyLen)));
    }
  }
  return 0;
}

int16_t nodWrite(int16_t slot, int32_t page, const NODE& node) {
  int keyLen = 0;
  int pageLen = 0;
  if (!nodPageGeometry(slot, keyLen, pageLen) || node.count < 0 || node.count > kNodeEntries ||
      page < 1)
    return -1;
  uint8_t* img = cachePutPage(slot, page, pageLen);
  if (img == nullptr) return -1;
  img[kPageCount] = uint8_t(node.count);
  lioPut3(uint32_t(node.leftmost), img + kPageLeftmost);
  for (int i = 0; i < node.count; ++i) {
    const NODEENT& e = node.ent[i];
    uint8_t* p = nodEntryAt(img, keyLen, i);
    std::memcpy(p, e.key, size_t(keyLen));
    lioPut3(uint32_t(e.child), p + nodChildAt(keyLen));
    lioPut3(uint32_t(e.recno), p + nodRecnoAt(keyLen));
  }
  return 0;
}

void nodCopy(int16_t slot, NODEENT& dst, const NODEENT& src) {
  const FILEHDR* h = lioHeaderOf(slot);
  if (dst.key != src.key) std::memcpy(dst.key, src.key, size_t(h->size));
  dst.recno = src.recno;
  dst.child = src.child;
}

}  // namespace isam
