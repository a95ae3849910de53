#!/usr/bin/env python3
"""include_directions.py ROOT: every include of the product code points to
its own folder or to a folder below it.

The table below is the tree's architecture: each folder of the product and
the folders whose headers it may include. A folder of C++ code that the
table does not name, an include of a folder that is not allowed, or an
include of a header that is not there fails the check, with one line per
finding: "FILE:LINE includes HEADER: FOLDER may include ...". Tests,
benchmarks and the build's own folders are not product code."""
import os
import re
import sys

# folder -> the folders it may include besides itself. "contactdb" is the
# build's generated version header, which any folder may include.
ALLOWED = {
    "isam": [],
    "dates": [],
    "common": ["isam"],
    "convert": ["isam", "dates", "common"],
    "check": ["isam", "common", "convert"],
    "repair": ["isam", "common"],
    "rescue": ["isam", "dates", "common", "convert", "repair"],
    "export": ["isam", "dates", "common", "convert"],
    "dbconvert": ["isam", "dates", "common", "convert", "check"],
    "import": ["isam", "dates", "common", "convert", "check", "repair", "rescue", "export", "dbconvert"],
    "tools": ["isam", "dates", "common", "convert", "check", "repair", "rescue", "export", "dbconvert",
              "import"],
}
GENERATED = {"contactdb"}
NOT_PRODUCT = {"tests", "bench", "cmake", "docs", "man", "scripts"}
SOURCE = re.compile(r"\.(h|hpp|cpp|cc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def product_folders(root):
    """The top-level folders of `root` that hold C++ sources."""
    found = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if not os.path.isdir(path) or name.startswith(".") or name.startswith("build") or name in NOT_PRODUCT:
            continue
        if any(SOURCE.search(f) for _, _, files in os.walk(path) for f in files):
            found.append(name)
    return found


def findings(root, allowed=ALLOWED):
    """Every breach of the table under `root`, as lines of text."""
    out = []
    for folder in product_folders(root):
        if folder not in allowed:
            out.append("%s/: a folder of code that the table of include directions does not name" % folder)
            continue
        for base, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not SOURCE.search(name):
                    continue
                path = os.path.join(base, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        header = m.group(1)
                        target = header.split("/")[0] if "/" in header else None
                        if target in GENERATED:
                            continue
                        if target is None:
                            if not os.path.isfile(os.path.join(base, header)):
                                out.append("%s:%d includes %s, which is not in its folder" % (rel, number, header))
                            continue
                        if target != folder and target not in allowed[folder]:
                            may = ", ".join(allowed[folder]) or "nothing of ours"
                            out.append("%s:%d includes %s: %s/ may include %s" % (rel, number, header, folder, may))
                        elif not os.path.isfile(os.path.join(root, header)):
                            out.append("%s:%d includes %s, which is not there" % (rel, number, header))
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: include_directions.py ROOT")
    root = sys.argv[1]
    found = findings(root)
    for line in found:
        print(line)
    if found:
        print("%d includes against the tree's directions" % len(found))
        return 1
    print("every include of %s points to its own folder or a lower one" % ", ".join(product_folders(root)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
