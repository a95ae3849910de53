// dates.h — the date library: day numbers and date-time stamps, parsing of
// dates (with relative steps) and times, formatting through templates,
// country settings and number pictures.
//
// Day number (16-bit unsigned): days since 31 December 1899, so day 1 is
// Monday 1 January 1900. 0 means "no date". Valid dates run from day 1 to
// day 65379, 31 December 2078; dateToDay never produces more, dayToDate
// accepts up to 65535 (5 June 2079).
//
// Year offset: years since 1900, 0 to 178. An offset y is a leap year when
// y > 0 and y is a multiple of 4 (1900 is common, 2000 is leap), which is
// the Gregorian rule within 1900 to 2078.
//
// Date-time stamp (32-bit unsigned):
//   bits    contents
//   31..16  day number
//   15..0   seconds since midnight / 2, 0 to 43199 (two-second resolution)
// Stamp 0 means "no moment" and is shown as the empty text.
//
// Template directives of formatFields: "%", a letter, an optional modifier
// (a decimal digit, or the same letter once more):
//   letter  field                         letter  field
//   y       year offset mod 100           H       hour 0 to 23
//   c       century, 19 or 20             h       hour 1 to 12 (0 stays 0)
//   m       month 1 to 12                 M       minute
//   d       day of the month              S       second
//   n / N   month name / in capitals      w / W   weekday name / in capitals
// Numbers: alone or 1 as many digits as needed; doubled or 0 two digits with
// a leading zero; 2 two places with a leading blank; 3 to 9 that many
// places, blanks in front. "%c" alone writes nothing for the 1900s.
// Names: alone or 0 the whole name; 1 to 9 that many places (cut or filled
// with blanks); doubled as 9. "%" before anything else writes that
// character; a "%" at the very end ends the output. Output is cut after 63
// characters.
//
// Country settings, the layout of the MS-DOS country information block:
//   offset  size  field
//   0       2     date order: 0 month-day-year, 1 day-month-year, 2 year-month-day
//   2       5     currency symbol, zero-terminated (UTF-8 in a UTF-8 locale)
//   7       2     thousands separator, zero-terminated
//   9       2     decimal separator
//   11      2     date separator
//   13      2     time separator
//   15      1     currency format: 0 symbol before, 1 after, 2 before with a
//                 blank between, 3 after with a blank between
//   16      1     currency digits
//   17      1     time format
//   18      4     case-map routine (a far address; never used here)
//   22      2     list separator
//   24      10    reserved
//
// Number pictures, read left to right:
//   flags   any of $ (currency symbol), % ("%" after), "," (group in
//           threes), + (leading sign always), - (leading "-" only),
//           d (zero as "-" at the right), b (zero as blanks)
//   width   decimal digits, above 31 counts as 31; 0 or none: no padding.
//           A currency symbol of several bytes in UTF-8 ("€") counts as
//           one column of the width.
//   point   "." (written point) or "v" (implied point) and one digit, the
//           number of decimals
//   sign    "+" or "-": a trailing sign
// Without a leading or trailing sign the leading sign "-" applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace dates {

// ---- day numbers and stamps ----------------------------------------------

constexpr uint16_t kLastDay = 65379;  // 31 December 2078
constexpr int16_t kLastYear = 178;    // 2078

extern const char* const monthNames[12];   // "January" ... "December"
extern const char* const weekdayNames[7];  // "Monday" ... "Sunday"
extern const uint8_t monthLengthsCommon[12];
extern const uint8_t monthLengthsLeap[12];

// The broken-down form of a day number.
struct DateParts {
  uint16_t dayNumber;          // the day number it was made from
  int16_t year;                // offset from 1900
  int16_t month;               // 1 to 12
  int16_t day;                 // day of the month, 1 to 31
  int16_t week;                // (day number - 1) / 7
  int16_t dayOfYear;           // 1 to 366
  int16_t weekday;             // (day number - 1) mod 7, 0 = Monday
  const char* monthName;       // full name of the month
  const char* weekdayName;     // full name of the weekday
  const uint8_t* monthLengths; // monthLengthsCommon or monthLengthsLeap
};

// Fills every field for day numbers 1 to 65535. Day 0 (no date) gives
// zero numbers, empty names and the common-year table.
void dayToDate(uint16_t dayNumber, DateParts& parts);
// The day number of a date, 0 when the date is not valid.
uint16_t dateToDay(int16_t year, int16_t month, int16_t day);
int16_t isLeap(int16_t year);

// The present local date and time; the day half is 0 outside 1900 to 2078.
uint32_t nowStamp();
inline uint16_t stampDay(uint32_t stamp) { return uint16_t(stamp >> 16); }
inline uint32_t stampSeconds(uint32_t stamp) { return uint32_t(stamp & 0xFFFFu) * 2u; }

// ---- parsing ---------------------------------------------------------------

extern const char monthAbbrevs[];    // "janfebmaraprmayjunjulaugsepoctnovdec"
extern const char weekdayAbbrevs[];  // "montuewedthufrisatsun"

// Sets the reference date to today, then to the date the text gives (null:
// today). 1 done, 0 the text is not a valid date (the reference stays today).
int16_t setRefDate(const char* text);
// The reference date's day number (today when it was never set).
uint16_t refDay();
// The day number of a date text, 0 when not valid. Overwrites every "/" of
// the text with a blank.
uint16_t parseDate(char* text);
// Applies the relative step at p ("+1m", "-fri", ...) to day; answers the
// characters used. day becomes the result, 0 when the step is not valid.
int16_t applyOffset(const char* p, uint16_t& day);
// A time of day as seconds since midnight / 2; 0 when not valid.
uint32_t parseTime(const char* text);

int16_t digit1(const char* text);
int16_t digits2(const char* text);
int16_t digits4(const char* text);
int16_t digitRun(const char* text);
int16_t countDigits(const char* text);
int16_t lowerChar(int16_t c);
int16_t upperChar(int16_t c);
// Upper-cases a-z in place (nothing else changes); answers text.
char* upperString(char* text);
int16_t matchName3(const char* text, const char* list);
int16_t monthIndex(const char* text);
int16_t weekdayIndex(const char* text);

// ---- formatting ------------------------------------------------------------

constexpr int kOutputRoom = 63;  // characters a formatting result can hold

// All results point to process-wide buffers overwritten by the next call.
const char* formatFields(const char* tmpl, int16_t year, int16_t month, int16_t day,
                         int16_t hour, int16_t minute, int16_t second,
                         const char* weekdayName, const char* monthName);
const char* formatDay(const char* tmpl, uint16_t dayNumber);
const char* formatStamp(const char* tmpl, uint32_t stamp);
const char* fmtDayMon(uint16_t dayNumber);
const char* fmtMonDay(uint16_t dayNumber);
const char* fmtWeekDate(uint16_t dayNumber);
const char* fmtDayMonYear(uint16_t dayNumber);
const char* fmtClock(uint32_t stamp);
const char* fmtHourMin(uint32_t stamp);
const char* fmtHourMinSec(uint32_t stamp);
const char* fmtNumDate(uint16_t dayNumber);

struct CountryInfo {
  uint16_t dateOrder;
  char currency[5];
  char thousandsSep[2];
  char decimalSep[2];
  char dateSep[2];
  char timeSep[2];
  uint8_t currencyFormat;
  uint8_t currencyDigits;
  uint8_t timeFormat;
  uint8_t caseMap[4];
  char listSep[2];
  uint8_t reserved[10];
};
// The currency formats: where the symbol stands beside the number.
constexpr uint8_t kSymbolBefore = 0;       // $19.95
constexpr uint8_t kSymbolAfter = 1;        // 19.95$
constexpr uint8_t kSymbolBeforeBlank = 2;  // $ 19.95
constexpr uint8_t kSymbolAfterBlank = 3;   // 19.95 $

static_assert(offsetof(CountryInfo, currency) == 2);
static_assert(offsetof(CountryInfo, thousandsSep) == 7);
static_assert(offsetof(CountryInfo, decimalSep) == 9);
static_assert(offsetof(CountryInfo, dateSep) == 11);
static_assert(offsetof(CountryInfo, timeSep) == 13);
static_assert(offsetof(CountryInfo, currencyFormat) == 15);
static_assert(offsetof(CountryInfo, currencyDigits) == 16);
static_assert(offsetof(CountryInfo, timeFormat) == 17);
static_assert(offsetof(CountryInfo, caseMap) == 18);
static_assert(offsetof(CountryInfo, listSep) == 22);
static_assert(offsetof(CountryInfo, reserved) == 24);
static_assert(sizeof(CountryInfo) == 34);

// The country settings: all zero until initLocale fills them. The
// ready-made formats and the number pictures call initLocale themselves
// when it has not run yet.
extern CountryInfo Locale;
// Fills Locale from the environment's locale (LC_ALL, then the category's
// variable, then LANG) when it names one other than C/POSIX; every value
// missing there, or all of them for C/POSIX, takes the default: date order
// 0, "$", ",", ".", "/", ":", currency format 0, currency digits 2.
void initLocale();

// The command-line routine of the timeform program: time text, then
// optional template words. Answers the exit code.
int timeform(int argc, char** argv);
// Writes the usage text of timeform, with the default template and the
// present moment formatted by it, to out.
void writeTimeformUsage(std::FILE* out);

// ---- number pictures -------------------------------------------------------

struct PictureInfo {
  bool currency;     // $
  bool percent;      // %
  bool group;        // ,
  char leadSign;     // '+', '-' or 0
  char zeroStyle;    // 'd', 'b' or 0
  int16_t width;     // 0 to 31
  int16_t decimals;  // 0 to 9
  char mark;         // '.', 'v' or 0
  char trailSign;    // '+', '-' or 0
};
// The settings of the last picture read.
extern PictureInfo Picture;

constexpr int kNumberRoom = 31;  // characters of a formatNumber result

// Error codes of parseNumber, left in errno.
constexpr int kErrNumberSyntax = -42;      // no digit, or characters left over
constexpr int kErrNumberNoDecimals = -43;  // fraction typed, picture has none
constexpr int kErrNumberTooLong = -44;     // decimals + integer digits above 9
constexpr int kErrNumberFraction = -45;    // more fraction digits than decimals

void parsePicture(const char* picture);
const char* formatNumber(const char* picture, int32_t value);
// The value scaled by the picture's decimals; 0 with errno set to one of
// the codes above on failure (errno 0 on success and for an empty text).
int32_t parseNumber(const char* picture, const char* text);

}  // namespace dates
