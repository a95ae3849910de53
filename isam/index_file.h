// index_file.h — the calls on an index file: its pages through the page
// cache, their 3-byte numbers, and the B-tree operations (search, insertion,
// cursor moves, deletion) on its keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

// ---- index pages ----
uint8_t* lioGetPage(int16_t slot, int32_t page);
uint8_t* lioPutPage(int16_t slot, int32_t page);
int16_t lioFlushPages();
void lioPut3(uint32_t v, uint8_t* dst);
uint32_t lioGet3(const uint8_t* src);

// ---- B-tree operations on an index file ----
// Keys are stored keys (the header's size field bytes); `out` buffers receive
// the caller's part of a key (lioKeyLen bytes, at least 20 bytes of room).
int16_t lioKeyCmp(int16_t len, const void* a, const void* b, int16_t type);
int32_t lioSearch(int16_t slot, const void* key, int32_t recno);
int32_t lioInsert(int16_t slot, const void* key, int32_t recno);
// lioInsert for a caller that fills an index key after key and places no
// cursor in between (dbmend's index builds): after a split the cursor is not
// searched again, so it is left where the insertion put it. Every page,
// counter and suffix is as lioInsert leaves them; the last key of such a run
// goes through lioInsert, so that the cursor written with the header is too.
int32_t lioInsertKey(int16_t slot, const void* key, int32_t recno);
// For an empty index about to be filled (dbmend's index builds): its pages
// are held in memory by page number until its header is written, then
// written in one transfer (page_cache.h). False when they cannot be; the
// cache holds them then. The bytes of the file are the same either way.
bool lioHoldWhole(int16_t slot);
// Fills an empty index with duplicates allowed with `count` keys, key i's
// caller's part at keys + i * width and its record number recnos[i]: every
// page, counter and suffix as lioInsertKey of keys 0..count-2 and lioInsert
// of the last leave them, cursor included. count, or -1: with nothing
// changed when the index, its key type or a record number does not allow it
// or the memory cannot be had (the keys then go in one at a time), with the
// file failed when a page cannot be had.
int32_t lioFillIndex(int16_t slot, const uint8_t* keys, size_t width, const int32_t* recnos, int32_t count);
int32_t lioFind(int16_t slot, const void* key);
int32_t lioSeek(int16_t slot, const void* key, void* out);
int32_t lioFirst(int16_t slot, void* out);
int32_t lioLast(int16_t slot, void* out);
int32_t lioNext(int16_t slot, void* out);
int32_t lioPrev(int16_t slot, void* out);
int32_t lioFindRec(int16_t slot, const void* key, int32_t recno);
int32_t lioDelete(int16_t slot, const void* key);  // key null: the entry under the cursor

}  // namespace isam
