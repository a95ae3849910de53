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
#include <type_traits>

#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/nod.h"

namespace isam {

namespace {

// a-z as A-Z, every other byte as it is; one unsigned comparison and no branch.
inline uint8_t upper(uint8_t c) { return uint8_t(c - (uint8_t(c - 'a') < 26 ? 'a' - 'A' : 0)); }

int32_t suffixOf(const uint8_t* key, int callerLen) { return int32_t(get24be(key + callerLen)); }

// The ways of comparing callers' keys, one per key type. A number is read
// only from a key as long as the number: a damaged catalog may give a
// numeric type to a shorter key, which is then compared byte by byte and
// never read past its end.
enum class Order { kText, kTextNoCase, kInt16Diff, kUnsigned16, kUnsigned32 };

Order orderOf(int16_t len, int16_t type) {
  switch (type & 15) {
    case 1:
      return Order::kTextNoCase;
    case 3:
      return len >= 2 ? Order::kInt16Diff : Order::kText;
    case 8:
      return len >= 2 ? Order::kUnsigned16 : Order::kText;
    case 4:
    case 9:
      return len >= 4 ? Order::kUnsigned32 : Order::kText;
    default:
      return Order::kText;
  }
}

// Calls f with the order as a compile-time constant
// (std::integral_constant<Order, ...>), so that each order has code of its own.
template <typename F>
auto withOrder(Order order, F f) {
  switch (order) {
    case Order::kInt16Diff:
      return f(std::integral_constant<Order, Order::kInt16Diff>{});
    case Order::kUnsigned16:
      return f(std::integral_constant<Order, Order::kUnsigned16>{});
    case Order::kUnsigned32:
      return f(std::integral_constant<Order, Order::kUnsigned32>{});
    case Order::kTextNoCase:
      return f(std::integral_constant<Order, Order::kTextNoCase>{});
    case Order::kText:
      break;
  }
  return f(std::integral_constant<Order, Order::kText>{});
}

// The high bit of each byte of w that is 0; exact for the first such byte
// in memory order (w loaded little-endian), which is all that is asked of it.
inline uint64_t zeroBytes(uint64_t w) { return (w - 0x0101010101010101u) & ~w & 0x8080808080808080u; }

// Byte by byte over n bytes of two texts: the order of the first bytes that
// differ (ignoring letter case when asked), 0 at a common terminator or when
// the n bytes are alike.
template <bool kNoCase>
inline int16_t compareTextBytes(const uint8_t* x, const uint8_t* y, int n) {
  for (int i = 0; i < n; ++i) {
    if (x[i] == y[i]) {
      if (x[i] == 0) return 0;
      continue;
    }
    if constexpr (kNoCase) {
      // Different bytes, so not both terminators; equal only when they are
      // one letter in two cases.
      const uint8_t cx = upper(x[i]);
      const uint8_t cy = upper(y[i]);
      if (cx != cy) return cx > cy ? 1 : -1;
    } else {
      return x[i] > y[i] ? 1 : -1;
    }
  }
  return 0;
}

// The order of two callers' keys of len bytes. Texts end at their
// terminator or after len bytes, and past a terminator a text reads as
// zeros. So the first terminator decides: against a byte of the other text
// it is the smaller, against the other's terminator both read as zeros to
// the end and are equal. With kWhole both keys are known to have all len
// bytes (stored keys and the search key), and eight equal bytes without a
// terminator are passed over at once; otherwise nothing past a terminator
// is read.
template <Order kOrder, bool kWhole>
inline int16_t compareKeys(int len, const uint8_t* x, const uint8_t* y) {
  if constexpr (kOrder == Order::kInt16Diff) {
    return int16_t(uint16_t(get16(x) - get16(y)));
  } else if constexpr (kOrder == Order::kUnsigned16) {
    const uint16_t u = get16(x), v = get16(y);
    return u > v ? 1 : (u < v ? -1 : 0);
  } else if constexpr (kOrder == Order::kUnsigned32) {
    const uint32_t u = get32(x), v = get32(y);
    return u > v ? 1 : (u < v ? -1 : 0);
  } else {
    constexpr bool kNoCase = kOrder == Order::kTextNoCase;
    int i = 0;
    if constexpr (kWhole) {
      if (len >= 8) {
        // Eight bytes at a time, the first difference found at once; the
        // last eight may overlap bytes already passed, which were alike and
        // no terminator, and so decide nothing again.
        for (;; i += 8) {
          if (i + 8 > len) i = len - 8;
          uint64_t a = 0, b = 0;
          std::memcpy(&a, x + i, 8);
          std::memcpy(&b, y + i, 8);
          const uint64_t diff = a ^ b;
          const uint64_t zeros = zeroBytes(a);
          if (diff == 0) {
            if (zeros != 0) return 0;
            if (i + 8 == len) return 0;
            continue;
          }
          const int at = __builtin_ctzll(diff) >> 3;
          // A terminator before the first difference is a common one.
          if (zeros != 0 && (__builtin_ctzll(zeros) >> 3) < at) return 0;
          const uint8_t cx = kNoCase ? upper(x[i + at]) : x[i + at];
          const uint8_t cy = kNoCase ? upper(y[i + at]) : y[i + at];
          if (cx != cy) return cx > cy ? 1 : -1;
          // One letter in two cases: the bytes after it decide.
          i += at + 1;
          break;
        }
      }
    }
    return compareTextBytes<kNoCase>(x + i, y + i, len - i);
  }
}

}  // namespace

int16_t lioKeyCmp(int16_t len, const void* a, const void* b, int16_t type) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  return withOrder(orderOf(len, type), [&](auto order) { return compareKeys<decltype(order)::value, false>(len, x, y); });
}

namespace {

// The order of a search key k1 against a stored key k2 of an index, with
// the sequence suffix when the index allows duplicates. In insert mode a
// search key still carrying suffix 0 that meets an equal caller's key takes
// the next sequence number and so sorts after every key of its group.
template <Order kOrder, bool kDups>
inline int16_t compareStoredAs(FILEHDR* h, int callerLen, uint8_t* k1, const uint8_t* k2) {
  const int16_t r = compareKeys<kOrder, true>(callerLen, k1, k2);
  if constexpr (!kDups) {
    return r;
  } else {
    if (r != 0) return r;
    if (nodWork.insertMode != 0 && suffixOf(k1, callerLen) == 0) {
      // The counter's low 24 bits are the suffix; 0 belongs to a group's
      // first key, so the wrap skips it. Counted modulo 2^32, so that the
      // counter of a damaged header stays defined.
      uint32_t next = uint32_t(h->sequence) + 1;
      if ((next & kMaxSequence) == 0) next += 1;
      h->sequence = int32_t(next);
      put24be(k1 + callerLen, next & kMaxSequence);
      return 1;
    }
    const int32_t s1 = suffixOf(k1, callerLen), s2 = suffixOf(k2, callerLen);
    return s1 > s2 ? 1 : (s1 < s2 ? -1 : 0);
  }
}

// nodCompare with the index's header and caller's key length at hand.
int16_t compareStored(FILEHDR* h, int16_t callerLen, uint8_t* k1, const uint8_t* k2) {
  return withOrder(orderOf(callerLen, h->type), [&](auto order) {
    return h->dups != 0 ? compareStoredAs<decltype(order)::value, true>(h, callerLen, k1, k2)
                        : compareStoredAs<decltype(order)::value, false>(h, callerLen, k1, k2);
  });
}

}  // namespace

int16_t nodCompare(int16_t slot, uint8_t* k1, const uint8_t* k2) {
  return compareStored(lioHeaderOf(slot), lioKeyLen(slot), k1, k2);
}

namespace {

// The order of two keys held in an index, suffix included.
template <Order kOrder, bool kDups>
int16_t compareHeldAs(const FILEHDR& h, const uint8_t* k1, const uint8_t* k2) {
  const int callerLen = callerKeyLen(h.size, kDups);
  const int16_t r = compareKeys<kOrder, true>(callerLen, k1, k2);
  if (!kDups || r != 0) return r;
  const int32_t s1 = suffixOf(k1, callerLen), s2 = suffixOf(k2, callerLen);
  return s1 > s2 ? 1 : (s1 < s2 ? -1 : 0);
}

}  // namespace

HeldCompare nodHeldCompareFor(const FILEHDR& h) {
  const int callerLen = callerKeyLen(h.size, h.dups != 0);
  return withOrder(orderOf(int16_t(callerLen), h.type), [&](auto o) -> HeldCompare {
    return h.dups != 0 ? compareHeldAs<decltype(o)::value, true> : compareHeldAs<decltype(o)::value, false>;
  });
}

namespace {

// The halving search for the search key over `count` keys, key i at
// keyAt(i), with the comparison `cmp`. The bounds are kept in locals and
// given to the caller at the end, so that they stay in registers across the
// comparisons' reads of key bytes.
template <typename KeyAt, typename Compare>
inline int16_t halve(int count, KeyAt keyAt, Compare cmp, int& midOut, int& hiOut) {
  int lo = 0;
  int hi = count - 1;
  int mid = 0;
  int16_t c = 0;
  do {
    mid = int(unsigned(lo + hi) >> 1);  // lo <= hi, both from 0 on
    c = cmp(keyAt(mid));
    if (c <= 0) hi = mid - 1;
    if (c >= 0) lo = mid + 1;
  } while (hi >= lo);
  midOut = mid;
  hiOut = hi;
  return c;
}

// The halving search of a page image with the comparison fixed at compile
// time.
template <Order kOrder, bool kDups>
int16_t searchPageAs(FILEHDR& h, const uint8_t* img, int& mid, int& hi) {
  const int keyLen = h.size;
  const int callerLen = callerKeyLen(keyLen, kDups);
  const auto keyAt = [&](int i) { return nodEntryAt(img, keyLen, i); };
  const auto cmp = [&](const uint8_t* k) {
    return compareStoredAs<kOrder, kDups>(&h, callerLen, nodWork.searchKey, k);
  };
  return halve(img[0], keyAt, cmp, mid, hi);
}

}  // namespace

int16_t nodHalve(int16_t slot, NODE& node, int& mid, int& hi) {
  FILEHDR* h = lioHeaderOf(slot);
  const int16_t callerLen = lioKeyLen(slot);
  const auto keyAt = [&](int i) { return node.ent[i].key; };
  const auto cmp = [&](const uint8_t* k) { return compareStored(h, callerLen, nodWork.searchKey, k); };
  return halve(node.count, keyAt, cmp, mid, hi);
}

PageSearch nodPageSearchFor(const FILEHDR& h) {
  const int callerLen = callerKeyLen(h.size, h.dups != 0);
  const Order order = orderOf(int16_t(callerLen), h.type);
  return withOrder(order, [&](auto o) -> PageSearch {
    return h.dups != 0 ? searchPageAs<decltype(o)::value, true> : searchPageAs<decltype(o)::value, false>;
  });
}

namespace {

// ---- keys as words that order as they do ----

// The high bit of every byte of w that is 0, exactly.
inline uint64_t zeroBytesExact(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  return ~(((w & kLow7) + kLow7) | w) & 0x8080808080808080u;
}

// upper() on each byte of w: a-z as A-Z, every other byte as it is. No
// carry crosses a byte.
inline uint64_t foldWord(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  const uint64_t low = w & kLow7;
  const uint64_t fromA = low + 0x1F1F1F1F1F1F1F1Fu;  // high bit set: at least 'a'
  const uint64_t pastZ = low + 0x0505050505050505u;  // high bit set: past 'z'
  const uint64_t lower = fromA & ~pastZ & ~w & 0x8080808080808080u;
  return w - (lower >> 2);  // 0x80 >> 2: from a to A
}

// Eight bytes from p, the first the least significant: one load on a
// little-endian host.
inline uint64_t eightBytes(const uint8_t* p) {
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
         uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56;
}

// The n bytes (1..7) from p as a word, the first the least significant.
inline uint64_t fewBytes(const uint8_t* p, int n) {
  uint64_t w = 0;
  for (int b = 0; b < n; ++b) w |= uint64_t(p[b]) << (8 * b);
  return w;
}

// A text as the order reads it: letters folded when case is ignored, the
// bytes from its terminator on as zeros (so are those past callerLen), most
// significant byte first, eight to a word.
template <bool kNoCase>
void textWords(const uint8_t* key, int callerLen, uint64_t* out) {
  uint64_t alive = ~uint64_t(0);  // no terminator in the words before
  for (int j = 0; j * 8 < callerLen; ++j) {
    // Eight whole bytes, or the last few: read as the eight bytes that end
    // the key, shifted down, when the key has eight.
    const int rest = callerLen - 8 * j;
    uint64_t w = 0;
    if (rest >= 8)
      w = eightBytes(key + 8 * j);
    else if (callerLen >= 8)
      w = eightBytes(key + callerLen - 8) >> (8 * (8 - rest));
    else
      w = fewBytes(key, rest);
    // Bytes past the key are zeros here, as the order reads them.
    const uint64_t zeros = zeroBytesExact(w);
    const uint64_t before = ((zeros & (0 - zeros)) >> 7) - 1;  // the bytes before the first zero
    out[j] = __builtin_bswap64((kNoCase ? foldWord(w) : w) & before & alive);
    alive &= 0 - uint64_t(zeros == 0);
  }
}

template <Order kOrder>
void orderWordsAs(const uint8_t* key, int callerLen, uint64_t* out) {
  if constexpr (kOrder == Order::kText || kOrder == Order::kTextNoCase) {
    textWords<kOrder == Order::kTextNoCase>(key, callerLen, out);
  } else if constexpr (kOrder == Order::kUnsigned32) {
    out[0] = get32(key);
  } else {
    out[0] = get16(key);
  }
}

}  // namespace

bool nodOrderWordsFor(const FILEHDR& h, OrderWords& words) {
  if (!nodKeyLenValid(h)) return false;
  const int callerLen = h.dups != 0 ? h.size - 3 : h.size;
  const Order order = orderOf(int16_t(callerLen), h.type);
  words.callerLen = callerLen;
  switch (order) {
    case Order::kInt16Diff:
      return false;  // no order: the difference wraps
    case Order::kUnsigned16:
      words = OrderWords{1, callerLen, orderWordsAs<Order::kUnsigned16>};
      return true;
    case Order::kUnsigned32:
      words = OrderWords{1, callerLen, orderWordsAs<Order::kUnsigned32>};
      return true;
    case Order::kTextNoCase:
      words = OrderWords{(callerLen + 7) / 8, callerLen, orderWordsAs<Order::kTextNoCase>};
      return true;
    case Order::kText:
      break;
  }
  words = OrderWords{(callerLen + 7) / 8, callerLen, orderWordsAs<Order::kText>};
  return true;
}

}  // namespace isam
