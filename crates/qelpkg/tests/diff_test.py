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
                         {"format": 1, "equal": True, "count": 0, "differences": []})

    def test_records_match_by_key_not_by_place(self):
        # The same tiles and blobs in another order are the same application.
        self.assertEqual(self.ok("diff", Fixtures.path("sample.qel"), Fixtures.path("reordered.qel")), "")
        status, out, err = run("diff", Fixtures.path("sample.qel"), Fixtures.path("changed.qel"))
        self.assertEqual((status, err), (1, ""))
        self.assert_golden("diff_records.txt", out)
        status, out, _ = run("diff", "--json", Fixtures.path("sample.qel"), Fixtures.path("changed.qel"))
        added = json.loads(out)["differences"][-1]
        self.assertEqual(added, {"path": 'entry_points[name="debug"]', "a": None,
                                 "b": {"name": "debug", "command": 3, "external_syncs": 1}})

    def test_trouble_is_status_2(self):
        not_package = self.scratch("text.qel")
        with open(not_package, "w") as f:
            f.write("not a package, but eight-byte words\n" * 2)
        for a, b in [(Fixtures.path("sample.qel"), self.scratch("missing.qel")),
                     (not_package, Fixtures.path("sample.qel")),
                     (Fixtures.path("sample.qel"), self.work)]:
            with self.subTest(a=os.path.basename(a), b=os.path.basename(b)):
                self.refused("diff", a, b, status=2)
        help_text = self.ok("diff", "--help")
        self.assertIn("Exit status: 0 the applications are the same, 1 they differ, 2 trouble", help_text)

    def test_differences_field_by_field(self):
        status, out, err = run("diff", Fixtures.path("sample.qel"), Fixtures.path("other.qel"))
        self.assertEqual((status, err), (1, ""))
        self.assert_golden("diff.txt", out)
        status, out, _ = run("diff", "--json", Fixtures.path("sample.qel"), Fixtures.path("other.qel"))
        report = json.loads(out)
        self.assertEqual((status, report["equal"], report["count"]), (1, False, 4))
        self.assertIn({"path": "tiles[physical_tile=7].entry_point", "a": 0x44, "b": 0x48},
                      report["differences"])

    def test_first_fifty_then_a_count(self):
        status, out, _ = run("diff", Fixtures.path("many_a.qel"), Fixtures.path("many_b.qel"))
        lines = out.splitlines()
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 52)
        self.assertEqual(lines[0], "device_config_writes[0].value: 0 != 1")
        self.assertEqual(lines[-2:], ["... and 10 more", "60 differences"])


if __name__ == "__main__":
    unittest.main()
