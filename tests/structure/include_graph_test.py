#!/usr/bin/env python3
"""The include-graph check on small made-up trees, then on this tree."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import include_graph  # noqa: E402


def make_tree(root, files):
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{i}"\n' for i in includes) +
                        "#include <string>\n")


# (case, files {path: [includes]}, words every fault text must hold, or
# None when the tree is sound).
CASES = [
    ("one direction only",
     {"conductor/conductor.h": ["room/room_handle.h", "janus/janus_text.h"],
      "room/room_handle.h": ["platform/log.h"],
      "janus/janus_text.h": ["platform/log.h"],
      "platform/log.h": []},
     None),
    ("the shared callback header is no cycle",
     {"room/host_callbacks.h": ["api/parley.h"],
      "api/exports.cc": ["room/host_callbacks.h", "runtime/service.h"],
      "runtime/service.h": ["conductor/conductor.h"],
      "conductor/conductor.h": ["room/host_callbacks.h"],
      "api/parley.h": []},
     None),
    ("two folders include each other",
     {"conductor/conductor.h": ["runtime/main_wnd.h"],
      "runtime/service.h": ["conductor/conductor.h"],
      "runtime/main_wnd.h": []},
     ["cycle", "conductor/conductor.h -> runtime/main_wnd.h",
      "runtime/service.h -> conductor/conductor.h"]),
    ("a cycle through three folders",
     {"room/a.h": ["conductor/b.h"],
      "conductor/b.h": ["runtime/c.h"],
      "runtime/c.h": ["room/a.h"]},
     ["cycle", "room/a.h -> conductor/b.h", "runtime/c.h -> room/a.h"]),
    ("the allowed file pair does not excuse another file of room/",
     {"room/host_callbacks.h": ["api/parley.h"],
      "room/room_handle.cc": ["api/exports.h"],
      "api/exports.h": ["room/host_callbacks.h"]},
     ["cycle", "room/room_handle.cc -> api/exports.h"]),
    ("a leaf includes a folder above it",
     {"media/peer_connection.h": ["conductor/conductor.h"],
      "conductor/conductor.h": []},
     ["media/ may include only", "media/peer_connection.h"]),
    ("platform includes nothing of ours",
     {"platform/log.cc": ["room/room_frame.h"],
      "room/room_frame.h": []},
     ["platform/ may include only", "platform/log.cc"]),
]


class IncludeGraphTest(unittest.TestCase):
    def test_made_up_trees(self):
        for name, files, words in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                make_tree(pathlib.Path(tmp), files)
                faults = include_graph.check(tmp)
                if words is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    for word in words:
                        self.assertIn(word, faults[0])

    def test_this_tree(self):
        root = pathlib.Path(__file__).resolve().parents[2]
        self.assertEqual(include_graph.check(root), [])


if __name__ == "__main__":
    unittest.main()
