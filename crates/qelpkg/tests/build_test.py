"""build: packages from ELF executables assembled and linked here."""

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


class Build(ToolTest):
    ASM = textwrap.dedent("""\
        .section .text, "ax"
        .globl _start
        _start:
        .byte 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99
        .section .data, "aw"
        .globl command_word
        command_word: .long 0xc0ffee
        .globl diagnostics
        diagnostics: .long 1, 2, 3
        .section .bss, "aw", @nobits
        .skip 48
        """)
    SCRIPT = textwrap.dedent("""\
        ENTRY(_start)
        PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }
        SECTIONS {
          . = 0x1000;
          .text : { *(.text) } :text
          . = 0x1100;
          .data : { *(.data) } :data
          .bss : { *(.bss) } :data
          /DISCARD/ : { *(.note*) *(.comment) }
        }
        """)

    def assemble(self, name, extra_as=(), extra_ld=()):
        source = self.scratch(name + ".s")
        script = self.scratch("tile.ld")
        with open(source, "w") as f:
            f.write(self.ASM)
        with open(script, "w") as f:
            f.write(self.SCRIPT)
        obj = self.scratch(name + ".o")
        subprocess.run([os.environ["QELPKG_AS"], *extra_as, "-o", obj, source], check=True)
        elf = self.scratch(name + ".elf")
        subprocess.run([os.environ["QELPKG_LD"], *extra_ld, "-T", script, "-o", elf, obj], check=True)
        return elf

    def manifest(self, tiles, name="manifest.json"):
        path = self.scratch(name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump({
                "compiler_version": "test-as 1",
                "tiles": tiles,
                "inputs": [{"name": "x", "dtype": "u8", "shape": [4],
                            "slices": [{"tile": 1, "tile_address": 0x1100, "file_offset": 0, "size": 4}]}],
                "host_exchange": {"startup_mark": 1, "command_page": 0, "command_offset": 0,
                                  "pages": [{"index": 0, "size": 64}], "attach_order": [0], "calls": []},
                "entry_points": [{"name": "main", "command": 1, "external_syncs": 0}],
                "device_config_writes": [{"offset": 4, "value": 9}],
            }, f)
        return path

    def tile(self, number, elf):
        return {"physical_tile": number, "elf": os.path.basename(elf),
                "command_address": "command_word", "diagnostic_address": "diagnostics"}

    def test_build_lays_out_segments_with_zero_tails(self):
        elf = self.assemble("tile")
        manifest = self.manifest([self.tile(1, elf), self.tile(4, elf)])
        package = self.scratch("built.qel")
        self.ok("build", manifest, "-o", package)
        self.assertTrue(self.ok("verify", package).startswith("ok "))
        dump = json.loads(self.ok("dump", package))
        # Two tiles of one program: two segments, stored once.
        self.assertEqual([b["size"] for b in dump["blobs"]], [9, 16])
        tile = dump["tiles"][0]
        self.assertEqual((tile["physical_tile"], tile["entry_point"]), (1, 0x1000))
        self.assertEqual((tile["command_address"], tile["diagnostic_address"]), (0x1100, 0x1104))
        self.assertEqual(tile["segments"], [
            {"address": 0x1000, "memory_size": 9, "blob": 0, "blob_offset": 0, "file_size": 9, "flags": 5},
            {"address": 0x1100, "memory_size": 64, "blob": 1, "blob_offset": 0, "file_size": 16, "flags": 6},
        ])
        self.assertEqual(dump["tiles"][1]["segments"], tile["segments"])
        self.assertEqual(dump["device_config_writes"], [{"offset": 4, "value": 9}])

        self.ok("extract", package, "--tile", "4", "-o", self.scratch("image.bin"))
        with open(self.scratch("image.bin"), "rb") as f:
            image = f.read()
        data = (0xc0ffee).to_bytes(4, "little") + b"".join(i.to_bytes(4, "little") for i in (1, 2, 3))
        expected = (bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99]) + bytes(0x100 - 9)
                    + data + bytes(48))
        self.assertEqual(image, expected)

    def test_info_joins_runs_of_tile_numbers(self):
        elf = self.assemble("tile")
        manifest = self.manifest([self.tile(n, elf) for n in (0, 1, 2, 3, 9, 11, 12)])
        self.ok("build", manifest, "-o", self.scratch("seven.qel"))
        lines = self.ok("info", self.scratch("seven.qel")).splitlines()
        self.assertIn("tiles             7: 0-3, 9, 11, 12", lines)
        self.assertIn("  image bytes     2240", lines)  # 7 x (0x1100 - 0x1000 + 64)

    def test_numeric_addresses_and_missing_symbols(self):
        elf = self.assemble("tile")
        numeric = dict(self.tile(1, elf), command_address=0x1108, diagnostic_address=0x1110)
        self.ok("build", self.manifest([numeric]), "-o", self.scratch("n.qel"))
        self.assertEqual(json.loads(self.ok("dump", self.scratch("n.qel")))["tiles"][0]["command_address"], 0x1108)
        missing = dict(self.tile(1, elf), command_address="no_such_symbol")
        self.refused("build", self.manifest([missing]), "-o", self.scratch("m.qel"),
                     contains='tiles[0].command_address: ')
        self.assertFalse(os.path.exists(self.scratch("m.qel")))

    def test_tiles_sharing_a_program_resolve_their_own_addresses(self):
        # The program is read once for all the tiles that name it, however its path is spelt;
        # each tile still takes its own symbols and numbers.
        elf = self.assemble("tile")
        name = os.path.basename(elf)
        tiles = [dict(self.tile(1, elf)),
                 dict(self.tile(2, elf), elf="./" + name, command_address="diagnostics"),
                 dict(self.tile(3, elf), elf="sub/../" + name, diagnostic_address=0x1108)]
        os.makedirs(self.scratch("sub"), exist_ok=True)
        self.ok("build", self.manifest(tiles), "-o", self.scratch("shared.qel"))
        dump = json.loads(self.ok("dump", self.scratch("shared.qel")))
        self.assertEqual([(t["physical_tile"], t["command_address"], t["diagnostic_address"])
                          for t in dump["tiles"]],
                         [(1, 0x1100, 0x1104), (2, 0x1104, 0x1104), (3, 0x1100, 0x1108)])
        self.assertEqual(len(dump["blobs"]), 2)
        self.assertEqual(dump["tiles"][1]["segments"], dump["tiles"][0]["segments"])
        self.assertEqual(dump["tiles"][2]["segments"], dump["tiles"][0]["segments"])

    def test_unreadable_elf_files_are_refused(self):
        elf = self.assemble("tile")
        with open(elf, "rb") as f:
            image = f.read()
        phoff = int.from_bytes(image[32:40], "little")

        def with_field(at, value, size):
            return image[:at] + value.to_bytes(size, "little") + image[at + size:]

        def with_segment_field(index, at, value):
            # A program header is 56 bytes: p_vaddr at 16, p_filesz at 32, p_memsz at 40.
            start = phoff + 56 * index + at
            return image[:start] + value.to_bytes(8, "little") + image[start + 8:]

        inputs = {
            "truncated.elf": (image[:40], "ELF object error: invalid ELF file data"),
            "headers.elf": (image[:100], f"program headers at offset {phoff} cannot be read"),
            "filesz.elf": (with_segment_field(0, 40, 4),
                           "load segment at 0x1000 has 9 bytes in the file, more than its memory size of 4"),
            "far.elf": (with_segment_field(0, 16, 1 << 32),
                        "load segment at 0x100000000 of 9 bytes does not fit the 32-bit tile address space"),
            "segment.elf": (image[:0x1004], "load segment 0 takes"),
            "text.elf": (b"this is not a program\n", "not an ELF file"),
            "big.elf": (image[:5] + b"\x02" + image[6:], "big-endian"),
            # e_version, e_entry, e_phentsize; the section headers are the file's last bytes.
            "version.elf": (with_field(20, 0, 4), "ELF version 0 is not 1"),
            "entry.elf": (with_field(24, 0x5000, 8),
                          "tiles[0]: entry point 0x5000 lies outside every load segment"),
            "phentsize.elf": (with_field(54, 32, 2),
                              "program header entry size 32 is not the 56 bytes of a 64-bit ELF file"),
            "sections.elf": (image[:-8], "corrupt section header table"),
        }
        for name, (data, message) in inputs.items():
            with open(self.scratch(name), "wb") as f:
                f.write(data)
        inputs["tile.o"] = (None, "is not an executable")
        inputs["tile32.elf"] = (None, "32-bit")
        inputs["missing.elf"] = (None, "read the ELF executable failed: No such file or directory")
        self.assemble("tile32", ["--32"], ["-m", "elf_i386"])
        for name, (_, message) in inputs.items():
            with self.subTest(name=name):
                manifest = self.manifest([dict(self.tile(1, elf), elf=name)], name + ".json")
                err = self.refused("build", manifest, "-o", self.scratch("out.qel"), contains=message)
                self.assertIn(name, err)
        self.assertFalse(os.path.exists(self.scratch("out.qel")))

    def test_addresses_in_strings_are_numbers_when_the_whole_string_is_one(self):
        elf = self.assemble("tile")
        cases = [("0x1108", 0x1108), ("0X110c", 0x110c), ("4368", 4368), ("command_word", 0x1100)]
        for text, address in cases:
            with self.subTest(address=text):
                manifest = self.manifest([dict(self.tile(1, elf), command_address=text)])
                self.ok("build", manifest, "-o", self.scratch("s.qel"))
                tile = json.loads(self.ok("dump", self.scratch("s.qel")))["tiles"][0]
                self.assertEqual(tile["command_address"], address)
        refusals = [("0x", 'tiles[0].command_address: "0x" is neither a 64-bit number nor a symbol name'),
                    ("0x11g8", '"0x11g8" is neither a 64-bit number nor a symbol name'),
                    ("18446744073709551616", "is neither a 64-bit number nor a symbol name"),
                    ("0x100000000", "tiles[0].command_address: address 0x100000000 is beyond the 32-bit"),
                    ("1108 ", 'tiles[0].command_address: the executable has no symbol "1108 "')]
        for text, message in refusals:
            with self.subTest(address=text):
                manifest = self.manifest([dict(self.tile(1, elf), command_address=text)])
                self.refused("build", manifest, "-o", self.scratch("r.qel"), contains=message)
                self.assertFalse(os.path.exists(self.scratch("r.qel")))

    def test_segment_without_file_bytes_names_the_empty_blob(self):
        # A .bss-only load segment: file_size 0, and the one empty blob of the package.
        elf = self.assemble("bss", extra_ld=())
        script = self.SCRIPT.replace("PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }",
                                     "PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); bss PT_LOAD FLAGS(6); }")
        script = script.replace(".bss : { *(.bss) } :data", ". = 0x2000;\n  .bss : { *(.bss) } :bss")
        with open(self.scratch("tile.ld"), "w") as f:
            f.write(script)
        subprocess.run([os.environ["QELPKG_LD"], "-T", self.scratch("tile.ld"), "-o", elf,
                        self.scratch("bss.o")], check=True)
        manifest = self.manifest([self.tile(1, elf), self.tile(4, elf)])
        out = self.ok("build", manifest, "-o", self.scratch("bss.qel"))
        self.assertRegex(out, r"^built .*bss\.qel: 2 tiles, 3 blobs, digest [0-9a-f]{64}\n$")
        dump = json.loads(self.ok("dump", self.scratch("bss.qel")))
        self.assertEqual([b["size"] for b in dump["blobs"]], [9, 16, 0])
        self.assertEqual(dump["tiles"][0]["segments"][2],
                         {"address": 0x2000, "memory_size": 48, "blob": 2, "blob_offset": 0,
                          "file_size": 0, "flags": 6})
        self.assertIn("blobs             3, 25 content bytes, 25 stored, ratio 1.000",
                      self.ok("info", self.scratch("bss.qel")).splitlines())
        self.ok("extract", self.scratch("bss.qel"), "--tile", "1", "-o", self.scratch("bss.bin"))
        with open(self.scratch("bss.bin"), "rb") as f:
            self.assertEqual(f.read()[0x1000:], bytes(48))

    def test_success_is_one_line_or_one_json_document(self):
        elf = self.assemble("tile")
        manifest = self.manifest([self.tile(1, elf)])
        built = json.loads(self.ok("build", manifest, "-o", self.scratch("j.qel"), "--json"))
        digest = self.ok("digest", self.scratch("j.qel")).strip()
        self.assertEqual(built, {"format": 1, "output": self.scratch("j.qel"), "digest": digest,
                                 "tiles": 1, "blobs": 2})
        self.assertEqual(self.ok("build", manifest, "-o", self.scratch("t.qel")),
                         f"built {self.scratch('t.qel')}: 1 tile, 2 blobs, digest {digest}\n")

    def test_invalid_result_writes_nothing(self):
        elf = self.assemble("tile")
        manifest = self.manifest([self.tile(1, elf), self.tile(1, elf)])
        self.refused("build", manifest, "-o", self.scratch("out.qel"), contains="invalid package")
        self.assertFalse(os.path.exists(self.scratch("out.qel")))


if __name__ == "__main__":
    unittest.main()
