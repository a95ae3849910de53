// timeform.cpp — the command-line routine of the timeform program: parses a
// date (with relative steps) and writes it through a template.
#include "dates/dates.h"

#include <cstdio>
#include <string>

namespace dates {

namespace {
// A writable array, not a string literal, because argv[0] is a plain char* and is pointed here.
char programName[] = "timeform";
const char* const kDefaultTemplate = "%W, %d %N %cc%yy";
}  // namespace

void writeTimeformUsage(std::FILE* out) {
  std::fprintf(out, "usage: %s <time> [<format>]\n", programName);
  std::fprintf(out, "format: HH=hour MM=min SS=sec mm=mon dd=day yy=year\n");
  std::fprintf(out, "        nn=month name ww=weekday name cc=century\n");
  std::fprintf(out, "        NN=MONTH NAME WW=WEEKDAY NAME\n");
  // The template goes through %s, so its own percent signs are printed as they stand and not taken
  // as conversions.
  std::fprintf(out, "example:%s\n        %s\n", kDefaultTemplate, formatStamp(kDefaultTemplate, nowStamp()));
  std::fprintf(out, "all args after the first comprise the format\n");
}

int timeform(int argc, char** argv) {
  if (argv != nullptr && argc > 0) argv[0] = programName;

  std::string tmpl = kDefaultTemplate;
  if (argv != nullptr && argc > 2) {
    // Arguments split by the shell are rejoined with one space each: %d and %N as separate
    // arguments become "%d %N".
    tmpl = argv[2];
    for (int i = 3; i < argc; ++i) {
      tmpl += ' ';
      tmpl += argv[i];
    }
  }

  if (argv == nullptr || argc < 2) {
    writeTimeformUsage(stderr);
    return 1;
  }

  setRefDate(".");
  const uint16_t day = parseDate(argv[1]);
  // Day 0 marks a date that could not be parsed. That message goes to stdout, unlike the usage
  // text, and both exits return 1.
  if (day != 0) {
    std::printf("%s\n", formatDay(tmpl.c_str(), day));
    return 0;
  }
  std::printf("BAD DATE\n");
  return 1;
}

}  // namespace dates
