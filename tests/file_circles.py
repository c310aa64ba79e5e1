#!/usr/bin/env python3
"""
The program's files call one way: no two source files, through the symbols
their object files define and use, stand in a circle, and neither do two
of its libraries.  Reads the object files of the program's libraries (nm,
one directory a library), draws an arrow from each file to the files whose
symbols it uses, and fails, naming them, on any circle.

    file_circles.py [--nm NM] LIBRARY=OBJECT|OBJECT|... ...
"""
import os
import subprocess
import sys


def objects(libraries):
    """Each library's object files, from LIBRARY=OBJECT|OBJECT|... (as
    CMake lists a target's objects)."""
    for arg in libraries:
        lib, _, objs = arg.partition("=")
        for o in objs.split("|"):
            if o:
                yield lib, o


NM = "nm"


def symbols(path):
    out = subprocess.run([NM, "-P", path], capture_output=True, text=True,
                         check=True).stdout
    defined, used = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        # Weak and unique symbols (inline functions, templates, vtables)
        # are defined wherever they are used: they say nothing of who
        # calls whom.
        if kind == "U":
            used.add(name)
        elif kind in "TDRB":
            defined.add(name)
    return defined, used


def source_name(path):
    # CMake names an object after its source: .../foo.cpp.o
    name = os.path.basename(path)
    return name[:-2] if name.endswith(".o") else name


def circles(graph):
    """The strongly connected components of more than one file (Tarjan)."""
    index, low, on, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    global NM
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--nm":
        NM, args = args[1], args[2:]
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    files, lib_of = {}, {}
    for lib, path in objects(args):
        files[path] = symbols(path)
        lib_of[path] = lib
    owner = {}
    for path, (defined, _) in files.items():
        for s in defined:
            owner.setdefault(s, path)
    graph = {p: set() for p in files}
    why = {}
    for path, (_, used) in files.items():
        for s in used:
            o = owner.get(s)
            if o is not None and o != path:
                graph[path].add(o)
                why.setdefault((path, o), s)
    found = circles(graph)
    # The same arrows between the libraries that hold the files.
    libs = {lib: set() for lib in lib_of.values()}
    for a, outs in graph.items():
        for b in outs:
            if lib_of.get(a) != lib_of.get(b):
                libs[lib_of[a]].add(lib_of[b])
    lib_circles = circles(libs)
    if not files:
        print("no object files found in", " ".join(args))
        return 1
    for comp in found:
        names = [source_name(p) for p in comp]
        print("files in a circle:", ", ".join(names))
        for a in comp:
            for b in comp:
                if (a, b) in why:
                    sym = subprocess.run(["c++filt", why[(a, b)]],
                                         capture_output=True, text=True).stdout.strip()
                    print(f"  {source_name(a)} uses {sym} of {source_name(b)}")
    for comp in lib_circles:
        print("libraries in a circle:", ", ".join(comp))
        for a in comp:
            for p in files:
                if lib_of.get(p) != a:
                    continue
                for q in graph[p]:
                    if lib_of.get(q) in comp and lib_of.get(q) != a:
                        print(f"  {source_name(p)} uses {source_name(q)}")
    print(f"{len(files)} object files, {len(found)} circles of files, "
          f"{len(lib_circles)} of libraries")
    return 1 if found or lib_circles else 0


if __name__ == "__main__":
    sys.exit(main())
