"""exception: tile exception status words decoded."""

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


class ExceptionWords(ToolTest):
    def test_words_in_decimal_and_hex(self):
        self.assert_golden("exception.txt", self.ok("exception", "0", "0x40", "128", "0xfffffff5"))
        report = self.ok_json("exception", "0x70")
        self.assertEqual(report["exceptions"], [{"word": 0x70, "kind": "InvalidExchangeConfiguration",
                                                 "value": 7, "architecture_name": report["exceptions"][0]["architecture_name"],
                                                 "class": "fault"}])
        self.assertTrue(report["exceptions"][0]["architecture_name"].startswith("TEXCPT_"))


if __name__ == "__main__":
    unittest.main()
