// picture.cpp — fixed-point numbers written and read through a picture.
//
// A value is a 32-bit signed integer scaled by the picture's decimals:
// 1234567 with two decimals is 12,345.67. The separators and the currency
// symbol come from the country settings.
#include "dates/dates.h"
#include "dates/chars.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace dates {

PictureInfo Picture{};

namespace {

constexpr int kMaxWidth = 31;
constexpr int kMaxNumberDigits = 9;  // decimals + integer digits parseNumber takes
char result[kNumberRoom + 1];

bool isSpace(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

// The bytes of text that continue a character of UTF-8: the bytes after
// the lead byte of each well-formed sequence. Any other byte stands for a
// character of its own.
int continuationBytes(const char* text, size_t len) {
  int extra = 0;
  for (size_t i = 0; i < len;) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
    size_t k = 1;
    while (k < n && i + k < len && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
    if (k == n) {
      extra += int(n - 1);
      i += n;
    } else {
      ++i;
    }
  }
  return extra;
}

// The text is built from the end of the result buffer towards its start;
// characters that do not fit are dropped.
struct Backwards {
  int pos = kNumberRoom;
  int extra = 0;  // bytes beyond one per column
  Backwards() { result[kNumberRoom] = '\0'; }
  bool put(char c) {
    if (pos == 0) return false;
    result[--pos] = c;
    return true;
  }
  template <size_t N>
  void putField(const char (&field)[N]) {  // a zero-terminated settings field
    const int end = pos;
    for (size_t i = strnlen(field, N); i > 0; --i) put(field[i - 1]);
    // Only what fitted counts.
    extra += continuationBytes(result + pos, size_t(end - pos));
  }
  int length() const { return kNumberRoom - pos; }
  int columns() const { return length() - extra; }
  const char* text() const { return result + pos; }
};

}  // namespace

void parsePicture(const char* picture) {
  Picture = PictureInfo{};
  const char* q = picture != nullptr ? picture : "";
  for (bool flag = true; flag;) {
    switch (*q) {
      case '$': Picture.currency = true; break;
      case '%': Picture.percent = true; break;
      case ',': Picture.group = true; break;
      case '+': Picture.leadSign = '+'; break;
      case '-': Picture.leadSign = '-'; break;
      case 'd': Picture.zeroStyle = 'd'; break;
      case 'b': Picture.zeroStyle = 'b'; break;
      default: flag = false; break;
    }
    if (flag) ++q;
  }
  int width = 0;
  for (; isDigit(*q); ++q) {
    width = width * 10 + (*q - '0');
    if (width > kMaxWidth) width = kMaxWidth;
  }
  Picture.width = int16_t(width);
  if (*q == '.' || *q == 'v') {
    Picture.mark = *q++;
    // Only a digit gives the decimals; anything else leaves none and is
    // read on as the rest of the picture.
    if (isDigit(*q)) Picture.decimals = int16_t(*q++ - '0');
  }
  if (*q == '+' || *q == '-') Picture.trailSign = *q;
  if (Picture.leadSign == 0 && Picture.trailSign == 0) Picture.leadSign = '-';
}

const char* formatNumber(const char* picture, int32_t value) {
  parsePicture(picture);
  if (Locale.decimalSep[0] == '\0') initLocale();
  Backwards out;
  const PictureInfo& pic = Picture;

  if (value == 0 && pic.zeroStyle != 0) {
    int n = pic.width > 0 ? pic.width : 1;
    if (pic.zeroStyle == 'd') {
      out.put('-');
      --n;
    }
    for (; n > 0; --n) out.put(' ');
    return out.text();
  }

  const bool negative = value < 0;
  uint32_t magnitude = negative ? 0u - uint32_t(value) : uint32_t(value);
  const int format = Locale.currencyFormat;

  if (pic.percent) out.put('%');
  if (pic.currency && (format == kSymbolAfter || format == kSymbolAfterBlank)) {
    out.putField(Locale.currency);
    if (format == kSymbolAfterBlank) out.put(' ');
  }
  if (pic.trailSign != 0) {
    if (negative) out.put('-');
    else if (pic.trailSign == '+') out.put('+');
    else if (pic.width > 0) out.put(' ');
  }

  int count = 0;
  do {
    out.put(char('0' + magnitude % 10));
    magnitude /= 10;
    ++count;
    if (count == pic.decimals) {
      out.putField(Locale.decimalSep);
    } else if (pic.group && count > pic.decimals && (count - pic.decimals) % 3 == 0 &&
               magnitude != 0) {
      out.putField(Locale.thousandsSep);
    }
  } while (magnitude != 0 || count < pic.decimals);

  if (pic.currency && (format == kSymbolBefore || format == kSymbolBeforeBlank)) {
    if (format == kSymbolBeforeBlank) out.put(' ');
    out.putField(Locale.currency);
  }
  if (pic.leadSign != 0) {
    if (negative) out.put('-');
    else if (pic.leadSign == '+') out.put('+');
  }
  while (out.columns() < pic.width && out.put(' ')) {
  }
  return out.text();
}

int32_t parseNumber(const char* picture, const char* text) {
  errno = 0;
  parsePicture(picture);
  const char* t = text != nullptr ? text : "";
  while (*t != '\0' && isSpace(*t)) ++t;
  if (*t == '\0') return 0;

  char sign = 0;
  if (*t == '+' || *t == '-') sign = *t++;
  bool anyDigit = false;
  // Leading zeros are passed over; they count as a typed digit, not as
  // integer digits.
  while (*t == '0') {
    anyDigit = true;
    ++t;
  }
  uint32_t digits = 0;  // exact while at most 9 digits are gathered
  int intDigits = 0, fracDigits = 0;
  for (; isDigit(*t); ++t, ++intDigits)
    if (intDigits + fracDigits < kMaxNumberDigits) digits = digits * 10 + uint32_t(*t - '0');
  bool fraction = false;
  if (*t == '.') {
    fraction = true;
    for (++t; isDigit(*t); ++t, ++fracDigits)
      if (intDigits + fracDigits < kMaxNumberDigits) digits = digits * 10 + uint32_t(*t - '0');
  }
  anyDigit = anyDigit || intDigits > 0 || fracDigits > 0;
  if (sign == 0 && (*t == '+' || *t == '-')) sign = *t++;
  while (*t != '\0' && isSpace(*t)) ++t;

  int code = 0;
  if (!anyDigit || *t != '\0') code = kErrNumberSyntax;
  else if (fraction && Picture.decimals == 0) code = kErrNumberNoDecimals;
  else if (Picture.decimals + intDigits > kMaxNumberDigits) code = kErrNumberTooLong;
  else if (fracDigits > Picture.decimals) code = kErrNumberFraction;
  if (code != 0) {
    errno = code;
    return 0;
  }
  int32_t value = int32_t(digits);
  if (Picture.mark == '.' || fraction)
    for (int i = fracDigits; i < Picture.decimals; ++i) value *= 10;
  return sign == '-' ? -value : value;
}

}  // namespace dates
