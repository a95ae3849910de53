// repair.cpp — the passes of dbmend over one data file and the program's
// driver. See repair.h for the run and the catalog record.
#include "repair/repair.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "isam/bt.h"
#include "isam/catalog.h"
#include "isam/codec.h"
#include "isam/lio.h"
#include "isam/lock.h"
#include "repair/cause.h"
#include "repair/index_build.h"
#include "repair/key_pass.h"
#include "repair/messages.h"
#include "repair/precheck.h"
#include "repair/record_blocks.h"

namespace repair {

namespace {

using isam::FILEHDR;

constexpr int kExitFailure = 255;

// The key handed to lioInsert: the caller's bytes (at most 17) plus the
// 3-byte sequence suffix, which the index layer fills in.
constexpr int kKeyBufLen = isam::kMaxStoredKey;

// Progress text: 50 bar bytes, " %3ld %%" (at most " 100 %") and the end.
char progressArea[kBarWidth + 16];

// The bar as shown on a UTF-8 terminal: three bytes per shade.
char shownArea[kBarWidth * 3 + 16];

// A zero-filled buffer of at least `size` bytes, or null.
std::unique_ptr<uint8_t[]> zeroBuffer(int size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size > 0 ? size : 1]());
}

// How progress lines reach standard output: on a terminal they are flushed
// one by one, and on a UTF-8 terminal the shades are written as Unicode.
struct OutputStyle {
  bool terminal;
  bool utf8;
};

// The style a worker of the index build took over from its parent, whose
// standard output it writes to through a pipe.
bool styleAdopted = false;
OutputStyle adoptedStyle{false, false};
int adoptedColumns = 0;
bool progressShown = true;

const OutputStyle& outputStyle() {
  static const OutputStyle style = [] {
    OutputStyle s{isatty(fileno(stdout)) == 1, false};
    if (s.terminal) s.utf8 = localeIsUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                                         std::getenv("LANG"));
    return s;
  }();
  return styleAdopted ? adoptedStyle : style;
}

// The last progress line written to a file or a pipe, and what made it:
// between two percentages an index's lines repeat, and a repeat is written
// from here instead of being formatted again.
struct LastLine {
  const char* format = nullptr;  // null: nothing kept
  std::string name;
  char text[kBarWidth + 16];
  char bytes[256];
  size_t length = 0;
};
LastLine lastLine;

// A progress line: in a file or a pipe exactly as formatted; on a terminal
// fitted to its width and flushed at once.
void printProgress(const char* format, const char* label, const char* end,
                   const std::string& name, const char* text) {
  if (!progressShown) return;
  const OutputStyle& style = outputStyle();
  if (!style.terminal) {
    const char* shown = showProgress(text, style.utf8);
    LastLine& last = lastLine;
    if (shown == nullptr || std::strlen(shown) >= sizeof last.text) {
      last.format = nullptr;
      std::printf(format, name.c_str(), shown);
      return;
    }
    if (last.format != format || last.name != name || std::strcmp(last.text, shown) != 0) {
      const int n = std::snprintf(last.bytes, sizeof last.bytes, format, name.c_str(), shown);
      if (n < 0 || size_t(n) >= sizeof last.bytes) {
        last.format = nullptr;
        std::printf(format, name.c_str(), shown);
        return;
      }
      last.format = format;
      last.name = name;
      std::strcpy(last.text, shown);
      last.length = size_t(n);
    }
    std::fwrite(last.bytes, 1, last.length, stdout);
    return;
  }
  const TerminalLine line = fitLine(label, name, text, terminalColumns());
  std::printf("%s%s%s", line.head.c_str(), showProgress(line.text, style.utf8), end);
  std::fflush(stdout);
}

void printBuilding(const std::string& name, const char* text) {
  printProgress("Building %12s: %s\r", "Building ", "\r", name, text);
}

void printBuilt(const std::string& name, const char* text) {
  printProgress("Built    %12s: %s\n", "Built    ", "\n", name, text);
}

// Columns a text takes: UTF-8 continuation bytes take none.
int columnsOf(const std::string& s) {
  int n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The notes table's repair when it runs side by side with the main table's.
TableWorker* companion = nullptr;

// Ends the process after a failure of a run; standard output is flushed by
// the exit. A repair running side by side is let finish first, so that its
// table is not left halfway.
[[noreturn]] void fail() {
  if (companion != nullptr) awaitTableWorker(*companion);
  std::exit(kExitFailure);
}

// Writes a line to standard error after everything already written to
// standard output, so that both streams keep their order in one log.
void toStderr(const char* text) {
  std::fflush(stdout);
  std::fputs(text, stderr);
}

// The file name the header holds, up to its first NUL.
std::string headerName(const FILEHDR& h) { return std::string(h.name, strnlen(h.name, sizeof h.name)); }

}  // namespace

int32_t countRecords(int16_t slot) {
  const FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr || h->slotLen < 1) return -1;
  const int64_t end = isam::lioFileSize(slot);
  if (end < 0) return -1;
  const int64_t slots = (end - isam::kHeaderSize) / h->slotLen;
  if (slots > INT32_MAX) return -1;
  return int32_t(slots);
}

int32_t rebuildDeletionList(int16_t slot, KeyCollector* keys) {
  FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr) return -1;
  const int len = h->slotLen;
  if (len < 1) return -1;
  // Room for the marker and the link even in records shorter than both;
  // only the record's own bytes are written back, and only when its link
  // changes.
  auto rec = zeroBuffer(std::max(len, isam::kFreeSlotBytes));
  RecordBlocks blocks = recordBlocks(slot, len);
  if (!rec || !blocks.bytes) return -1;
  std::printf("Rebuilding deletion list\n");
  int32_t previous = 0;
  int32_t freeCount = 0;
  for (int32_t n = 1; n <= h->inUse; ++n) {
    errno = 0;
    uint8_t* held = recordAt(blocks, n);
    if (held == nullptr) {
      noteCause(headerName(*h), errno);
      return -1;
    }
    if (!hasMarker(held)) {
      if (keys != nullptr && n >= 2) collectKeys(*keys, n, held);
      continue;
    }
    std::memcpy(rec.get(), held, size_t(len));
    isam::put32(rec.get() + isam::kFreeLinkOffset, uint32_t(previous));
    previous = n;
    ++freeCount;
    if (std::memcmp(rec.get(), held, size_t(len)) == 0) continue;
    errno = 0;
    if (isam::lioWrite(slot, n, rec.get()) != len) {
      noteCause(headerName(*h), errno);
      return -1;
    }
    std::memcpy(held, rec.get(), size_t(len));
  }
  h->chainHead = previous;
  return freeCount;
}

const char* progressText(int32_t total, int32_t done) {
  // Between two percentages the text repeats: it is made once.
  static uint64_t made = ~uint64_t(0);
  uint64_t percentage = total == 0 || done == 0 ? 0 : uint64_t(uint32_t(done)) * 100 / uint32_t(total);
  if (percentage > 100) percentage = 100;
  if (total != 0 && done != 0 && percentage == made) return progressArea;
  made = ~uint64_t(0);
  std::memset(progressArea, kBarTodo, kBarWidth);
  progressArea[kBarWidth] = '\0';
  if (total == 0 || done == 0) return nullptr;
  made = percentage;
  std::memset(progressArea, kBarDone, size_t(percentage / 2));
  std::snprintf(progressArea + kBarWidth, sizeof progressArea - kBarWidth, " %3ld %%",
                long(percentage));
  return progressArea;
}

bool localeIsUtf8(const char* lcAll, const char* lcCtype, const char* lang) {
  const char* value = nullptr;
  for (const char* v : {lcAll, lcCtype, lang}) {
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  if (value == nullptr) return false;
  std::string lower(value);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

const char* showProgress(const char* text, bool utf8) {
  if (!utf8 || text == nullptr) return text;
  char* out = shownArea;
  int i = 0;
  for (; i < kBarWidth && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == kBarTodo || c == kBarDone) {
      *out++ = char(0xE2);  // U+2591 light shade, U+2593 dark shade
      *out++ = char(0x96);
      *out++ = char(c == kBarTodo ? 0x91 : 0x93);
    } else {
      *out++ = text[i];
    }
  }
  const size_t rest = std::strlen(text + i);
  const size_t room = size_t(shownArea + sizeof shownArea - 1 - out);
  const size_t copied = std::min(rest, room);
  std::memcpy(out, text + i, copied);
  out[copied] = '\0';
  return shownArea;
}

ProgressView progressView() {
  const OutputStyle& style = outputStyle();
  return ProgressView{style.terminal, style.utf8, style.terminal ? terminalColumns() : 0};
}

void adoptProgressView(const ProgressView& view, bool shown) {
  styleAdopted = true;
  adoptedStyle = OutputStyle{view.terminal, view.utf8};
  adoptedColumns = view.columns;
  progressShown = shown;
}

int terminalColumns() {
  if (styleAdopted && adoptedColumns > 0) return adoptedColumns;
  struct winsize ws {};
  if (ioctl(fileno(stdout), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultColumns;
}

std::string shortenName(const std::string& name, int columns) {
  if (columnsOf(name) <= columns) return name;
  static constexpr char kCut[] = "...";
  const int keep = columns - int(sizeof kCut - 1);
  if (keep < 1) return std::string(kCut, size_t(std::max(columns, 0)));
  // The last `keep` characters, from a character's first byte.
  size_t from = name.size();
  for (int taken = 0; from > 0 && taken < keep;) {
    --from;
    if ((static_cast<unsigned char>(name[from]) & 0xC0) != 0x80) ++taken;
  }
  return kCut + name.substr(from);
}

TerminalLine fitLine(const char* label, const std::string& name, const char* text,
                     int columns) {
  // The last column stays free, so that no terminal wraps the line.
  const int room = columns - 1;
  const char* shown = text != nullptr ? text : "";
  const int fixed = columnsOf(label) + 2;  // the label and ": "
  int avail = room - fixed - int(std::strlen(shown));
  if (avail < kMinNameColumns && std::strlen(shown) > size_t(kBarWidth)) {
    shown += kBarWidth;  // no room for the bar: the percentage alone
    avail = room - fixed - int(std::strlen(shown));
  }
  // As formatted with "%12s", unless the room is smaller.
  const int field = std::max(kMinNameColumns, std::min(avail, std::max(kNameField, columnsOf(name))));
  const std::string fitted = shortenName(name, field);
  const int pad = field - columnsOf(fitted);
  TerminalLine line;
  line.head = std::string(label) + std::string(size_t(pad), ' ') + fitted + ": ";
  line.text = shown;
  return line;
}

std::string indexFileName(const std::string& dataName, const char* ext, int k) {
  size_t dot = std::string::npos;
  for (size_t i = dataName.size(); i-- > 1;) {
    if (dataName[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot == std::string::npos) return std::string();
  char number[16];
  std::snprintf(number, sizeof number, "%d", k);
  return dataName.substr(0, dot) + (ext != nullptr ? ext : "") + number;
}

int16_t buildIndex(int16_t slot, const std::string& name, int16_t start, int16_t keyLen,
                   int16_t type, int16_t skipFirst, const HeldColumn* held, int32_t* keysWritten) {
  const FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr) return -1;
  const int len = h->slotLen;
  if (!keyDefFits(len, start, keyLen, type)) return -1;
  RecordBlocks blocks = recordBlocks(slot, len);
  if (!blocks.bytes) {
    std::printf("malloc() failed\n");
    return -1;
  }
  // A name the storage layer cannot create is never deleted first.
  if (name.size() > size_t(isam::kMaxNameLen)) {
    std::fputs(msg::kCreateFailed, stdout);
    return -1;
  }
  // From the deletion of the old index until the data file's clean header,
  // which comes after the last index is complete, the data file carries the
  // mark on disk: a run stopped in between leaves a table that is refused,
  // never a clean one with an empty or partial index.
  const std::string dataName = headerName(*h);
  errno = 0;
  if (h->modified == 0 && isam::lioMarkModified(slot) != 0) {
    noteCause(dataName, errno);
    std::fputs(msg::kCreateFailed, stdout);
    return -1;
  }
  // The name goes, whatever stands under it: a symbolic link, even one
  // that points nowhere, is removed itself and never followed. The new file
  // carries the mark until its clean close, which commits it; its name and
  // the removal of the old one are committed with the folder once every
  // index is built (buildIndexFiles), before the data file's clean header
  // counts on them.
  ::unlink(name.c_str());
  errno = 0;
  if (isam::lioCreateMarked(name.c_str(), keyLen, type, 1) == -1) {
    noteCause(name, errno);
    std::fputs(msg::kCreateFailed, stdout);
    return -1;
  }
  errno = 0;
  const int16_t index = isam::lioBadOpen(name.c_str());
  if (index == -1) {
    noteCause(name, errno);
    std::printf("index file open failed\n");
    return -1;
  }
  // Filled from nothing: its pages are numbered densely as they come, and
  // held in one array until its close.
  isam::lioHoldWhole(index);
  uint8_t key[kKeyBufLen] = {};
  const size_t keyBytes = size_t(storedKeyBytes(keyLen));
  int32_t n = skipFirst ? 2 : 1;
  int32_t seen = n;
  // Held keys were taken by the same walk from record 2 as this one.
  const bool fromMemory = held != nullptr && held->keys != nullptr && n == 2 &&
                          held->width == int(keyBytes);
  size_t next = 0;
  // Held keys, all of them: they fill the index in one call, page for page
  // as the insertions below leave it, which the loop then leaves out. A
  // fill that failed halfway fails at the last key.
  errno = 0;
  const bool filled = fromMemory && held->count > 0 && held->count == size_t(h->inUse) - 1 &&
                      isam::lioFillIndex(index, held->keys, keyBytes, held->records,
                                         int32_t(held->count)) == int32_t(held->count);
  const bool fillFailed = !filled && isam::lioFailed(index);
  const int fillErrno = errno;
  // The pages of the keys used so far go back every so many keys.
  constexpr size_t kReleaseEvery = size_t(1) << 16;
  while (seen <= h->inUse) {
    if (n % 10 == 0) printBuilding(name, progressText(h->inUse, n));
    const uint8_t* from = nullptr;
    if (fromMemory) {
      if (next < held->count && held->records[next] == n) {
        from = held->keys + next++ * size_t(held->width);
        if (next % kReleaseEvery == 0) releaseUsedKeys(*held, next - 1);
      }
    } else {
      errno = 0;
      const uint8_t* rec = recordAt(blocks, n);
      if (rec == nullptr) {
        noteCause(dataName, errno);
        std::printf("read failed on record #%ld\n", long(n));
        return -1;
      }
      if (!hasMarker(rec)) from = rec + start;
    }
    if (from != nullptr) {
      ++seen;
      std::memcpy(key, from, keyBytes);
      // No cursor is placed between the keys; the last one leaves it as a
      // build by lioInsert alone does.
      const bool last = seen > h->inUse;
      errno = fillErrno;
      if (filled ? false
          : fillFailed ? last
          : (errno = 0, (last ? isam::lioInsert : isam::lioInsertKey)(index, key, n) == -1)) {
        noteCause(name, errno);
        std::printf("insert failed on record %ld.\n", long(n));
        return -1;
      }
    }
    ++n;
  }
  if (keysWritten != nullptr) *keysWritten = isam::lioCount(index);
  errno = 0;
  if (isam::lioClose(index) == -1) {
    noteCause(name, errno);
    std::fputs(msg::kIndexCloseFailed, stdout);
    return -1;
  }
  printBuilt(name, progressText(100, 100));
  return 0;
}

DefRead catalogDef(const uint8_t* cat, int len, int k, isam::catalog::Def& def) {
  const int at = isam::catalog::minSize(k);
  // A count larger than the record can hold is damage: never read past it.
  if (at + 2 > len) return DefRead::tooShort;
  if (isam::getS16(cat + at + isam::catalog::kDefOffset) == -1) return DefRead::end;
  if (at + isam::catalog::kDefSize > len) return DefRead::tooShort;
  def = isam::catalog::defAt(cat, k);
  return DefRead::ok;
}

std::vector<KeySpan> catalogSpans(int16_t slot) {
  std::vector<KeySpan> spans;
  const FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr) return spans;
  const int len = h->slotLen;
  auto cat = zeroBuffer(std::max(len, isam::catalog::kDefs));
  if (!cat || isam::lioRead(slot, 1, cat.get()) != len) return spans;
  const int16_t count = isam::catalog::countOf(cat.get());
  if (count < 1 || count > kMaxCatalogIndexes) return spans;
  for (int k = 0; k < count; ++k) {
    isam::catalog::Def def{};
    if (catalogDef(cat.get(), len, k, def) != DefRead::ok) break;
    spans.push_back({def.offset, int16_t(storedKeyBytes(def.length))});
  }
  return spans;
}

int16_t rebuildIndexes(int16_t slot, std::vector<IndexKeys>* built, const SharedKeys* held) {
  const FILEHDR* h = isam::lioHeaderOf(slot);
  if (h == nullptr) return -1;
  const int len = h->slotLen;
  // At least the two bytes of the count, zero beyond the record.
  auto cat = zeroBuffer(std::max(len, isam::catalog::kDefs));
  if (!cat) {
    std::printf("malloc() failed\n");
    return -1;
  }
  if (isam::lioRead(slot, 1, cat.get()) != len) {
    std::fputs(msg::kHeaderReadFailed, stdout);
    return -1;
  }
  const int16_t count = isam::catalog::countOf(cat.get());
  if (count < 1 || count > kMaxCatalogIndexes) {
    std::printf(msg::kUnreasonableCount, count);
    fail();
  }
  const std::string dataName = headerName(*h);
  if (indexFileName(dataName, "", 0).empty()) {
    std::fputs(msg::kRootName, stdout);
    return -1;
  }
  // The indexes up to the end of the list; a definition the record cannot
  // hold fails after the ones before it have been built.
  std::vector<IndexJob> jobs;
  int tooShortAt = -1;
  for (int k = 0; k < count; ++k) {
    isam::catalog::Def def{};
    const DefRead got = catalogDef(cat.get(), len, k, def);
    if (got == DefRead::end) break;
    if (got == DefRead::tooShort) {
      tooShortAt = k;
      break;
    }
    jobs.push_back({indexFileName(dataName, isam::btIndexExt, k), def.offset, def.length, def.type});
  }
  std::vector<int32_t> keys;
  if (buildIndexFiles(slot, jobs, BuildMode::progress, &keys, nullptr, held) == -1) return -1;
  if (built != nullptr)
    for (size_t k = 0; k < jobs.size(); ++k) built->push_back({jobs[k].file, keys[k]});
  if (tooShortAt >= 0) {
    std::printf(msg::kCatalogTooShort, tooShortAt);
    return -1;
  }
  return 0;
}

int16_t repairFile(const std::string& name, const TablePlan* checked) {
  if (!isam::fileExists(name.c_str())) {
    std::printf("file %s doesn't exist\n", name.c_str());
    std::exit(0);
  }
  TablePlan plan;
  if (checked != nullptr)
    plan = *checked;
  else if (precheckTable(name, isam::btIndexExt, plan) != Precheck::ok)
    fail();
  errno = 0;
  const int16_t slot = isam::lioBadOpen(name.c_str());
  if (slot == -1) {
    noteCause(name, errno);
    std::fputs(msg::kBadOpen, stdout);
    printCause(name);
    fail();
  }
  FILEHDR* h = isam::lioHeaderOf(slot);
  const int32_t slots = countRecords(slot);
  if (slots == -1) {
    std::printf(msg::kNoSize, name.c_str());
    fail();
  }
  h->inUse = slots;
  // The keys of the indexes are taken along the walk that relinks the
  // deletion chain, so that the file is read once for both.
  KeyCollector keys = startKeys(h->slotLen, slots, catalogSpans(slot));
  const int32_t freeSlots = rebuildDeletionList(slot, &keys);
  if (freeSlots == -1) {
    std::printf("Delete list rebuild failed. File is royally messed up!\n");
    std::printf("You must go to a backup!\n");
    printCause(name);
    fail();
  }
  h->inUse = slots - freeSlots;
  const int32_t inUse = h->inUse;
  const SharedKeys held = finishKeys(keys, inUse);
  std::vector<IndexKeys> built;
  if (rebuildIndexes(slot, &built, &held) == -1) {
    std::fputs(msg::kRebuildFailed, stdout);
    printCause(name);
    fail();
  }
  errno = 0;
  if (isam::lioClose(slot) == -1) {
    noteCause(name, errno);
    std::printf("File close failed!\n");
    printCause(name);
    fail();
  }
  const int32_t partial = int32_t(std::min<int64_t>(plan.partialBytes, INT32_MAX));
  std::printf("%s\n", repairSummary(name, inUse - 1, freeSlots, partial, built).c_str());
  return 0;
}

namespace {

// One "s" for every count but 1.
const char* plural(long n) { return n == 1 ? "" : "s"; }

}  // namespace

std::string repairSummary(const std::string& name, int32_t records, int32_t freeSlots,
                          int32_t partialBytes, const std::vector<IndexKeys>& built) {
  char text[256];
  std::snprintf(text, sizeof text, "%s: %ld record%s in use, %ld free slot%s relinked", name.c_str(),
                long(records), plural(records), long(freeSlots), plural(freeSlots));
  std::string line = text;
  if (partialBytes > 0) {
    std::snprintf(text, sizeof text, ", a partial record of %ld byte%s at the end left as it is",
                  long(partialBytes), plural(partialBytes));
    line += text;
  }
  if (built.empty()) return line + "; no index rebuilt";
  line += "; keys written:";
  for (size_t k = 0; k < built.size(); ++k) {
    std::snprintf(text, sizeof text, "%s %s %ld", k == 0 ? "" : ",", built[k].name.c_str(),
                  long(built[k].keys));
    line += text;
  }
  return line;
}

std::string argumentExtension(const std::string& argument) {
  const size_t slash = argument.rfind('/');
  const size_t leaf = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = argument.find('.', leaf);
  return dot == std::string::npos ? std::string() : argument.substr(dot);
}

void writeUsage(std::FILE* out) {
  std::fflush(stdout);
  std::fputs("Usage: dbmend <database>\n", out);
  std::fputs("Example: DBMEND CONTACT\n", out);
}

std::string workingName(const std::string& database) {
  const size_t slash = database.rfind('/');
  if (slash == std::string::npos) return database;
  if (database.size() + kLongestExtension <= size_t(isam::kMaxNameLen)) return database;
  const std::string folder = slash == 0 ? std::string("/") : database.substr(0, slash);
  if (::chdir(folder.c_str()) != 0) return database;  // refused as too long by the check
  return database.substr(slash + 1);
}

int dbmend(int argc, const char* const* argv) {
  if (argc != 2) {
    writeUsage(stderr);
    return 0;
  }
  const std::string typed(argv[1]);
  std::string database = typed;
  const std::string extension = argumentExtension(database);
  // A dot in the last part is an extension unless the main data file
  // exists under exactly that name with ".dt" added (CONTACT.v2.dt).
  if (!extension.empty() && !isam::fileExists((database + ".dt").c_str())) {
    toStderr("Enter the name of the database only.\n");
    std::fprintf(stderr, "Do not use extensions i.e. - \"%s\"\n", extension.c_str());
    return 0;
  }
  database = workingName(database);
  struct Run {
    const char* dataExt;
    const char* indexExt;
    const char* banner;
  };
  static constexpr Run runs[] = {
      {".dt", ".nx", "working on main data file ... "},
      {".not", ".nt", "\nworking on notes data file ... "},
  };
  // Both tables are checked before the first write to either: a table that
  // cannot be repaired all the way is refused with every file unchanged. A
  // missing main data file is reported by its run, right here; a missing
  // notes file after the main file has been repaired.
  toStderr(runs[0].banner);
  std::fflush(stderr);
  // Both data files are held for the whole run before anything is read or
  // written: a database that another program has open is refused with
  // every file unchanged, and the forked workers work under these locks.
  for (const Run& run : runs) {
    const std::string name = database + run.dataExt;
    // A hold that fails for another cause leaves the locks to the opens.
    if (isam::holdFile(name, isam::LockKind::exclusive) != isam::LockResult::inUse) continue;
    isam::reportInUse(stdout);
    std::fputs(msg::kNothingChanged, stdout);
    fail();
  }
  TablePlan plans[2];
  Precheck checked[2];
  for (int r = 0; r < 2; ++r) {
    const std::string name = database + runs[r].dataExt;
    const Precheck c = checked[r] = precheckTable(name, runs[r].indexExt, plans[r]);
    if (c == Precheck::refused) fail();
    if (c == Precheck::missing && r == 0) {
      isam::btIndexExt = runs[r].indexExt;
      repairFile(name);  // reports the missing file and ends the process
    }
  }
  // With processors to spare, the notes table is mended side by side with
  // the main table, and what its run writes is shown after the main table's.
  TableWorker notes;
  const std::string notesName = database + runs[1].dataExt;
  const bool side = checked[1] == Precheck::ok && sideBySide(plans[0].slots, plans[1].slots) &&
                    startTableWorker(notes, notesName, [&] {
                      isam::btIndexExt = runs[1].indexExt;
                      repairFile(notesName, &plans[1]);
                    });
  if (side) companion = &notes;
  for (int r = 0; r < 2; ++r) {
    isam::btIndexExt = runs[r].indexExt;
    if (r > 0) {
      toStderr(runs[r].banner);
      std::fflush(stderr);
    }
    if (r > 0 && side) {
      companion = nullptr;
      bool completed = false;
      const int code = relayTableWorker(notes, completed);
      if (!completed) return code;
      continue;
    }
    repairFile(database + runs[r].dataExt, checked[r] == Precheck::ok ? &plans[r] : nullptr);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s successfully repaired\n", typed.c_str());
  return 0;
}

}  // namespace repair
