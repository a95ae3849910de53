// format.cpp — the template engine and the ready-made date and time formats.
#include "dates/dates.h"

#include <cstdio>
#include <cstring>

namespace dates {

namespace {

constexpr int kOutputSize = kOutputRoom + 1;
char output[kOutputSize];
bool afternoon = false;

// The fields a template is filled from. `noDate` marks a moment without a
// valid day: every date number (the century too) is written as 0.
struct Fields {
  int year, month, day, hour, minute, second;
  const char* weekdayName;
  const char* monthName;
  bool noDate;
};

// Appends to the output buffer; characters past its room are dropped.
struct Out {
  int len = 0;
  void put(char c) {
    if (len < kOutputRoom) output[len++] = c;
  }
  void end() { output[len] = '\0'; }
};

enum : int { kClassNone = -1, kClassDoubled = -2 };

void writeNumber(Out& out, int value, int cls) {
  int count = cls == kClassDoubled ? 0 : cls == kClassNone ? 1 : cls;
  for (; count > 2; --count) out.put(' ');
  if (value < 0 || value > 99) {  // never a field of a date; all its digits
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%d", value);
    for (int i = 0; i < n && i < int(sizeof digits) - 1; ++i) out.put(digits[i]);
    return;
  }
  if (value < 10) {
    if (count == 2) out.put(' ');
    if (count == 0) out.put('0');
  } else {
    out.put(char('0' + value / 10));
  }
  out.put(char('0' + value % 10));
}

void writeName(Out& out, const char* name, bool capitals, int cls) {
  if (name == nullptr) name = "";
  const int places = cls == kClassDoubled ? 9 : cls;
  if (places == kClassNone || places == 0) {
    for (const char* q = name; *q != '\0'; ++q)
      out.put(capitals ? char(upperChar(static_cast<unsigned char>(*q))) : *q);
    return;
  }
  int i = 0;
  for (; i < places && name[i] != '\0'; ++i)
    out.put(capitals ? char(upperChar(static_cast<unsigned char>(name[i]))) : name[i]);
  for (; i < places; ++i) out.put(' ');
}

const char* fill(const char* tmpl, const Fields& f) {
  Out out;
  if (tmpl == nullptr) tmpl = "";
  const char* t = tmpl;
  while (*t != '\0') {
    const char ch = *t++;
    if (ch != '%') {
      out.put(ch);
      continue;
    }
    const char letter = *t;
    if (letter == '\0') break;  // a lone "%" at the end ends the output
    ++t;
    int cls = kClassNone;
    if (*t >= '0' && *t <= '9') cls = *t - '0';
    else if (*t == letter) cls = kClassDoubled;

    int number = 0;
    const char* name = nullptr;
    bool capitals = false;
    switch (letter) {
      case 'y': number = f.noDate ? 0 : ((f.year % 100) + 100) % 100; break;
      case 'c': number = f.noDate ? 0 : (f.year < 100 ? 19 : 20); break;
      case 'm': number = f.month; break;
      case 'd': number = f.day; break;
      case 'H': number = f.hour; break;
      case 'h': number = f.hour >= 13 && f.hour <= 23 ? f.hour - 12 : f.hour; break;
      case 'M': number = f.minute; break;
      case 'S': number = f.second; break;
      case 'n': name = f.monthName; break;
      case 'N': name = f.monthName; capitals = true; break;
      case 'w': name = f.weekdayName; break;
      case 'W': name = f.weekdayName; capitals = true; break;
      default:
        out.put(letter);  // the character after it is template text again
        continue;
    }
    if (letter == 'c' && cls == kClassNone && (f.noDate || f.year < 100)) continue;
    if (cls != kClassNone) ++t;  // the modifier is used up
    if (letter == 'n' || letter == 'N' || letter == 'w' || letter == 'W')
      writeName(out, name, capitals, cls);
    else
      writeNumber(out, number, cls);
  }
  out.end();
  return output;
}

const char* setOutput(const char* text) {
  std::snprintf(output, sizeof output, "%s", text);
  return output;
}

void ensureLocale() {
  // initLocale always sets the decimal separator; zero means it never ran.
  if (Locale.decimalSep[0] == '\0') initLocale();
}

// A place beyond every format's text: no separator goes there.
constexpr int kNoPlace = 99;

// Copies a result into a format's own buffer, then puts the separator at
// the given places of it (only places inside the text; kNoPlace for none).
template <size_t N>
const char* keep(char (&buf)[N], const char* text, char sep, int place1, int place2) {
  int len = 0;
  for (; len < int(N) - 1 && text[len] != '\0'; ++len) buf[len] = text[len];
  buf[len] = '\0';
  if (place1 < len) buf[place1] = sep;
  if (place2 < len) buf[place2] = sep;
  return buf;
}

char clockBuf[8];
char hourMinBuf[8];
char hourMinSecBuf[12];
char numDateBuf[12];

}  // namespace

const char* formatFields(const char* tmpl, int16_t year, int16_t month, int16_t day,
                         int16_t hour, int16_t minute, int16_t second,
                         const char* weekdayName, const char* monthName) {
  const Fields f{year, month, day, hour, minute, second, weekdayName, monthName, false};
  return fill(tmpl, f);
}

const char* formatDay(const char* tmpl, uint16_t dayNumber) {
  if (dayNumber == 0 || dayNumber > kLastDay) return setOutput("NEVER");
  DateParts p;
  dayToDate(dayNumber, p);
  return formatFields(tmpl, p.year, p.month, p.day, 0, 0, 0, p.weekdayName, p.monthName);
}

const char* formatStamp(const char* tmpl, uint32_t stamp) {
  if (stamp == 0) return setOutput("");
  const uint32_t seconds = stampSeconds(stamp);
  Fields f{};
  f.hour = int(seconds / 3600);
  f.minute = int(seconds % 3600 / 60);
  f.second = int(seconds % 60);
  afternoon = f.hour > 11;
  const uint16_t day = stampDay(stamp);
  if (day == 0 || day > kLastDay) {
    // A time without a valid date: the date fields are zero, names empty.
    f.noDate = true;
    f.weekdayName = "";
    f.monthName = "";
  } else {
    DateParts p;
    dayToDate(day, p);
    f.year = p.year;
    f.month = p.month;
    f.day = p.day;
    f.weekdayName = p.weekdayName;
    f.monthName = p.monthName;
  }
  return fill(tmpl, f);
}

const char* fmtDayMon(uint16_t dayNumber) {
  return dayNumber == 0 ? setOutput("**/**") : formatDay("%dd%n3", dayNumber);
}

const char* fmtMonDay(uint16_t dayNumber) {
  return dayNumber == 0 ? setOutput("***/**") : formatDay("%n3 %dd", dayNumber);
}

const char* fmtWeekDate(uint16_t dayNumber) {
  return dayNumber == 0 ? setOutput("**/***/**") : formatDay("%w %dd %n3 %yy", dayNumber);
}

const char* fmtDayMonYear(uint16_t dayNumber) {
  return dayNumber == 0 ? setOutput("**/***/**") : formatDay("%dd %n3 %yy", dayNumber);
}

// The clock formats of stamp 0 (no moment) are empty.
const char* fmtClock(uint32_t stamp) {
  ensureLocale();
  if (stamp == 0) return keep(clockBuf, "", 0, kNoPlace, kNoPlace);
  keep(clockBuf, formatStamp("%hh %MM", stamp), Locale.timeSep[0], 2, kNoPlace);
  const size_t len = std::strlen(clockBuf);
  if (len + 1 < sizeof clockBuf) {
    clockBuf[len] = afternoon ? 'p' : 'a';
    clockBuf[len + 1] = '\0';
  }
  return clockBuf;
}

const char* fmtHourMin(uint32_t stamp) {
  ensureLocale();
  if (stamp == 0) return keep(hourMinBuf, "", 0, kNoPlace, kNoPlace);
  return keep(hourMinBuf, formatStamp("%hh %MM", stamp), Locale.timeSep[0], 2, kNoPlace);
}

const char* fmtHourMinSec(uint32_t stamp) {
  ensureLocale();
  if (stamp == 0) return keep(hourMinSecBuf, "", 0, kNoPlace, kNoPlace);
  return keep(hourMinSecBuf, formatStamp("%hh %MM %SS", stamp), Locale.timeSep[0], 2, 5);
}

const char* fmtNumDate(uint16_t dayNumber) {
  ensureLocale();
  const char sep = Locale.dateSep[0];
  if (dayNumber == 0) return keep(numDateBuf, "********", sep, 2, 5);
  // Past the last valid day formatDay answers "NEVER"; it is kept whole.
  if (dayNumber > kLastDay) return keep(numDateBuf, formatDay("", dayNumber), 0, kNoPlace, kNoPlace);
  const char* tmpl = Locale.dateOrder == 0   ? "%mm %dd %yy"
                     : Locale.dateOrder == 1 ? "%dd %mm %yy"
                                             : "%yy %mm %dd";
  return keep(numDateBuf, formatDay(tmpl, dayNumber), sep, 2, 5);
}

}  // namespace dates
