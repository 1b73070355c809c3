#!/usr/bin/python3
"""Fails when the build found a file that a fresh machine would lack.

Every path that the CMake cache records for a dependency it found (package
directories *_DIR, include directories, libraries and library directories)
must belong to a Debian package that scripts/install-deps names, or that one
of those pulls in through Depends or Pre-Depends (install-deps installs
without recommends), or to the base system (Essential or Priority required).
A path that belongs to several packages is covered when one of them is.

Usage: check_deps.py CMAKE_CACHE INSTALL_DEPS [--admindir DIR]

Exit status 0 when every path is covered, 1 naming the packages that are not,
2 for unreadable input, 77 when dpkg is not there to ask.
"""
import argparse
import os
import re
import subprocess
import sys

DPKG_QUERY = "/usr/bin/dpkg-query"
SKIPPED = 77

# Cache entries that record what a find module or package configuration found.
ENTRY = re.compile(
    r"^(?!CMAKE_)(?P<name>[A-Za-z0-9_.+-]+?"
    r"(?:_DIR|_INCLUDE_DIRS|_INCLUDEDIR|_LIBRARY|_LIBRARY_RELEASE|_LIBRARY_DEBUG"
    r"|_LIBRARY_DIRS|_LIBDIR)"
    r"|pkgcfg_lib_[A-Za-z0-9_.+-]+)"
    r":(?P<type>[A-Z]+)=(?P<value>.*)$")


class InputError(Exception):
    pass


def read_cache(path):
    """(entry name, absolute path) pairs of found dependencies, in cache order."""
    try:
        with open(path, encoding="utf-8") as stream:
            lines = stream.read().splitlines()
    except OSError as error:
        raise InputError(f"cannot read CMake cache {path}: {error.strerror}") from error
    values = {}
    found = []
    for line in lines:
        if not line or line.startswith(("//", "#")):
            continue
        name, _, value = line.partition("=")
        values[name.split(":")[0]] = value
        match = ENTRY.match(line)
        if match:
            found.append((match["name"], match["value"]))
    # The project's own trees are no dependency.
    own = [values.get(key) for key in ("CMAKE_HOME_DIRECTORY", "CMAKE_CACHEFILE_DIR")]
    own = [os.path.normpath(p) for p in own if p] + [os.path.dirname(os.path.abspath(path))]
    pairs = []
    for name, value in found:
        for item in value.split(";"):
            item = item.strip()
            if not item.startswith("/") or item.endswith("-NOTFOUND"):
                continue
            item = os.path.normpath(item)
            if any(item == tree or item.startswith(tree + "/") for tree in own):
                continue
            pairs.append((name, item))
    return pairs


def read_install_deps(path):
    """The package names of the packages="..." list of scripts/install-deps."""
    try:
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
    except OSError as error:
        raise InputError(f"cannot read {path}: {error.strerror}") from error
    match = re.search(r'^\s*packages="([^"]*)"', text, re.M)
    if not match:
        raise InputError(f'{path} holds no packages="..." list')
    names = set(match.group(1).split())
    if not names:
        raise InputError(f"{path} names no package")
    return names


def dpkg_query(admindir, *args):
    command = [DPKG_QUERY]
    if admindir:
        command.append(f"--admindir={admindir}")
    command.extend(args)
    # dpkg-query exits 1 when a path has no owner; the others still answer.
    result = subprocess.run(command, capture_output=True, text=True, check=False,
                            env={"LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"})
    if result.returncode not in (0, 1):
        raise InputError(f"dpkg-query failed: {result.stderr.strip()}")
    return result.stdout


def owners(admindir, paths):
    """Maps each path to the set of installed packages that own it."""
    found = {}
    if not paths:
        return found
    for line in dpkg_query(admindir, "--search", "--", *sorted(set(paths))).splitlines():
        if line.startswith(("diversion by", "local diversion")):
            continue
        packages, sep, path = line.rpartition(": ")
        if not sep:
            continue
        found.setdefault(path, set()).update(
            p.strip().split(":")[0] for p in packages.split(",") if p.strip())
    return found


def counterparts(path):
    """Other names of one file: its real path and its name across the /usr merge."""
    names = [os.path.realpath(path)]
    for top in ("/lib", "/lib64", "/bin", "/sbin"):
        if path == top or path.startswith(top + "/"):
            names.append("/usr" + path)
        if path.startswith("/usr" + top + "/"):
            names.append(path[len("/usr"):])
    return [name for name in names if name != path]


def installed_packages(admindir):
    """name -> (depends groups, provides, base) of every installed package."""
    fields = "${Package}\t${Status}\t${Essential}\t${Priority}\t${Provides}\t${Pre-Depends}\t${Depends}\n"
    packages = {}
    for line in dpkg_query(admindir, "--show", f"--showformat={fields}").splitlines():
        parts = line.split("\t")
        if len(parts) != 7:
            continue
        name, status, essential, priority, provides, pre_depends, depends = parts
        if status.split()[-1:] != ["installed"]:
            continue
        groups = [group for text in (pre_depends, depends) for group in relation_groups(text)]
        base = essential == "yes" or priority == "required"
        packages[name] = (groups, {alternative_name(p) for p in provides.split(",") if p.strip()}, base)
    return packages


def alternative_name(text):
    """The package name of one relation: no version, architecture or qualifier."""
    name = text.strip().split()[0] if text.strip() else ""
    return name.split(":")[0]


def relation_groups(text):
    """A Depends field as a list of alternative lists."""
    return [[alternative_name(alt) for alt in group.split("|") if alt.strip()]
            for group in text.split(",") if group.strip()]


def closure(roots, packages):
    """Every installed package that installing `roots` brings: for each
    dependency the first alternative that is installed (a virtual one by
    every installed package that provides it)."""
    providers = {}
    for name, (_, provides, _) in packages.items():
        for virtual in provides:
            providers.setdefault(virtual, set()).add(name)
    reached = set()
    pending = [name for name in roots if name in packages]
    while pending:
        name = pending.pop()
        if name in reached:
            continue
        reached.add(name)
        for group in packages[name][0]:
            for alternative in group:
                chosen = ({alternative} if alternative in packages else set()) | providers.get(alternative, set())
                if chosen:
                    pending.extend(chosen)
                    break
    return reached


def check(cache, install_deps, admindir=None, out=sys.stdout):
    named = read_install_deps(install_deps)
    found = read_cache(cache)
    packages = installed_packages(admindir)
    base = [name for name, (_, _, is_base) in packages.items() if is_base]
    covered = closure(sorted(named) + base, packages)

    paths = [path for _, path in found]
    owned = owners(admindir, paths)
    unowned = [path for path in paths if path not in owned]
    aliases = {path: counterparts(path) for path in unowned}
    owned_aliases = owners(admindir, [alias for names in aliases.values() for alias in names])
    for path, names in aliases.items():
        for alias in names:
            if alias in owned_aliases:
                owned.setdefault(path, set()).update(owned_aliases[alias])

    faults = []
    for entry, path in found:
        holders = owned.get(path, set()) & packages.keys()
        if not holders:
            faults.append(f"{path} ({entry}) belongs to no installed Debian package; a fresh machine lacks it")
            continue
        if holders & covered:
            continue
        names = " or ".join(sorted(holders))
        faults.append(f"package {names} is not installed by {install_deps}: the build found {path} ({entry})")
    for fault in dict.fromkeys(faults):
        print(f"check_deps: {fault}", file=out)
    if faults:
        return 1
    print(f"check_deps: every package the build found is installed by {install_deps} "
          f"({len(set(paths))} paths checked)", file=out)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cache", help="the build's CMakeCache.txt")
    parser.add_argument("install_deps", help="scripts/install-deps")
    parser.add_argument("--admindir", help="dpkg database directory (tests)")
    args = parser.parse_args(argv)
    if not os.access(DPKG_QUERY, os.X_OK):
        print("check_deps: no dpkg-query on this machine; nothing checked")
        return SKIPPED
    try:
        return check(args.cache, args.install_deps, args.admindir)
    except InputError as error:
        print(f"check_deps: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
