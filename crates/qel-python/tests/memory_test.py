"""Blob contents, tile images and packets reach NumPy without a copy."""

import numpy
import pytest

import qel
from conftest import sample_app


def test_blob_data_shares_the_records_memory() -> None:
    app = qel.Application.read(sample_app().write())
    blob = app.blobs[0]
    first = numpy.frombuffer(blob.data, dtype=numpy.uint8)
    second = numpy.frombuffer(app.blobs[0].data, dtype=numpy.uint8)
    assert first.ctypes.data == second.ctypes.data  # one buffer, not two copies
    assert bytes(first[:4]) == b"\x00\x01\x02\x03" and len(first) == 2048
    assert blob.data.readonly and not first.flags.writeable
    with pytest.raises(ValueError):
        first[0] = 1
    # The view keeps the record alive after every other reference is gone.
    view = qel.Application.read(sample_app().write()).blobs[1].data
    assert bytes(view) == bytes(4096)


def test_images_and_packets_are_owned_buffers_without_copies() -> None:
    app = sample_app()
    image = app.tile_image(0)
    array = numpy.frombuffer(image, dtype=numpy.uint8)
    assert array.ctypes.data == numpy.frombuffer(image, dtype=numpy.uint8).ctypes.data
    packets = qel.frame_tile(0, numpy.arange(2000, dtype=numpy.uint16).view(numpy.uint8)[:1500])
    assert len(packets) == 2 * qel.FRAME_SIZE
    words = numpy.frombuffer(packets, dtype="<u4")
    assert words[256 + 2] == qel.FRAME_FINAL_FLAG and words[2] == 0
    assert bytes(packets[16:20]) == numpy.arange(2, dtype=numpy.uint16).tobytes()
