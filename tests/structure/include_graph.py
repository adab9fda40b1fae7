#!/usr/bin/env python3
"""The include graph of the library's folders, checked.

Reads every `#include "dir/file.h"` line of the library's folders and fails
when the folders include each other in a cycle, or when a leaf folder
(janus/, media/, platform/) includes any folder but the ones it may.

The one edge left out of the cycle search: room/host_callbacks.h includes
the public header api/parley.h, whose callback types room/ and api/ share;
api/parley.h includes nothing of ours, so the edge closes no cycle of files.

Usage: include_graph.py [SOURCE_ROOT]   (default: two folders up)
Exit status 0 when the graph is sound; 1 with one line a fault otherwise.
"""

import pathlib
import re
import sys

LIBRARY_FOLDERS = ("api", "conductor", "janus", "media", "platform", "room",
                   "runtime")

# Folder -> the only folders it may include besides itself.
LEAVES = {
    "platform": set(),
    "janus": {"platform"},
    "media": {"platform"},
}

# (including file, included file) pairs that do not count toward a cycle.
ALLOWED_EDGES = {("room/host_callbacks.h", "api/parley.h")}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"', re.M)


def folder_edges(root):
    """{(from folder, to folder): [(file, included file), ...]}."""
    edges = {}
    for folder in LIBRARY_FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.iterdir()):
            if path.suffix not in (".h", ".cc", ".in"):
                continue
            source = f"{folder}/{path.name}"
            for target_folder, name in INCLUDE.findall(path.read_text()):
                if target_folder == folder or \
                        target_folder not in LIBRARY_FOLDERS:
                    continue
                target = f"{target_folder}/{name}"
                edges.setdefault((folder, target_folder), []).append(
                    (source, target))
    return edges


def find_cycle(graph):
    """One cycle of `graph` ({node: set of nodes}) as a list, or None."""
    state = {}  # node -> "open" while on the path, "done" after
    path = []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    """The faults of the tree at `root`, one text each."""
    edges = folder_edges(pathlib.Path(root))
    faults = []
    for (source, target), files in sorted(edges.items()):
        if source in LEAVES and target not in LEAVES[source]:
            faults.append(f"{source}/ may include only "
                          f"{sorted(LEAVES[source]) or 'nothing of ours'}, "
                          f"but {files[0][0]} includes {files[0][1]}")
    graph = {}
    for (source, target), files in edges.items():
        if all(edge in ALLOWED_EDGES for edge in files):
            continue
        graph.setdefault(source, set()).add(target)
    cycle = find_cycle(graph)
    if cycle:
        steps = []
        for a, b in zip(cycle, cycle[1:]):
            file, included = next(
                e for e in edges[(a, b)] if e not in ALLOWED_EDGES)
            steps.append(f"{file} -> {included}")
        faults.append("folders include each other in a cycle "
                      f"{' -> '.join(cycle)}: " + "; ".join(steps))
    return faults


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else \
        pathlib.Path(__file__).resolve().parents[2]
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
