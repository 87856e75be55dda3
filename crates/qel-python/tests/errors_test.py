"""Every error kind reaches Python as qel.PackageError or qel.DriverError, with the C++
error's kind, debug rendering and message."""

from typing import Callable

import pytest

import qel
from conftest import sample_app


def patched(message: bytes, old: bytes, new: bytes) -> bytes:
    assert message.count(old) == 1, "the patch must find exactly one place"
    return message.replace(old, new)


def capnp_message() -> bytes:
    return sample_app().write()[:8]


def utf8_message() -> bytes:
    app = sample_app()
    app.inputs[0].name = "QQQQ"
    return patched(app.write(), b"QQQQ", b"\xffQQQ")


def schema_enum_message() -> bytes:
    app = qel.Application()
    app.add_blob(bytes(range(256)) * 3 + bytes(9))  # 777 bytes, stored raw
    # A blob's data section: the codec (u16) at 0, the content size (u64) at 8.
    return patched(app.write(compress=False), bytes(8) + (777).to_bytes(8, "little"),
                   b"\x02" + bytes(7) + (777).to_bytes(8, "little"))


@pytest.mark.parametrize("source, kind, debug", [
    (capnp_message, "Capnp", "Capnp(Error { kind: Failed"),
    (lambda: "/nonexistent/app.qel", "Io", "Io(Os { code: 2, kind: NotFound"),
    (utf8_message, "Utf8", "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"),
    (schema_enum_message, "SchemaEnum", "SchemaEnum(NotInSchema(2))"),
    (lambda: b"xx", "Invalid", 'Invalid("the package message has 2 bytes'),
])
def test_package_errors_carry_kind_debug_and_message(source: Callable[[], object], kind: str,
                                                     debug: str) -> None:
    with pytest.raises(qel.PackageError) as caught:
        qel.Application.read(source())
    error = caught.value
    assert isinstance(error, qel.Error)
    assert error.kind == kind
    assert error.debug.startswith(debug)
    assert str(error) and str(error) != error.debug
    assert error.errno == (2 if kind == "Io" else None)


def test_invalid_records_and_read_limits_are_package_errors() -> None:
    app = sample_app()
    app.tiles[1].physical_tile = 0
    with pytest.raises(qel.PackageError, match="physical") as caught:
        app.validate()
    assert caught.value.kind == "Invalid"
    with pytest.raises(qel.PackageError, match="limit"):
        qel.Application.read(sample_app().write(), max_blob_size=100)
    # Unvalidated reading takes what validate refuses; writing checks blob digests.
    assert qel.Application.read(app.write(), validate=False) == app
    app.blobs[0].digest = bytes(32)
    with pytest.raises(qel.PackageError, match="digest"):
        app.write()


def test_driver_errors_carry_kind_debug_and_package_error() -> None:
    with pytest.raises(qel.DriverError) as caught:
        qel.frame_tile(3, b"")
    assert (caught.value.kind, caught.value.debug) == ("Invalid",
                                                       'Invalid("cannot frame empty tile image")')
    assert caught.value.package_error is None and caught.value.errno is None

    broken = sample_app()
    broken.tiles[0].segments[0].blob = 9
    device = qel.Device.open(qel.SimulatedDevice(2, 8192))
    with pytest.raises(qel.DriverError) as caught:
        qel.Loader.load(device, broken)
    assert caught.value.kind == "Package" and caught.value.debug.startswith('Package(Invalid("')
    assert isinstance(caught.value.package_error, qel.PackageError)
    assert caught.value.package_error.kind == "Invalid"

    simulated = qel.SimulatedDevice(1, 64)
    simulated.inject(qel.Faults(never_reach_marks=True))
    with pytest.raises(qel.DriverError) as caught:
        qel.Device.open(simulated).wait_mark(1, timeout=0.01)
    assert caught.value.kind == "Timeout"

    with pytest.raises(qel.DriverError) as caught:
        qel.SimulatedDevice(0, 64)
    assert caught.value.kind == "Invalid"
