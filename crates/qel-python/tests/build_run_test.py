"""Building an application from a tile program the test links, and running a call in one go."""

import json
import os
import pathlib
import shutil
import subprocess
import textwrap

import numpy
import pytest

import qel
from conftest import sample_app

PROGRAM = textwrap.dedent("""\
    .section .text, "ax"
    .globl _start
    _start:
    .byte 1, 2, 3, 4, 5
    .section .data, "aw"
    .globl command_word
    command_word: .long 7
    """)
SCRIPT = textwrap.dedent("""\
    ENTRY(_start)
    PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }
    SECTIONS {
      . = 0x1000;
      .text : { *(.text) } :text
      . = 0x1100;
      .data : { *(.data) } :data
      /DISCARD/ : { *(.note*) *(.comment) }
    }
    """)


def link_program(directory: str) -> str:
    assembler, linker = shutil.which("as"), shutil.which("ld")
    if assembler is None or linker is None:
        pytest.skip("no assembler and linker")
    with open(os.path.join(directory, "tile.s"), "w") as f:
        f.write(PROGRAM)
    with open(os.path.join(directory, "tile.ld"), "w") as f:
        f.write(SCRIPT)
    obj, elf = os.path.join(directory, "tile.o"), os.path.join(directory, "tile.elf")
    subprocess.run([assembler, "-o", obj, os.path.join(directory, "tile.s")], check=True)
    subprocess.run([linker, "-T", os.path.join(directory, "tile.ld"), "-o", elf, obj], check=True)
    return elf


def manifest(elf: str, command_address: str) -> dict[str, object]:
    return {
        "compiler_version": "test-as 1",
        "tiles": [{"physical_tile": 2, "elf": elf, "command_address": command_address,
                   "diagnostic_address": "0x1104"}],
        "host_exchange": {"startup_mark": 1, "command_page": 0, "command_offset": 0,
                          "pages": [{"index": 0, "size": 64}], "attach_order": [0], "calls": []},
        "entry_points": [{"name": "main", "command": 1, "external_syncs": 0}],
    }


def test_a_dict_manifest_builds_from_the_linked_program(scratch: str) -> None:
    elf = link_program(scratch)
    program = qel.read_elf_program(elf)
    assert program.entry == 0x1000
    assert [(s.address, s.file_size, s.flags) for s in program.segments] == [(0x1000, 5, 5),
                                                                            (0x1100, 4, 6)]
    assert program.symbol("command_word") == 0x1100
    assert program.segment_bytes(program.segments[0]) == bytes([1, 2, 3, 4, 5])

    app = qel.build(manifest(elf, "command_word"))
    assert isinstance(app, qel.Application)
    tile = app.tiles[0]
    assert (tile.physical_tile, tile.entry_point, tile.command_address,
            tile.diagnostic_address) == (2, 0x1000, 0x1100, 0x1104)
    assert [bytes(app.blobs[s.blob].data) for s in tile.segments] == [bytes([1, 2, 3, 4, 5]),
                                                                      bytes([7, 0, 0, 0])]
    app.validate()

    # The same manifest as a file, whose relative ELF path starts at its directory.
    path = pathlib.Path(scratch, "manifest.json")
    path.write_text(json.dumps(manifest(os.path.basename(elf), "command_word")))
    assert qel.build(path) == app


@pytest.mark.parametrize("contents, kinds", [(None, {"Io"}), (b"not an executable", {"Elf", "Invalid"})])
def test_a_bad_program_raises_its_kind_naming_the_file(scratch: str, contents: bytes | None,
                                                       kinds: set[str]) -> None:
    path = os.path.join(scratch, "tile.elf")
    if contents is not None:
        with open(path, "wb") as f:
            f.write(contents)
    with pytest.raises(qel.DriverError) as raised:
        qel.read_elf_program(path)
    assert raised.value.kind in kinds
    assert path in str(raised.value)
    with pytest.raises(qel.DriverError) as built:
        qel.build(manifest(path, "0x1100"))
    assert built.value.kind in kinds and path in str(built.value)


def echo_device(app: qel.Application) -> qel.SimulatedDevice:
    simulated = qel.SimulatedDevice(2, 8192, parallel_loads=2)
    simulated.set_startup_mark(app.host_exchange.startup_mark)
    simulated.set_handler(2, qel.echo_handler(app.host_exchange.calls[0]))
    return simulated


def test_run_echoes_the_numpy_input_into_a_new_or_given_buffer() -> None:
    app = sample_app()
    call = app.host_exchange.calls[0]
    sizes = qel.call_buffer_sizes(call)
    inputs = numpy.random.default_rng(2).integers(0, 256, sizes.input_bytes, dtype=numpy.uint8)

    output, report = qel.run(app, echo_device(app), "echo", inputs, timeout=10)
    assert numpy.array_equal(numpy.frombuffer(output, dtype=numpy.uint8), inputs)
    assert (report.bytes_in, report.bytes_out, report.tiles_loaded) == (384, 384, 2)
    assert report.entry_point == "main" and report.device_config_writes == 2
    assert all(isinstance(t, float) and t >= 0 for t in
               (report.times.load, report.times.handshake, report.times.call))
    assert report.times.total() >= report.times.call

    given = numpy.zeros(sizes.output_bytes, dtype=numpy.uint8)
    filled, _ = qel.run(app, echo_device(app), call, inputs, outputs=given, timeout=10)
    assert filled is given
    assert numpy.array_equal(given, inputs)


def test_a_failed_stage_is_named() -> None:
    app = sample_app()
    inputs = bytes(qel.call_buffer_sizes(app.host_exchange.calls[0]).input_bytes)
    with pytest.raises(qel.DriverError, match=r"^call nope") as raised:
        qel.run(app, echo_device(app), "nope", inputs)
    assert raised.value.kind == "Invalid"
    with pytest.raises(qel.DriverError, match=r"^load"):
        qel.run(app, qel.SimulatedDevice(1, 8192), "echo", inputs)  # tile 1 is missing
