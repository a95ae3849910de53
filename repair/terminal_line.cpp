// terminal_line.cpp — a progress line fitted to the width of a terminal.
#include "repair/terminal_line.h"

#include <algorithm>
#include <cstring>

#include "repair/progress.h"

namespace repair {

namespace {

// Columns a text takes: UTF-8 continuation bytes take none.
int columnsOf(const std::string& s) {
  int n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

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
}  // namespace repair
