#!/usr/bin/python3
"""The board's build unpacks a vendored source (third_party/) only once it matches its
folder's SHA256SUMS: scripts/board/libs.sh --vendored, the check build_nats makes, on
copies of the tree's libs.sh and third_party/nats.c in a temporary folder: the tarball as
committed passes, a changed, missing or unlisted one fails with the reason. The set-up's
key of nats.c (--recipe) carries the checksum, so a new tarball rebuilds it.

  vendored_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SRC = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
TARBALL = "nats.c_3.4.1.orig.tar.gz"


class TestVendored(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        board = os.path.join(self.dir, "scripts/board")
        os.makedirs(board)
        for name in ("libs.sh", "common.sh"):
            shutil.copy(os.path.join(SRC, "scripts/board", name), board)
        self.nats = os.path.join(self.dir, "third_party/nats.c")
        shutil.copytree(os.path.join(SRC, "third_party/nats.c"), self.nats)
        self.libs = os.path.join(board, "libs.sh")

    def vendored(self, name=TARBALL):
        return subprocess.run([self.libs, "--vendored", "nats.c", name], capture_output=True, text=True,
                              timeout=60)

    def test_the_committed_tarball_passes(self):
        r = self.vendored()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, os.path.join(self.nats, TARBALL) + "\n")
        self.assertEqual(r.stderr, "")

    def test_a_changed_missing_or_unlisted_copy_fails(self):
        tarball = os.path.join(self.nats, TARBALL)

        def flip_a_byte():
            with open(tarball, "r+b") as f:
                f.seek(1000)
                b = f.read(1)
                f.seek(1000)
                f.write(bytes([b[0] ^ 1]))

        cases = [
            ("changed", flip_a_byte, TARBALL, "does not match its SHA-256"),
            ("missing", lambda: os.remove(tarball), TARBALL, "is missing"),
            ("unlisted", lambda: None, "nats.c_9.9.9.orig.tar.gz", "SHA256SUMS names no nats.c_9.9.9"),
        ]
        with open(tarball, "rb") as f:
            pristine = f.read()
        for name, spoil, file, why in cases:
            with self.subTest(name):
                with open(tarball, "wb") as f:
                    f.write(pristine)
                spoil()
                r = self.vendored(file)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(r.stdout, "")
                self.assertIn(why, r.stderr)

    def test_the_recipe_key_carries_the_checksum(self):
        r = subprocess.run([self.libs, "--recipe", "nats"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.nats, "SHA256SUMS")) as f:
            sums = f.read().strip()
        self.assertIn("vendored nats.c " + sums + "\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
