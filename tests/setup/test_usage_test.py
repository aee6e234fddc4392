#!/usr/bin/python3
"""scripts/test -h prints its usage (what a run costs and what it changes on the machine)
and exits 0 without running anything; any other argument prints the usage on standard
error and exits 2, also running nothing.

The script runs from a copy of the tree's scripts in a temporary folder, beside recording
stand-ins for what a run would start: its own helper scripts (setup, setup-board,
board/test, check/*) and, first on PATH, apt-get, dpkg, sudo, cmake, ctest, nice and nproc.
A run that started anything leaves a line in the record.

  test_usage_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SRC = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))

STANDIN = """#!/bin/sh
echo "$0 $*" >> "{record}"
exit 0
"""


class TestUsage(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.record = os.path.join(self.dir, "started")
        scripts = os.path.join(self.dir, "tree/scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(SRC, "scripts/test"), scripts)
        os.makedirs(os.path.join(scripts, "bench"))
        shutil.copy(os.path.join(SRC, "scripts/bench/cpu-time.sh"), os.path.join(scripts, "bench"))
        standin = STANDIN.format(record=self.record)
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        for name in ("setup", "setup-board", "board/test", "check/format", "check/thread-safety"):
            os.makedirs(os.path.dirname(os.path.join(scripts, name)), exist_ok=True)
            self.write(os.path.join(scripts, name), standin)
        for name in ("apt-get", "apt", "dpkg", "sudo", "cmake", "ctest", "nice", "nproc"):
            self.write(os.path.join(bin_dir, name), standin)
        self.env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin")
        self.script = os.path.join(scripts, "test")

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_script(self, *args):
        return subprocess.run([self.script, *args], env=self.env, capture_output=True, text=True,
                              timeout=60)

    def started(self):
        return open(self.record).read() if os.path.exists(self.record) else ""

    def test_help_prints_the_usage_and_runs_nothing(self):
        for flag in ("-h", "--help", "help"):
            r = self.run_script(flag)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith("usage: scripts/test [-h]\n"), r.stdout)
            for text in ("CPU hours", "2-core", "8 cores", "disk", "deb-src", "mipsel",
                         "/opt/hubwarden/board-musl", "scripts/packages.txt"):
                self.assertIn(text, r.stdout)
            self.assertEqual(r.stderr, "")
        self.assertEqual(self.started(), "")

    def test_another_argument_is_refused_and_runs_nothing(self):
        r = self.run_script("--fast")
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith("usage: scripts/test [-h]\n"), r.stderr)
        self.assertEqual(self.started(), "")


if __name__ == "__main__":
    unittest.main()
