// fuzz_dates — date, time and number texts and the templates and pictures
// that format them, all from the fuzzer.
//
// Input: one selector byte, then the texts, separated by zero bytes, and
// the numbers, taken from the last bytes:
//   0  parseDate (text)            the reference date set from a second text
//   1  parseTime (text)
//   2  parseNumber (picture, text)
//   3  formatFields (template, year, month, day, hour, minute, second,
//                    weekday name, month name)
//   4  formatNumber (picture, value)
//   5  formatDay / formatStamp (template, day number, stamp)
//
// Checked beyond "no crash, no sanitizer report": formatting results fit
// their buffers (kOutputRoom, kNumberRoom characters).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dates/dates.h"

namespace {

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  // The next text up to a zero byte (or the end).
  std::string text() {
    std::string s;
    while (p < end && *p != 0) s.push_back(char(*p++));
    if (p < end) ++p;
    return s;
  }
  uint32_t number(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && p < end; ++i) v = v << 8 | *p++;
    return v;
  }
};

void fits(const char* s, size_t room) {
  if (s != nullptr && std::strlen(s) > room) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t n) {
  if (n == 0) return 0;
  Reader r{in + 1, in + n};
  switch (in[0] % 6) {
    case 0: {
      std::string ref = r.text();
      std::string t = r.text();
      dates::setRefDate(ref.empty() ? nullptr : ref.c_str());
      std::vector<char> buf(t.begin(), t.end());
      buf.push_back(0);
      dates::parseDate(buf.data());
      break;
    }
    case 1: {
      std::string t = r.text();
      dates::parseTime(t.c_str());
      break;
    }
    case 2: {
      std::string pic = r.text();
      std::string t = r.text();
      dates::parseNumber(pic.c_str(), t.c_str());
      break;
    }
    case 3: {
      std::string tmpl = r.text();
      std::string wday = r.text();
      std::string mon = r.text();
      int16_t v[6];
      for (auto& x : v) x = int16_t(r.number(2));
      fits(dates::formatFields(tmpl.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], wday.c_str(), mon.c_str()),
           dates::kOutputRoom);
      break;
    }
    case 4: {
      std::string pic = r.text();
      fits(dates::formatNumber(pic.c_str(), int32_t(r.number(4))), dates::kNumberRoom);
      break;
    }
    case 5: {
      std::string tmpl = r.text();
      uint16_t day = uint16_t(r.number(2));
      uint32_t stamp = r.number(4);
      fits(dates::formatDay(tmpl.c_str(), day), dates::kOutputRoom);
      fits(dates::formatStamp(tmpl.c_str(), stamp), dates::kOutputRoom);
      break;
    }
  }
  return 0;
}
