// progress.cpp — a progress line rendered from its format and a reading.
// See progress.h.
#include "common/progress.h"

#include <algorithm>
#include <cstdio>

namespace progress {

namespace {

// The line as it is made: bytes past the room are dropped.
struct Line {
  char* p;
  size_t room;  // for the bytes, the NUL left out
  // Never exceeds room, so there is still a byte for the NUL that render stores after the text.
  size_t n = 0;
  void put(char c) {
    if (n < room) p[n++] = c;
  }
  void put(const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) put(s[i]);
  }
  void pad(size_t count) {
    for (size_t i = 0; i < count; ++i) put(' ');
  }
};

// One conversion: %[-0][width][.precision][l|ll]conversion.
struct Spec {
  bool left = false;
  bool zero = false;
  int width = 0;
  // -1 means that no precision was given, which differs from ".0": a text with precision 0 shows
  // nothing.
  int precision = -1;
};

// Reads the conversion after its '%'; returns where the format goes on.
const char* readSpec(const char* f, Spec& s) {
  // Flags are taken before the width, so the 0 of "%04ld" sets zero and the 4 becomes the width.
  for (;; ++f) {
    if (*f == '-') {
      s.left = true;
    } else if (*f == '0') {
      s.zero = true;
    } else {
      break;
    }
  }
  for (; *f >= '0' && *f <= '9'; ++f) s.width = s.width * 10 + (*f - '0');
  if (*f == '.') {
    s.precision = 0;
    for (++f; *f >= '0' && *f <= '9'; ++f) s.precision = s.precision * 10 + (*f - '0');
  }
  while (*f == 'l') ++f;
  // A format that ends inside a conversion leaves f on its NUL, where render's loop stops instead
  // of running past the end.
  if (*f != '\0') ++f;  // d, s or f
  return f;
}

// The lengths are compared before subtracting because the unsigned difference would wrap for a
// text wider than its field.
size_t fill(const Spec& s, size_t len) { return s.width > 0 && size_t(s.width) > len ? size_t(s.width) - len : 0; }

void putText(Line& line, const char* text, const Spec& s) {
  if (text == nullptr) text = "(null)";
  size_t len = 0;
  while (text[len] != '\0' && (s.precision < 0 || len < size_t(s.precision))) ++len;
  if (!s.left) line.pad(fill(s, len));
  line.put(text, len);
  if (s.left) line.pad(fill(s, len));
}

// A number written out digit by digit: the stages write one for every
// record they walk.
void putNumber(Line& line, int64_t v, const Spec& s) {
  char digits[24];
  size_t n = 0;
  // Negated as unsigned, since the lowest int64_t has no positive counterpart.
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  // The digits come out last first; the body runs at least once so that 0 gives one digit.
  do {
    digits[n++] = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  const size_t least = s.precision > 0 ? size_t(s.precision) : 1;
  const size_t zeros = least > n ? least - n : 0;
  const size_t len = (v < 0) + zeros + n;
  // As in printf, '-' or a precision cancels the 0 flag.
  const bool zeroFill = s.zero && !s.left && s.precision < 0;
  if (!s.left && !zeroFill) line.pad(fill(s, len));
  if (v < 0) line.put('-');
  // The sign is already out, so the zeros fall between it and the digits: -5 with "%04ld" has len
  // 2, gets two zeros and reads "-005".
  for (size_t i = 0; i < zeros + (zeroFill ? fill(s, len) : 0); ++i) line.put('0');
  while (n > 0) line.put(digits[--n]);
  if (s.left) line.pad(fill(s, len));
}

void putFraction(Line& line, double v, const Spec& s) {
  char spec[32];
  // A missing width is written as 0, which snprintf takes as a flag that pads nothing without a
  // width.
  std::snprintf(spec, sizeof spec, "%%%s%s%d.%df", s.left ? "-" : "", s.zero ? "0" : "", s.width,
                s.precision < 0 ? 6 : s.precision);
  char text[64];
  const int n = std::snprintf(text, sizeof text, spec, v);
  // snprintf returns the length the whole text needs, which may be more than the buffer holds.
  if (n > 0) line.put(text, std::min(size_t(n), sizeof text - 1));
}

// The bar's text, `width` cells, in `out` (kMaxBarWidth + 1 bytes).
void drawBar(char* out, const Bar& b, const Reading& r) {
  const int width = std::clamp(b.width, 0, kMaxBarWidth);
  // Without a total the bar stays full, in step with percentOf's 100.
  int64_t cells = width;
  if (b.byPercent) {
    // Rounds down twice: 1 of 3 over 30 cells is 33 percent and 9 cells, where the exact fraction
    // gives 10.
    cells = percentOf(r.done, r.total) * width / 100;
  } else if (r.total > 0) {
    cells = std::clamp<int64_t>(r.done, 0, r.total) * width / r.total;
  }
  for (int i = 0; i < width; ++i) out[i] = i < cells ? b.filled : b.empty;
  out[width] = '\0';
}

double rateOf(const Reading& r) { return r.seconds > 0 ? double(r.done) / r.seconds : 0; }

void putField(Line& line, Field field, const Format& f, const Reading& r, const Spec& s) {
  switch (field) {
    case Field::none:
      return;
    case Field::name:
      return putText(line, r.name, s);
    case Field::count:
      return putNumber(line, r.count, s);
    case Field::done:
      return putNumber(line, r.done, s);
    case Field::total:
      return putNumber(line, r.total, s);
    case Field::percent:
      return putNumber(line, percentOf(r.done, r.total), s);
    case Field::bar: {
      char bar[kMaxBarWidth + 1];
      drawBar(bar, f.bar, r);
      return putText(line, bar, s);
    }
    case Field::rate:
      return putFraction(line, rateOf(r), s);
    case Field::timeLeft: {
      const double rate = rateOf(r);
      char left[48] = "-:--";
      if (rate > 0) {
        // Rounded to the nearest second: 50 of 200 done in 10 seconds is 5 per second, so 150 left
        // show as "0:30". Minutes run on past 59.
        const long secs = long(double(std::max<int64_t>(r.total - r.done, 0)) / rate + 0.5);
        std::snprintf(left, sizeof left, "%ld:%02ld", secs / 60, secs % 60);
      }
      return putText(line, left, s);
    }
  }
}

}  // namespace

int percentOf(int64_t done, int64_t total) {
  if (total <= 0 || done >= total) return 100;
  if (done <= 0) return 0;
  // Rounding down keeps 100 for finished work: 999 of 1000 gives 99.
  return int(done * 100 / total);
}

size_t render(char* out, size_t room, const Format& f, const Reading& r) {
  // Without room even the NUL has no place, and room - 1 would wrap.
  if (room == 0) return 0;
  Line line{out, room - 1};
  size_t next = 0;  // the next of f.fields
  for (const char* p = f.text; *p != '\0';) {
    if (*p != '%') {
      line.put(*p++);
      continue;
    }
    if (p[1] == '%') {
      line.put('%');
      p += 2;
      continue;
    }
    Spec s;
    p = readSpec(p + 1, s);
    // Each conversion takes the next field, while "%%" takes none; one beyond the list prints
    // nothing.
    const Field field = next < sizeof f.fields / sizeof f.fields[0] ? f.fields[next++] : Field::none;
    putField(line, field, f, r, s);
  }
  // Counts every byte of the line, a leading '\r' included.
  if (f.padTo > 0 && line.n < size_t(f.padTo)) line.pad(size_t(f.padTo) - line.n);
  out[line.n] = '\0';
  return line.n;
}

}  // namespace progress
