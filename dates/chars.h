// chars.h — character classes of the date library's texts, the same in
// every locale. Internal to the date library.
#pragma once

namespace dates {

// '0' to '9' only, whatever the locale.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace dates
