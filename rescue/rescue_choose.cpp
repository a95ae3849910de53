// rescue_choose.cpp — what a damaged table's files still tell about its
// record size and its keys. See rescue.h for the order of the sources.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/paths.h"
#include "convert/layouts.h"
#include "isam/catalog.h"
#include "isam/check.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "rescue/rescue.h"
#include "rescue/rescue_index.h"

namespace rescue {

namespace ContactRec = convert::ContactRec;
namespace LogRec = convert::LogRec;
namespace NoteRec = convert::NoteRec;
namespace ReminderRec = convert::ReminderRec;

// kTables pairs these entries with its rows by position alone, so their order must stay contacts,
// notes, letters & calls, reminders. A reordering would still compile and give a table the
// extensions of another.
constexpr const common::TableFiles* kFiles = common::kTableFiles;

// The first fields accept duplicates because they are the last resort for the keys: a unique index
// made on a guess could refuse records. The 0 in the reminders row means no layout size for the
// previous generation.
const TableKind kTables[4] = {
    {"contacts", kFiles[0].dataExt, kFiles[0].indexExt,
     convert::OldContactRec::kSize, ContactRec::kSize, convert::kContactKeys,
     {int16_t(ContactRec::sortName.off), int16_t(ContactRec::sortName.len), convert::kKeyText, true}},
    {"notes", kFiles[1].dataExt, kFiles[1].indexExt,
     NoteRec::kSize, NoteRec::kSize, convert::kNoteKeys,
     {int16_t(NoteRec::contactRec.off), int16_t(NoteRec::contactRec.len), convert::kKeyUnsigned, true}},
    {"letters & calls", kFiles[2].dataExt, kFiles[2].indexExt,
     LogRec::kSize, LogRec::kSize, convert::kLogKeys,
     {int16_t(LogRec::contactRec.off), int16_t(LogRec::contactRec.len), convert::kKeyUnsigned, true}},
    {"reminders", kFiles[3].dataExt, kFiles[3].indexExt,
     0, ReminderRec::kSize, convert::kReminderKeys,
     {int16_t(ReminderRec::when.off), int16_t(ReminderRec::when.len), convert::kKeyUnsigned, true}},
};
// The contacts row has one first field for both generations, so the two layouts must hold that
// field at the same offset and length.
static_assert(convert::OldContactRec::key0.off == ContactRec::sortName.off &&
              convert::OldContactRec::key0.len == ContactRec::sortName.len);

namespace {

// The catalog record, record 1 of a data file (its layout in isam/format.h).
using isam::kDupsBit;
// This bounds the key as stored. In an index that accepts duplicates the 3-byte sequence suffix
// counts towards it, which leaves 17 of the 20 bytes for the key itself.
constexpr int kMaxKeyLen = isam::kMaxStoredKey;
// The smallest record a catalog of one key fits in.
constexpr int kMinRecordSize = isam::catalog::minSize(1);
constexpr int kSampleEntries = 16;  // entries matched against records per index file

// Taken from the file's length, not from body.size(), because the body held is capped while the
// division into slots needs the whole length. A file shorter than its header gives 0, not a
// negative length.
int64_t bodyOf(const DataHead& h) { return std::max<int64_t>(0, h.fileSize - isam::kHeaderSize); }

// The catalog's index count when it is 1..10, else 0.
int catalogCount(const DataHead& h) {
  if (h.body.size() < size_t(isam::catalog::kDefs)) return 0;
  const int n = isam::catalog::countOf(h.body.data());
  return n >= 1 && n <= isam::kMaxIndexes ? n : 0;
}

// Splits the catalog's type into its two parts: a stored 0x81 becomes type 1 with duplicates
// accepted, a stored 1 becomes type 1 without them.
Key catalogKey(const DataHead& h, int k) {
  const isam::catalog::Def d = isam::catalog::defAt(h.body.data(), k);
  return Key{d.offset, d.length, int16_t(d.type & ~kDupsBit), (d.type & kDupsBit) != 0};
}

// True when body bytes [from, to) are read and all zero.
bool zeroRange(const DataHead& h, int from, int to) {
  // Bytes that were not read count as not zero, so a record size reaching past the end of a short
  // file is never confirmed.
  if (to > int(h.body.size())) return false;
  for (int i = from; i < to; ++i)
    if (h.body[size_t(i)] != 0) return false;
  return true;
}

// Where the zeros behind the catalog's definitions end: the first non-zero
// byte at or after `from`, or the end of what was read.
int zerosEnd(const DataHead& h, int from) {
  for (size_t i = size_t(from); i < h.body.size(); ++i)
    if (h.body[i] != 0) return int(i);
  return int(h.body.size());
}

bool keyUsable(const Key& k, int size) {
  // The sum is computed as int, so an offset near 32767 cannot wrap round and pass. The data file
  // type is refused because no index can carry it.
  return k.offset >= 0 && k.length >= 1 && k.length <= kMaxKeyLen && k.offset + k.length <= size &&
         k.type >= 0 && k.type != isam::kDataType;
}

enum class HeaderRead { ok, missing, unreadable };

// The header of an original index file; `why` says why one that exists
// cannot be read.
HeaderRead readHeader(const std::string& name, isam::RoFile& f, isam::FILEHDR& h, std::string& why) {
  // On ok the file stays open in `f`, since keysFromIndexFiles goes on to read its pages. The
  // header is only decoded here; whether its figures make sense is for the caller to judge.
  int err = 0;
  switch (isam::openReadOnly(name, f, err)) {
    case isam::Opened::ok:
      break;
    case isam::Opened::missing:
      return HeaderRead::missing;
    case isam::Opened::notAFile:
      why = "not a regular file";
      return HeaderRead::unreadable;
    case isam::Opened::failed:
      why = std::strerror(err);
      return HeaderRead::unreadable;
    case isam::Opened::inUse:
      why = "in use by another program";
      return HeaderRead::unreadable;
  }
  uint8_t raw[isam::kHeaderSize];
  // Cleared so that a read that merely comes up short, which sets no errno, is not reported with
  // the text of an earlier error.
  errno = 0;
  if (f.size < isam::kHeaderSize) {
    why = "shorter than its header (" + std::to_string(f.size) + " bytes)";
    return HeaderRead::unreadable;
  }
  if (!isam::readAt(f, 0, raw, sizeof raw)) {
    why = errno != 0 ? std::strerror(errno) : "its header cannot be read";
    return HeaderRead::unreadable;
  }
  isam::decodeHeader(raw, h);
  return HeaderRead::ok;
}

}  // namespace

SizeChoice recordSizeFromFile(const DataHead& head) {
  if (head.header.size() < size_t(isam::kHeaderSize)) return {};
  isam::FILEHDR h{};
  isam::decodeHeader(head.header.data(), h);
  const int64_t body = bodyOf(head);

  // The catalog speaks when it looks like one: a count of 1..10 and keys of
  // 1..20 bytes at offsets from 0. Its keys then lie inside the record, and
  // it is zero from its definitions to the end of the record.
  int n = catalogCount(head);
  const int defsEnd = isam::catalog::minSize(n);
  // Starting at the end of the definitions makes every accepted size hold the definitions as well
  // as the keys.
  int keysEnd = defsEnd;
  for (int k = 0; k < n; ++k) {
    const Key key = catalogKey(head, k);
    // One impossible key silences the whole catalog: n = 0 ends the loop, lets `agrees` accept any
    // size, and so leaves the header to decide alone.
    if (key.offset < 0 || key.length < 1 || key.length > kMaxKeyLen) n = 0;
    keysEnd = std::max(keysEnd, key.offset + key.length);
  }
  // With keys of 16 bytes at offsets 0 and 50, keysEnd is 66: a size of 64 is refused, and a
  // larger one passes only if the bytes from the definitions up to it are zero.
  const auto agrees = [&](int size) {
    return n == 0 || (keysEnd <= size && zeroRange(head, std::min(defsEnd, size), size));
  };

  const int s = h.size;
  // The slots need not divide the file here: a last slot cut short must not cost a table the size
  // its header states twice.
  if (s == h.slotLen && s >= kMinRecordSize && body >= s && agrees(s)) return {s, SizeSource::header};

  if (n == 0) return {};
  const int zeros = zerosEnd(head, defsEnd);
  // The header's two figures first, the larger one first; the end of the
  // zeros only when neither fits.
  const int candidates[] = {std::max<int>(h.size, h.slotLen), std::min<int>(h.size, h.slotLen), zeros};
  for (int c : candidates) {
    if (c < kMinRecordSize || c > kMaxRecordSize || c > zeros || !agrees(c)) continue;
    // The lower limit tested above also keeps a header figure of 0 from becoming the divisor.
    if (body < c || body % c != 0) continue;
    return {c, SizeSource::catalog};
  }
  return {};
}

SizeChoice chooseRecordSize(const DataHead& head, int layoutSize) {
  SizeChoice c = recordSizeFromFile(head);
  // The layout's size is taken without a test against the file. With no layout either, the source
  // stays none and the size 0.
  if (c.source == SizeSource::none && layoutSize > 0) c = {layoutSize, SizeSource::layout};
  return c;
}

bool catalogKeys(const DataHead& head, int size, std::vector<Key>& keys) {
  const int n = catalogCount(head);
  if (n == 0 || isam::catalog::minSize(n) > size) return false;
  // Collected apart so that `keys` is untouched on failure: chooseKeys passes its own list and
  // appends to it in the later steps.
  std::vector<Key> found;
  for (int k = 0; k < n; ++k) {
    Key key = catalogKey(head, k);
    if (!keyUsable(key, size)) return false;
    found.push_back(key);
  }
  keys = std::move(found);
  return true;
}

bool indexAcceptsDups(const std::string& name, const Key& key, std::vector<std::string>& unreadable) {
  isam::RoFile f;
  isam::FILEHDR h{};
  std::string why;
  const HeaderRead got = readHeader(name, f, h, why);
  if (got == HeaderRead::unreadable) unreadable.push_back(name + ": " + why);
  // A missing file, an unreadable one or one of another type cannot settle the question, so
  // duplicates are accepted; only the unreadable one is reported.
  if (got != HeaderRead::ok || h.type != key.type) return true;
  // A unique index stores the bare key, so its stored size equals the key's length. Any other size
  // means the file does not describe this key.
  if (h.dups == 0 && h.size == key.length) return false;
  return true;
}

std::vector<Key> keysFromIndexFiles(const std::string& base, const char* indexExt,
                                    const isam::RoFile& data, int size, int32_t slots,
                                    std::vector<std::string>& leftOut, std::vector<std::string>& unreadable) {
  std::vector<Key> keys;
  std::vector<uint8_t> rec(static_cast<size_t>(size));
  for (int k = 0; k < isam::kMaxIndexes; ++k) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%d", k);
    const std::string name = base + indexExt + suffix;
    isam::RoFile f;
    isam::FILEHDR h{};
    std::string why;
    const HeaderRead got = readHeader(name, f, h, why);
    // Index files are numbered without gaps, so the first missing number ends the search. An
    // unreadable or unsuitable file is passed over instead, and the keys of later files then move
    // down a place in the result.
    if (got == HeaderRead::missing) break;
    if (got == HeaderRead::unreadable) {
      unreadable.push_back(name + ": " + why);
      continue;
    }
    // The sequence suffix of a duplicate key is not part of the record, so only the bytes before
    // it can be compared: 4 of a stored 7.
    const int keyLen = isam::callerKeyLen(h.size, h.dups != 0);
    const int pageLen = isam::lioPageLen(h.size);
    // These limits also protect the code below: the stored size keeps a key within Sample's
    // buffer, and keyLen <= size leaves at least one offset to try.
    if (h.format != isam::kFormatNumber || h.size < 1 || h.size > isam::kMaxStoredKey || keyLen < 1 ||
        keyLen > size || h.slotLen != pageLen || h.type < 0 || h.type == isam::kDataType) {
      leftOut.push_back(name + ": its header is not that of an index");
      continue;
    }

    // The first entries with a non-zero key, in key order.
    struct Sample {
      uint8_t key[isam::kMaxStoredKey];
      int32_t recno;
    };
    std::vector<Sample> samples;
    isam::EntryVisitor visit = [&](const uint8_t* stored, int32_t recno) {
      // Record 1 is the catalog and numbers above `slots` lie past the data. Once the samples are
      // full, further entries are ignored, though the walk itself goes on.
      if (samples.size() >= size_t(kSampleEntries) || recno < 2 || recno > slots) return;
      // An all-zero key would match any run of zeros in a record and so says little about the
      // offset.
      if (std::all_of(stored, stored + keyLen, [](uint8_t b) { return b == 0; })) return;
      Sample s{};
      std::memcpy(s.key, stored, size_t(keyLen));
      s.recno = recno;
      samples.push_back(s);
    };
    const int64_t pageSlots = std::min<int64_t>((f.size - isam::kHeaderSize) / pageLen, isam::kMaxSlotNumber);
    isam::IndexShape shape{h.size, h.type, h.dups, h.root, h.keyCount, h.inUse, h.chainHead,
                           int32_t(std::max<int64_t>(0, pageSlots)), slots};
    isam::PageReader read = [&f, pageLen](int32_t page, uint8_t* buf) {
      return isam::readAt(f, isam::slotOffset(page, pageLen), buf, size_t(pageLen));
    };
    // The problems are collected but not consulted: a damaged tree can still yield entries, and
    // those are tested against the records below.
    std::vector<std::string> problems;
    isam::checkIndexTree(shape, read, problems, nullptr, visit);

    // Offsets at which every sampled entry's key stands in its record.
    std::vector<bool> fits(size_t(size - keyLen + 1), true);
    int matched = 0;
    for (const Sample& s : samples) {
      // An entry whose record cannot be read, or is free, neither strikes out an offset nor counts
      // as matched.
      if (!isam::readAt(data, isam::slotOffset(s.recno, size), rec.data(), rec.size())) continue;
      if (isam::isDeletionMarker(rec.data())) continue;
      for (size_t o = 0; o < fits.size(); ++o)
        if (fits[o] && std::memcmp(rec.data() + o, s.key, size_t(keyLen)) != 0) fits[o] = false;
      matched += 1;
    }
    const auto at = std::find(fits.begin(), fits.end(), true);
    // With nothing matched every flag is still true and offset 0 would seem proven, hence the
    // separate test of `matched`.
    if (matched == 0 || at == fits.end()) {
      leftOut.push_back(name + (matched == 0 ? ": no entry names a record with a key"
                                             : ": its keys stand at no one place in the records"));
      continue;
    }
    keys.push_back(Key{int16_t(at - fits.begin()), int16_t(keyLen), h.type, h.dups != 0});
  }
  return keys;
}

KeyChoice chooseKeys(const std::string& base, const TableKind& kind, Generation gen,
                     const DataHead& head, const isam::RoFile& data, int size, int32_t slots) {
  KeyChoice choice;
  if (catalogKeys(head, size, choice.keys)) {
    for (size_t k = 0; k < choice.keys.size(); ++k) {
      Key& key = choice.keys[k];
      // Position k in the catalog is also the number of the index file, so the list must keep the
      // catalog's order. The file is asked only when bit 0x80 is clear.
      if (!key.dups) key.dups = indexAcceptsDups(base + kind.indexExt + std::to_string(k), key, choice.unreadable);
      // This must follow the question to the index file, whose answer is "accepts" when it cannot
      // tell. An 18-byte key with its 3-byte suffix would need 21 bytes, one more than can be
      // stored.
      if (key.length > isam::kMaxDupsKeyLen) key.dups = false;  // only a unique index holds such keys
    }
    choice.source = KeySource::catalog;
    return choice;
  }
  if (gen == Generation::current && kind.layoutKeys != nullptr) {
    for (const isam::KeyDef* d = kind.layoutKeys; d->offset >= 0; ++d)
      choice.keys.push_back(Key{d->offset, d->length, d->type, true});
    const bool fit = std::all_of(choice.keys.begin(), choice.keys.end(), [size](const Key& k) { return keyUsable(k, size); });
    if (fit && isam::catalog::minSize(int(choice.keys.size())) <= size) {
      choice.source = KeySource::layouts;
      return choice;
    }
    // Layout keys that do not fit must not stay in the list ahead of the first field added below.
    choice.keys.clear();
  }
  if (gen == Generation::previous) {
    choice.keys = keysFromIndexFiles(base, kind.indexExt, data, size, slots, choice.leftOut, choice.unreadable);
    // When no file shows a key, leftOut and unreadable keep their reasons although the first field
    // is used.
    if (!choice.keys.empty()) {
      choice.source = KeySource::indexFiles;
      return choice;
    }
  }
  Key first = kind.firstField;
  if (first.offset + first.length > size) first.length = int16_t(size - first.offset);
  // The list is empty on every path that leads here, so the table gets exactly one index.
  choice.keys.push_back(first);
  choice.source = KeySource::firstField;
  return choice;
}

const char* sizeSourceText(SizeSource s) {
  // With no default label, compilers can warn when a new source lacks a text.
  switch (s) {
    case SizeSource::header: return "from the data header";
    case SizeSource::catalog: return "from the catalog record";
    case SizeSource::layout: return "from the record layout";
    case SizeSource::none: break;
  }
  return "unknown";
}

const char* keySourceText(KeySource s) {
  switch (s) {
    case KeySource::catalog: return "from the catalog record";
    case KeySource::layouts: return "from the record layouts";
    case KeySource::indexFiles: return "from the index files";
    case KeySource::firstField: return "on the layout's first field";
  }
  return "";
}

std::string keysText(const std::vector<Key>& keys) {
  std::string text;
  for (const Key& k : keys) {
    char one[48];
    // The numbers are 16-bit, at most six characters each, so the longest entry has 30 characters
    // and fits the buffer.
    std::snprintf(one, sizeof one, "%s{%d,%d,%d%s}", text.empty() ? "" : " ", k.offset, k.length, k.type,
                  k.dups ? "" : " unique");
    text += one;
  }
  return text;
}

}  // namespace rescue
