#!/usr/bin/python3
# The committed events.h and events.cc are what scripts/gen_events.py writes from its table:
# the script runs into a temporary folder and each file is compared with the tree's. The
# tree's files went through clang-format, so without it the test cannot tell (ctest: skipped,
# failed under CI=true).
import difflib
import os
import shutil
import subprocess
import sys
import tempfile

root = sys.argv[1]
if not shutil.which("clang-format"):
    print("events_generated: clang-format not installed (the committed files are formatted)")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)
with tempfile.TemporaryDirectory() as out:
    subprocess.run(["/usr/bin/python3", os.path.join(root, "scripts/gen_events.py"), "--out", out],
                   check=True)
    differ = []
    for name in ("events.h", "events.cc"):
        committed = os.path.join(root, "src/services/events", name)
        with open(committed) as f:
            want = f.readlines()
        with open(os.path.join(out, name)) as f:
            got = f.readlines()
        if want != got:
            differ.append(name)
            sys.stdout.writelines(difflib.unified_diff(want, got, committed, "gen_events.py: " + name))
if differ:
    print("events_generated: %s differ from scripts/gen_events.py's table; run the script" %
          " and ".join(differ))
    sys.exit(1)
print("events_generated: events.h and events.cc are the table's")
