"""pytest fixtures: `gateway_line`, the host end's device path of a fresh simulator for each
test, and `gateway_trace`, the path of that simulator's trace (in the test's tmp_path).

Enable with `pytest -p gatewaysim.pytest_plugin`, or `pytest_plugins = ["gatewaysim.pytest_plugin"]`
in a conftest.py."""
import pytest

import gatewaysim


@pytest.fixture
def gateway_trace(tmp_path):
    return tmp_path / "gatewaysim-trace.txt"


@pytest.fixture
def gateway_line(gateway_trace):
    with gatewaysim.line(trace=gateway_trace) as device:
        yield device
