"""pytest's side of gatewaysim, enabled by installing the package (its pytest11 entry point) or,
from a clone, with `-p gatewaysim.pytest_plugin`. It does nothing unless a test uses its
fixtures:

- gateway_line: the host end's device path of a fresh simulator for the test, as the test's
  `@pytest.mark.gatewaysim(faults=[...], seed=N, simulator=PATH)` marker says;
- gateway_trace, gateway_wire: the paths of that simulator's trace and of the line's wire log,
  both always recorded in the test's tmp_path.

A test that used gateway_line and failed shows the last 40 lines of both in its report; one
whose simulator died fails. The line ends with the test's call (its wrapper's end is what says
whether the simulator outlived it), so other fixtures' teardowns find it gone. --gatewaysim-bin DIR (or the ini key gatewaysim_bin) names the
folder holding the programs, a quick-pause build, say."""
import os

import pytest

import gatewaysim
from gatewaysim.served_line import TRACE_LINES, last_lines

_MARKER = "gatewaysim"
_MARKER_KEYS = ("faults", "seed", "simulator")
_SERVED = pytest.StashKey()


def pytest_addoption(parser):
    group = parser.getgroup("gatewaysim")
    group.addoption("--gatewaysim-bin", metavar="DIR", default=None,
                    help="the folder holding gatewaysim's programs (a quick-pause build, say); "
                         "ahead of $GATEWAYSIM_BIN and the gatewaysim_bin ini key")
    parser.addini("gatewaysim_bin", "the folder holding gatewaysim's programs, relative to the "
                                    "ini file (below --gatewaysim-bin and $GATEWAYSIM_BIN)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        f"{_MARKER}(faults=(), seed=None, simulator=None): gateway_line's simulator for the "
        "test: faults in gatewaysim-run's --fault form ('<flip=0.01'), the seed their chances "
        "are drawn from, a program to run instead of gatewaysim")


def _programs(config):
    """The folder the user named, in the order they are asked: None when none."""
    named = config.getoption("gatewaysim_bin")
    if named:
        return os.path.abspath(named)
    if os.environ.get("GATEWAYSIM_BIN"):
        return os.environ["GATEWAYSIM_BIN"]
    from_ini = config.getini("gatewaysim_bin")
    if from_ini:
        base = config.inipath.parent if config.inipath is not None else config.rootpath
        return str(base / from_ini)
    return None


def _marked(node):
    marker = node.get_closest_marker(_MARKER)
    if marker is None:
        return {}
    unknown = sorted(set(marker.kwargs) - set(_MARKER_KEYS))
    if marker.args or unknown:
        given = [repr(arg) for arg in marker.args] + unknown
        pytest.fail(f"@pytest.mark.{_MARKER} takes only faults=, seed= and simulator=, not "
                    f"{', '.join(given)}", pytrace=False)
    return dict(marker.kwargs)


@pytest.fixture
def gateway_trace(tmp_path):
    return tmp_path / "gatewaysim-trace.txt"


@pytest.fixture
def gateway_wire(tmp_path):
    return tmp_path / "gatewaysim-wire.txt"


@pytest.fixture
def gateway_line(request, gateway_trace, gateway_wire):
    served = None
    try:
        with gatewaysim.serve(trace=gateway_trace, wire=gateway_wire,
                              programs=_programs(request.config), **_marked(request.node)) as served:
            request.node.stash[_SERVED] = served
            yield served.device
    except gatewaysim.SimulatorError:
        # Already the test's own failure: not a second one in its teardown.
        if served is None or not served.reported:
            raise


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    served = item.stash.get(_SERVED, None)
    if served is None or call.when != "call":
        return
    report = outcome.get_result()
    shown = [("wire log", served.wire), ("trace", served.trace)]
    # The line ends with the test's call, so that a simulator that died in it, even just before
    # the test returned, fails the call itself. The fixture's teardown then finds it ended.
    failure = served.end()
    if failure is not None:
        if report.passed:
            # Host software tested against a dead simulator has not passed. The failure shows
            # the trace's last lines already.
            report.outcome = "failed"
            report.longrepr = str(failure)
            shown = shown[:1]
        else:
            report.sections.append(("gatewaysim-run", str(failure)))
        served.reported = True
    if report.failed:
        for name, path in shown:
            report.sections.append(
                (f"gatewaysim {name}: last {TRACE_LINES} lines of {path}",
                 last_lines(path) or "(empty)\n"))
