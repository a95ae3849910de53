#!/usr/bin/env python3
"""timeouts.py CTEST BUILD SECONDS: every test of the build takes CTest's
default timeout, SECONDS, which `ctest --timeout` replaces for a run: no test
has a TIMEOUT property of its own (it would win over --timeout)."""
import json
import re
import subprocess
import sys

ctest, build, seconds = sys.argv[1], sys.argv[2], sys.argv[3]
shown = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True,
                       capture_output=True, text=True).stdout
tests = json.loads(shown)["tests"]
own = [t["name"] for t in tests
       if any(p["name"] == "TIMEOUT" for p in t.get("properties", []))]
if not tests:
    sys.exit("no tests found in " + build)
if own:
    sys.exit("tests with a TIMEOUT of their own, which ctest --timeout cannot shorten: " + ", ".join(own))
with open(build + "/DartConfiguration.tcl", encoding="utf-8") as f:
    m = re.search(r"^TimeOut: *(\S+)$", f.read(), re.M)
if m is None or m.group(1) != seconds:
    sys.exit("CTest's default timeout is %s, not %s" % (m.group(1) if m else "unset", seconds))
print("%d tests, each with the default timeout of %s s" % (len(tests), seconds))
