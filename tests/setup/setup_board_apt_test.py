#!/usr/bin/python3
"""scripts/setup-board's apt phase (`--apt`) on a fresh Debian 12 machine, in both of apt's
layouts (deb822 debian.sources, the classic sources.list), and on one that an earlier run
left with the mipsel architecture but without its lists.

Each run is in a mount and network namespace of its own, over copies of apt's state
(/etc/apt, /var/lib/apt/lists, /var/cache/apt), with recording stand-ins for apt-get,
apt-cache, dpkg and dpkg-query (tests/setup/standin.py): nothing reaches this machine's apt
state or any network. The real apt reads the source lists the script writes (the stand-in's
`apt-get update` asks it which index files it would fetch).

  setup_board_apt_test.py SOURCE_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SRC = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
SCRIPT = os.path.join(SRC, "scripts/setup-board")
HERE = os.path.dirname(os.path.abspath(__file__))

DEB822 = """Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""
# As Debian's installer writes it, with a third-party entry of the same suite name.
CLASSIC = """#deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main

deb http://deb.debian.org/debian/ bookworm main non-free-firmware
deb http://security.debian.org/debian-security bookworm-security main non-free-firmware
deb http://deb.debian.org/debian/ bookworm-updates main non-free-firmware
deb [arch=amd64 signed-by=/etc/apt/keyrings/vendor.gpg] https://vendor.example/debian bookworm stable
"""
CLASSIC_SRC = """deb-src http://deb.debian.org/debian/ bookworm main non-free-firmware
deb-src http://security.debian.org/debian-security bookworm-security main non-free-firmware
deb-src http://deb.debian.org/debian/ bookworm-updates main non-free-firmware
"""
# The tests' tools, which the board's set-up must leave alone.
TEST_TOOLS = {"chromium", "tshark", "prometheus", "nats-server", "libgtest-dev"}


def pins():
    """The pins of scripts/board/common.sh, {package: version}."""
    out = subprocess.run(["bash", "-c", '. "$1"; for p in "${!HW_PINS[@]}"; do echo "$p ${HW_PINS[$p]}"; done',
                          "bash", os.path.join(SRC, "scripts/board/common.sh")],
                         capture_output=True, text=True, check=True).stdout
    return versions(out)


def namespace_reason():
    """Why a private mount and network namespace cannot be made here, or None."""
    if not shutil.which("unshare"):
        return "unshare (util-linux) is missing"
    probe = subprocess.run(unshare_cmd() + ["true"], capture_output=True, text=True, check=False)
    return None if probe.returncode == 0 else f"no private mount namespace: {probe.stderr.strip()}"


def unshare_cmd():
    cmd = ["unshare", "--mount", "--net", "--propagation", "private"]
    if os.geteuid() != 0:
        cmd += ["--user", "--map-root-user"]
    return cmd


class Machine:
    """A copy of a fresh machine's apt state and the stand-ins' state."""

    def __init__(self, tmp, sources_list=None, debian_sources=None, archs=(), served=()):
        self.tmp = tmp
        self.etc = os.path.join(tmp, "etc-apt")
        self.lists = os.path.join(tmp, "lists")
        self.state = os.path.join(tmp, "state")
        self.bin = os.path.join(tmp, "bin")
        for d in (self.etc + "/sources.list.d", self.etc + "/apt.conf.d", self.etc + "/preferences.d",
                  self.etc + "/trusted.gpg.d", self.lists + "/partial", tmp + "/cache-apt", self.state,
                  self.bin, tmp + "/board-cache"):
            os.makedirs(d)
        if sources_list is not None:
            self.write(self.etc + "/sources.list", sources_list)
        if debian_sources is not None:
            self.write(self.etc + "/sources.list.d/debian.sources", debian_sources)
        self.write(self.state + "/arch", "".join(a + "\n" for a in archs))
        self.write(self.state + "/served", "".join(" ".join(s) + "\n" for s in served))
        for name in ("apt-get", "apt-cache", "dpkg", "dpkg-query"):
            os.symlink(os.path.join(HERE, "standin.py"), os.path.join(self.bin, name))

    @staticmethod
    def write(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def run(self):
        """scripts/setup-board --apt in the namespace: (status, stdout, stderr, calls)."""
        calls_file = self.state + "/calls.jsonl"
        if os.path.exists(calls_file):
            os.remove(calls_file)
        mounts = ('mount --bind "$1" /etc/apt && mount --bind "$2" /var/lib/apt/lists && '
                  'mount --bind "$3" /var/cache/apt && exec "$4" --apt')
        env = {"PATH": f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin", "STANDIN_STATE": self.state,
               "HW_BOARD_CACHE": self.tmp + "/board-cache", "HW_BOARD_ROOT": self.tmp + "/root",
               "LC_ALL": "C.UTF-8"}
        out = subprocess.run(unshare_cmd() + ["sh", "-c", mounts, "sh", self.etc, self.lists,
                                              self.tmp + "/cache-apt", SCRIPT],
                             capture_output=True, text=True, env=env, check=False, timeout=240)
        calls = []
        if os.path.exists(calls_file):
            with open(calls_file, encoding="utf-8") as f:
                calls = [json.loads(line) for line in f]
        return out.returncode, out.stdout, out.stderr, calls


def versions(out):
    """The "package version" lines of --apt's output (its notes start with "setup-board:")."""
    return dict(line.split() for line in out.splitlines() if not line.startswith("setup-board:"))


def served_all(pin_map, drop=()):
    """The archive serving every pin but those in drop, as a point release leaves it."""
    return [(p, v, "bookworm") for p, v in pin_map.items() if p not in drop]


class SetupBoardAptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="hw-setup-board-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.pins = pins()

    def check_fresh_run(self, machine):
        """What every fresh machine's run must show; returns its calls."""
        status, out, err, calls = machine.run()
        self.assertEqual(status, 0, err)
        kinds = [c["cmd"] for c in calls]
        self.assertEqual(kinds.count("add-architecture"), 1, kinds)
        updates = [i for i, c in enumerate(calls) if c["cmd"] == "update"]
        self.assertTrue(updates, kinds)
        # The lists are fetched after the architecture and the source archives were added:
        # the mipsel package lists and every suite's source list come with that update.
        first = updates[0]
        self.assertLess(kinds.index("add-architecture"), first)
        files = calls[first]["files"]
        for suite in ("bookworm", "bookworm-updates", "bookworm-security"):
            self.assertTrue(any(f"_dists_{suite}_main_binary-mipsel_Packages" in f for f in files), (suite, files))
            self.assertTrue(any(f"_dists_{suite}_main_source_Sources" in f for f in files), (suite, files))
        # One update serves the whole phase; the installs and the version look-ups come after it.
        self.assertEqual(len(updates), 1, kinds)
        for c in calls:
            if c["cmd"] in ("install", "madison"):
                self.assertTrue(any("binary-mipsel_Packages" in f for f in c["lists"]), c)
        # What the board's build needs, in one install; not the tests' tools.
        installs = [c["pkgs"] for c in calls if c["cmd"] == "install"]
        self.assertEqual(len(installs), 1, kinds)
        for needed in ("gcc-12-source", "binutils-mipsel-linux-gnu", "cmake", "protobuf-compiler-grpc",
                       "sparse", "linux-kbuild-6.1", "qemu-user"):
            self.assertIn(needed, installs[0])
        self.assertFalse(TEST_TOOLS & set(installs[0]), installs[0])
        return out, err

    def test_fresh_machine_in_both_layouts(self):
        layouts = {
            "deb822": dict(debian_sources=DEB822, sources_list=""),
            "classic": dict(sources_list=CLASSIC),
        }
        for name, layout in layouts.items():
            with self.subTest(layout=name):
                machine = Machine(os.path.join(self.tmp, name), served=served_all(self.pins), **layout)
                out, _ = self.check_fresh_run(machine)
                self.assertEqual(versions(out), self.pins)
                added = sorted(os.listdir(machine.etc + "/sources.list.d"))
                if name == "deb822":
                    self.assertEqual(added, ["debian.sources", "hubwarden-src.sources"])
                    with open(machine.etc + "/sources.list.d/hubwarden-src.sources", encoding="utf-8") as f:
                        self.assertEqual(f.read(), DEB822.replace("Types: deb\n", "Types: deb-src\n"))
                else:
                    self.assertEqual(added, ["hubwarden-src.list"])
                    with open(machine.etc + "/sources.list.d/hubwarden-src.list", encoding="utf-8") as f:
                        self.assertEqual(f.read(), CLASSIC_SRC)
                # Again, on the machine as the first run left it: nothing added or installed,
                # the entry not written twice.
                status, _, err, calls = machine.run()
                self.assertEqual(status, 0, err)
                self.assertFalse([c for c in calls if c["cmd"] in ("add-architecture", "install")], calls)
                self.assertEqual(sorted(os.listdir(machine.etc + "/sources.list.d")), added)

    def test_architecture_added_earlier_without_its_lists(self):
        # An earlier run added mipsel and the source archives, and never fetched their lists.
        machine = Machine(self.tmp, debian_sources=DEB822, archs=["mipsel"], served=served_all(self.pins))
        machine.write(machine.etc + "/sources.list.d/hubwarden-src.sources",
                      DEB822.replace("Types: deb\n", "Types: deb-src\n"))
        status, _, err, calls = machine.run()
        self.assertEqual(status, 0, err)
        kinds = [c["cmd"] for c in calls]
        self.assertNotIn("add-architecture", kinds)
        self.assertEqual(kinds[0], "update", kinds)
        self.assertTrue(any("binary-mipsel_Packages" in f for f in calls[0]["files"]))

    def test_pins_the_archive_dropped(self):
        # A point release: OpenSSL's pin replaced by a newer release in the main archive and a
        # newer security update (and a backport, which is not Debian 12's own); curl's by a
        # point release alone.
        served = served_all(self.pins, drop=("openssl", "curl")) + [
            ("openssl", "3.0.21-1~deb12u1", "bookworm"),
            ("openssl", "3.0.22-1~deb12u1", "bookworm-security"),
            ("openssl", "3.5.1-1~bpo12+1", "bookworm-backports"),
            ("curl", "7.88.1-10+deb12u99", "bookworm"),
        ]
        machine = Machine(self.tmp, debian_sources=DEB822, served=served)
        out, err = self.check_fresh_run(machine)
        built = versions(out)
        self.assertEqual(built, {**self.pins, "openssl": "3.0.22-1~deb12u1", "curl": "7.88.1-10+deb12u99"})
        # Said once each.
        self.assertEqual(err.count("no longer serves openssl"), 1, err)
        self.assertEqual(err.count("no longer serves curl"), 1, err)
        self.assertEqual(err.count("no longer serves"), 2, err)
        # The build is keyed by the version it builds.
        chosen = " ".join(f"{p}={v}" for p, v in built.items())
        recipe = subprocess.run([os.path.join(SRC, "scripts/board/libs.sh"), "--recipe", "openssl"],
                                capture_output=True, text=True, check=True,
                                env={**os.environ, "HW_SOURCE_VERSIONS": chosen}).stdout
        self.assertIn("source openssl 3.0.22-1~deb12u1\n", recipe)

    def test_pin_kept_while_the_cache_holds_it(self):
        # The archive dropped OpenSSL's pin, but its download is in the cache: kept, quietly.
        served = served_all(self.pins, drop=("openssl",)) + [("openssl", "3.0.22-1~deb12u1", "bookworm-security")]
        machine = Machine(self.tmp, debian_sources=DEB822, served=served)
        cache = os.path.join(self.tmp, "board-cache", "openssl-" + self.pins["openssl"].replace("~", "_")
                             .replace(":", "_").replace("+", "_"))
        os.makedirs(cache)
        open(cache + "/.done", "w", encoding="utf-8").close()
        out, err = self.check_fresh_run(machine)
        self.assertEqual(versions(out)["openssl"], self.pins["openssl"])
        self.assertNotIn("no longer serves", err)

    def test_no_debian_archive(self):
        # Neither layout names Debian's archive: a clear error, nothing added.
        machine = Machine(self.tmp, sources_list="deb https://vendor.example/debian bookworm stable\n")
        status, _, err, calls = machine.run()
        self.assertNotEqual(status, 0)
        self.assertIn("names no Debian 12 archive", err)
        self.assertEqual(os.listdir(machine.etc + "/sources.list.d"), [])
        self.assertEqual(calls, [])


if __name__ == "__main__":
    why = namespace_reason()
    if why:
        # In CI a missing namespace fails; elsewhere the test is skipped (ctest: 77).
        print(f"setup_board_apt_test: {why}", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    unittest.main(verbosity=2)
