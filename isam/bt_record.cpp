// bt_record.cpp — the operations on the records of an open database: add,
// read by key, find by partial key, rewrite, delete, current record. Each
// keeps the data file and every index in step: a user record has exactly one
// entry in every index, its key field for that index and its record number.
#include <cstring>

#include "isam/bt.h"
#include "isam/bt_internal.h"
#include "isam/lio.h"

namespace isam {

namespace {

uint8_t keyBuf[kKeyBufLen];
uint8_t updateOrder[kMaxIndexes];

// Room for the caller's part of a key handed back by the storage layer.
uint8_t keyOut[kKeyBufLen + 4];

// The old and new keys of every index during btWrite.
uint8_t oldKeys[kMaxIndexes][kKeyBufLen];
uint8_t newKeys[kMaxIndexes][kKeyBufLen];

int16_t recSize(const FsysEntry& e) { return lioRecSize(e.data); }

// Key text shown in a detail: at most the key's length.
int keyShown(const FsysEntry& e, int k) { return e.place[k].length; }

// Brings index k back to the old entry of the current record: the new entry
// goes if it is there, the old one comes back if it is missing. In an index
// with duplicates an entry made again follows the record's equal keys.
void restoreEntry(int16_t handle, FsysEntry& e, int k) {
  const int16_t slot = e.index[k];
  if (lioFindRec(slot, newKeys[k], e.current) == e.current) lioDelete(slot, nullptr);
  if (btFindEntry(handle, k, oldKeys[k], e.current) != e.current)
    lioInsert(slot, oldKeys[k], e.current);
}

// True when a file of the table has failed (lioFailed): a write, commit,
// allocation or free of it failed once something had changed.
bool tableFailed(const FsysEntry& e) {
  if (lioFailed(e.data)) return true;
  for (int k = 0; k < e.nIndex; ++k)
    if (lioFailed(e.index[k])) return true;
  return false;
}

// A change of the table that could not be finished or undone: the data file
// fails too, so that its header keeps the mark and the whole table is
// refused until it is mended, and the call fails.
int16_t giveUp(FsysEntry& e, const char* what) {
  lioSetFailed(e.data);
  return btFail(-1, "%s", what);
}

}  // namespace

const uint8_t* btKeyBuffer() { return keyBuf; }
const uint8_t* btUpdateList() { return updateOrder; }

int16_t btMakeKey(const FsysEntry& e, int k, const void* record) {
  if (k < 0 || k >= e.nIndex) return 0;
  std::memset(keyBuf, 0, sizeof keyBuf);
  std::memcpy(keyBuf, static_cast<const uint8_t*>(record) + e.place[k].offset,
              size_t(e.place[k].length));
  return 1;
}

int btUpdateOrder(const FsysEntry& e) {
  int m = 0;
  for (int k = 0; k < e.nIndex; ++k)
    if (k != e.curIndex && lioDups(e.index[k]) == 0) updateOrder[m++] = uint8_t(k);
  for (int k = 0; k < e.nIndex; ++k)
    if (k != e.curIndex && lioDups(e.index[k]) != 0) updateOrder[m++] = uint8_t(k);
  if (e.curIndex >= 0 && e.curIndex < e.nIndex) updateOrder[m++] = uint8_t(e.curIndex);
  return m;
}

void btClearCurrent(FsysEntry& e) {
  e.current = 0;
  std::memset(e.record, 0, size_t(recSize(e)));
}

int32_t btFindEntry(int16_t handle, int k, const void* key, int32_t r) {
  if (!btCheckHandle(handle - 1)) return -1;
  const FsysEntry& e = fsys[handle - 1];
  if (k < 0 || k >= e.nIndex) return btFail(0, "index number is out of range");
  if (r == 0) return lioFind(e.index[k], key);
  return lioFindRec(e.index[k], key, r) == r ? r : 0;
}

int16_t btReposition(int16_t handle, int32_t r) {
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  if (r == 0) {
    btClearCurrent(e);
    return 0;
  }
  if (r != e.current) {
    if (lioRead(e.data, r, e.record) != recSize(e)) {
      btClearCurrent(e);
      return btFail(0, "Could not read record #%ld", long(r));
    }
    e.current = r;
  }
  btMakeKey(e, e.curIndex, e.record);
  if (btFindEntry(handle, e.curIndex, keyBuf, r) == r) return 1;
  btClearCurrent(e);
  return btFail(-1, "Could not find key for data record");
}

int16_t btAdd(int16_t handle, void* record) {
  btBegin("btAdd");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  const int32_t before = e.current;

  const int32_t rec = lioAlloc(e.data);
  if (rec <= 0) return btFail(0, "could not allocate data record");
  if (lioWrite(e.data, rec, record) != recSize(e)) {
    lioFree(e.data, rec);
    return btFail(-1, "data write failed");
  }

  const int m = btUpdateOrder(e);
  for (int i = 0; i < m; ++i) {
    const int k = updateOrder[i];
    btMakeKey(e, k, record);
    const int32_t got = lioInsert(e.index[k], keyBuf, rec);
    if (got == rec) continue;
    // Undo: the entries already made go, then the record. An index whose
    // insertion failed after it had changed pages cannot be undone: the
    // table is given up. A key refused by an index without duplicates is a
    // refusal (0); an insertion that failed is a failure (-1), also when it
    // failed before it changed anything and the undo put everything back.
    bool undone = !tableFailed(e);
    for (int j = 0; j < i && undone; ++j) {
      const int u = updateOrder[j];
      btMakeKey(e, u, record);
      if (lioFindRec(e.index[u], keyBuf, rec) == rec && lioDelete(e.index[u], nullptr) != rec) undone = false;
    }
    if (undone && lioFree(e.data, rec) != 0) undone = false;
    if (!undone || tableFailed(e)) return giveUp(e, "lioInsert failed");
    btReposition(handle, before);
    if (got < 0) return btFail(-1, "lioInsert failed");
    return btFail(0, "could not insert key #%d", k);
  }
  // A page of the table written back for another page's room may have
  // failed on the way.
  if (tableFailed(e)) return giveUp(e, "lioInsert failed");

  std::memcpy(e.record, record, size_t(recSize(e)));
  e.current = rec;
  return 1;
}

int16_t btRead(int16_t handle, void* record) {
  btBegin("btRead");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  const int32_t before = e.current;

  btMakeKey(e, e.curIndex, record);
  const int32_t r = lioFind(e.index[e.curIndex], keyBuf);
  if (r == 0) {
    uint8_t shown[kKeyBufLen];
    std::memcpy(shown, keyBuf, sizeof shown);
    btReposition(handle, before);
    return btFail(0, "key '%.*s' not found.", keyShown(e, e.curIndex),
                  reinterpret_cast<const char*>(shown));
  }
  if (r < 0 || lioRead(e.data, r, record) != recSize(e)) return btFail(-1, "lioRead failed");
  e.current = r;
  std::memcpy(e.record, record, size_t(recSize(e)));
  return 1;
}

int16_t btFind(int16_t handle, void* record) {
  btBegin("btFind");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];

  // The key is made before the current record is cleared: btDelete passes
  // the record buffer itself.
  btMakeKey(e, e.curIndex, record);
  btClearCurrent(e);
  const int32_t r = lioSeek(e.index[e.curIndex], keyBuf, keyOut);
  if (r == 0) return btFail(0, "Search partial failed (?\?)");
  if (r < 0 || lioRead(e.data, r, record) != recSize(e)) return btFail(-1, "lioRead failed");
  e.current = r;
  if (record != e.record) std::memcpy(e.record, record, size_t(recSize(e)));
  return 1;
}

int16_t btWrite(int16_t handle, const void* record) {
  btBegin("btWrite");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  if (e.current == 0) return btFail(0, "Current record is undefined");

  const int m = btUpdateOrder(e);
  bool changed[kMaxIndexes] = {};
  bool done[kMaxIndexes] = {};  // passed the first pass: may need undoing

  // On a failure every index changed so far is brought back to the old
  // entry, so that the indexes agree with the data file, which still holds
  // the old record.
  // An index that failed after it had changed is past undoing: the table is
  // given up then.
  auto undo = [&](int upto) {
    for (int i = 0; i < upto; ++i)
      if (done[updateOrder[i]] && !lioFailed(e.index[updateOrder[i]])) restoreEntry(handle, e, updateOrder[i]);
    if (tableFailed(e)) lioSetFailed(e.data);
    btReposition(handle, e.current);
  };

  // Which keys change. A new key that another record holds in an index
  // refusing duplicates is refused before any index is touched, so that
  // nothing has to be undone and equal keys keep their order.
  for (int i = 0; i < m; ++i) {
    const int k = updateOrder[i];
    btMakeKey(e, k, record);
    std::memcpy(newKeys[k], keyBuf, kKeyBufLen);
    btMakeKey(e, k, e.record);
    std::memcpy(oldKeys[k], keyBuf, kKeyBufLen);
    changed[k] = lioKeyCmp(e.place[k].length, newKeys[k], oldKeys[k], e.type[k]) != 0;
    if (!changed[k] || lioDups(e.index[k])) continue;
    const int32_t holder = lioFind(e.index[k], newKeys[k]);
    if (holder > 0 && holder != e.current) {
      btReposition(handle, e.current);
      return btFail(-1, "system error inserting '%.*s'", keyShown(e, k),
                    reinterpret_cast<const char*>(newKeys[k]));
    }
  }

  // First pass: the old entries are where they belong; those of indexes
  // with duplicates go now.
  for (int i = 0; i < m; ++i) {
    const int k = updateOrder[i];
    if (!changed[k]) continue;
    if (btFindEntry(handle, k, oldKeys[k], e.current) != e.current) {
      undo(i);
      return btFail(-1, "old key returned wrong record number!");
    }
    done[k] = true;
    if (lioDups(e.index[k]) && lioDelete(e.index[k], nullptr) == -1) {
      undo(i + 1);
      return btFail(-1, "lioDelete failed");
    }
  }

  // Second pass: the new entries; an index refusing duplicates gets its new
  // entry before the old one goes.
  for (int i = 0; i < m; ++i) {
    const int k = updateOrder[i];
    if (!changed[k]) continue;
    const int16_t slot = e.index[k];
    if (lioInsert(slot, newKeys[k], e.current) != e.current) {
      undo(m);
      return btFail(-1, "system error inserting '%.*s'", keyShown(e, k),
                    reinterpret_cast<const char*>(newKeys[k]));
    }
    if (lioDups(slot)) continue;
    if (lioDelete(slot, oldKeys[k]) == -1) {
      undo(m);
      return btFail(-1, "lioDelete failed");
    }
    if (k == e.curIndex) lioFind(slot, newKeys[k]);
  }

  if (lioWrite(e.data, e.current, record) != recSize(e)) {
    undo(m);
    return btFail(-1, "data write failed");
  }
  if (tableFailed(e)) return giveUp(e, "data write failed");
  std::memcpy(e.record, record, size_t(recSize(e)));
  return 1;
}

int16_t btDelete(int16_t handle) {
  btBegin("btDelete");
  if (!btCheckHandle(handle - 1)) return -1;
  FsysEntry& e = fsys[handle - 1];
  if (e.current == 0) return btFail(0, "Current record is undefined");

  for (int i = 0; i < e.nIndex; ++i) {
    btMakeKey(e, i, e.record);
    if (btFindEntry(handle, i, keyBuf, e.current) != e.current)
      return btFail(-1, "Inconsistent keys. (failed on %d)", i);
  }
  // Every cursor stands on the record's entry. A removal or the freeing
  // that fails is reported; the others are still done.
  bool removed = true;
  for (int i = 0; i < e.nIndex; ++i)
    if (lioDelete(e.index[i], nullptr) != e.current) removed = false;
  const bool freed = lioFree(e.data, e.current) == 0;
  if (!removed || !freed || tableFailed(e)) {
    // The entries that went cannot come back: the table is given up.
    btClearCurrent(e);
    return giveUp(e, removed ? "lioFree failed" : "lioDelete failed");
  }

  btFind(handle, e.record);
  return 1;
}

int32_t btCurrent(int16_t handle, void* buffer) {
  if (!btCheckHandle(handle - 1)) return -1;
  const FsysEntry& e = fsys[handle - 1];
  if (e.current == 0) return 0;
  if (buffer != nullptr) std::memcpy(buffer, e.record, size_t(recSize(e)));
  return e.current;
}

int16_t btDataFile(int16_t handle) {
  if (!btCheckHandle(handle - 1)) return -1;
  return fsys[handle - 1].data;
}

}  // namespace isam
