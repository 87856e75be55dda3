"""qel.run writes the run's events as a trace-event JSON file and an SVG timeline, after a
failed run too."""

import json
import os
import pathlib
from typing import Any

import pytest

import qel
from conftest import sample_app


def device(app: qel.Application, handled: bool = True) -> qel.SimulatedDevice:
    simulated = qel.SimulatedDevice(2, 8192, parallel_loads=2)
    simulated.set_startup_mark(app.host_exchange.startup_mark)
    if handled:
        simulated.set_handler(2, qel.echo_handler(app.host_exchange.calls[0]))
    return simulated


def spans(path: pathlib.Path) -> list[dict[str, Any]]:
    events = json.loads(path.read_text())["traceEvents"]
    return [event for event in events if event["ph"] == "X"]


def tiles_of(events: list[dict[str, Any]], category: str) -> list[int]:
    return sorted(event["args"]["tile"] for event in events
                  if event["cat"] == category and "tile" in event["args"])


def test_a_run_writes_its_trace_and_timeline(scratch: str) -> None:
    app = sample_app()
    inputs = bytes(qel.call_buffer_sizes(app.host_exchange.calls[0]).input_bytes)
    trace, timeline = pathlib.Path(scratch, "run.json"), pathlib.Path(scratch, "run.svg")
    simulated = device(app)
    qel.run(app, simulated, "echo", inputs, timeout=10, trace=str(trace), timeline=timeline)

    events = spans(trace)
    assert tiles_of(events, "load") == [0, 1]     # the driver's tile loads, once per tile
    assert tiles_of(events, "served") == [0, 1]   # the simulated device's own streams
    assert all(event["args"]["ok"] for event in events)
    served = [event["args"]["command"] for event in events
              if event["cat"] == "served" and "command" in event["args"]]
    assert served == [2, 2, 2]  # one doorbell served per invocation
    svg = timeline.read_text()
    assert svg.startswith(("<svg", "<?xml")) and svg.rstrip().endswith("</svg>")
    assert 'class="span"' in svg

    # The device no longer reports to the run's recorder, which is gone.
    qel.run(app, simulated, "echo", inputs, timeout=10)
    assert sorted(os.listdir(scratch)) == ["run.json", "run.svg"]


def test_a_failed_run_still_writes_a_well_formed_trace(scratch: str) -> None:
    app = sample_app()
    inputs = bytes(qel.call_buffer_sizes(app.host_exchange.calls[0]).input_bytes)
    trace = pathlib.Path(scratch, "failed.json")
    trace.write_text("an older trace")
    with pytest.raises(qel.DriverError, match=r"^call"):
        qel.run(app, device(app, handled=False), "echo", inputs, timeout=10, trace=trace)
    events = spans(trace)
    assert tiles_of(events, "load") == [0, 1]
    assert any(not event["args"]["ok"] for event in events)
    assert sorted(os.listdir(scratch)) == ["failed.json"]


def test_an_unwritable_trace_raises_after_the_run_and_a_bad_path_before(scratch: str) -> None:
    app = sample_app()
    inputs = bytes(qel.call_buffer_sizes(app.host_exchange.calls[0]).input_bytes)
    timeline = pathlib.Path(scratch, "timeline.svg")
    with pytest.raises(qel.PackageError) as raised:
        qel.run(app, device(app), "echo", inputs, timeout=10, trace=scratch, timeline=timeline)
    assert raised.value.kind == "Io" and "not a regular file" in str(raised.value)
    assert timeline.read_text().startswith(("<svg", "<?xml"))  # the other file is written
    with pytest.raises(TypeError, match="trace is a path"):
        qel.run(app, device(app), "echo", inputs, trace=b"run.json")  # type: ignore[arg-type]
