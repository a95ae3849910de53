// calendar.cpp — day numbers, calendar dates and date-time stamps.
#include "dates/dates.h"

#include <ctime>

namespace dates {

const char* const monthNames[12] = {"January", "February", "March",     "April",
                                    "May",     "June",     "July",      "August",
                                    "September", "October", "November", "December"};
const char* const weekdayNames[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};
const uint8_t monthLengthsCommon[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const uint8_t monthLengthsLeap[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {
constexpr int kYearDays = 365;
constexpr int kCycleDays = 4 * 365 + 1;  // four years, the last a leap year
// Day 23741 is 31 December 1964: sixteen cycles after the end of 1900.
constexpr int kShortcutDay = 23741;
constexpr int kShortcutYear = 65;
static_assert(kYearDays + 16 * kCycleDays == kShortcutDay);
}  // namespace

int16_t isLeap(int16_t year) { return (year > 0 && year % 4 == 0) ? 1 : 0; }

uint16_t dateToDay(int16_t year, int16_t month, int16_t day) {
  if (year < 0 || year > kLastYear || month < 1 || month > 12) return 0;
  const uint8_t* lengths = isLeap(year) ? monthLengthsLeap : monthLengthsCommon;
  if (day < 1 || day > lengths[month - 1]) return 0;
  uint32_t n = uint32_t(day);
  for (int m = 0; m < month - 1; ++m) n += lengths[m];
  n += 365u * uint32_t(year);
  if (year > 0) n += uint32_t(year - 1) / 4;  // leap days before the year
  return uint16_t(n);
}

void dayToDate(uint16_t dayNumber, DateParts& parts) {
  parts.dayNumber = dayNumber;
  if (dayNumber == 0) {  // no date
    parts.year = parts.month = parts.day = 0;
    parts.week = parts.dayOfYear = parts.weekday = 0;
    parts.monthName = "";
    parts.weekdayName = "";
    parts.monthLengths = monthLengthsCommon;
    return;
  }
  const int n = dayNumber;
  parts.weekday = int16_t((n - 1) % 7);
  parts.week = int16_t((n - 1) / 7);

  const uint8_t* lengths = monthLengthsCommon;
  int year = 0;
  int r = n;
  if (r > kYearDays) {
    if (n > kShortcutDay) {
      year = kShortcutYear;
      r = n - kShortcutDay;
    } else {
      year = 1;
      r = n - kYearDays;
    }
    while (r > kCycleDays) {
      year += 4;
      r -= kCycleDays;
    }
    if (r > 3 * kYearDays) {  // the fourth, leap year of the cycle
      year += 3;
      r -= 3 * kYearDays;
      lengths = monthLengthsLeap;
    } else {
      while (r > kYearDays) {
        ++year;
        r -= kYearDays;
      }
    }
  }
  parts.year = int16_t(year);
  parts.dayOfYear = int16_t(r);
  int month = 1;
  while (month < 12 && lengths[month - 1] < r) {
    r -= lengths[month - 1];
    ++month;
  }
  parts.month = int16_t(month);
  parts.day = int16_t(r);
  parts.monthName = monthNames[month - 1];
  parts.weekdayName = weekdayNames[parts.weekday];
  parts.monthLengths = lengths;
}

uint32_t nowStamp() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  uint16_t day = 0;
  // Years outside 1900 to 2078 give no date; keep the value inside int16_t.
  if (local.tm_year >= 0 && local.tm_year <= kLastYear)
    day = dateToDay(int16_t(local.tm_year), int16_t(local.tm_mon + 1), int16_t(local.tm_mday));
  // A leap second (tm_sec 60) would pass the last two-second unit of the day.
  int seconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  if (seconds > 86399) seconds = 86399;
  return uint32_t(day) << 16 | uint32_t(seconds / 2);
}

}  // namespace dates
