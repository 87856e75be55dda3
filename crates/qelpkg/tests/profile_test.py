"""profile: cycles per tile and step kind, and the SVG."""

import json
import os
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest
import xml.etree.ElementTree as ElementTree

from support import ERROR_LINE, GOLDEN, QELPKG, VERSION, Fixtures, ToolTest, run


class Profile(ToolTest):
    def test_table_and_json(self):
        self.assert_golden("profile.txt", self.ok("profile", Fixtures.path("profile.bin")))
        report = self.ok_json("profile", Fixtures.path("profile.bin"))
        self.assertEqual(report["clock_frequency"], 10 ** 9)
        self.assertEqual(report["tiles"][0], {"physical_tile": 0, "samples": 3, "total": 900,
                                              "cycles": {"exchange": 200, "compute": 700,
                                                         "synchronization": 0, "idle": 0}})
        self.assertEqual(report["cycles"], 1000)
        self.assertAlmostEqual(report["kinds"]["compute"]["share"], 0.7)

    def test_svg_one_bar_per_tile_one_colour_per_kind(self):
        for name, tiles in [("profile.bin", 3), ("profile_1000.bin", 1000)]:
            with self.subTest(name=name):
                svg = self.scratch(name + ".svg")
                self.ok("profile", Fixtures.path(name), "--svg", svg)
                subprocess.run([os.environ["QELPKG_XMLLINT"], "--noout", svg], check=True)
                root = ElementTree.parse(svg).getroot()
                ns = "{http://www.w3.org/2000/svg}"
                bars = [g for g in root.iter(ns + "g") if g.get("class") == "tile"]
                self.assertEqual(len(bars), tiles)
                colours = {}
                for rect in root.iter(ns + "rect"):
                    if rect.get("data-kind"):
                        colours.setdefault(rect.get("data-kind"), set()).add(rect.get("fill"))
                self.assertEqual(sorted(colours), ["compute", "exchange", "idle", "synchronization"])
                self.assertTrue(all(len(c) == 1 for c in colours.values()))
                self.assertEqual(len({next(iter(c)) for c in colours.values()}), 4)
                labels = [t.text for t in root.iter(ns + "text")]
                self.assertIn("cycles", labels)
                self.assertIn("physical tile", labels)

    def test_bad_profiles(self):
        self.refused("profile", Fixtures.path("profile_bad_kind.bin"), contains="enum value 9 is not in the schema")
        with open(self.scratch("odd.bin"), "wb") as f:
            f.write(b"\x01\x02\x03")
        self.refused("profile", self.scratch("odd.bin"), contains="not a whole number of 8-byte words")


if __name__ == "__main__":
    unittest.main()
