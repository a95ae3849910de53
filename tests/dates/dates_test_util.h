// dates_test_util.h — an independent Gregorian calendar for the tests of
// the date library (days counted from 31 December 1899, as the library
// does, but worked out with the civil-from-days formulas).
#pragma once

namespace dates_test {

// Days since 1 January 1970 of a proleptic Gregorian date.
constexpr long daysFromCivil(long y, int m, int d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr long kEpoch = daysFromCivil(1899, 12, 31);

constexpr int dayOfCivil(int y, int m, int d) { return int(daysFromCivil(y, m, d) - kEpoch); }

struct Civil {
  int year, month, day;
  int weekday;    // 0 = Monday
  int dayOfYear;  // 1 to 366
  int monthLength;
};

constexpr bool gregorianLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr Civil civilOfDay(int n) {
  const long z = kEpoch + n + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const int d = int(doy - (153 * mp + 2) / 5 + 1);
  const int m = int(mp < 10 ? mp + 3 : mp - 9);
  const int y = int(yoe + era * 400 + (m <= 2));
  // 1 January 1970 was a Thursday (weekday 3).
  const long days1970 = z - 719468;
  const int wd = int(((days1970 % 7) + 7 + 3) % 7);
  const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int doyJan = int(daysFromCivil(y, m, d) - daysFromCivil(y, 1, 1)) + 1;
  const int len = (m == 2 && gregorianLeap(y)) ? 29 : lengths[m - 1];
  return Civil{y, m, d, wd, doyJan, len};
}

// Sanity of the helper itself against dates every calendar agrees on.
static_assert(dayOfCivil(1900, 1, 1) == 1);
static_assert(civilOfDay(1).weekday == 0);  // Monday 1 January 1900
static_assert(dayOfCivil(1989, 9, 30) == 32780);

}  // namespace dates_test
