// record_cache.h — the read cache of data records. Internal to the ISAM
// engine: lioRead, lioWriteSlots, the opens and lioFlush are its callers.
//
// A data file's slots are cached in blocks of adjacent slots: block b of a
// file whose slots are L bytes long holds the K = kRecordBlockBytes / L
// slots b * K + 1 to b * K + K, read with one pread. Blocks are kept in
// least-recently-used order up to kRecordCacheBudget bytes over all files;
// the memory of the blocks is taken when the cache first needs it, 2 MiB
// (128 blocks) at a time, so a program that reads few records holds little.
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
//
// Writes held back: while gathering is on (a process-wide switch, off at
// the start), a write of slots of a cached data file may instead be held
// in a window of kHeldBytes of that file's slots around it, together with
// the later writes that fall in the window; they go to the file when a
// write outside the window comes, and whenever the storage layer asks for
// it (recordWriteHeld: before every header write, flush, close, read of
// many slots and size of the file): each run of held slots with one pwrite,
// a run going on over the slots between held ones that the cache has (the
// bytes they have on disk, written again). Reads see the held
// bytes: a held slot is read from the buffer, and a block read from the
// file takes the held slots over what it brought. A held write that fails
// when it is made is answered by the next call that asks for it (-1), and
// the storage layer fails the file then. At the end of the process (exit
// or a return from main) whatever is still held is written.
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
// may be cached from now on, unless the same file is open in another slot
// (whose held slots are written then).
void recordAdopt(int16_t slot, int fd);
// Drops the blocks of `slot`, and what is held for it without writing it
// (the storage layer writes it first); its reads are no longer cached.
void recordForget(int16_t slot);
// Drops every block and releases their memory, and forgets what is held
// without writing it (a forked process leaves those writes to its parent);
// run by lioInit and lioDropCaches.
void recordReset();

// Room for the window of held slots of one file.
constexpr size_t kHeldBytes = size_t(1) << 20;

// Turns gathering on or off; off writes what every file holds (a failure
// is answered by that file's next recordWriteHeld or recordHold).
void recordSetGathering(bool on);
// A write of `count` slots from slot `first` on, taken from buf, for the
// data file open in `slot` on fd: 1 when it is held (and the cached blocks
// updated as by recordWritten), 0 when it is not and the caller writes it
// itself, -1 when slots held before could not be written (this write is not
// made either).
int recordHold(int16_t slot, int fd, int slotLen, int32_t first, int32_t count, const void* buf);
// Writes the slots held for `slot`: 0, or -1 when that write, or an earlier
// one of held slots that nobody has answered yet, failed.
int recordWriteHeld(int16_t slot);
// Slots held for `slot` now (for tests).
int32_t recordHeldSlots(int16_t slot);

// For tests: drops every block and lets the cache hold at most
// blocks blocks (1 up to kRecordCacheBlocks); false when out of range.
bool recordSetCapacity(int blocks);
// Blocks held now for `slot`, and over all files.
int recordBlocksOf(int16_t slot);
int recordBlocksHeld();

}  // namespace isam
