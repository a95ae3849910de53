// record_cache.h — the read cache of data records. Internal to the ISAM
// engine: lioRead, lioWriteSlots, the opens and lioFlush are its callers.
//
// A data file's slots are cached in blocks of adjacent slots: block b of a
// file whose slots are L bytes long holds the K = kRecordBlockBytes / L
// slots b * K + 1 to b * K + K, read with one pread. Blocks are kept in
// least-recently-used order up to kRecordCacheBudget bytes over all files;
// the memory of a block is taken when the cache first needs it, so a program
// that reads few records holds few blocks.
//
// Writes go through: every write of slots still reaches the file at once
// and answers its own result, and a cached copy of a slot it wrote is
// updated (or dropped when the write failed, so that the next read asks the
// file). A file's blocks are dropped when it is flushed or closed. A file
// that is open in two slots of the file table at once is not cached in
// either (writes through one would not reach the other's blocks).
//
// A read that the cache cannot answer, because the block read fails or the
// slot lies beyond what the block read brought (the end of the file), is
// made again for the one record alone, as without the cache: the call
// fails exactly when that read fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

constexpr size_t kRecordCacheBudget = size_t(16) << 20;
constexpr size_t kRecordBlockBytes = size_t(16) << 10;
constexpr int kRecordCacheBlocks = int(kRecordCacheBudget / kRecordBlockBytes);

// Reads slot n (1 or more) of slotLen bytes of the data file open in
// file-table slot `slot` on descriptor fd into buf; true when all of it was
// read.
bool recordRead(int16_t slot, int fd, int slotLen, int32_t n, void* buf);

// After a write of `count` slots from slot `first` on, taken from buf:
// `whole` when the write put all of them.
void recordWritten(int16_t slot, int slotLen, int32_t first, int32_t count, const void* buf,
                   bool whole);

// A file was opened (or opened again) in `slot` on descriptor fd: its reads
// may be cached from now on, unless the same file is open in another slot.
void recordAdopt(int16_t slot, int fd);
// Drops the blocks of `slot`; its reads are no longer cached.
void recordForget(int16_t slot);
// Drops every block and releases their memory; run by lioInit.
void recordReset();

// For tests: drops every block and lets the cache hold at most
// blocks blocks (1 up to kRecordCacheBlocks); false when out of range.
bool recordSetCapacity(int blocks);
// Blocks held now for `slot`, and over all files.
int recordBlocksOf(int16_t slot);
int recordBlocksHeld();

}  // namespace isam
