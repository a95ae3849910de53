// progress.cpp — dbmend's progress lines: the bar, its shades and how a
// line reaches standard output.
#include "repair/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/progress.h"
#include "repair/terminal_line.h"

namespace repair {

namespace {

// Progress text: 50 bar bytes, " %3ld %%" (at most " 100 %") and the end.
char progressArea[kBarWidth + 16];
constexpr progress::Format kProgressText{
    .text = "%s %3ld %%",
    .fields = {progress::Field::bar, progress::Field::percent},
    .bar = {.width = kBarWidth, .filled = char(kBarDone), .empty = char(kBarTodo), .byPercent = true}};

// The bar as shown on a UTF-8 terminal: three bytes per shade.
char shownArea[kBarWidth * 3 + 16];

// How progress lines reach standard output: on a terminal they are flushed
// one by one, and on a UTF-8 terminal the shades are written as Unicode.
struct OutputStyle {
  bool terminal;
  bool utf8;
};

// The style a worker of the index build took over from its parent, whose
// standard output it writes to through a pipe.
bool styleAdopted = false;
OutputStyle adoptedStyle{false, false};
int adoptedColumns = 0;
bool progressShown = true;

const OutputStyle& outputStyle() {
  static const OutputStyle style = [] {
    OutputStyle s{isatty(fileno(stdout)) == 1, false};
    if (s.terminal) s.utf8 = localeIsUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                                         std::getenv("LANG"));
    return s;
  }();
  return styleAdopted ? adoptedStyle : style;
}

// The last progress line written to a file or a pipe, and what made it:
// between two percentages an index's lines repeat, and a repeat is written
// from here instead of being formatted again.
struct LastLine {
  const char* format = nullptr;  // null: nothing kept
  std::string name;
  char text[kBarWidth + 16];
  char bytes[256];
  size_t length = 0;
};
LastLine lastLine;

// A progress line: in a file or a pipe exactly as formatted; on a terminal
// fitted to its width and flushed at once.
void printProgress(const char* format, const char* label, const char* end,
                   const std::string& name, const char* text) {
  if (!progressShown) return;
  const OutputStyle& style = outputStyle();
  if (!style.terminal) {
    const char* shown = showProgress(text, style.utf8);
    LastLine& last = lastLine;
    if (shown == nullptr || std::strlen(shown) >= sizeof last.text) {
      last.format = nullptr;
      std::printf(format, name.c_str(), shown);
      return;
    }
    if (last.format != format || last.name != name || std::strcmp(last.text, shown) != 0) {
      const int n = std::snprintf(last.bytes, sizeof last.bytes, format, name.c_str(), shown);
      if (n < 0 || size_t(n) >= sizeof last.bytes) {
        last.format = nullptr;
        std::printf(format, name.c_str(), shown);
        return;
      }
      last.format = format;
      last.name = name;
      std::strcpy(last.text, shown);
      last.length = size_t(n);
    }
    std::fwrite(last.bytes, 1, last.length, stdout);
    return;
  }
  const TerminalLine line = fitLine(label, name, text, terminalColumns());
  std::printf("%s%s%s", line.head.c_str(), showProgress(line.text, style.utf8), end);
  std::fflush(stdout);
}

}  // namespace

void printBuilding(const std::string& name, const char* text) {
  printProgress("Building %12s: %s\r", "Building ", "\r", name, text);
}

void printBuilt(const std::string& name, const char* text) {
  printProgress("Built    %12s: %s\n", "Built    ", "\n", name, text);
}

const char* progressText(int32_t total, int32_t done) {
  // Between two percentages the text repeats: it is made once.
  static uint64_t made = ~uint64_t(0);
  uint64_t percentage = total == 0 || done == 0 ? 0 : uint64_t(uint32_t(done)) * 100 / uint32_t(total);
  if (percentage > 100) percentage = 100;
  if (total != 0 && done != 0 && percentage == made) return progressArea;
  made = ~uint64_t(0);
  std::memset(progressArea, kBarTodo, kBarWidth);
  progressArea[kBarWidth] = '\0';
  if (total == 0 || done == 0) return nullptr;
  made = percentage;
  progress::Reading r;
  r.done = uint32_t(done);
  r.total = uint32_t(total);
  progress::render(progressArea, sizeof progressArea, kProgressText, r);
  return progressArea;
}

bool localeIsUtf8(const char* lcAll, const char* lcCtype, const char* lang) {
  const char* value = nullptr;
  for (const char* v : {lcAll, lcCtype, lang}) {
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  if (value == nullptr) return false;
  std::string lower(value);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

const char* showProgress(const char* text, bool utf8) {
  if (!utf8 || text == nullptr) return text;
  char* out = shownArea;
  int i = 0;
  for (; i < kBarWidth && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == kBarTodo || c == kBarDone) {
      *out++ = char(0xE2);  // U+2591 light shade, U+2593 dark shade
      *out++ = char(0x96);
      *out++ = char(c == kBarTodo ? 0x91 : 0x93);
    } else {
      *out++ = text[i];
    }
  }
  const size_t rest = std::strlen(text + i);
  const size_t room = size_t(shownArea + sizeof shownArea - 1 - out);
  const size_t copied = std::min(rest, room);
  std::memcpy(out, text + i, copied);
  out[copied] = '\0';
  return shownArea;
}

ProgressView progressView() {
  const OutputStyle& style = outputStyle();
  return ProgressView{style.terminal, style.utf8, style.terminal ? terminalColumns() : 0};
}

void adoptProgressView(const ProgressView& view, bool shown) {
  styleAdopted = true;
  adoptedStyle = OutputStyle{view.terminal, view.utf8};
  adoptedColumns = view.columns;
  progressShown = shown;
}

int terminalColumns() {
  if (styleAdopted && adoptedColumns > 0) return adoptedColumns;
  struct winsize ws {};
  if (ioctl(fileno(stdout), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultColumns;
}
}  // namespace repair
