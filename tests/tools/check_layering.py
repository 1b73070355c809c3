#!/usr/bin/python3
"""Fails when a source folder includes a folder above it.

Each folder may include itself and folders of a lower rank, so that
dependencies always point downwards and the application folder, which knows
every subsystem, is included by none.
"""
import pathlib
import re
import sys

RANK = {
    "platform": 0,
    "protocol": 1, "security": 1,
    "relay": 2,
    "moonraker": 3,
    "core": 4,
    "commands": 5, "update": 5,
    "observer": 6, "cloud": 6,
    "management": 7,
    "app": 8,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def main(src: pathlib.Path) -> int:
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".ipp"):
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in RANK:
            faults.append(f"{path}: folder {folder} has no rank")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target == folder:
                continue
            if target not in RANK:
                faults.append(f"{path}: includes unknown folder {target}")
            elif RANK[target] >= RANK[folder]:
                faults.append(f"{path}: {folder} includes {target}, which is not below it")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
