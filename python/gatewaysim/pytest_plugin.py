"""pytest's side of gatewaysim, enabled by installing the package (its pytest11 entry point) or,
from a clone, with `-p gatewaysim.pytest_plugin`. It does nothing unless a test uses its
fixtures:

- gatewaysim: the served line (gatewaysim.ServedLine) of a fresh simulator for the test, as the
  test's `@pytest.mark.gatewaysim(faults=[...], seed=N, simulator=PATH, link=PATH, pace=BOOL)`
  marker says; its exchange() is what has passed on the line so far, as events;
- gateway_line: that line's host end's device path;
- gateway_trace, gateway_wire: the paths of that simulator's trace and of the line's wire log,
  both always recorded in the test's tmp_path, as the event record is.

A test that used the line and failed shows the faults and seed in effect and the last 40 lines
of the wire log, the trace and the event record in its report; one whose simulator died during
its call fails. The line lives until the gatewaysim fixture's own teardown, after every fixture
that uses it. --gatewaysim-bin DIR (or the ini key gatewaysim_bin) names the folder holding the
programs, a quick-pause build, say."""
from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Generator, Iterator, Optional

import pytest

import gatewaysim as package
from gatewaysim.served_line import (DEFAULT_SEED, TRACE_LINES, ServedLine, SimulatorError,
                                    find_programs, last_lines)

_MARKER = "gatewaysim"
_MARKER_KEYS = ("faults", "seed", "simulator", "link", "pace")
_SERVED = pytest.StashKey[ServedLine]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("gatewaysim")
    group.addoption("--gatewaysim-bin", metavar="DIR", default=None,
                    help="the folder holding gatewaysim's programs (a quick-pause build, say); "
                         "ahead of $GATEWAYSIM_BIN and the gatewaysim_bin ini key")
    parser.addini("gatewaysim_bin", "the folder holding gatewaysim's programs, relative to the "
                                    "ini file (below --gatewaysim-bin and $GATEWAYSIM_BIN)")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{_MARKER}(faults=(), seed=None, simulator=None, link=None, pace=True): the line's "
        "simulator for the test: faults in gatewaysim-run's --fault form ('<flip=0.01'), the "
        "seed their chances are drawn from, a program to run instead of gatewaysim, a link to "
        "the host end (relative to tmp_path), pace=False for --no-pace")


def _programs(config: pytest.Config) -> tuple[Optional[str], Optional[str]]:
    """The folder the user named, in the order they are asked, and where it was named: (None,
    None) when none was."""
    named = config.getoption("gatewaysim_bin")
    if named:
        return os.path.abspath(named), "the folder named by --gatewaysim-bin"
    if os.environ.get("GATEWAYSIM_BIN"):
        return os.environ["GATEWAYSIM_BIN"], "the folder named by GATEWAYSIM_BIN"
    from_ini = config.getini("gatewaysim_bin")
    if from_ini:
        base = config.inipath.parent if config.inipath is not None else config.rootpath
        where = config.inipath if config.inipath is not None else "the ini file"
        return str(base / from_ini), f"the folder named by gatewaysim_bin in {where}"
    return None, None


def _is_path(value: object) -> bool:
    return isinstance(value, (str, os.PathLike)) and os.fspath(value) != ""


# What each key of the marker takes, and how it is said when a test gives something else.
_MARKER_VALUES: dict[str, tuple[Callable[[Any], bool], str]] = {
    "faults": (lambda value: isinstance(value, (list, tuple))
               and all(isinstance(fault, str) for fault in value),
               "a list of --fault texts such as ['<split=1']"),
    "seed": (lambda value: isinstance(value, int) and not isinstance(value, bool), "an int"),
    "simulator": (_is_path, "a path"),
    "link": (_is_path, "a path"),
    "pace": (lambda value: isinstance(value, bool), "True or False"),
}


def _marked(node: pytest.Item, tmp_path: Path) -> dict[str, Any]:
    """The marker's keys, checked: a mistake fails the test's setup in one line."""
    marker = node.get_closest_marker(_MARKER)
    if marker is None:
        return {}
    unknown = sorted(set(marker.kwargs) - set(_MARKER_KEYS))
    if marker.args or unknown:
        given = [repr(arg) for arg in marker.args] + unknown
        pytest.fail(f"@pytest.mark.{_MARKER} takes only faults=, seed=, simulator=, link= and "
                    f"pace=, not {', '.join(given)}", pytrace=False)
    for key, value in marker.kwargs.items():
        good, wanted = _MARKER_VALUES[key]
        if not good(value):
            pytest.fail(f"@pytest.mark.{_MARKER}: {key}= takes {wanted}, not {value!r}",
                        pytrace=False)
    options = dict(marker.kwargs)
    if "link" in options:
        options["link"] = tmp_path / options["link"]
    return options


@pytest.fixture
def gateway_trace(tmp_path: Path) -> Path:
    """The path of the simulator's trace, gatewaysim-trace.txt in the test's tmp_path."""
    return tmp_path / "gatewaysim-trace.txt"


@pytest.fixture
def gateway_wire(tmp_path: Path) -> Path:
    """The path of the line's wire log, gatewaysim-wire.txt in the test's tmp_path."""
    return tmp_path / "gatewaysim-wire.txt"


@pytest.fixture
def gatewaysim(request: pytest.FixtureRequest, tmp_path: Path, gateway_trace: Path,
               gateway_wire: Path) -> Iterator[ServedLine]:
    """The test's line (a gatewaysim.ServedLine): .device, .exchange() the events so far."""
    # It lives until this fixture's own teardown, after every fixture that uses it: a simulator
    # that ends after the test's call is an error there.
    options = _marked(request.node, tmp_path)
    folder, named = _programs(request.config)
    # Failed outside the handler, so that the one line is not shown twice, as the cause of
    # pytest's own failure.
    said = None
    try:
        _, options["simulator"] = find_programs(options.get("simulator"), folder, named)
    except SimulatorError as error:
        said = str(error)
    if said is not None:
        pytest.fail(said, pytrace=False)
    served = None
    try:
        with package.serve(trace=gateway_trace, wire=gateway_wire,
                           events=tmp_path / "gatewaysim-events.jsonl", programs=folder,
                           **options) as served:
            request.node.stash[_SERVED] = served
            yield served
    except SimulatorError as error:
        # Once the test's own failure, not a second one in its teardown.
        if served is None or not served.reported:
            said = str(error)
    if said is not None:
        pytest.fail(said, pytrace=False)


@pytest.fixture
def gateway_line(gatewaysim: ServedLine) -> str:
    """The host end's device path of the test's line (the gatewaysim fixture's)."""
    return gatewaysim.device


def _death(served: ServedLine) -> Optional[SimulatorError]:
    """The SimulatorError of a simulator that has ended, as the wrapper says when asked to sync
    (or by its own end, when it is gone too), or None while it runs."""
    try:
        state = served.sync()
    except SimulatorError as error:
        return error
    if state is None:
        return served.gone() or SimulatorError("gatewaysim-run ended during the test")
    return served.died()


def _line_said(served: ServedLine) -> str:
    faults = ", ".join(served.faults) if served.faults else "none"
    seed = (f"{served.seed}" if served.seed is not None
            else f"{DEFAULT_SEED} (gatewaysim-run's default)")
    pace = "on" if served.pace else "off (--no-pace)"
    said = f"faults: {faults}\nseed: {seed}\npace: {pace}\n"
    # A record that dropped some of the line is no proof of what it does not show.
    lost = {name: count for name, count in served.dropped.items()
            if any(count.get(unit) for unit in ("bytes", "units"))}
    if lost:
        said += "dropped: " + ", ".join(
            f"{name} {count.get('bytes', 0)} bytes in {count.get('units', 0)} units"
            for name, count in sorted(lost.items())) + "\n"
    return said


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(
        item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    outcome = yield
    served = item.stash.get(_SERVED, None)
    if served is None or call.when != "call":
        return
    report = outcome.get_result()
    shown = [("wire log", served.wire), ("trace", served.trace), ("events", served.events)]
    # The verdict is the call's: a simulator that died in it, even just before the test
    # returned, fails the call itself. The sync also makes the records whole for the report.
    failure = _death(served)
    if failure is not None:
        if report.passed:
            # Host software tested against a dead simulator has not passed. The failure shows
            # the trace's last lines already.
            report.outcome = "failed"
            report.longrepr = str(failure)
            shown.remove(("trace", served.trace))
        else:
            report.sections.append(("gatewaysim-run", str(failure)))
        served.reported = True
    if report.failed:
        report.sections.append(("gatewaysim line", _line_said(served)))
        for name, path in shown:
            report.sections.append(
                (f"gatewaysim {name}: last {TRACE_LINES} lines of {path}",
                 last_lines(path) or "(empty)\n"))
