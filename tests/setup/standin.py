#!/usr/bin/python3
"""Recording stand-ins for apt-get, apt-cache, dpkg and dpkg-query (one program, named by
the link it runs as), over a state folder ($STANDIN_STATE): foreign architectures (arch),
installed packages (installed), the source versions the archive serves (served: "package
version suite" lines). Every call is one JSON line in calls.jsonl.

`apt-get update` asks the real apt which index files it would fetch (`apt-get update
--print-uris`: the real parser reads the source lists) and creates them, empty, in
/var/lib/apt/lists: the caller runs in a mount namespace of its own over copies of apt's
state, without a network. `apt-cache madison` answers only from the suites whose source
lists are there."""
import glob
import json
import os
import subprocess
import sys

STATE = os.environ["STANDIN_STATE"]
LISTS = "/var/lib/apt/lists"
REAL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def lines(name):
    try:
        with open(os.path.join(STATE, name), encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def record(**call):
    with open(os.path.join(STATE, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(call) + "\n")


def lists_now():
    return sorted(os.path.basename(p) for p in glob.glob(LISTS + "/*") if os.path.isfile(p))


def apt_get(args):
    words = [a for a in args if not a.startswith("-")]
    if words[:1] == ["update"]:
        archs = ["amd64"] + lines("arch")
        cmd = ["/usr/bin/apt-get", "update", "--print-uris", "-o", "Dir::Cache::pkgcache=",
               "-o", "Dir::Cache::srcpkgcache="]
        for a in archs:
            cmd += ["-o", f"APT::Architectures::={a}"]
        out = subprocess.run(cmd, capture_output=True, text=True, env={"PATH": REAL_PATH}, check=False)
        if out.returncode != 0:
            record(cmd="update", error=out.stderr)
            sys.stderr.write(out.stderr)
            return 100
        files = [line.split()[1] for line in out.stdout.splitlines() if line.startswith("'")]
        for name in files:
            if not name.endswith("Release"):
                open(os.path.join(LISTS, name), "w", encoding="utf-8").close()
        record(cmd="update", archs=archs, files=sorted(files))
        return 0
    if words[:1] == ["install"]:
        pkgs = words[1:]
        record(cmd="install", pkgs=pkgs, lists=lists_now())
        with open(os.path.join(STATE, "installed"), "a", encoding="utf-8") as f:
            f.writelines(p + "\n" for p in pkgs)
        return 0
    record(cmd="apt-get", args=args)
    sys.stderr.write(f"apt-get stand-in: {' '.join(args)} is not part of the apt phase\n")
    return 100


def apt_cache(args):
    if args[:1] != ["madison"] or len(args) != 2:
        record(cmd="apt-cache", args=args)
        return 100
    pkg = args[1]
    record(cmd="madison", pkg=pkg, lists=lists_now())
    for line in lines("served"):
        name, version, suite = line.split()
        if name == pkg and glob.glob(f"{LISTS}/*_dists_{suite}_main_source_Sources"):
            print(f"{name:>10} | {version} | http://archive.example {suite}/main Sources")
    return 0


def dpkg(args):
    if args[:1] == ["--compare-versions"]:
        os.execv("/usr/bin/dpkg", ["dpkg"] + args)
    if args == ["--print-foreign-architectures"]:
        for a in lines("arch"):
            print(a)
        return 0
    if args == ["--print-architecture"]:
        print("amd64")
        return 0
    if args[:1] == ["--add-architecture"] and len(args) == 2:
        record(cmd="add-architecture", arch=args[1])
        with open(os.path.join(STATE, "arch"), "a", encoding="utf-8") as f:
            f.write(args[1] + "\n")
        return 0
    record(cmd="dpkg", args=args)
    return 2


def dpkg_query(args):
    fmt, pkgs = "${Status}", []
    for a in args:
        if a.startswith("-f="):
            fmt = a[3:]
        elif not a.startswith("-"):
            pkgs.append(a)
    installed = set(lines("installed"))
    status = 0
    for p in pkgs:
        if p not in installed:
            sys.stderr.write(f"dpkg-query: no packages found matching {p}\n")
            status = 1
            continue
        text = fmt.replace("${db:Status-Status}", "installed").replace("${Status}", "install ok installed")
        sys.stdout.write(text.replace("${Package}", p).replace("\\n", "\n"))
    return status


def main():
    name = os.path.basename(sys.argv[0])
    handler = {"apt-get": apt_get, "apt-cache": apt_cache, "dpkg": dpkg, "dpkg-query": dpkg_query}[name]
    return handler(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
