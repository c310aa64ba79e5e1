#!/usr/bin/env python3
"""
The architecture page tells the truth about the tree: its table of
libraries names every library the build makes, each with the folder of its
sources, and its tables of files name every source file of every folder,
and no file that is not there.

    architecture_page.py SOURCE_DIR
"""
import os
import re
import sys


def page_libraries(text):
    """{library: folder} from the table under "## The libraries"."""
    part = text.split("## The libraries", 1)[1].split("\n## ", 1)[0]
    found = {}
    for m in re.finditer(r"^\| `(\w+)` \| `([\w/]+)/` \|", part, re.M):
        found[m.group(1)] = m.group(2)
    return found


def page_files(text):
    """Every folder/file named in the tables under "## The files"."""
    part = text.split("## The files", 1)[1].split("\n## ", 1)[0]
    found = set()
    for section in re.split(r"^### ", part, flags=re.M)[1:]:
        folder = section.split("\n", 1)[0].strip().rstrip("/")
        for row in re.findall(r"^\| ([^|]+) \|", section, re.M):
            for name in re.findall(r"`([\w.-]+)`", row):
                found.add(folder + "/" + name)
    return found


def built_libraries(cmake):
    """{library: folder} from the static libraries of CMakeLists.txt."""
    found = {}
    for m in re.finditer(r"add_library\((\w+) STATIC([^)]*)\)", cmake):
        folders = {os.path.dirname(s) for s in m.group(2).split()
                   if s.endswith(".cpp")}
        found[m.group(1)] = folders.pop() if len(folders) == 1 else folders
    return found


def tree_files(root):
    found = set()
    for top in ("tool", "imagefile"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if f.endswith((".cpp", ".h")):
                    found.add(os.path.relpath(os.path.join(dirpath, f), root))
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = sys.argv[1]
    text = open(os.path.join(root, "doc", "architecture.md")).read()
    cmake = open(os.path.join(root, "CMakeLists.txt")).read()
    faults = []
    said, built = page_libraries(text), built_libraries(cmake)
    for lib in sorted(set(said) | set(built)):
        if lib not in said:
            faults.append(f"library {lib} is built but not on the page")
        elif lib not in built:
            faults.append(f"library {lib} is on the page but not built")
        elif said[lib] != built[lib]:
            faults.append(f"library {lib}: the page says {said[lib]}/, "
                          f"its sources are in {built[lib]}")
    named, there = page_files(text), tree_files(root)
    there.discard("tool/main.cpp")
    if "`tool/main.cpp`" not in text:
        faults.append("tool/main.cpp is not on the page")
    for f in sorted(there - named):
        faults.append(f"{f} is in the tree but not on the page")
    for f in sorted(named - there):
        faults.append(f"{f} is on the page but not in the tree")
    for f in faults:
        print(f)
    print(f"{len(said)} libraries and {len(named)} files on the page, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
