"""verify: the ok line, its JSON form and its refusals."""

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


class Verify(ToolTest):
    def test_ok_line_and_json(self):
        digest = self.ok("digest", Fixtures.path("sample.qel")).strip()
        self.assertEqual(self.ok("verify", Fixtures.path("sample.qel")), f"ok {digest}\n")
        self.assertEqual(self.ok_json("verify", Fixtures.path("sample.qel")),
                         {"ok": True, "digest": digest, "validated": True})

    def test_refusals(self):
        self.refused("verify", Fixtures.path("invalid.qel"),
                     contains="invalid.qel: invalid package: segment at address 512 of tile 3 names blob 5")
        self.refused("verify", self.scratch("missing.qel"), contains="No such file or directory")
        self.refused("verify", self.work, contains="not a regular file")
        fifo = self.scratch("pipe.qel")
        os.mkfifo(fifo)
        self.refused("verify", fifo, contains="not a regular file")
        # Inspection only: the records' consistency is not checked.
        self.assertTrue(self.ok("verify", "--no-validate", Fixtures.path("invalid.qel")).startswith("ok "))

    def test_refusal_as_json(self):
        status, out, err = run("verify", "--json", Fixtures.path("invalid.qel"))
        self.assertEqual(status, 1)
        self.assertTrue(ERROR_LINE.fullmatch(err))
        report = json.loads(out)
        self.assertFalse(report["ok"])
        self.assertIn("names blob 5", report["error"])

    def test_flipped_blob_byte_is_refused(self):
        with open(Fixtures.path("raw.qel"), "rb") as f:
            data = bytearray(f.read())
        at = data.find(bytes(range(64)))
        self.assertGreater(at, 0)
        data[at + 10] ^= 1
        with open(self.scratch("flipped.qel"), "wb") as f:
            f.write(data)
        self.refused("verify", self.scratch("flipped.qel"), contains="blob 0 has content digest")


if __name__ == "__main__":
    unittest.main()
