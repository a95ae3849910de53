// readers_test.cpp — the CSV and JSON Lines readers: quoting, escapes,
// places, and the syntax errors that stop a file.
#include "import/readers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dbimport {
namespace {

// Every row as "place:cell|cell|..." with n for null and t:TEXT for a text,
// i:N for an integer.
std::vector<std::string> rowsOf(Format f, std::string bytes, std::string& why) {
  std::vector<std::string> rows;
  const RowFn fn = [&](const RowView& r) {
    std::string s = std::to_string(r.place) + ":";
    for (size_t k = 0; k < r.cells->size(); ++k) {
      const Cell& c = (*r.cells)[k];
      if (k) s += "|";
      if (f == Format::jsonl) s += std::string((*r.names)[k]) + "=";
      s += c.type == Cell::null ? "n" : c.type == Cell::integer ? "i:" + std::to_string(c.i) : "t:" + std::string(c.s);
    }
    rows.push_back(s);
  };
  why.clear();
  const bool ok = f == Format::csv ? parseCsv(bytes, "T.csv", fn, why) : parseJsonl(bytes, "T.jsonl", fn, why);
  if (!ok) rows.push_back("error " + why);
  return rows;
}

TEST(ImportReaders, CsvFieldsAndPlaces) {
  const struct {
    const char* in;
    std::vector<std::string> rows;
  } cases[] = {
      {"a,b\r\n1,2\r\n", {"2:t:1|t:2"}},
      {"a,b\n1,2\n3,4", {"2:t:1|t:2", "3:t:3|t:4"}},                         // LF only, no last line end
      {"\xEF\xBB\xBF" "a\r\nx\r\n", {"2:t:x"}},                               // byte-order mark
      {"a,b,c\r\n,\"\",x\r\n", {"2:n|t:|t:x"}},                               // empty is null, "" an empty text
      {"a,b\r\n\"x,\"\"y\"\"\r\nz\",2\r\n3,4\r\n", {"2:t:x,\"y\"\r\nz|t:2", "4:t:3|t:4"}},  // quotes, CRLF inside
      {"a,b\r\n1\r\n", {"2:t:1"}},                                            // a short row is the loader's business
      {"a,b\r\n1,2\r\n\r\n3,4\r\n\r\n", {"2:t:1|t:2", "4:t:3|t:4"}},         // blank lines are no rows
      {"a\r\n\r\nx\r\n", {"2:n", "3:t:x"}},                                   // ... unless one column is empty
      {"a\r\n\"open\r\n", {"error T.csv:2: a quoted field without its closing quote"}},
      {"a\r\nx\"y\r\n", {"error T.csv:2: a double quote inside an unquoted field"}},
      {"a\r\n\"x\"y\r\n", {"error T.csv:2: text after the closing quote of a field"}},
      {"a\r\nx\ry\r\n", {"error T.csv:2: a CR without LF outside quotes"}},
      {"", {"error T.csv:1: no header row"}},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(rowsOf(Format::csv, c.in, why), c.rows) << c.in;
  }
}

TEST(ImportReaders, JsonLinesValuesAndErrors) {
  const struct {
    const char* in;
    std::vector<std::string> rows;
  } cases[] = {
      {"{\"a\":1,\"b\":\"x\",\"c\":null}\n", {"1:a=i:1|b=t:x|c=n"}},
      {"{\"b\":-7}\n{\"a\":\"\\u00e9\\ud83d\\ude00\\n\\\"\"}\n\n", {"1:b=i:-7", "2:a=t:\xC3\xA9\xF0\x9F\x98\x80\n\""}},
      {" { \"a\" : 0 } \r\n", {"1:a=i:0"}},
      {"{\"a\":true}\n", {"error T.jsonl:1: true or false, which no column takes"}},
      {"{\"a\":1.5}\n", {"error T.jsonl:1: a number that is not whole"}},
      {"{\"a\":01}\n", {"error T.jsonl:1: a number with a leading zero"}},
      {"{\"a\":1,\"a\":2}\n", {"error T.jsonl:1: a member named twice"}},
      {"{\"a\":1}x\n", {"error T.jsonl:1: text after the object"}},
      {"{\"a\":1}\n{\"a\":\"\\ud800\"}\n", {"1:a=i:1", "error T.jsonl:2: a lone surrogate in a \\u escape"}},
      {"{\"a\":\"x\ty\"}\n", {"error T.jsonl:1: a control character in a string"}},
      {"{\"a\":99999999999999999999}\n", {"error T.jsonl:1: a number out of range"}},
      {"[1]\n", {"error T.jsonl:1: not a JSON object"}},
      {"{\"a\":1\n", {"error T.jsonl:1: no ',' or '}' after a value"}},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(rowsOf(Format::jsonl, c.in, why), c.rows) << c.in;
  }
}

}  // namespace
}  // namespace dbimport
