"""The driver core and a simulated run through Device, Loader and HostSession."""

import numpy
import pytest

import qel
from conftest import sample_app


def test_tile_exception_is_an_int_enum_of_the_sixteen_kinds() -> None:
    assert len(qel.TileException) == 16 and qel.TileException["None"] == 0
    kind = qel.TileException.from_status(0xFFFF_FF8F)  # only bits 4 to 7 count
    assert kind is qel.TileException.InvalidMemoryAddress and int(kind) == 8
    assert (kind.architecture_name, kind.is_debug) == ("TEXCPT_INVALID_ADDR", False)
    debug = [k.name for k in qel.TileException if k.is_debug]
    assert debug == ["RetirementBreak", "PatchedBreak0", "PatchedBreak1", "BreakOnSync",
                     "DataBreak", "InstructionBreak"]


def test_host_transfer_planning() -> None:
    assert qel.host_batch_ranges([2, 2, 5], 5) == [range(0, 2), range(2, 2), range(2, 5)]
    assert qel.host_batch_ranges([], 3) == [range(0, 1), range(1, 2), range(2, 3)]
    call = sample_app().host_exchange.calls[0]
    assert not qel.host_call_reuses_storage(call)
    call.outputs[0].page_offset = 32
    assert qel.host_call_reuses_storage(call)
    sizes = qel.call_buffer_sizes(call)
    assert (sizes.input_record, sizes.input_bytes) == (128, 384)


def open_device(app: qel.Application) -> tuple[qel.SimulatedDevice, qel.Device]:
    simulated = qel.SimulatedDevice(2, 8192, parallel_loads=2)
    simulated.set_startup_mark(app.host_exchange.startup_mark)
    simulated.set_handler(2, qel.echo_handler(app.host_exchange.calls[0]))
    device = qel.Device.open(simulated)
    device.initialize()
    return simulated, device


def test_a_simulated_run_echoes_the_numpy_input() -> None:
    app = qel.Application.read(sample_app().write())
    simulated, device = open_device(app)
    assert device.replay_configuration(app) == 2
    assert [(w.offset, w.value) for w in simulated.config_writes()] == [(16, 1), (20, 0xFFFFFFFF)]
    report = qel.Loader.load(device, app)
    assert [(t.tile, t.image_bytes, t.packets) for t in report.tiles] == [(0, 2048, 3), (1, 4096, 5)]
    assert simulated.tile_memory(0)[:2048] == bytes(range(256)) * 8

    session = qel.HostSession(device, app.host_exchange)
    session.attach()
    session.start(app.entry_points[0])
    session.drive_handshake(timeout=10)
    call = app.host_exchange.calls[0]
    sizes = qel.call_buffer_sizes(call)
    inputs = numpy.random.default_rng(1).integers(0, 256, sizes.input_bytes, dtype=numpy.uint8)
    outputs = numpy.zeros(sizes.output_bytes, dtype=numpy.uint8)
    result = session.invoke_streaming_deferred(call, inputs, outputs, timeout=10)
    assert numpy.array_equal(outputs, inputs)
    assert (result.invocations, result.bytes_in, result.bytes_out) == (3, 384, 384)
    assert simulated.doorbells_served() == 3

    with pytest.raises(qel.DriverError, match="needs 384 input"):
        session.invoke_streaming_deferred(call, inputs[:-1], outputs)
    with pytest.raises(BufferError):
        session.invoke_streaming_deferred(call, inputs, bytes(384))  # not writable


def test_faults_of_the_simulated_device_reach_python() -> None:
    app = sample_app()
    simulated, device = open_device(app)
    simulated.inject(qel.Faults(packet=qel.PacketFault(tile=1, packet=2,
                                                       kind=qel.PacketFault.Kind.BadTrailer)))
    with pytest.raises(qel.DriverError, match="tile 1"):
        qel.Loader.load(device, app)
    simulated.inject(qel.Faults())
    simulated.raise_status(1, 0x80)
    faults = device.read_faults()
    assert [(f.tile, f.kind()) for f in faults] == [(1, qel.TileException.InvalidMemoryAddress)]
    assert faults[0].describe().startswith("tile 1 raised InvalidMemoryAddress")
    with pytest.raises(qel.DriverError, match="InvalidMemoryAddress"):
        device.check_tiles()
