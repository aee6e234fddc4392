#!/usr/bin/python3
"""scripts/check/layers on small trees of its own: the HTTP front's order (frame < sign-in <
REST API) holds, and an include against it, or from beside or below it, is refused.

  front_order_test.py <source root>"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None  # scripts/check/layers of the tree under test


def run(includes):
    """check-layers over a tree of the three HTTP components, front/rpc and services/bus, where
    each (from component, to component) of `includes` is one #include; (exit code, output)."""
    with tempfile.TemporaryDirectory() as root:
        comps = ["front/http", "front/signin", "front/rest", "front/rpc", "services/bus"]
        for c in comps:
            os.makedirs(os.path.join(root, "src", c))
            with open(os.path.join(root, "src", c, "CMakeLists.txt"), "w"):
                pass
            with open(os.path.join(root, "src", c, "main.h"), "w") as f:
                f.write("#pragma once\n")
        for n, (a, b) in enumerate(includes):
            with open(os.path.join(root, "src", a, f"use{n}.cc"), "w") as f:
                f.write(f'#include "{b}/main.h"\n')
        r = subprocess.run(["/usr/bin/python3", CHECK, root], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


class FrontOrder(unittest.TestCase):
    def test_downwards_in_the_order_holds(self):
        code, out = run([("front/signin", "front/http"), ("front/rest", "front/http"),
                         ("front/rest", "front/signin")])
        self.assertEqual((code, out), (0, ""))

    def test_every_other_include_is_refused(self):
        cases = [
            (("front/http", "front/signin"), "front/http under front/signin"),
            (("front/http", "front/rest"), "front/http under front/rest"),
            (("front/signin", "front/rest"), "front/signin under front/rest"),
            (("front/rpc", "front/http"), "side by side"),
            (("front/rest", "front/rpc"), "side by side"),
            (("services/bus", "front/http"), "upwards"),
        ]
        for include, why in cases:
            with self.subTest(include=include):
                code, out = run([include])
                self.assertEqual(code, 1, out)
                self.assertIn(why, out)
                self.assertIn(f'src/{include[0]}/use0.cc:1: #include "{include[1]}/main.h"', out)


if __name__ == "__main__":
    CHECK = os.path.join(sys.argv.pop(1), "scripts", "check", "layers")
    unittest.main()
