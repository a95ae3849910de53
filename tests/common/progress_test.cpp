// The progress renderer: the lines of every program, from their formats and
// readings, byte for byte: the first and the last line, a table without
// records, a count past its total, a line longer than its room.
#include <gtest/gtest.h>

#include <string>

#include "common/progress.h"

namespace {

using progress::Field;

// The programs' formats, as they hand them to the renderer.
constexpr progress::Format kStageCounter{.text = "%04ld\r", .fields = {Field::count}};
constexpr progress::Format kMendText{.text = "%s %3ld %%",
                                     .fields = {Field::bar, Field::percent},
                                     .bar = {.width = 50, .filled = char(0xB2), .empty = char(0xB0), .byPercent = true}};
constexpr progress::Format kExportLine{.text = "\r%-14s [%s] %3d%%",
                                       .fields = {Field::name, Field::bar, Field::percent},
                                       .bar = {.width = 30, .byPercent = true}};
constexpr progress::Format kImportLine{.text = "\r%-14s %lld rows read\n", .fields = {Field::name, Field::count}};
constexpr progress::Format kConvertLine{
    .text = "\r%s [%s] %ld of %ld %.0f/s %s left",
    .fields = {Field::name, Field::bar, Field::done, Field::total, Field::rate, Field::timeLeft},
    .bar = {.width = 30},
    .padTo = 80};

std::string cells(int n, char c) { return std::string(size_t(n), c); }

std::string padded(std::string s) {
  s.resize(80, ' ');
  return s;
}

std::string rendered(const progress::Format& f, const progress::Reading& r, size_t room = 256) {
  char line[256];
  const size_t n = progress::render(line, room, f, r);
  EXPECT_EQ(n, std::string(line).size());
  return std::string(line, n);
}

progress::Reading reading(const char* name, int64_t count, int64_t done, int64_t total, double seconds) {
  progress::Reading r;
  r.name = name;
  r.count = count;
  r.done = done;
  r.total = total;
  r.seconds = seconds;
  return r;
}

TEST(ProgressLine, EveryProgramsLineByteForByte) {
  const char dark = char(0xB2), light = char(0xB0);
  // Expected lines worked out by hand: percent = floor(done * 100 / total),
  // at most 100; a bar by percent has percent * width / 100 cells, the
  // exact bar done * width / total; rate = done / seconds.
  const struct {
    const progress::Format* format;
    progress::Reading r;
    std::string line;
  } cases[] = {
      // The stages' counter: the records still to go, at least 4 digits.
      {&kStageCounter, reading("", 57, 0, 0, 0), "0057\r"},
      {&kStageCounter, reading("", 0, 0, 0, 0), "0000\r"},  // the last record
      {&kStageCounter, reading("", 58189, 0, 0, 0), "58189\r"},
      {&kStageCounter, reading("", 2147483647, 0, 0, 0), "2147483647\r"},
      {&kStageCounter, reading("", -5, 0, 0, 0), "-005\r"},  // as printf writes it
      // dbmend's text after the name: 50 shades, one dark per 2 percent.
      {&kMendText, reading("", 0, 10, 4000, 0), cells(50, light) + "   0 %"},  // the first line
      {&kMendText, reading("", 0, 1, 3, 0), cells(16, dark) + cells(34, light) + "  33 %"},
      {&kMendText, reading("", 0, 100, 100, 0), cells(50, dark) + " 100 %"},  // the last
      {&kMendText, reading("", 0, 10, 7, 0), cells(50, dark) + " 100 %"},     // past the total
      {&kMendText, reading("", 0, 5, 0, 0), cells(50, dark) + " 100 %"},      // no total
      // dbexport: one bar per table, the name in 14 columns.
      {&kExportLine, reading("contacts", 0, 0, 200, 0), "\rcontacts       [" + cells(30, '-') + "]   0%"},
      {&kExportLine, reading("notes", 0, 1, 3, 0), "\rnotes          [" + cells(9, '#') + cells(21, '-') + "]  33%"},
      {&kExportLine, reading("notes", 0, 200, 200, 0), "\rnotes          [" + cells(30, '#') + "] 100%"},
      {&kExportLine, reading("reminders", 0, 0, 0, 0), "\rreminders      [" + cells(30, '#') + "] 100%"},
      {&kExportLine, reading("notes", 0, 250, 200, 0), "\rnotes          [" + cells(30, '#') + "] 100%"},
      {&kExportLine, reading("letters_calls_long", 0, 1, 2, 0),
       "\rletters_calls_long [" + cells(15, '#') + cells(15, '-') + "]  50%"},
      // dbimport: the rows read, with the line end on the last line.
      {&kImportLine, reading("notes", 16384, 0, 0, 0), "\rnotes          16384 rows read\n"},
      {&kImportLine, reading("contacts", 0, 0, 0, 0), "\rcontacts       0 rows read\n"},
      // dbconvert's bar, padded to 80 bytes: before a rate there is no time left.
      {&kConvertLine, reading("mig3", 0, 0, 58190, 0),
       padded("\rmig3 [" + cells(30, '-') + "] 0 of 58190 0/s -:-- left")},
      {&kConvertLine, reading("mig3", 0, 31204, 58190, 2.6),
       padded("\rmig3 [" + cells(16, '#') + cells(14, '-') + "] 31204 of 58190 12002/s 0:02 left")},
      {&kConvertLine, reading("mig2", 0, 100, 100000, 1.0),
       padded("\rmig2 [" + cells(30, '-') + "] 100 of 100000 100/s 16:39 left")},
      {&kConvertLine, reading("mig4", 0, 58190, 58190, 4.21),
       padded("\rmig4 [" + cells(30, '#') + "] 58190 of 58190 13822/s 0:00 left")},
      {&kConvertLine, reading("mig4", 0, 70000, 58190, 100.0),  // past the total: nothing left
       padded("\rmig4 [" + cells(30, '#') + "] 70000 of 58190 700/s 0:00 left")},
      {&kConvertLine, reading("mig1", 0, 0, 0, 0), padded("\rmig1 [" + cells(30, '#') + "] 0 of 0 0/s -:-- left")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rendered(*c.format, c.r), c.line) << c.format->text << " " << c.r.name << " " << c.r.done << "/"
                                                << c.r.total << " " << c.r.count;
  }
}

TEST(ProgressLine, CutShortWhereItDoesNotFit) {
  const progress::Reading r = reading("mig3", 0, 31204, 58190, 2.6);
  const std::string whole = rendered(kConvertLine, r);
  ASSERT_EQ(whole.size(), 80u);
  for (size_t room : {1u, 2u, 16u, 80u, 81u}) {
    const std::string cut = rendered(kConvertLine, r, room);
    EXPECT_EQ(cut, whole.substr(0, room - 1)) << room;
  }
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(progress::render(untouched, 0, kConvertLine, r), 0u);
  EXPECT_EQ(untouched[0], 'x');  // no room at all: nothing written
}

TEST(ProgressLine, PercentOf) {
  const struct {
    int64_t done, total;
    int percent;
  } cases[] = {
      {0, 10, 0},    {1, 200, 0},  {1, 3, 33},   {2, 3, 66},  {999, 1000, 99}, {3, 3, 100},
      {4, 3, 100},   {0, 0, 100},  {5, 0, 100},  {5, -1, 100}, {-1, 3, 0},
      {int64_t(1) << 40, (int64_t(1) << 41), 50},
  };
  for (const auto& c : cases) EXPECT_EQ(progress::percentOf(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

}  // namespace
