"""diff: the differing record fields of two packages."""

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


class Diff(ToolTest):
    def test_equal_packages(self):
        self.assertEqual(self.ok("diff", Fixtures.path("sample.qel"), Fixtures.path("raw.qel")), "")
        self.assertEqual(self.ok_json("diff", Fixtures.path("sample.qel"), Fixtures.path("raw.qel")),
                         {"equal": True, "count": 0, "differences": []})

    def test_differences_field_by_field(self):
        status, out, err = run("diff", Fixtures.path("sample.qel"), Fixtures.path("other.qel"))
        self.assertEqual((status, err), (1, ""))
        self.assert_golden("diff.txt", out)
        status, out, _ = run("diff", "--json", Fixtures.path("sample.qel"), Fixtures.path("other.qel"))
        report = json.loads(out)
        self.assertEqual((status, report["equal"], report["count"]), (1, False, 4))
        self.assertIn({"path": "tiles[1].entry_point", "a": 0x44, "b": 0x48}, report["differences"])

    def test_first_fifty_then_a_count(self):
        status, out, _ = run("diff", Fixtures.path("many_a.qel"), Fixtures.path("many_b.qel"))
        lines = out.splitlines()
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 52)
        self.assertEqual(lines[0], "device_config_writes[0].value: 0 != 1")
        self.assertEqual(lines[-2:], ["... and 10 more", "60 differences"])


if __name__ == "__main__":
    unittest.main()
