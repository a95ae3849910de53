// key_order.cpp — the order of keys: of callers' keys by key type, and of
// stored keys with their sequence suffix; and the halving search of a node.
//
// Key types (low 4 bits of the index's type word):
//   1      text, case-insensitive (a-z as A-Z), ends at a common terminator
//   3      16-bit integer, by the sign of the 16-bit difference
//   4, 9   unsigned 32-bit integer
//   8      unsigned 16-bit integer
//   other  text, byte by byte, case-sensitive
// In an index with duplicates the stored key is the caller's key followed by
// a 3-byte sequence number (most significant first): the first of a group of
// equal keys gets 0, every later one the header's counter increased by 1, so
// equal keys stay in insertion order and stored keys are distinct.
#include <cstring>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

inline uint8_t upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c; }

int32_t suffixOf(const uint8_t* key, int callerLen) { return int32_t(get24be(key + callerLen)); }

}  // namespace

int16_t lioKeyCmp(int16_t len, const void* a, const void* b, int16_t type) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  // A number is read only from a key as long as the number: a damaged
  // catalog may give a numeric type to a shorter key, which is then
  // compared byte by byte and never read past its end.
  const int width = (type & 15) == 3 || (type & 15) == 8 ? 2 : ((type & 15) == 4 || (type & 15) == 9 ? 4 : 0);
  switch (len >= width ? (type & 15) : 0) {
    case 3:
      return int16_t(uint16_t(get16(x) - get16(y)));
    case 4:
    case 9: {
      uint32_t u = get32(x), v = get32(y);
      return u > v ? 1 : (u < v ? -1 : 0);
    }
    case 8: {
      uint16_t u = get16(x), v = get16(y);
      return u > v ? 1 : (u < v ? -1 : 0);
    }
    default: {
      // Texts end at their terminator or after len bytes; nothing past either
      // is read, and past a terminator a text reads as zeros. So the first
      // terminator decides: against a byte of the other text it is the
      // smaller, against the other's terminator both read as zeros to the
      // end and are equal.
      if ((type & 15) == 1) {
        for (int i = 0; i < len; ++i) {
          if (x[i] == y[i]) {
            if (x[i] == 0) return 0;
            continue;
          }
          // Different bytes, so not both terminators; equal only when they
          // are one letter in two cases.
          const uint8_t cx = upper(x[i]);
          const uint8_t cy = upper(y[i]);
          if (cx != cy) return cx > cy ? 1 : -1;
        }
        return 0;
      }
      for (int i = 0; i < len; ++i) {
        if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
        if (x[i] == 0) return 0;
      }
      return 0;
    }
  }
}

namespace {

// nodCompare with the index's header and caller's key length at hand.
int16_t compareStored(FILEHDR* h, int16_t callerLen, uint8_t* k1, const uint8_t* k2) {
  int16_t r = lioKeyCmp(callerLen, k1, k2, h->type);
  if (h->dups == 0 || r != 0) return r;
  if (nodWork.insertMode != 0 && suffixOf(k1, callerLen) == 0) {
    // The counter's low 24 bits are the suffix; 0 belongs to a group's first
    // key, so the wrap skips it. Counted modulo 2^32, so that the counter of
    // a damaged header stays defined.
    uint32_t next = uint32_t(h->sequence) + 1;
    if ((next & 0xFFFFFFu) == 0) next += 1;
    h->sequence = int32_t(next);
    put24be(k1 + callerLen, next & 0xFFFFFFu);
    return 1;
  }
  int32_t s1 = suffixOf(k1, callerLen), s2 = suffixOf(k2, callerLen);
  return s1 > s2 ? 1 : (s1 < s2 ? -1 : 0);
}

}  // namespace

int16_t nodCompare(int16_t slot, uint8_t* k1, const uint8_t* k2) {
  return compareStored(lioHeaderOf(slot), lioKeyLen(slot), k1, k2);
}

namespace {

// The halving search over `count` keys, key i at keyAt(i).
template <typename KeyAt>
int16_t halve(int16_t slot, int count, KeyAt keyAt, int& mid, int& hi) {
  int lo = 0;
  hi = count - 1;
  mid = 0;
  int16_t c = 0;
  FILEHDR* h = lioHeaderOf(slot);
  const int16_t callerLen = lioKeyLen(slot);
  do {
    mid = (lo + hi) / 2;
    c = compareStored(h, callerLen, nodWork.searchKey, keyAt(mid));
    if (c <= 0) hi = mid - 1;
    if (c >= 0) lo = mid + 1;
  } while (hi >= lo);
  return c;
}

}  // namespace

int16_t nodHalve(int16_t slot, NODE& node, int& mid, int& hi) {
  return halve(slot, node.count, [&](int i) { return node.ent[i].key; }, mid, hi);
}

int16_t nodHalvePage(int16_t slot, const uint8_t* img, int keyLen, int& mid, int& hi) {
  const auto keyAt = [&](int i) { return img + 4 + i * (keyLen + 6); };
  return halve(slot, img[0], keyAt, mid, hi);
}

}  // namespace isam
