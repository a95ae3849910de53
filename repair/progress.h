// progress.h — dbmend's progress lines: the bar of an index build and how
// it reaches standard output (as formatted in a file or a pipe; fitted to
// the width of a terminal, with UTF-8 shades where the locale asks for them).
#pragma once

#include <cstdint>
#include <string>

namespace repair {

// Width of the progress bar and the two bar bytes (code page 437 shades).
constexpr int kBarWidth = 50;
constexpr unsigned char kBarTodo = 0xB0;  // light shade
constexpr unsigned char kBarDone = 0xB2;  // dark shade

// The progress text: 50 bar bytes (kBarDone for every 2 percent done,
// kBarTodo for the rest) followed by " %3ld %%". Overwritten by each call.
// Null when total or done is 0.
const char* progressText(int32_t total, int32_t done);

// How the bar is shown on a terminal: true when the locale's character set,
// taken from the first non-empty of LC_ALL, LC_CTYPE and LANG, is UTF-8.
bool localeIsUtf8(const char* lcAll, const char* lcCtype, const char* lang);

// The progress text as shown: unchanged, or with the bar bytes turned into
// U+2591 / U+2593 when utf8 is set. The result lives until the next call.
const char* showProgress(const char* text, bool utf8);

// Columns of the terminal when it does not tell (terminal_line.h fits the
// lines to the columns).
constexpr int kDefaultColumns = 80;

// Columns of the terminal on standard output; kDefaultColumns when it does
// not say.
int terminalColumns();

// How this process shows progress lines: on a terminal or not, with UTF-8
// shades or not, and the terminal's columns (0 when not on one).
struct ProgressView {
  bool terminal;
  bool utf8;
  int columns;
};
ProgressView progressView();

// For a worker of the index build, whose standard output is a pipe to its
// parent: its lines from now on are made as the parent would make them on
// its own standard output (`view`, taken before the fork). With `shown`
// false the progress lines are left out and only the messages written.
void adoptProgressView(const ProgressView& view, bool shown);

// The progress lines of the build of index file `name`: "Building %12s: %s\r"
// while it runs, "Built    %12s: %s\n" at its end, with `text` from
// progressText.
void printBuilding(const std::string& name, const char* text);
void printBuilt(const std::string& name, const char* text);

}  // namespace repair
