"""The record classes: constructors, equality, repr, list fields over the C++ vectors,
and the round trip of every record kind through package files and the C++ tool."""

import os
import pathlib
import subprocess

import pytest

import qel
from conftest import sample_app


def test_keyword_constructors_take_every_field_with_the_cpp_defaults() -> None:
    assert qel.Application().compiler_version == qel.Application.DEFAULT_COMPILER_VERSION
    assert qel.Segment() == qel.Segment(address=0, memory_size=0, blob=0, blob_offset=0,
                                        file_size=0, flags=0)
    assert len(qel.HostCall().inputs) == 0 and qel.HostExchange().startup_mark == 0
    assert qel.Blob().digest == bytes(32)
    with pytest.raises(TypeError):
        qel.Segment(1)  # type: ignore[misc]


def test_equality_and_repr_follow_the_fields() -> None:
    a = qel.HostSlice(page=1, page_offset=2, file_offset=3, size=4)
    assert repr(a) == "HostSlice(page=1, page_offset=2, file_offset=3, size=4)"
    assert a == qel.HostSlice(page=1, page_offset=2, file_offset=3, size=4)
    assert a != qel.HostSlice(page=1, page_offset=2, file_offset=3, size=5)
    call = qel.HostCall(name="f", input_batch_ends=[1])
    assert repr(call).startswith("HostCall(name='f', command=0") and "input_batch_ends=[1]" in repr(call)
    assert repr(qel.Application()).startswith("Application(compiler_version='qel-unknown-compiler'")


def test_list_fields_change_the_record_they_belong_to(app: qel.Application) -> None:
    app.tiles[1].segments[0].flags = 7
    app.host_exchange.calls[0].input_batch_ends.append(2)
    app.inputs[0].shape[1] = 65
    del app.device_config_writes[0]
    assert app.tiles[1].segments[0].flags == 7
    assert list(app.host_exchange.calls[0].input_batch_ends) == [1, 2, 2]
    assert list(app.inputs[0].shape) == [2, 65]
    assert [w.offset for w in app.device_config_writes] == [20]
    # The lists are read back from the record: a copy would not see a change.
    before = app.digest()
    app.entry_points[0].command = 9
    assert app.digest() != before


def test_every_record_kind_round_trips_through_bytes_and_files(app: qel.Application,
                                                               scratch: str) -> None:
    for compress in (True, False):
        again = qel.Application.read(app.write(compress=compress, threads=1))
        assert again == app
        assert again.digest() == app.digest()
    path = pathlib.Path(scratch) / "app.qel"
    assert app.write(path) is None
    assert qel.Application.read(path) == app
    assert qel.Application.read(str(path), threads=2) == app
    assert qel.Application.read(bytearray(path.read_bytes())) == app


def test_add_blob_stores_content_once_and_tile_image_assembles_segments(app: qel.Application) -> None:
    assert app.add_blob(bytes(4096)) == 1
    assert app.add_blob(memoryview(b"new")) == 2
    image = app.tile_image(1)
    assert len(image) == 4096 and bytes(image) == bytes(4096)
    assert bytes(app.tile_image(0)) == bytes(range(256)) * 8
    with pytest.raises(IndexError):
        app.tile_image(2)


def test_digest_and_hex_digest() -> None:
    digest = sample_app().digest()
    assert len(digest) == 32 and qel.hex_digest(digest) == digest.hex()
    with pytest.raises(ValueError):
        qel.hex_digest(b"short")


def test_a_package_written_by_python_passes_the_tool(app: qel.Application, scratch: str,
                                                     qelpkg: str) -> None:
    path = os.path.join(scratch, "py.qel")
    app.write(path)
    out = subprocess.run([qelpkg, "verify", path], capture_output=True, text=True, check=True)
    assert out.stdout == f"ok {qel.hex_digest(app.digest())}\n"


def test_a_package_written_by_the_tool_is_read_by_python(app: qel.Application, scratch: str,
                                                         qelpkg: str) -> None:
    # The tool unpacks and packs again: the package Python reads is the C++ writer's.
    original = os.path.join(scratch, "py.qel")
    app.write(original)
    blobs = os.path.join(scratch, "blobs")
    dump = subprocess.run([qelpkg, "dump", original, "--blobs", blobs], capture_output=True,
                          check=True).stdout
    pathlib.Path(scratch, "app.json").write_bytes(dump)
    packed = os.path.join(scratch, "packed.qel")
    subprocess.run([qelpkg, "pack", os.path.join(scratch, "app.json"), "--blobs", blobs,
                    "-o", packed], check=True)
    assert qel.Application.read(packed) == app


def test_the_envelope_tells_how_each_blob_is_stored(app: qel.Application) -> None:
    envelope = qel.read_package_envelope(app.write())
    assert envelope.format_version == qel.PACKAGE_FORMAT_VERSION
    assert envelope.producer == f"qel_package {qel.__version__}"
    assert envelope.digest == app.digest()
    assert [(b.codec, b.size) for b in envelope.blobs] == [(qel.BlobCodec.ZSTD, 2048),
                                                           (qel.BlobCodec.ZSTD, 4096)]
    assert qel.BlobCodec.RAW.schema_name == "raw"
    raw = qel.read_package_envelope(app.write(compress=False))
    assert [b.codec for b in raw.blobs] == [qel.BlobCodec.RAW] * 2
