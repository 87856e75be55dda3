"""The command line: help, version, usage errors."""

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


class Usage(ToolTest):
    def test_help_lists_every_command_and_option(self):
        out = self.ok("--help")
        for command in ["info", "verify", "digest", "seal", "dump", "pack", "build", "diff",
                        "extract", "plan", "exception", "profile", "run"]:
            self.assertRegex(out, rf"\n  {command} ")
        out = self.ok("extract", "--help")
        for option in ["--tile", "--blob", "--frames", "--output"]:
            self.assertIn(option, out)
        out = self.ok("run", "--help")
        for option in ["--simulate", "--tiles", "--memory", "--call", "--entry", "--input", "--output",
                       "--echo", "--handler", "--timeout", "--json"]:
            self.assertIn(option, out)

    def test_version(self):
        self.assertEqual(self.ok("--version"), f"qelpkg {VERSION}\n")

    def test_usage_errors_exit_2(self):
        cases = [
            [],
            ["frobnicate"],
            ["frobnicate", "--help"],
            ["info"],
            ["info", "a", "b"],
            ["verify", "--no-such-option", "x"],
            ["extract", Fixtures.path("sample.qel"), "-o", "x"],
            ["extract", Fixtures.path("sample.qel"), "--tile", "abc", "-o", "x"],
            ["extract", Fixtures.path("sample.qel"), "--tile", "3", "--blob", "0" * 64, "-o", "x"],
            ["extract", Fixtures.path("sample.qel"), "--blob", "xyz", "-o", "x"],
            ["exception", "0x1g"],
            ["exception", "4294967296"],
            ["pack", "dump.json", "-o", "x"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.refused(*args, status=2)


if __name__ == "__main__":
    unittest.main()
