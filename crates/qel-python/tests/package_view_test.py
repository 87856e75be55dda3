"""qel.PackageView reads a package file in place: the records as Application.read gives them
(blobs without bytes), raw blobs as views of the file's mapping, and the same errors."""

import gc
import os
import pathlib
from typing import Callable

import numpy
import pytest

import qel
from conftest import sample_app

RAW = bytes(numpy.random.default_rng(5).integers(0, 256, 3 << 20, dtype=numpy.uint8))


def package(directory: str) -> tuple[pathlib.Path, qel.Application, int, int]:
    """A package file of more than 1 MiB (mapped, not copied) with a raw blob of 3 MiB of
    noise and a compressed one of zeros; the indices of those two."""
    app = sample_app()
    raw, packed = app.add_blob(RAW), app.add_blob(bytes(1 << 20))
    path = pathlib.Path(directory, "app.qel")
    app.write(path)
    return path, app, raw, packed


def mapped(path: pathlib.Path, address: int) -> bool:
    """Whether address lies in a mapping of the file at path in this process."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].strip() == str(path.resolve()):
                begin, end = (int(part, 16) for part in fields[0].split("-"))
                if begin <= address < end:
                    return True
    return False


def test_the_view_gives_what_read_gives_with_raw_blobs_in_place(scratch: str) -> None:
    path, app, raw, packed = package(scratch)
    read = qel.Application.read(path)
    view = qel.PackageView(path)
    assert view.digest() == read.digest() == app.digest()
    assert view.blob_count() == len(read.blobs) == 4
    records = view.records
    assert records is view.records
    assert [bytes(blob.digest) for blob in records.blobs] == [blob.digest for blob in read.blobs]
    assert all(len(blob.bytes) == 0 for blob in records.blobs)
    assert (records.tiles, records.host_exchange) == (read.tiles, read.host_exchange)
    for index in range(view.blob_count()):
        assert bytes(view.blob(index)) == bytes(read.blobs[index].data)
    assert (view.blob_compressed(raw), view.blob_compressed(packed)) == (False, True)
    assert view.blob_size(raw) == len(RAW)

    array = numpy.frombuffer(view.blob(raw), dtype=numpy.uint8)
    address = array.ctypes.data
    assert mapped(path, address)
    assert numpy.frombuffer(view.blob(raw), dtype=numpy.uint8).ctypes.data == address
    assert not array.flags.writeable and view.blob(raw).readonly
    with pytest.raises(IndexError, match="blob index 4 of 4"):
        view.blob(4)

    # The array keeps the view, and so the mapping, alive.
    del view, records
    gc.collect()
    assert mapped(path, address) and array.tobytes() == RAW
    del array
    gc.collect()
    assert not mapped(path, address)


def flip_raw_byte(path: pathlib.Path) -> None:
    message = bytearray(path.read_bytes())
    at = message.find(RAW[:64])
    assert at >= 0 and message.find(RAW[:64], at + 1) < 0
    message[at + 1000] ^= 1
    path.write_bytes(message)


def cut_short(path: pathlib.Path) -> None:
    os.truncate(path, path.stat().st_size // 2)


@pytest.mark.parametrize("damage, blob_only", [(flip_raw_byte, True), (cut_short, False)])
def test_a_damaged_package_raises_what_read_raises(scratch: str, damage: Callable[[pathlib.Path], None],
                                                   blob_only: bool) -> None:
    path, _, raw, packed = package(scratch)
    damage(path)
    with pytest.raises(qel.PackageError) as read:
        qel.Application.read(path)
    with pytest.raises(qel.PackageError) as viewed:
        qel.PackageView.open(path)
    assert (viewed.value.kind, str(viewed.value)) == (read.value.kind, str(read.value))

    if not blob_only:
        with pytest.raises(qel.PackageError) as opened:
            qel.PackageView(path, verify_on_demand=True)
        assert opened.value.kind == read.value.kind
        return
    # Verified on demand, only the damaged blob fails, each time it is asked for.
    view = qel.PackageView(path, verify_on_demand=True)
    assert bytes(view.blob(packed)) == bytes(1 << 20)
    attempts: list[Callable[[], object]] = [lambda: view.blob(raw), view.verify,
                                            lambda: view.blob(raw)]
    for attempt in attempts:
        with pytest.raises(qel.PackageError) as failed:
            attempt()
        assert failed.value.kind == read.value.kind


def test_a_view_opens_paths_only() -> None:
    with pytest.raises(qel.PackageError) as missing:
        qel.PackageView("/nonexistent/app.qel")
    assert missing.value.kind == "Io" and missing.value.errno == 2
    with pytest.raises(TypeError, match="PackageView opens a path"):
        qel.PackageView(sample_app().write())  # type: ignore[arg-type]
