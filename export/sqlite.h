// sqlite.h — the SQLite side of write.h.
#pragma once

#include <string>
#include <vector>

#include "export/write.h"

namespace dbexport {

bool sqliteOpen(Output& out, std::string& why);
bool sqliteBeginTable(Output& out, OutTable& t, std::string& why);
bool sqliteWriteRow(Output& out, OutTable& t, const Row& r, std::string& why);
bool sqliteEndTable(Output& out, OutTable& t, std::string& why);
// Commits, runs PRAGMA integrity_check, closes and syncs the file.
bool sqliteFinish(Output& out, std::string& why);
void sqliteAbandon(Output& out, std::vector<OutTable>& tables);

// An SQL identifier in double quotes, inner quotes doubled.
std::string quoteIdent(const std::string& name);

}  // namespace dbexport
