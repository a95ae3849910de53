// progress.h — the one renderer of the programs' progress lines.
//
// A line is given as data (Format): a printf format whose conversions take
// the fields listed, in order, and the bar it draws. The lines of the
// programs, as they are written:
//
//   program    format                                   fields
//   stages     "%04ld\r"                                count (records still to go)
//   dbmend     "%s %3ld %%"                             bar, percent (after "Building NAME: ")
//   dbexport   "\r%-14s [%s] %3d%%"                     name, bar, percent
//   dbimport   "\r%-14s %lld rows read"                 name, count
//   dbconvert  "\r%s [%s] %ld of %ld %.0f/s %s left"    name, bar, done, total, rate, timeLeft
//                                                       (padded with spaces to 80 bytes)
//
// The conversions understood: %%, and %[-0][width][.precision][l|ll] with
// d (a number), s (a text) or f (a number with a fraction). When and where
// a line is written stays the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace progress {

// The longest bar drawn.
constexpr int kMaxBarWidth = 80;

// What a conversion of the format shows.
enum class Field : uint8_t {
  none,      // (the end of the list)
  name,      // Reading::name
  count,     // Reading::count, as it is
  done,      // Reading::done
  total,     // Reading::total
  percent,   // whole percent of done over total (percentOf)
  bar,       // the bar (Bar)
  rate,      // done per second
  timeLeft,  // "M:SS" left at that rate (0:00 past the total), "-:--" before there is a rate
};

// A bar of `width` cells: `filled` for the part done, `empty` for the rest.
// The part done is the whole percentage shown (byPercent: cells =
// percent * width / 100) or the exact fraction (cells = done * width /
// total).
struct Bar {
  int width = 0;
  char filled = '#';
  char empty = '-';
  bool byPercent = false;
};

struct Format {
  const char* text = "";
  Field fields[8] = {};
  Bar bar = {};
  int padTo = 0;  // the line padded with spaces to this many bytes (0: as it is)
};

// What is shown: the values of the fields.
struct Reading {
  const char* name = "";
  int64_t count = 0;
  int64_t done = 0;
  int64_t total = 0;
  double seconds = 0;  // since the work began
};

// Whole percent of `done` over `total`: rounded down, within 0..100; 100
// when there is no total.
int percentOf(int64_t done, int64_t total);

// Renders the line into `out` (`room` bytes, at least 1), ended by a NUL
// and cut short where it does not fit; returns its length.
size_t render(char* out, size_t room, const Format& f, const Reading& r);

}  // namespace progress
