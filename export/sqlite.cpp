// sqlite.cpp — an export into one SQLite database.
#include "export/sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/durable.h"

namespace dbexport {

namespace {

// SQLite leaves the handle null when it cannot allocate the connection itself, so there is no
// handle to ask for a message and lack of memory is the cause.
std::string sqliteError(Output& out) { return out.db != nullptr ? sqlite3_errmsg(out.db) : "out of memory"; }

bool fail(Output& out, const char* what, std::string& why) {
  why = out.finalPath + ": " + what + ": " + sqliteError(out);
  return false;
}

// The text may hold several statements separated by semicolons; SQLite runs them in order and
// stops at the first that fails.
bool exec(Output& out, const std::string& sql, std::string& why) {
  if (sqlite3_exec(out.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  why = out.finalPath + ": " + sqliteError(out);
  return false;
}

std::string columnList(const std::vector<std::string>& names) {
  std::string s;
  for (size_t k = 0; k < names.size(); ++k) s += (k ? ", " : "") + quoteIdent(names[k]);
  return s;
}

}  // namespace

// Doubling the inner quotes keeps them from ending the identifier: a"b becomes "a""b".
std::string quoteIdent(const std::string& name) {
  std::string s = "\"";
  for (char c : name) s += c == '"' ? std::string("\"\"") : std::string(1, c);
  return s + "\"";
}

bool sqliteOpen(Output& out, std::string& why) {
  // The temporary file exists before SQLite sees it, and out.fd stays open beside SQLite's own
  // handle until sqliteFinish.
  out.fd = makeTempFile(out.finalPath, out.tempPath, why);
  if (out.fd < 0) return false;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new one. A failed open can
  // still leave a handle in out.db, which sqliteAbandon closes.
  if (sqlite3_open_v2(out.tempPath.c_str(), &out.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return fail(out, "cannot open", why);
  // The file is a temporary one until the rename; a failed export removes it,
  // so it needs no journal and no sync of its own (it is synced once, whole).
  // A page cache of up to 64 MiB keeps the making of the indexes and the
  // integrity check off the disk for databases of a few hundred thousand rows.
  return exec(out, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536; BEGIN", why);
}

// Builds the table and its insertion from the same column list, so parameter k + 1 belongs to
// t.columns[k] and rows must bring their values in that order.
bool sqliteBeginTable(Output& out, OutTable& t, std::string& why) {
  std::string sql = "CREATE TABLE " + quoteIdent(t.name) + " (";
  std::string insert = "INSERT INTO " + quoteIdent(t.name) + " VALUES (";
  // A key of one column is declared on the column itself; INTEGER PRIMARY KEY makes it SQLite's
  // own row id, with no separate index. A longer key can only be declared after the last column.
  // The key must name at least one column, since an empty list is a syntax error.
  const bool recnoKey = t.primaryKey.size() == 1;
  for (size_t k = 0; k < t.columns.size(); ++k) {
    const OutColumn& c = t.columns[k];
    sql += (k ? ", " : "") + quoteIdent(c.name) + (c.integer ? " INTEGER" : " TEXT");
    if (recnoKey && c.name == t.primaryKey[0]) sql += " PRIMARY KEY";
    // With no column named, the reference goes to the primary key of contacts.
    if (c.referencesContacts) sql += " REFERENCES \"contacts\"";
    insert += k ? ", ?" : "?";
  }
  if (!recnoKey) sql += ", PRIMARY KEY (" + columnList(t.primaryKey) + ")";
  sql += ")";
  insert += ")";
  if (!exec(out, sql, why)) return false;
  // The table must exist by now, because preparing the insertion looks it up.
  if (sqlite3_prepare_v2(out.db, insert.c_str(), -1, &t.insert, nullptr) != SQLITE_OK)
    return fail(out, "cannot prepare the insertion", why);
  return true;
}

// Needs one value for every column: bindings outlive sqlite3_reset, so a shorter row would repeat
// values of the row before. Texts are bound without a copy, so r must stay unchanged until the
// step is done.
bool sqliteWriteRow(Output& out, OutTable& t, const Row& r, std::string& why) {
  for (int k = 0; k < r.n; ++k) {
    const Value& v = r.v[k];
    int rc = SQLITE_OK;
    if (v.type == Value::integer)
      rc = sqlite3_bind_int64(t.insert, k + 1, v.i);
    else if (v.type == Value::text)
      rc = sqlite3_bind_text(t.insert, k + 1, r.str(v), int(v.len), SQLITE_STATIC);
    else
      rc = sqlite3_bind_null(t.insert, k + 1);
    if (rc != SQLITE_OK) return fail(out, "cannot bind a value", why);
  }
  if (sqlite3_step(t.insert) != SQLITE_DONE) {
    why = out.finalPath + ": table " + t.name + ": " + sqliteError(out);
    sqlite3_reset(t.insert);
    return false;
  }
  // A statement that has been stepped takes no new bindings until it is reset.
  sqlite3_reset(t.insert);
  t.rows += 1;
  return true;
}

// The indexes are made once all rows are in, which costs less than updating them at every
// insertion.
bool sqliteEndTable(Output& out, OutTable& t, std::string& why) {
  sqlite3_finalize(t.insert);
  t.insert = nullptr;
  for (const OutIndex& x : t.indexes) {
    std::string sql = "CREATE INDEX " + quoteIdent(x.name) + " ON " + quoteIdent(t.name) + " (";
    // x.nocase runs parallel to x.columns. NOCASE ignores case for the letters A to Z only.
    for (size_t k = 0; k < x.columns.size(); ++k)
      sql += (k ? ", " : "") + quoteIdent(x.columns[k]) + (x.nocase[k] ? " COLLATE NOCASE" : "");
    if (!exec(out, sql + ")", why)) return false;
  }
  return true;
}

// Every insertion must have been finalized by sqliteEndTable first: sqlite3_close refuses while a
// statement is open, and out.db then stays set for sqliteAbandon.
bool sqliteFinish(Output& out, std::string& why) {
  if (!exec(out, "COMMIT", why)) return false;
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(out.db, "PRAGMA integrity_check", -1, &check, nullptr) != SQLITE_OK)
    return fail(out, "cannot check", why);
  std::string answer;
  // A sound database answers with the single row "ok", a damaged one with a row per problem. A
  // step that fails at once leaves the answer empty, which is not "ok" either.
  while (sqlite3_step(check) == SQLITE_ROW) {
    const unsigned char* line = sqlite3_column_text(check, 0);
    if (!answer.empty()) answer += "; ";
    answer += line != nullptr ? reinterpret_cast<const char*>(line) : "";
  }
  sqlite3_finalize(check);
  if (answer != "ok") {
    why = out.finalPath + ": integrity_check: " + answer;
    return false;
  }
  // SQLite closes before out.fd does, because closing any descriptor of a file drops the POSIX
  // locks the process holds on it.
  if (sqlite3_close(out.db) != SQLITE_OK) return fail(out, "cannot close", why);
  out.db = nullptr;
  // Committed and closed through the storage layer's seam (nothing is left
  // to write), where the fault tests fail a commit or a close.
  const bool committed = common::fillAndClose(out.fd, nullptr, 0);
  out.fd = -1;
  if (!committed) {
    why = out.finalPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Statements go before the connection, which would not close otherwise. Null statements and a null
// handle are accepted, so this works after a failure at any stage; out.fd and the temporary file
// are left as they are.
void sqliteAbandon(Output& out, std::vector<OutTable>& tables) {
  for (OutTable& t : tables) {
    sqlite3_finalize(t.insert);
    t.insert = nullptr;
  }
  if (out.db != nullptr) sqlite3_close(out.db);
  out.db = nullptr;
}

}  // namespace dbexport
