"""Records and buffers taken from an application stay sound whatever happens to it
afterwards: a record from a list refers to its place in the list (or raises IndexError once
the list no longer reaches it), and a memoryview of a blob's bytes keeps them where they are
(changes that would free them raise BufferError)."""

import gc
from typing import Any, Callable

import numpy
import numpy.typing
import pytest

import qel
from conftest import sample_app


def test_a_list_field_behaves_as_a_python_list() -> None:
    steps: list[Callable[[list[int]], object]] = [
        lambda x: x.append(7),
        lambda x: x.extend([8, 9, 10]),
        lambda x: x.insert(1, 11),
        lambda x: x.insert(-100, 12),
        lambda x: x.insert(100, 13),
        lambda x: x.pop(),
        lambda x: x.pop(0),
        lambda x: x.remove(9),
        lambda x: x.__setitem__(-1, 14),
        lambda x: x.__setitem__(slice(1, 3), [15, 16, 17]),
        lambda x: x.__setitem__(slice(None, None, 2), [0] * len(x[::2])),
        lambda x: x.__delitem__(slice(None, None, -3)),
        lambda x: x.__delitem__(0),
        lambda x: x.extend(x),
    ]
    call = qel.HostCall(input_batch_ends=[1, 2, 3])
    model = [1, 2, 3]
    for step in steps:
        assert step(call.input_batch_ends) == step(model)
        assert list(call.input_batch_ends) == model and call.input_batch_ends == model
    ends = call.input_batch_ends
    assert ends[1:4] == model[1:4] and ends[::-1] == model[::-1] and len(ends) == len(model)
    assert (17 in ends, 99 in ends, ends.count(0)) == (17 in model, False, model.count(0))
    assert repr(ends) == repr(model)
    with pytest.raises(IndexError):
        ends[len(model)]
    with pytest.raises(ValueError):
        ends.remove(99)
    with pytest.raises(ValueError):
        ends[::2] = [1]
    ends.clear()
    assert len(ends) == 0 and not call.input_batch_ends


@pytest.mark.parametrize("field, value, error", [
    ("tiles", 3, TypeError), ("tiles", "x", TypeError), ("tiles", qel.Segment(), TypeError),
    ("shape", -1, OverflowError), ("shape", 1 << 32, OverflowError), ("shape", True, TypeError),
    ("shape", "1", TypeError),
])
def test_elements_of_the_wrong_kind_are_refused_and_change_nothing(field: str, value: object,
                                                                   error: type) -> None:
    app = sample_app()
    before = app.write()
    target: list[Any] = app.inputs[0].shape
    if field == "tiles":
        target = app.tiles
    changes: list[Callable[[object], object]] = [
        target.append, lambda v: target.__setitem__(0, v), lambda v: target.extend([v]),
        lambda v: target.insert(0, v), lambda v: setattr(app.inputs[0], field, [v])
        if field == "shape" else setattr(app, field, [v])]
    for change in changes:
        with pytest.raises(error):
            change(value)
    with pytest.raises(TypeError):
        app.tiles = "ab"  # type: ignore[assignment]
    assert app.write() == before


def append_copies_of_the_first_tile(app: qel.Application, count: int) -> None:
    for _ in range(count):  # one at a time: the list's storage moves many times
        app.tiles.append(app.tiles[0])


# Changes of app.tiles, and what then becomes of app.tiles[1] taken before them:
# its new value (as tile_image would show) or None when it is gone.
TILE_CHANGES: list[tuple[str, Callable[[qel.Application], object], bool]] = [
    ("append", lambda a: append_copies_of_the_first_tile(a, 100), True),
    ("insert", lambda a: a.tiles.insert(0, qel.TileImage(physical_tile=7)), True),
    ("clear", lambda a: a.tiles.clear(), False),
    ("del", lambda a: a.tiles.__delitem__(0), False),
    ("pop", lambda a: a.tiles.pop(), False),
    ("slice", lambda a: a.tiles.__setitem__(slice(0, 2), [qel.TileImage()]), False),
    ("reassign", lambda a: setattr(a, "tiles", [qel.TileImage()] * 3), True),
    ("replace", lambda a: a.tiles.__setitem__(1, qel.TileImage(physical_tile=5)), True),
]


@pytest.mark.parametrize("name, change, kept", TILE_CHANGES, ids=[c[0] for c in TILE_CHANGES])
def test_records_taken_from_a_list_follow_their_place(name: str,
                                                      change: Callable[[qel.Application], object],
                                                      kept: bool) -> None:
    app = sample_app()
    tile = app.tiles[1]
    segments = tile.segments
    segment = segments[0]
    ends = app.host_exchange.calls[0].input_batch_ends
    change(app)
    if kept:
        # They read the record now at their place, and changes reach the application.
        assert tile == app.tiles[1] and segments == app.tiles[1].segments
        tile.segments.append(qel.Segment(address=9))
        assert app.tiles[1].segments[-1].address == 9
        tile.physical_tile = 3
        assert app.tiles[1].physical_tile == 3
    else:
        accesses: list[Callable[[], object]] = [
            lambda: tile.physical_tile, lambda: len(segments), lambda: segment.flags,
            lambda: setattr(tile, "entry_point", 1), lambda: repr(segment),
            lambda: tile == qel.TileImage()]
        for access in accesses:
            with pytest.raises(IndexError, match=r"Application\.tiles has \d element\(s\): "
                                                 r"the record taken at index 1"):
                access()
    assert list(ends) == [1, 2]  # places elsewhere in the application are untouched
    qel.Application.read(app.write(), validate=False)


def test_a_taken_record_keeps_its_application_alive() -> None:
    segment = qel.Application.read(sample_app().write()).tiles[1].segments[0]
    call = qel.Application.read(sample_app().write()).host_exchange.calls[0]
    gc.collect()
    assert (segment.blob_offset, segment.file_size) == (1024, 1024)
    assert call.name == "echo" and list(call.input_batch_ends) == [1, 2]


def test_records_built_here_own_their_value_and_are_copied_in_and_out() -> None:
    app = sample_app()
    segment = qel.Segment(address=4, flags=1)
    app.tiles[0].segments.append(segment)
    segment.flags = 9
    assert app.tiles[0].segments[-1].flags == 1
    # Putting a list's own element back in copies it first.
    app.tiles.extend(app.tiles)
    app.tiles.append(app.tiles[0])
    assert len(app.tiles) == 5 and app.tiles[4] == app.tiles[0]
    popped = app.tiles.pop()
    app.tiles.clear()
    assert popped.segments[-1].address == 4  # the popped record is its own
    copied = app.host_exchange.calls[:1]
    app.host_exchange.calls.clear()
    assert copied[0].name == "echo"


def exported_app() -> tuple[qel.Application, memoryview, numpy.typing.NDArray[numpy.uint8]]:
    app = sample_app()
    view = app.blobs[0].data
    return app, view, numpy.frombuffer(view, dtype=numpy.uint8)


BLOB_CHANGES: list[tuple[str, Callable[[qel.Application], object]]] = [
    ("del", lambda a: a.blobs.__delitem__(0)),
    ("del slice", lambda a: a.blobs.__delitem__(slice(0, 1))),
    ("clear", lambda a: a.blobs.clear()),
    ("pop", lambda a: a.blobs.pop(0)),
    ("remove", lambda a: a.blobs.remove(a.blobs[0])),
    ("replace", lambda a: a.blobs.__setitem__(0, qel.Blob())),
    ("replace slice", lambda a: a.blobs.__setitem__(slice(None), [])),
    ("reassign", lambda a: setattr(a, "blobs", [])),
    ("new bytes", lambda a: setattr(a.blobs[0], "bytes", b"other")),
]


@pytest.mark.parametrize("name, change", BLOB_CHANGES, ids=[c[0] for c in BLOB_CHANGES])
def test_exported_blob_bytes_are_never_freed(name: str,
                                             change: Callable[[qel.Application], object]) -> None:
    app, view, array = exported_app()
    before = app.write()
    with pytest.raises(BufferError, match=r"Application\.blobs\[0\].* memoryview"):
        change(app)
    assert app.write() == before
    # The NumPy array alone keeps the bytes exported.
    del view
    with pytest.raises(BufferError):
        change(app)
    del array
    gc.collect()
    change(app)


def test_exported_bytes_survive_growth_moves_and_the_application() -> None:
    app, view, array = exported_app()
    expected = bytes(range(256)) * 8
    app.blobs.insert(0, qel.Blob(bytes=b"first"))
    for i in range(200):
        app.add_blob(i.to_bytes(4, "little"))
    del app.blobs[0]  # the exported blob moved to 1 and back to 0: only others go
    del app.blobs[1:]
    with pytest.raises(BufferError):
        app.blobs.clear()
    second = memoryview(app.blobs[0])  # type: ignore[arg-type]  # its own buffer: an export too
    del app
    gc.collect()
    assert bytes(view) == expected and bytes(array) == expected and bytes(second) == expected
    with pytest.raises(TypeError):
        view[0] = 1
    with pytest.raises(ValueError):
        array[0] = 1


def test_a_standalone_blob_guards_its_own_bytes() -> None:
    blob = qel.Blob(bytes=b"abc")
    view = blob.data
    with pytest.raises(BufferError, match=r"^Blob\.bytes"):
        setattr(blob, "bytes", b"xyz")
    assert bytes(view) == b"abc"
    view.release()
    setattr(blob, "bytes", b"xyz")
    assert bytes(blob.data) == b"xyz" and len(qel.Blob().data) == 0
    with pytest.raises(TypeError):
        exporter: Any = type(blob.data.obj)
        exporter()  # the exporter behind a view is never made from Python
