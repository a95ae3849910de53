// terminal_line.h — a progress line fitted to the width of a terminal.
//
// Progress lines on a terminal never reach its last column. The name is
// shown right-aligned in 12 columns, or whole when longer, as far as the
// room allows; a name that does not fit is shortened to "..." and its end.
// When not even kMinNameColumns are left for it, the bar is left out and
// only the percentage shown.
#pragma once

#include <string>

namespace repair {

constexpr int kNameField = 12;
constexpr int kMinNameColumns = 6;

// `name` in at most `columns` columns (a UTF-8 character takes one): whole
// when it fits, else "..." followed by its end.
std::string shortenName(const std::string& name, int columns);

// A progress line fitted to a terminal of `columns` columns: `head` is the
// label, the padded name and ": ", `text` the part of the progress text to
// show after it (the whole text, or its percentage alone).
struct TerminalLine {
  std::string head;
  const char* text;
};
TerminalLine fitLine(const char* label, const std::string& name, const char* text,
                     int columns);

}  // namespace repair
