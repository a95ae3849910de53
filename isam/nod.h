// nod.h — the node level of the B-tree, shared by insertion, search and
// deletion. Internal to the ISAM engine.
//
// The page layout is told in format.h.
#pragma once

#include <cstdint>

#include "isam/lio.h"

namespace isam {

constexpr int kPageStackSlots = 20;  // key buffers of the nodes of one operation

// Entry i of a page image whose stored keys are k bytes long.
inline uint8_t* nodEntryAt(uint8_t* img, int k, int i) { return img + kPageHead + i * nodEntryLen(k); }
inline const uint8_t* nodEntryAt(const uint8_t* img, int k, int i) {
  return img + kPageHead + i * nodEntryLen(k);
}

struct NODEENT {
  uint8_t* key;  // points into the node's key buffer (or a buffer of its own)
  int32_t recno;
  int32_t child;
};

struct NODE {
  int16_t count;
  int32_t leftmost;
  NODEENT ent[kNodeEntries];
};

// Process-wide B-tree work areas, shared by every index.
struct BtreeWork {
  uint8_t searchKey[kCurKeyLen];
  int32_t found;
  int16_t insertMode;
  int16_t pending;
  NODE root;
};
extern BtreeWork nodWork;

// Clears the work areas and the page stack; run by lioInit.
void nodInitWork();

// Page stack: key buffers of the nodes in use during one B-tree operation.
uint8_t* nodAlloc(int size);
void nodFreeAll();

// The stored key length of an index header is one the key buffers hold:
// 1..20 bytes, and with duplicates at least 4 (a caller's byte and the
// 3-byte suffix). Anything else is a damaged header.
bool nodKeyLenValid(const FILEHDR& h);

// The stored key length and page length of an index, or false when its
// header could not describe a page that fits the page buffers.
bool nodPageGeometry(int16_t slot, int& keyLen, int& pageLen);

// Releases the page stack and answers -1: the end of every failed B-tree
// operation, so that failures on a damaged file cannot exhaust the stack.
int32_t nodFailed();

int16_t nodRead(int16_t slot, int32_t page, NODE& node);
int16_t nodWrite(int16_t slot, int32_t page, const NODE& node);
void nodCopy(int16_t slot, NODEENT& dst, const NODEENT& src);

// Order of two stored keys of the index in `slot`, sequence suffix included;
// in insert mode it may give k1 (the search key) its sequence number.
int16_t nodCompare(int16_t slot, uint8_t* k1, const uint8_t* k2);

// The same order for two keys held in an index (pages, the current key, all
// their bytes there), as outside insert mode: neither key is changed. The
// comparison of the index's key type, chosen once.
using HeldCompare = int16_t (*)(const FILEHDR& h, const uint8_t* k1, const uint8_t* k2);
HeldCompare nodHeldCompareFor(const FILEHDR& h);

// Page numbers an index page can name: 3 bytes, 0 being none.
inline bool nodPageInRange(int32_t page) { return page >= 1 && page <= kMaxSlotNumber; }

// True when `slot` holds an open index file and `page` is a page number an
// index page can store (1..kMaxSlotNumber). It checks neither the file's
// size (a page past the end fails at its read) nor the depth of the cursor
// path (its callers keep the path within kMaxDepth).
bool nodPageValid(int16_t slot, int32_t page);

// Search of a node by halving for the search key: answers the last
// comparison; `mid` is the entry last compared, `hi` the last entry less
// than the search key (-1 when there is none). The node holds 1..14 entries.
int16_t nodHalve(int16_t slot, NODE& node, int& mid, int& hi);

// The halving search of a page image (1..14 entries) for the search key,
// with the comparison of the index's key type chosen once: answers and sets
// mid and hi as nodHalve does. The image is only read; in insert mode the
// search key may take its sequence number from the header's counter.
using PageSearch = int16_t (*)(FILEHDR& h, const uint8_t* img, int& mid, int& hi);
PageSearch nodPageSearchFor(const FILEHDR& h);

// The caller's part of an index's keys as `count` words (at most 3) that
// order as the keys do: two keys compare as their words compare, most
// significant word first, and keys the order holds equal have equal words.
// `take` reads the callerLen bytes of a key. False for an index whose key
// type has no such words (the 16-bit difference, which wraps) or whose
// header is damaged.
struct OrderWords {
  int count;
  int callerLen;
  void (*take)(const uint8_t* key, int callerLen, uint64_t* out);
};
constexpr int kMaxOrderWords = (kMaxStoredKey + 7) / 8;
bool nodOrderWordsFor(const FILEHDR& h, OrderWords& words);

// The image of an index page holding 1..14 entries, with the stored key
// length, for a search that needs no NODE; null where nodRead fails. The
// image is valid until the next page of the cache is taken.
const uint8_t* nodPageImage(int16_t slot, int32_t page, int& keyLen);

// nodPageImage for a caller that has checked the index's page geometry
// (nodPageGeometry) and hands over its page length; the image may be changed
// in place (cacheSetDirty). Null when the page number is out of range, the
// read fails or the page does not hold 1..14 entries.
uint8_t* nodTreePage(int16_t slot, int32_t page, int pageLen);

}  // namespace isam
