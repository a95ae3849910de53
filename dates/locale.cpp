// locale.cpp — the country settings.
//
// Where MS-DOS answered the country information call, this system reads the
// locale the environment names: the separators of numbers from LC_NUMERIC,
// the currency symbol and its place from LC_MONETARY, the date order and the date and time
// separators from LC_TIME (each category named by LC_ALL, then its own
// variable, then LANG). The process's own locale is left alone. A category
// naming C or POSIX, a locale that is not installed, and a value that is
// missing or does not fit its field leave the defaults in place.
#include "dates/dates.h"

#include <langinfo.h>
#include <locale.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace dates {

CountryInfo Locale{};

namespace {

bool isPlainName(const char* name) {
  return name[0] == '\0' || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0 ||
         std::strncmp(name, "C.", 2) == 0;
}

const char* envLocaleName(const char* category) {
  for (const char* var : {"LC_ALL", category, "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return "";
}

// Copies value into a zero-terminated field when it is not empty and fits.
template <size_t N>
void takeText(char (&field)[N], const char* value) {
  if (value == nullptr) return;
  const size_t len = std::strlen(value);
  if (len == 0 || len >= N) return;
  std::memcpy(field, value, len + 1);
}

// The position in a strftime format of the conversion for day, month and
// year, and the first single-byte character after the first conversion.
struct DateFormatShape {
  int day = -1, month = -1, year = -1;
  char sep = 0;
};

DateFormatShape shapeOf(const char* fmt) {
  DateFormatShape s;
  int order = 0;
  bool afterFirst = false;
  for (const char* q = fmt; *q != '\0'; ++q) {
    if (*q != '%') {
      if (afterFirst && s.sep == 0) {
        const unsigned char c = static_cast<unsigned char>(*q);
        // Only a character of one byte can stand in a 2-byte field.
        s.sep = (c >= 0x20 && c < 0x7F) ? *q : char(1);
      }
      continue;
    }
    ++q;
    while (*q != '\0' && std::strchr("EO-_0^#", *q) != nullptr) ++q;
    if (*q == '\0') break;
    switch (*q) {
      case 'd': case 'e': if (s.day < 0) s.day = order++; break;
      case 'm': case 'b': case 'B': case 'h': if (s.month < 0) s.month = order++; break;
      case 'y': case 'Y': case 'C': case 'G': case 'g': if (s.year < 0) s.year = order++; break;
      case 'F':
        if (s.year < 0) { s.year = order++; s.month = order++; s.day = order++; }
        if (!afterFirst && s.sep == 0) s.sep = '-';
        break;
      case 'D':
        if (s.month < 0) { s.month = order++; s.day = order++; s.year = order++; }
        if (!afterFirst && s.sep == 0) s.sep = '/';
        break;
      case 'T': case 'R':
        if (!afterFirst && s.sep == 0) s.sep = ':';
        break;
      default: break;
    }
    afterFirst = true;
  }
  if (s.sep == char(1)) s.sep = 0;
  return s;
}

void readNumeric(locale_t loc) {
  takeText(Locale.thousandsSep, nl_langinfo_l(THOUSEP, loc));
  takeText(Locale.decimalSep, nl_langinfo_l(RADIXCHAR, loc));
  // A locale whose group mark does not fit (a narrow or no-break space in
  // UTF-8) may use "," as its decimal point: then groups are set off by a
  // blank, so that a number never shows the same mark in both roles.
  if (std::strcmp(Locale.thousandsSep, Locale.decimalSep) == 0)
    std::memcpy(Locale.thousandsSep, " ", 2);
}

// The first byte of a one-byte value of nl_langinfo_l, or -1 when the
// locale leaves it unspecified (CHAR_MAX) or gives none.
int langinfoFlag(nl_item item, locale_t loc) {
  const char* s = nl_langinfo_l(item, loc);
  if (s == nullptr || s[0] == CHAR_MAX) return -1;
  return static_cast<unsigned char>(s[0]);
}

void readMonetary(locale_t loc) {
  // The symbol comes after a mark: "-" before the number, "+" after it,
  // "." in place of the decimal point.
  const char* s = nl_langinfo_l(CRNCYSTR, loc);
  if (s != nullptr && s[0] != '\0') takeText(Locale.currency, s + 1);
  // Where a positive amount puts the symbol, and whether a blank parts it
  // from the number (1; 0 and 2 put none between the two).
  const int precedes = langinfoFlag(P_CS_PRECEDES, loc);
  const int blank = langinfoFlag(P_SEP_BY_SPACE, loc);
  if (precedes < 0 || blank < 0) return;
  if (precedes != 0) Locale.currencyFormat = blank == 1 ? kSymbolBeforeBlank : kSymbolBefore;
  else Locale.currencyFormat = blank == 1 ? kSymbolAfterBlank : kSymbolAfter;
}

void readTime(locale_t loc) {
  const DateFormatShape d = shapeOf(nl_langinfo_l(D_FMT, loc));
  if (d.day >= 0 && d.month >= 0 && d.year >= 0) {
    if (d.year < d.month && d.year < d.day) Locale.dateOrder = 2;
    else if (d.day < d.month) Locale.dateOrder = 1;
    else Locale.dateOrder = 0;
  }
  if (d.sep != 0) Locale.dateSep[0] = d.sep, Locale.dateSep[1] = '\0';
  const DateFormatShape t = shapeOf(nl_langinfo_l(T_FMT, loc));
  if (t.sep != 0) Locale.timeSep[0] = t.sep, Locale.timeSep[1] = '\0';
}

void readCategory(const char* variable, int mask, void (*read)(locale_t)) {
  const char* name = envLocaleName(variable);
  if (isPlainName(name)) return;
  locale_t loc = newlocale(mask, name, locale_t(0));
  if (loc == locale_t(0)) return;
  read(loc);
  freelocale(loc);
}

}  // namespace

void initLocale() {
  Locale = CountryInfo{};
  Locale.dateOrder = 0;
  std::memcpy(Locale.currency, "$", 2);
  std::memcpy(Locale.thousandsSep, ",", 2);
  std::memcpy(Locale.decimalSep, ".", 2);
  std::memcpy(Locale.dateSep, "/", 2);
  std::memcpy(Locale.timeSep, ":", 2);
  Locale.currencyFormat = 0;
  Locale.currencyDigits = 2;

  readCategory("LC_NUMERIC", LC_NUMERIC_MASK, readNumeric);
  readCategory("LC_MONETARY", LC_MONETARY_MASK, readMonetary);
  readCategory("LC_TIME", LC_TIME_MASK, readTime);
}

}  // namespace dates
