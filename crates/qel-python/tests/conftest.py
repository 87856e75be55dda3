"""Fixtures of the Python package's tests: one application with every record kind."""

import os
import shutil
import tempfile
from typing import Iterator

import pytest

import qel


def sample_app() -> qel.Application:
    """Two tiles, bindings of every list, an echo call over two pages, an entry point and
    configuration writes: valid, and runnable on a simulated device of 2 tiles."""
    app = qel.Application(compiler_version="qelc 4.2.0")
    code = app.add_blob(bytes(range(256)) * 8)
    zeros = app.add_blob(bytes(4096))
    app.tiles = [
        qel.TileImage(physical_tile=0, entry_point=64, command_address=4000, diagnostic_address=4016,
                      segments=[qel.Segment(address=0, memory_size=2048, blob=code, file_size=2048,
                                            flags=5)]),
        qel.TileImage(physical_tile=1, entry_point=0, command_address=0, diagnostic_address=0,
                      segments=[qel.Segment(address=256, memory_size=4096, blob=zeros,
                                            blob_offset=1024, file_size=1024, flags=6)]),
    ]
    app.inputs.append(qel.Binding(name="x", dtype="u8", shape=[2, 64],
                                  slices=[qel.RegionSlice(tile=0, tile_address=3000, size=128)]))
    app.outputs.append(qel.Binding(name="y", dtype="u8", shape=[128],
                                   slices=[qel.RegionSlice(tile=1, tile_address=0, size=128)]))
    app.weights.append(qel.Binding(name="w", dtype="f32", shape=[4],
                                   slices=[qel.RegionSlice(tile=1, tile_address=64,
                                                           file_offset=16, size=16)]))
    call = qel.HostCall(
        name="echo", command=2, phases=1, invocations=3,
        inputs=[qel.HostSlice(page=1, page_offset=0, file_offset=0, size=64),
                qel.HostSlice(page=1, page_offset=64, file_offset=64, size=64)],
        outputs=[qel.HostSlice(page=1, page_offset=1024, file_offset=0, size=64),
                 qel.HostSlice(page=1, page_offset=1088, file_offset=64, size=64)],
        input_batch_ends=[1, 2], output_batch_ends=[2])
    app.host_exchange = qel.HostExchange(
        startup_mark=7, command_page=0, command_offset=0,
        pages=[qel.HostPage(index=0, size=64), qel.HostPage(index=1, size=4096)],
        attach_order=[0, 1], calls=[call])
    app.entry_points.append(qel.EntryPoint(name="main", command=1, external_syncs=2))
    app.device_config_writes.extend([qel.DeviceConfigWrite(offset=16, value=1),
                                     qel.DeviceConfigWrite(offset=20, value=0xFFFFFFFF)])
    return app


@pytest.fixture
def app() -> qel.Application:
    return sample_app()


@pytest.fixture
def scratch() -> Iterator[str]:
    """A directory removed with everything in it when the test ends."""
    path = tempfile.mkdtemp(prefix="qel-python-test-")
    try:
        yield path
    finally:
        shutil.rmtree(path)


@pytest.fixture
def qelpkg() -> str:
    tool = os.environ.get("QELPKG", "")
    if not tool:
        pytest.skip("the build has no qelpkg")
    return tool
