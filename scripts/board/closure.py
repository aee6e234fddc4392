#!/usr/bin/python3
"""Prints pkg:arch=version of the given board packages and everything they depend on,
one a line, from apt's lists. The recursion stops at the packages the cross toolchain
already provides (its C library, libstdc++, the compiler itself) and at this machine's
kernel build tools."""
import sys

import apt_pkg

ARCH = "mipsel"
PROVIDED = {
    "libc6", "libc6-dev", "libc-dev", "libc-dev-bin", "linux-libc-dev", "libgcc-s1",
    "libstdc++6", "libstdc++-12-dev", "libgcc-12-dev", "gcc-12-base", "libatomic1",
    "libgomp1", "gcc-12", "linux-kbuild-6.1",
}


def main(roots):
    apt_pkg.init()
    cache = apt_pkg.Cache(None)
    policy = apt_pkg.DepCache(cache)

    def real(name):
        for arch in (ARCH, "all"):
            try:
                pkg = cache[name, arch]
            except KeyError:
                continue
            if pkg.has_versions:
                return pkg
        return None

    seen = {}
    todo = list(roots)
    while todo:
        name = todo.pop()
        if name in seen or name in PROVIDED:
            continue
        pkg = real(name)
        if pkg is None:
            try:
                provides = cache[name, ARCH].provides_list
            except KeyError:
                provides = []
            if not provides:
                sys.exit(f"board-closure: no {ARCH} package {name}")
            todo.append(provides[0][2].parent_pkg.name)
            continue
        ver = policy.get_candidate_ver(pkg)
        if ver is None:
            sys.exit(f"board-closure: no candidate of {name}")
        seen[name] = f"{pkg.name}:{ver.arch}={ver.ver_str}"
        for kind in ("PreDepends", "Depends"):
            for group in ver.depends_list.get(kind, []):
                names = [d.target_pkg.name for d in group]
                if not any(n in PROVIDED or n in seen for n in names):
                    todo.append(names[0])
    for line in sorted(seen.values()):
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
