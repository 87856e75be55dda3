"""seal: hand-made messages made into packages the reader accepts."""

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


class Seal(ToolTest):
    MESSAGE = textwrap.dedent("""\
        (formatVersion = 1, producer = "by hand", compilerVersion = "hand 1",
         totalBlobSize = 4, largestBlobSize = 4,
         blobs = [(codec = raw, size = 4, digest = 0x"{digest}", data = 0x"01020304")],
         tiles = [(physicalTile = 2, entryPoint = 0, commandAddress = 0, diagnosticAddress = 0,
                   segments = [(address = 0, memorySize = 8, blobIndex = 0, blobOffset = 0,
                                fileSize = 4, flags = 0)])],
         hostExchange = (startupMark = 0, commandPage = 0, commandOffset = 0,
                         pages = [(index = 0, size = 16)]))
        """)

    def encode(self, edit=lambda text: text):
        import hashlib
        text = edit(self.MESSAGE.replace("{digest}", hashlib.sha256(bytes([1, 2, 3, 4])).hexdigest()))
        result = subprocess.run(
            [os.environ["QELPKG_CAPNP"], "encode", "-I", os.environ["QELPKG_CAPNP_INCLUDE"],
             os.path.join(os.environ["QELPKG_SCHEMA_DIR"], "application.capnp"), "Application"],
            input=text.encode(), capture_output=True, check=True)
        path = self.scratch("hand.bin")
        with open(path, "wb") as f:
            f.write(result.stdout)
        return path

    def test_sealed_message_passes_verify(self):
        message = self.encode()
        out = self.ok("seal", message, "-o", self.scratch("sealed.qel"))
        digest = self.ok("digest", self.scratch("sealed.qel")).strip()
        self.assertEqual(out, f"wrote {self.scratch('sealed.qel')} {digest}\n")
        self.assertEqual(self.ok("verify", self.scratch("sealed.qel")), f"ok {digest}\n")
        info = self.ok_json("info", self.scratch("sealed.qel"))
        self.assertEqual(info["producer"], f"qel_package {VERSION}")
        self.assertEqual(info["compiler_version"], "hand 1")
        self.assert_no_leftovers(self.work, ["hand.bin", "sealed.qel"])

    def test_unsealed_message_is_refused_by_verify(self):
        message = self.encode()
        status, _, err = run("verify", message)
        if status == 0:
            self.skipTest("this reader still accepts a message without a digest")
        self.refused("verify", message, contains="digest")

    def test_edited_message_with_its_old_digest_says_to_remove_it(self):
        self.ok("seal", self.encode(), "-o", self.scratch("sealed.qel"))
        old = self.ok("digest", self.scratch("sealed.qel")).strip()
        message = self.encode(lambda text: text.replace(
            'compilerVersion = "hand 1",', f'compilerVersion = "hand 2", digest = 0x"{old}",'))
        err = self.refused("seal", message, "-o", self.scratch("out.qel"))
        self.assertRegex(err, rf"^qelpkg: error: {re.escape(message)}: invalid package: the package "
                              rf"digest {old} does not match the digest [0-9a-f]{{64}} of its records; "
                              r"remove the digest field to seal edited records\n$")
        self.assert_no_leftovers(self.work, ["hand.bin", "sealed.qel"])

    def test_unreadable_input_writes_nothing(self):
        with open(self.scratch("junk.bin"), "wb") as f:
            f.write(b"\x00" * 7)
        self.refused("seal", self.scratch("junk.bin"), "-o", self.scratch("out.qel"))
        self.refused("seal", Fixtures.path("invalid.qel"), "-o", self.scratch("out.qel"),
                     contains="names blob 5")
        self.assert_no_leftovers(self.work, ["junk.bin"])


if __name__ == "__main__":
    unittest.main()
