// A user's program: a table of people kept by name through the database
// API, walked in name order, and a date written through a template.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dates/dates.h"
#include "isam/bt.h"

int main() {
  using namespace isam;
  const KeyDef keys[] = {{0, 16, 1 | 0x80}, {16, 4, 9}, {-1, 0, 0}};
  if (btCreate("PEOPLE", 64, keys, 0) != 1) return std::printf("create: %s\n", btErrorText()), 1;
  const int16_t db = btOpen("PEOPLE");
  if (db <= 0) return std::printf("open: %s\n", btErrorText()), 1;
  const char* names[] = {"BAKER", "CLARK", "ADAMS"};
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t rec[64] = {};
    std::memcpy(rec, names[i], std::strlen(names[i]));
    const uint32_t number = i + 1;
    for (int b = 0; b < 4; ++b) rec[16 + b] = uint8_t(number >> (8 * b));
    if (btAdd(db, rec) != 1) return std::printf("add: %s\n", btErrorText()), 1;
  }
  uint8_t rec[64];
  for (int32_t i = 0, n = btSize(db); i < n; ++i) {
    if ((i == 0 ? btStart : btNext)(db, rec) != 1) return std::printf("walk: %s\n", btErrorText()), 1;
    std::printf("%.16s %u\n", reinterpret_cast<const char*>(rec), unsigned(rec[16]));
  }
  if (btClose(db) != 1) return std::printf("close: %s\n", btErrorText()), 1;
  std::printf("%s\n", dates::formatDay("%dd.%mm.%cc%yy", 32780));
  return 0;
}
