// edited_csv_test.cpp — an export edited by a real CSV writer (Python's csv
// module) comes back as exactly the edited rows: a changed name with quotes,
// a comma and a line end in it, an added row, a removed row, the sortName
// column dropped so that every key is built from the names; the contacts
// stand in the order of the new keys.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/import/import_fixture.h"
#include "tests/test_support.h"

namespace import_test {
namespace {

// Edits exp/SRC-contacts.csv and writes "expected": per contact in the order
// of index 0, its key and name1, one line each, made with the rules of the
// key (name1 and name2 trimmed; name1 to 15 characters, a blank when fewer,
// name2 up to 15 in all; ASCII letters compared without case, equal keys
// in row order).
const char kEdit[] = R"(import csv
def read(t):
    with open('exp/SRC-' + t + '.csv', newline='', encoding='utf-8') as f:
        r = list(csv.reader(f))
    return r[0], r[1:]
head, rows = read('contacts')
col = head.index
linked = set()
for t, c in (('notes', 'contactRec'), ('letters_calls', 'contactRec'), ('reminders', 'contactRec'), ('tickler', 'contact')):
    h, rs = read(t)
    linked |= {r[h.index(c)] for r in rs}
free = [r for r in rows if r[col('recno')] not in linked]
assert free, 'no contact without links'
rows.remove(free[0])
rows[3][col('name1')] = 'Zed "Q",\nMan'
rows[3][col('name2')] = 'Ann  '
added = list(rows[0])
added[col('recno')] = ''
added[col('name1')] = 'aardvark'
added[col('name2')] = 'Bob'
rows.append(added)
i = col('sortName')
head.pop(i)
for r in rows: r.pop(i)
with open('exp/SRC-contacts.csv', 'w', newline='', encoding='utf-8') as f:
    w = csv.writer(f)
    w.writerow(head)
    w.writerows(rows)
def key(r):
    n1, n2 = r[head.index('name1')].rstrip(' '), r[head.index('name2')].rstrip(' ')
    s = n1[:15]
    if len(s) < 15: s += ' '
    return (s + n2)[:15]
keyed = sorted(((key(r), k, r[head.index('name1')].rstrip(' ')) for k, r in enumerate(rows)),
               key=lambda x: (x[0].upper(), x[1]))
with open('expected', 'w', encoding='utf-8', newline='') as f:
    for k, _, n1 in keyed: f.write(k + '|' + n1.replace('\n', '\\n') + '\n')
print(len(rows))
)";

std::string cText(const Bytes& rec, int at, int room) {
  std::string s;
  for (int k = at; k < at + room && rec[size_t(k)] != 0; ++k) s += char(rec[size_t(k)]);
  return s;
}

TEST(EditedCsv, ImportHoldsExactlyTheEditedRowsInTheOrderOfTheNewKeys) {
  testsupport::ScratchDir dir;
  makeExported("csv", 80, 9);
  spit("edit.py", kEdit);
  std::string out;
  ASSERT_EQ(runProgram("python3 edit.py", &out), 0) << out;
  const int rows = std::stoi(out);
  const Result r = runImport({"NEW", "--from", "csv", "exp/SRC"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("contacts: " + std::to_string(rows) + " read, " + std::to_string(rows) + " imported"),
            std::string::npos)
      << r.out;
  std::string got;
  for (const Bytes& rec : inIndexOrder("NEW", ".dt", ".nx", 0)) {
    std::string n1 = cText(rec, 16, 21);
    for (size_t at = 0; (at = n1.find('\n', at)) != std::string::npos; at += 2) n1.replace(at, 1, "\\n");
    got += cText(rec, 0, 16) + "|" + n1 + "\n";
  }
  EXPECT_EQ(got, slurp("expected"));
  // The changed name's key: 12 characters, a blank, two of name2.
  EXPECT_NE(got.find("Zed \"Q\",\nMan An|Zed \"Q\",\\nMan\n"), std::string::npos) << got;
  EXPECT_NE(got.find("aardvark Bob|aardvark\n"), std::string::npos) << got;
  EXPECT_EQ(runProgram(std::string(DBCHECK_PATH) + " NEW", &out), 0) << out;
}

}  // namespace
}  // namespace import_test
