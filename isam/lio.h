// lio.h — the storage layer, the bottom of the ISAM engine: files of a
// 198-byte header and fixed-size slots. Its parts: the on-disk format
// (format.h), the file table (file_table.h), record slots and the deletion
// chain (slots.h), and the pages and B-tree operations of index files
// (index_file.h). Callers include this header.
//
// Results: -1 on failure (0 for lioRead/lioWrite, which answer the slot
// length on success). Nothing here prints, except the two fatal messages of
// the page stack.
#pragma once

#include "isam/file_table.h"
#include "isam/format.h"
#include "isam/index_file.h"
#include "isam/slots.h"
