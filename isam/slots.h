// slots.h — record slots and the deletion chain of a file of the store: slot
// numbers handed out and given back, slots read and written by number (the
// free slot's layout is in format.h).
#pragma once

#include <cstdint>

namespace isam {

bool isDeletionMarker(const uint8_t* slot);  // first five bytes are the marker

int32_t lioAlloc(int16_t slot);
int16_t lioFree(int16_t slot, int32_t n);
int lioRead(int16_t slot, int32_t n, void* buf);         // slot length, or 0
int lioWrite(int16_t slot, int32_t n, const void* buf);  // slot length, or 0
// Writes `count` adjacent slots from slot `first` on in one transfer, the
// mark first as lioWrite does: count, or 0 when not all of them were written.
int32_t lioWriteSlots(int16_t slot, int32_t first, int32_t count, const void* buf);
// Reads up to `count` adjacent slots from slot `first` on in one transfer:
// the number of whole slots read (fewer at the end of the file), -1 when the
// read fails. Slots already written through the cache of an index may be
// newer in the cache than on disk; this reads the disk.
int32_t lioReadSlots(int16_t slot, int32_t first, int32_t count, void* buf);
// Bytes of the open file on disk, header included; -1 when not known.
int64_t lioFileSize(int16_t slot);

// Gathered record writes, for a program that writes runs of adjacent
// records (the conversion stages): while on, lioWriteSlots on a data file
// may hold the slots back and write them later together with their
// neighbours, in one transfer, before any header write, flush, close, read
// of many slots or size of the file, and at the end of the process; reads
// see them at once. A held write that fails fails the file then. Off (as a
// process starts) writes everything held.
void lioGatherRecordWrites(bool on);
// Writes what is held back for the file now: 0, or -1 when it could not be
// written (the file has failed).
int16_t lioWriteHeld(int16_t slot);

// Set by every lioAlloc; cleared and tested by the B-tree insertion.
extern int16_t lioPageAllocated;

}  // namespace isam
