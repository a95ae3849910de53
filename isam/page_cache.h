// page_cache.h — the size of the page cache and its operations besides
// lioGetPage, lioPutPage and lioFlushPages. Internal to the ISAM engine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

// Memory the page cache may hold: the page images and their bookkeeping
// (the hash heads, about two per entry, and a 256 KiB area for the writes of
// a flush come on top). The number of pages follows from it; the bytes of
// every file are the same whatever it is. 48 MiB hold every index of a
// million contacts while dbmend builds it; the cache takes its memory when
// it is first used, the images in chunks as it holds more pages, so smaller
// databases take less and a program that holds no page takes none. A cache
// that cannot get the memory for its first page ends the process with
// "page cache: can't allocate N bytes" and exit status 255; one that cannot
// get more goes on with the pages it has.
constexpr size_t kCacheBudget = size_t(48) << 20;

// An index file being filled from nothing: its pages, numbered densely
// from 1 as they are allocated, are held in one array by page number
// (anonymous memory taken as the pages come, at most kWholeBudget) until
// its header is written, and then written back in one transfer. A page the
// array cannot hold (read past the pages held, put past the next one, or
// past its room) writes back the pages held and leaves the file to the cache
// from then on; so does another file held whole. False (the cache as
// usual) when the file is not an empty index or the memory cannot be had.
// The bytes of every file are the same either way.
constexpr size_t kWholeBudget = size_t(256) << 20;
bool cacheHoldWhole(int16_t slot);

// For tests: true while `slot`'s pages are held whole.
bool cacheHoldsWhole(int16_t slot);

// lioGetPage and lioPutPage for a caller that has checked the index's page
// geometry (nodPageGeometry) and hands over its page length; page >= 1.
uint8_t* cacheGetPage(int16_t slot, int32_t page, int pageLen);
uint8_t* cachePutPage(int16_t slot, int32_t page, int pageLen);

// Marks an image that cacheGetPage handed out, and that is still valid, as
// changed in place: it is written back like one from cachePutPage.
void cacheSetDirty(const uint8_t* image);

// Empties every entry without writing anything back; run by lioInit.
void cacheReset();

// Writes back the dirty pages of one index file in page order and drops all
// of its pages from the cache; the pages of other files stay. -1 when a
// page was not written (the file then failed, and keeps its mark).
int16_t cacheFlushFile(int16_t slot);

// Drops the pages of one file from the cache without writing any.
void cacheDropFile(int16_t slot);

// For a process that caches the pages of one index from now on (a worker
// that builds it): forgets every cached page without writing any and gives
// back the images, and sizes the images it takes from then on to the first
// page it is asked for, so that its memory follows that index's page length
// rather than the longest one. A longer page later writes back every cached
// page, empties the cache and makes the images hold any page again. The
// bytes of every file are the same either way.
void cacheFitImages();

// For tests: the bytes of each image (0 after cacheFitImages until the
// first page).
int cacheImageLen();

// The number of pages the cache holds at most, now and as the budget
// allows.
int cacheCapacity();
int cacheBudgetCapacity();

// For tests: the number of hash buckets. Pages p and p + cacheBucketCount()
// of one file share a bucket.
int32_t cacheBucketCount();

// For tests: writes back and empties the cache, then lets it hold at most
// entryCount pages (1 up to what the budget allows), and an index held whole
// as many (the budget's share when entryCount is what the budget allows).
// -1 when the count is out of range or the write-back fails.
int16_t cacheSetCapacity(int entryCount);

}  // namespace isam
