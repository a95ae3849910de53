// parse.cpp — dates typed as text, relative steps, times of day, and the
// small text helpers the rest of the library and the programs share.
//
// A date text is squeezed first: "/" counts as a blank, and every character
// outside 0x21..0x7F is dropped. The squeezed text is read as
//   D[D]mon[YY|YYYY]                   a day, a month abbreviation, a year
//   "" . D DD MDD MMDD MDDYY MMDDYY MDDYYYY YYYYMMDD
// with whatever is left out taken from the reference date, and then any
// number of relative steps: +N or -N with an optional unit d, w, m, y
// (days when none), or +mon .. -sun (the next or last such weekday).
#include "dates/dates.h"
#include "dates/chars.h"

#include <climits>

namespace dates {

const char monthAbbrevs[] = "janfebmaraprmayjunjulaugsepoctnovdec";
const char weekdayAbbrevs[] = "montuewedthufrisatsun";
static_assert(sizeof monthAbbrevs == 12 * 3 + 1);
static_assert(sizeof weekdayAbbrevs == 7 * 3 + 1);

namespace {

constexpr int kDateRoom = 64;   // work buffer of parseDate: 63 kept characters
constexpr int kTimeRoom = 128;  // work buffer of parseTime: 127 kept characters

DateParts refDate{};
bool refSet = false;

void setToday() {
  dayToDate(stampDay(nowStamp()), refDate);
  refSet = true;
}

const DateParts& reference() {
  if (!refSet) setToday();
  return refDate;
}

// Reads a date text; when `writable` is given it is the same text, and its
// "/" characters are overwritten with blanks as they are passed.
uint16_t readDate(const char* text, char* writable) {
  if (text == nullptr) return 0;
  char buf[kDateRoom];
  int len = 0;
  bool tooLong = false;
  // The whole text is walked even when it is too long, so that every "/"
  // of the caller's text is blanked whatever the result.
  for (int i = 0; text[i] != '\0'; ++i) {
    if (text[i] == '/') {
      if (writable != nullptr) writable[i] = ' ';
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x21 || c > 0x7F) continue;
    if (len == kDateRoom - 1) {  // a 64th kept character
      tooLong = true;
      continue;
    }
    buf[len++] = text[i];
  }
  if (tooLong) return 0;
  buf[len] = '\0';

  const DateParts& ref = reference();
  int year = 0, month = 0, day = 0;
  const char* s = buf;
  const char* p = nullptr;

  // A day and a month abbreviation.
  int d = digits2(s);
  int used = 2;
  if (d < 0) {
    d = digit1(s);
    used = 1;
  }
  if (d >= 0) {
    const int m = monthIndex(s + used);
    if (m >= 0) {
      const char* q = s + used + 3;
      const int k = digitRun(q);
      if (k == 0) {
        year = ref.year;
        p = q;
      } else if (k == 2) {
        year = digits2(q);
        p = q + 2;
      } else if (k == 4) {
        year = digits4(q) - 1900;
        p = q + 4;
      }
      if (p != nullptr) {
        day = d;
        month = m + 1;
      }
    }
  }

  // The numeric forms.
  if (p == nullptr) {
    const int k = digitRun(s);
    switch (k) {
      case 0: break;
      case 1: day = digit1(s); break;
      case 2: day = digits2(s); break;
      case 3: month = digit1(s); day = digits2(s + 1); break;
      case 4: month = digits2(s); day = digits2(s + 2); break;
      case 5: month = digit1(s); day = digits2(s + 1); year = digits2(s + 3); break;
      case 6: month = digits2(s); day = digits2(s + 2); year = digits2(s + 4); break;
      case 7: month = digit1(s); day = digits2(s + 1); year = digits4(s + 3) - 1900; break;
      case 8: year = digits4(s) - 1900; month = digits2(s + 4); day = digits2(s + 6); break;
      default: return 0;  // more than eight digits
    }
    p = s + k;
    if (k == 0 && *p == '.') ++p;
    if (k < 5) year = ref.year;
    if (k < 3) month = ref.month;
    if (k < 1) day = ref.day;
  }

  if (year < INT16_MIN || year > INT16_MAX) return 0;
  uint16_t result = dateToDay(int16_t(year), int16_t(month), int16_t(day));
  while (result != 0 && *p != '\0') p += applyOffset(p, result);
  return result;
}

}  // namespace

int16_t setRefDate(const char* text) {
  setToday();
  if (text == nullptr) return 1;
  const uint16_t n = readDate(text, nullptr);
  if (n == 0) return 0;
  dayToDate(n, refDate);
  return 1;
}

uint16_t refDay() { return reference().dayNumber; }

uint16_t parseDate(char* text) { return readDate(text, text); }

int16_t applyOffset(const char* p, uint16_t& day) {
  const int b = day;
  day = 0;
  if (p == nullptr || (p[0] != '+' && p[0] != '-')) return 0;
  const bool back = p[0] == '-';
  const int k = digitRun(p + 1);
  if (k > 4) return 0;

  if (k == 0) {  // a weekday step
    const int w = weekdayIndex(p + 1);
    if (w < 0 || b < 1) return 0;
    const int c = (b - 1) % 7;
    int d = w - c;
    if (back) {
      if (w >= c) d -= 7;
      if (b + d < 1) return 0;
    } else {
      if (w <= c) d += 7;
      if (b + d > kLastDay) return 0;
    }
    day = uint16_t(b + d);
    return 4;
  }

  int v = 0;
  for (int i = 1; i <= k; ++i) v = v * 10 + (p[i] - '0');
  if (back) v = -v;
  int used = 1 + k;
  int days = v;
  bool months = false;
  switch (lowerChar(static_cast<unsigned char>(p[1 + k]))) {
    case 'd': ++used; break;
    case 'w': ++used; days = 7 * v; break;
    case 'm': ++used; months = true; break;
    case 'y': ++used; months = true; v *= 12; break;
    default: break;
  }

  if (!months) {
    const int n = b + days;
    if (n < 1 || n > kLastDay) return 0;
    day = uint16_t(n);
    return int16_t(used);
  }
  if (b < 1) return int16_t(used);
  DateParts parts;
  dayToDate(uint16_t(b), parts);
  const int t = 12 * parts.year + (parts.month - 1) + v;
  if (t < 0) return 0;  // before January 1900: the step is not valid
  const int year = t / 12;
  int month = t % 12 + 1;
  int dom = parts.day;
  if (year > kLastYear) return int16_t(used);
  if (month == 2 && dom == 29 && !isLeap(int16_t(year))) {
    month = 3;
    dom = 1;
  }
  day = dateToDay(int16_t(year), int16_t(month), int16_t(dom));
  return int16_t(used);
}

uint32_t parseTime(const char* text) {
  if (text == nullptr) return 0;
  char buf[kTimeRoom];
  int len = 0;
  for (int i = 0; text[i] != '\0'; ++i) {
    char c = text[i];
    if (c == 'p') c = 'P';
    if (!isDigit(c) && c != ':' && c != 'P') continue;
    if (len == kTimeRoom - 1) return 0;  // more than 127 kept characters
    buf[len++] = c;
  }
  buf[len] = '\0';

  const int k = countDigits(buf);
  if (k < 1 || k > 4) return 0;
  int hour = 0, minute = 0;
  const int second = 0;
  int hourLen = 0;
  switch (k) {
    case 1: hour = digit1(buf); hourLen = 1; break;
    case 2:
      if (digit1(buf) != 1 || digit1(buf + 1) < 0) return 0;
      hour = 10 + digit1(buf + 1);
      hourLen = 2;
      break;
    case 3: hour = digit1(buf); hourLen = 1; break;
    case 4: hour = digits2(buf); hourLen = 2; break;
  }
  if (hour < 0) return 0;  // the text does not start with the hour
  if (k > 2) {
    const char* q = buf + hourLen;
    const char* colon = q;
    while (*colon != '\0' && *colon != ':') ++colon;
    minute = digits2(*colon == ':' ? colon + 1 : q);
    if (minute < 0) return 0;
  }
  bool afternoon = false;
  for (int i = 0; i < len; ++i)
    if (buf[i] == 'P') afternoon = true;
  if (afternoon || hour < 7) hour += 12;
  if (hour > 23 || minute > 59 || second > 59) return 0;
  return uint32_t(3600 * hour + 60 * minute + second) / 2u;
}

int16_t digit1(const char* text) {
  if (text == nullptr || !isDigit(text[0])) return -1;
  return int16_t(text[0] - '0');
}

int16_t digits2(const char* text) {
  if (digit1(text) < 0 || digit1(text + 1) < 0) return -1;
  return int16_t(digit1(text) * 10 + digit1(text + 1));
}

int16_t digits4(const char* text) {
  if (digits2(text) < 0 || digits2(text + 2) < 0) return -1;
  return int16_t(digits2(text) * 100 + digits2(text + 2));
}

int16_t digitRun(const char* text) {
  if (text == nullptr) return 0;
  int n = 0;
  while (n < INT16_MAX && isDigit(text[n])) ++n;
  return int16_t(n);
}

int16_t countDigits(const char* text) {
  if (text == nullptr) return 0;
  int n = 0;
  for (const char* q = text; *q != '\0'; ++q)
    if (isDigit(*q) && n < INT16_MAX) ++n;
  return int16_t(n);
}

int16_t lowerChar(int16_t c) { return (c >= 'A' && c <= 'Z') ? int16_t(c - 'A' + 'a') : c; }

int16_t upperChar(int16_t c) { return (c >= 'a' && c <= 'z') ? int16_t(c - 'a' + 'A') : c; }

char* upperString(char* text) {
  if (text == nullptr) return text;
  for (char* q = text; *q != '\0'; ++q) *q = char(upperChar(static_cast<unsigned char>(*q)));
  return text;
}

int16_t matchName3(const char* text, const char* list) {
  if (text == nullptr || list == nullptr) return -1;
  for (int g = 0; list[3 * g] != '\0' && list[3 * g + 1] != '\0' && list[3 * g + 2] != '\0'; ++g) {
    int i = 0;
    // Stops at the first difference, so a text shorter than three
    // characters is never read past its end.
    while (i < 3 && lowerChar(static_cast<unsigned char>(text[i])) == list[3 * g + i]) ++i;
    if (i == 3) return int16_t(g);
  }
  return -1;
}

int16_t monthIndex(const char* text) { return matchName3(text, monthAbbrevs); }

int16_t weekdayIndex(const char* text) { return matchName3(text, weekdayAbbrevs); }

}  // namespace dates
