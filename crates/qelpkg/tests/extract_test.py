"""extract: a tile's image, its load packets, one blob."""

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


class Extract(ToolTest):
    def test_tile_image_frames_and_blob(self):
        package = Fixtures.path("sample.qel")
        self.ok("extract", package, "--tile", "3", "-o", self.scratch("t3.bin"))
        with open(self.scratch("t3.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(4, 20)) + bytes(16) + bytes(range(40, 48)) + bytes(4))
        self.ok("extract", package, "--tile", "7", "--frames", "-o", self.scratch("t7.frames"))
        with open(self.scratch("t7.frames"), "rb") as f:
            frames = f.read()
        self.assertEqual(len(frames), 6 * 1024)  # 5000 bytes in 992-byte payloads
        self.assertEqual(frames[4:8], (7).to_bytes(4, "little"))
        self.assertEqual(frames[5 * 1024 + 8:5 * 1024 + 12], (0x08000000).to_bytes(4, "little"))
        digest = json.loads(self.ok("dump", package))["blobs"][0]["digest"]
        self.ok("extract", package, "--blob", digest, "-o", self.scratch("blob.bin"))
        with open(self.scratch("blob.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(64)))
        self.assert_no_leftovers(self.work, ["t3.bin", "t7.frames", "blob.bin"])

    def test_output_through_a_symlink_replaces_its_target_and_keeps_the_mode(self):
        target = self.scratch("image.bin")
        with open(target, "wb") as f:
            f.write(b"old")
        os.chmod(target, 0o600)
        os.symlink("image.bin", self.scratch("link.bin"))
        self.ok("extract", Fixtures.path("sample.qel"), "--tile", "3", "-o", self.scratch("link.bin"))
        self.assertTrue(os.path.islink(self.scratch("link.bin")))
        with open(target, "rb") as f:
            self.assertEqual(len(f.read()), 44)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)
        self.assert_no_leftovers(self.work, ["image.bin", "link.bin"])

    def test_refusals_leave_nothing(self):
        package = Fixtures.path("sample.qel")
        self.refused("extract", package, "--tile", "9", "-o", self.scratch("x"), contains="no tile image has physical tile 9")
        self.refused("extract", package, "--blob", "0" * 64, "-o", self.scratch("x"), contains="no blob has digest")
        self.refused("extract", package, "--tile", "3", "-o", os.path.join(self.work, "no", "dir", "x"),
                     contains="No such file or directory")
        self.assert_no_leftovers(self.work, [])
        # A FIFO (or /dev/null) stays as it is; renaming over it put a regular file there.
        os.mkfifo(self.scratch("fifo"))
        for args in [["extract", package, "--tile", "3"], ["seal", package]]:
            with self.subTest(command=args[0]):
                self.refused(*args, "-o", self.scratch("fifo"), contains="is not a regular file")
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.scratch("fifo")).st_mode))
        self.assert_no_leftovers(self.work, ["fifo"])


if __name__ == "__main__":
    unittest.main()
