#!/usr/bin/env python3
"""include_directions_test.py: the include check on small trees made here,
a table of cases of what it must let through and what it must name."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_directions  # noqa: E402

TABLE = {"low": [], "mid": ["low"], "top": ["low", "mid"], "side": ["low"]}

# (files of the tree, the findings expected: substrings, one per finding)
CASES = [
    ("downward and same folder", {"low/a.h": "", "mid/b.h": '#include "low/a.h"\n#include "c.h"\n',
                                  "mid/c.h": "", "top/d.cpp": '#include "mid/b.h"\n'}, []),
    ("upward", {"low/a.h": '#include "mid/b.h"\n', "mid/b.h": ""},
     ["low/a.h:1 includes mid/b.h: low/ may include nothing of ours"]),
    ("sideways", {"mid/b.h": "", "side/e.cpp": '\n#include "mid/b.h"\n'},
     ["side/e.cpp:2 includes mid/b.h: side/ may include low"]),
    ("a folder the table does not name", {"low/a.h": "", "extra/f.cpp": '#include "low/a.h"\n'},
     ["extra/: a folder of code that the table"]),
    ("a header that is not there", {"mid/b.h": '#include "low/gone.h"\n#include "near.h"\n', "low/a.h": ""},
     ["mid/b.h:1 includes low/gone.h, which is not there", "mid/b.h:2 includes near.h, which is not in its folder"]),
    ("system headers, generated headers and tests are left alone",
     {"low/a.h": '#include <vector>\n#include "contactdb/version.h"\n', "tests/t.cpp": '#include "top/x.h"\n'},
     []),
]


def build(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


failures = 0
for name, files, expected in CASES:
    with tempfile.TemporaryDirectory() as root:
        build(root, files)
        got = include_directions.findings(root, TABLE)
    missing = [e for e in expected if not any(e in g for g in got)]
    if missing or len(got) != len(expected):
        failures += 1
        print("FAIL %s: expected %s, got %s" % (name, expected, got))
    else:
        print("ok   %s" % name)
sys.exit(1 if failures else 0)
