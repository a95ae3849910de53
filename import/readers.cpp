// readers.cpp — CSV, JSON Lines and SQLite inputs as rows of cells.
#include "import/readers.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace dbimport {

namespace {

// Turns CSV, JSON Lines and SQLite inputs into rows handed one at a time to a callback. For text,
// readWholeFile loads the bytes, then parseCsv or parseJsonl unfolds quotes and escapes inside
// that same buffer, so names and text cells are views into it and need it to stay alive and
// unchanged. An SQLite input goes through openSqlite, readSqliteTable for a table, and
// closeSqlite. The name and cell vectors belong to the reader and the cells are reused for the
// next row, so a callback must copy what it keeps. Rows before an error have already been
// delivered when a reader reports it.
bool failAt(std::string& why, const std::string& file, int64_t line, const char* what) {
  why = file + ":" + std::to_string(line) + ": " + what;
  return false;
}

// Opens an input without blocking and without following a last link; it
// must be a regular file.
int openInput(const std::string& path, ReadResult& r, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing; a path that exists but may not be read, for instance, is
    // failed.
    r = errno == ENOENT ? ReadResult::missing : ReadResult::failed;
    why = path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // The open descriptor is checked, not the path, so the file that readWholeFile goes on to read
  // is the one that passed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r = ReadResult::failed;
    why = path + ": not a regular file";
    return -1;
  }
  r = ReadResult::ok;
  return fd;
}

// Puts the code point as UTF-8 at out; the bytes written.
size_t putUtf8(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = char(0xC0 | c >> 6);
    out[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = char(0xE0 | c >> 12);
    out[1] = char(0x80 | (c >> 6 & 0x3F));
    out[2] = char(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | c >> 18);
  out[1] = char(0x80 | (c >> 12 & 0x3F));
  out[2] = char(0x80 | (c >> 6 & 0x3F));
  out[3] = char(0x80 | (c & 0x3F));
  return 4;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The JSON Lines parser: one object per line, over the bytes in place.
struct Json {
  std::string& b;
  size_t at;
  size_t end;  // the end of the line
  const char* error = nullptr;

  void space() {
    while (at < end && (b[at] == ' ' || b[at] == '\t' || b[at] == '\r')) ++at;
  }
  // Keeps the first cause and returns false, so a caller can fail in one statement. parseJsonl
  // prints `error` for a refused line, so every failing path has to come through here.
  bool fail(const char* what) {
    if (error == nullptr) error = what;
    return false;
  }
  // Reads four hex digits at p without moving `at`; -1 when the line ends first or a digit is
  // wrong. A good result is at most 0xFFFF, so the two cannot be confused.
  int hex4(size_t p) {
    if (p + 4 > end) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexValue(b[p + size_t(k)]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }
  // A string at `at` (its opening quote), unfolded in place.
  bool string(std::string_view& out) {
    ++at;
    // `to` writes while `at` reads. An escape only shrinks when unfolded, so `to` never overtakes
    // `at` and unread bytes stay intact: a\nb is four bytes read, three written, and a view of
    // length 3.
    size_t to = at;
    const size_t start = at;
    while (at < end) {
      const char c = b[at];
      if (c == '"') {
        out = std::string_view(b.data() + start, to - start);
        ++at;
        return true;
      }
      if (uint8_t(c) < 0x20) return fail("a control character in a string");
      if (c != '\\') {
        b[to++] = c;
        ++at;
        continue;
      }
      if (at + 1 >= end) return fail("a string without its end");
      const char e = b[at + 1];
      at += 2;
      const char* simple = std::strchr("\"\\/bfnrt", e);
      // strchr also finds the terminator of its list, so a NUL after the backslash must be
      // excluded here to be refused as a bad escape.
      if (e != '\0' && simple != nullptr) {
        static const char kTo[] = "\"\\/\b\f\n\r\t";
        b[to++] = kTo[simple - "\"\\/bfnrt"];
        continue;
      }
      if (e != 'u') return fail("a bad escape in a string");
      int c1 = hex4(at);
      if (c1 < 0) return fail("a bad \\u escape");
      at += 4;
      uint32_t cp = uint32_t(c1);
      if (c1 >= 0xD800 && c1 <= 0xDBFF) {
        const int c2 = at + 1 < end && b[at] == '\\' && b[at + 1] == 'u' ? hex4(at + 2) : -1;
        if (c2 < 0xDC00 || c2 > 0xDFFF) return fail("a lone surrogate in a \\u escape");
        at += 6;
        // Ten bits come from each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((uint32_t(c1) - 0xD800) << 10) + (uint32_t(c2) - 0xDC00);
      } else if (c1 >= 0xDC00 && c1 <= 0xDFFF) {
        return fail("a lone surrogate in a \\u escape");
      }
      to += putUtf8(cp, b.data() + to);  // never longer than its escape
    }
    return fail("a string without its end");
  }
  bool value(Cell& v) {
    if (at >= end) return fail("a value is missing");
    const char c = b[at];
    if (c == '"') {
      v.type = Cell::text;
      return string(v.s);
    }
    if (c == 'n') {
      // The compare may look past `end`, but a line feed is no part of the word, so one cut off by
      // the line end cannot match.
      if (b.compare(at, 4, "null") != 0) return fail("not a JSON value");
      at += 4;
      v.type = Cell::null;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t p = at + (c == '-' ? 1 : 0);
      if (p >= end || b[p] < '0' || b[p] > '9') return fail("not a JSON number");
      if (b[p] == '0' && p + 1 < end && b[p + 1] >= '0' && b[p + 1] <= '9') return fail("a number with a leading zero");
      while (p < end && b[p] >= '0' && b[p] <= '9') ++p;
      // Without this test 1.5 would be read as 1 and then refused at the point with a misleading
      // message about a missing comma.
      if (p < end && (b[p] == '.' || b[p] == 'e' || b[p] == 'E')) return fail("a number that is not whole");
      const auto r = std::from_chars(b.data() + at, b.data() + p, v.i);
      // The digits are already checked, so only overflow is left: 9223372036854775807 passes, one
      // more does not.
      if (r.ec != std::errc()) return fail("a number out of range");
      v.type = Cell::integer;
      at = p;
      return true;
    }
    if (c == 't' || c == 'f') return fail("true or false, which no column takes");
    return fail("not a string, a whole number or null");
  }
};

}  // namespace

const char* placeWord(Format f) { return f == Format::sqlite ? "row" : "line"; }

ReadResult readWholeFile(const std::string& path, std::string& bytes, std::string& why) {
  ReadResult r = ReadResult::ok;
  const int fd = openInput(path, r, why);
  if (fd < 0) return r;
  struct stat st {};
  ::fstat(fd, &st);
  bytes.clear();
  // One byte more than the size lets the end of an unchanged file be seen without growing the
  // buffer, and keeps the size above zero, which the doubling needs.
  bytes.resize(size_t(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    // A full buffer must grow first: a read of zero bytes returns 0 and would pass for the end of
    // the file.
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = path + ": " + std::strerror(errno);
      ::close(fd);
      return ReadResult::failed;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  bytes.resize(got);
  return ReadResult::ok;
}

bool parseCsv(std::string& b, const std::string& file, const RowFn& fn, std::string& why) {
  std::vector<std::string_view> names;
  std::vector<Cell> cells;
  size_t at = b.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int64_t line = 1;
  bool header = true;
  while (at < b.size()) {
    // A quoted field can span lines, so the row keeps the line it began on; an unclosed quote is
    // reported there, not at the end of the file.
    const int64_t rowLine = line;
    cells.clear();
    for (;;) {  // one field
      Cell v;
      if (at < b.size() && b[at] == '"') {
        // Unfolds in place as the JSON parser does: "a""b" leaves a"b, a view of length 3.
        size_t to = ++at;
        const size_t start = to;
        for (;;) {
          if (at >= b.size()) return failAt(why, file, rowLine, "a quoted field without its closing quote");
          const char c = b[at++];
          if (c == '"') {
            if (at < b.size() && b[at] == '"') {
              b[to++] = '"';
              ++at;
              continue;
            }
            break;
          }
          if (c == '\n') ++line;
          b[to++] = c;
        }
        v.type = Cell::text;
        v.s = std::string_view(b.data() + start, to - start);
        if (at < b.size() && b[at] != ',' && b[at] != '\n' && !(b[at] == '\r' && at + 1 < b.size() && b[at + 1] == '\n'))
          return failAt(why, file, line, "text after the closing quote of a field");
      } else {
        const size_t start = at;
        while (at < b.size() && b[at] != ',' && b[at] != '\n' && b[at] != '\r' && b[at] != '"') ++at;
        if (at < b.size() && b[at] == '"') return failAt(why, file, line, "a double quote inside an unquoted field");
        if (at < b.size() && b[at] == '\r' && !(at + 1 < b.size() && b[at + 1] == '\n'))
          return failAt(why, file, line, "a CR without LF outside quotes");
        if (at > start) {
          v.type = Cell::text;
          v.s = std::string_view(b.data() + start, at - start);
        }
      }
      cells.push_back(v);
      // A comma always leads to another field, even at the end of the file, so a last line of a,
      // gives two cells, the second null.
      if (at < b.size() && b[at] == ',') {
        ++at;
        continue;
      }
      // The checks above let a CR through only with its LF behind it. At the end of the file there
      // is nothing to skip, and the row is complete without a line end.
      if (at < b.size() && b[at] == '\r') ++at;
      if (at < b.size()) ++at, ++line;  // the LF
      break;
    }
    if (header) {
      // These views stay good for the whole file, since later rows write only into their own part
      // of the buffer.
      for (const Cell& c : cells) names.push_back(c.s);
      header = false;
      continue;
    }
    // A blank line parses as one null cell. With a single column that is a real row and is
    // delivered, as is a line holding only "", whose cell is text.
    if (cells.size() == 1 && cells[0].type == Cell::null && names.size() > 1) continue;  // a blank line
    fn(RowView{&names, &cells, rowLine});
  }
  if (header) return failAt(why, file, 1, "no header row");
  return true;
}

bool parseJsonl(std::string& b, const std::string& file, const RowFn& fn, std::string& why) {
  std::vector<std::string_view> names;
  std::vector<Cell> cells;
  size_t at = 0;
  int64_t line = 0;
  while (at < b.size()) {
    ++line;
    // Splitting before parsing is sound because a raw line feed inside a JSON string is refused
    // anyway.
    size_t end = b.find('\n', at);
    if (end == std::string::npos) end = b.size();
    Json j{b, at, end};
    names.clear();
    cells.clear();
    j.space();
    // The second test holds on the last line, with or without its LF. A blank line further up
    // falls through and is refused.
    if (j.at == end && end + 1 >= b.size()) break;  // a blank last line
    if (j.at >= end || b[j.at] != '{') return failAt(why, file, line, "not a JSON object");
    ++j.at;
    j.space();
    bool ok = true;
    if (j.at < end && b[j.at] == '}') {
      ++j.at;
    } else {
      for (;;) {
        j.space();
        std::string_view key;
        if (j.at >= end || b[j.at] != '"') {
          ok = j.fail("a member without its name");
          break;
        }
        if (!j.string(key)) {
          ok = false;
          break;
        }
        for (std::string_view n : names)
          if (n == key) ok = j.fail("a member named twice");
        if (!ok) break;
        j.space();
        if (j.at >= end || b[j.at] != ':') {
          ok = j.fail("no ':' after a member's name");
          break;
        }
        ++j.at;
        j.space();
        Cell v;
        if (!j.value(v)) {
          ok = false;
          break;
        }
        names.push_back(key);
        cells.push_back(v);
        j.space();
        // The next turn insists on a quoted name, so {"a":1,} is refused.
        if (j.at < end && b[j.at] == ',') {
          ++j.at;
          continue;
        }
        if (j.at < end && b[j.at] == '}') {
          ++j.at;
          break;
        }
        ok = j.fail("no ',' or '}' after a value");
        break;
      }
    }
    if (ok) {
      j.space();
      if (j.at != end) ok = j.fail("text after the object");
    }
    if (!ok) return failAt(why, file, line, j.error);
    fn(RowView{&names, &cells, line});
    at = end + 1;
  }
  return true;
}

bool openSqlite(SqliteInput& in, const std::string& path, std::string& why) {
  ReadResult r = ReadResult::ok;
  // Opened only for the regular-file check and its message; SQLite opens the path itself.
  const int fd = openInput(path, r, why);
  if (fd < 0) return false;
  ::close(fd);
  in.path = path;
  // A failed open can still leave a handle, which holds the message and must be closed after it is
  // read.
  if (sqlite3_open_v2(path.c_str(), &in.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    why = path + ": " + (in.db != nullptr ? sqlite3_errmsg(in.db) : "out of memory");
    closeSqlite(in);
    return false;
  }
  return true;
}

// sqlite3_close refuses while a statement is open, so readSqliteTable finalizes its statements
// before returning.
void closeSqlite(SqliteInput& in) {
  if (in.db != nullptr) sqlite3_close(in.db);
  in.db = nullptr;
}

ReadResult readSqliteTable(SqliteInput& in, const std::string& table, const RowFn& fn, std::string& why) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(in.db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &st, nullptr) !=
      SQLITE_OK) {
    why = in.path + ": " + sqlite3_errmsg(in.db);
    return ReadResult::failed;
  }
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  const int found = sqlite3_step(st);
  sqlite3_finalize(st);
  if (found == SQLITE_DONE) return ReadResult::missing;
  if (found != SQLITE_ROW) {
    why = in.path + ": " + sqlite3_errmsg(in.db);
    return ReadResult::failed;
  }
  // An identifier cannot be a bound parameter, so the name is quoted, with inner quotes doubled.
  std::string quoted = "\"";
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  // A WITHOUT ROWID table has no such column and fails to prepare; it is then read in the order
  // SQLite gives.
  if (sqlite3_prepare_v2(in.db, ("SELECT * FROM " + quoted + " ORDER BY rowid").c_str(), -1, &st, nullptr) !=
          SQLITE_OK &&
      sqlite3_prepare_v2(in.db, ("SELECT * FROM " + quoted).c_str(), -1, &st, nullptr) != SQLITE_OK) {
    why = in.path + ": table " + table + ": " + sqlite3_errmsg(in.db);
    return ReadResult::failed;
  }
  const int n = sqlite3_column_count(st);
  std::vector<std::string> ownNames;
  std::vector<std::string_view> names;
  // Names are copied because SQLite may drop its own at the first step. The views wait until
  // ownNames is full, as its growth would move short strings.
  for (int k = 0; k < n; ++k) ownNames.emplace_back(sqlite3_column_name(st, k));
  for (const std::string& s : ownNames) names.emplace_back(s);
  std::vector<Cell> cells(static_cast<size_t>(n), Cell{});
  int64_t row = 0;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++row;
    for (int k = 0; k < n; ++k) {
      Cell& v = cells[size_t(k)];
      // The NULL case sets nothing, so without this reset the previous row's value would show
      // through.
      v = Cell{};
      switch (sqlite3_column_type(st, k)) {
        case SQLITE_INTEGER:
          v.type = Cell::integer;
          v.i = sqlite3_column_int64(st, k);
          break;
        case SQLITE_NULL:
          break;
        case SQLITE_FLOAT:  // as its text, which no number column takes unless it is whole
        default: {
          // The text call comes first because it may convert the value, and the byte count must be
          // that of the result. The view lasts only until the next step.
          const unsigned char* t = sqlite3_column_text(st, k);
          v.type = Cell::text;
          v.s = std::string_view(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(st, k)));
        }
      }
    }
    fn(RowView{&names, &cells, row});
  }
  if (rc != SQLITE_DONE) {
    why = in.path + ": table " + table + ": " + sqlite3_errmsg(in.db);
    sqlite3_finalize(st);
    return ReadResult::failed;
  }
  sqlite3_finalize(st);
  return ReadResult::ok;
}

}  // namespace dbimport
