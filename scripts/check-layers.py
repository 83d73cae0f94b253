#!/usr/bin/env python3
"""Checks the layering of src/: the folders include each other one way only (no circle), and a
list reader (gldump, and the list reader it stands on) reaches no bit reader through the headers
it includes. Prints what breaks the rule and exits with 1; else one line and 0."""

import collections
import os
import re
import sys

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
INCLUDE = re.compile(r'\s*#\s*include\s+"([a-z_]+)/([^"]+)"')
# What reads lists, and the folder none of it may reach.
LIST_READERS = ["gldump", "goplist/gop_list_reader.h", "goplist/gop_list_reader.cpp"]
BIT_FOLDER = "bitstream"


def project_includes(path):
    """The project files `path` includes: (folder, file under src/)."""
    with open(path, encoding="utf-8", errors="replace") as text:
        for line in text:
            found = INCLUDE.match(line)
            if found and os.path.exists(os.path.join(SRC, found.group(1), found.group(2))):
                yield found.group(1), found.group(1) + "/" + found.group(2)


def sources():
    for root, _, names in os.walk(SRC):
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                yield os.path.relpath(os.path.join(root, name), SRC).replace(os.sep, "/")


def folder_circle(edges):
    """A circle of folders as a list, or None."""
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for after in sorted(edges[folder]):
            if state.get(after) == "open":
                return path[path.index(after):] + [after] if after in path else [folder, after]
            if after not in state:
                circle = visit(after, path + [after])
                if circle:
                    return circle
        state[folder] = "done"
        return None

    for folder in sorted(edges):
        if folder not in state:
            circle = visit(folder, [folder])
            if circle:
                return circle
    return None


def reached_from(starts):
    """Every project file the starting files reach through their includes, with the include
    that brought it in."""
    seen = {}
    queue = collections.deque(starts)
    for start in starts:
        seen[start] = None
    while queue:
        current = queue.popleft()
        for _, included in project_includes(os.path.join(SRC, current)):
            if included not in seen:
                seen[included] = current
                queue.append(included)
    return seen


def main():
    edges = collections.defaultdict(set)
    for name in sources():
        folder = name.split("/")[0]
        edges[folder]
        for included_folder, _ in project_includes(os.path.join(SRC, name)):
            if included_folder != folder:
                edges[folder].add(included_folder)
    faults = []
    circle = folder_circle(edges)
    if circle:
        faults.append("folders include each other in a circle: " + " -> ".join(circle))

    starts = [n for n in sources() if any(n == r or n.startswith(r + "/") for r in LIST_READERS)]
    reached = reached_from(starts)
    for name, by in sorted(reached.items()):
        if name.startswith(BIT_FOLDER + "/"):
            chain = [name]
            while by is not None:
                chain.append(by)
                by = reached[by]
            faults.append("a list reader reaches a bit reader: " + " <- ".join(chain))
    for fault in faults:
        print("check-layers: " + fault)
    if faults:
        return 1
    print("check-layers: %d folders, one way; the list readers reach no %s/ header"
          % (len(edges), BIT_FOLDER))
    return 0


if __name__ == "__main__":
    sys.exit(main())
