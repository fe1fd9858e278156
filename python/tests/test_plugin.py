"""The pytest plugin as a host's test suite meets it: each case runs pytest (pytester, in a
process of its own) on a host's test file, with the plugin as a clone enables it (-p), against
the built programs."""
import json
import os
import re

import pytest

from helpers import REPO

HOST_TESTS = '''
import os, select, signal, time
import pytest
import serial

QUERY = bytes([0xA5, 0x00, 0x00, 0x70, 0x00])
UNITS = ("query", "ack", "data", "packet", "outside")


def ask(device):
    with serial.Serial(device, 9600, rtscts=True, timeout=20, exclusive=True) as port:
        port.write(QUERY)
        return port.read(20)


def children(name, parent):
    found = []
    for entry in os.listdir("/proc"):
        try:
            text = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        rest = text[text.rindex(")") + 2:].split()
        if text[text.index("(") + 1:text.rindex(")")] == name and int(rest[1]) == parent:
            found.append((int(entry), rest[0]))
    return found


def kill_the_simulator():
    """Kills the line's simulator and returns once it is dead, whether or not its wrapper has
    seen."""
    ((wrapper, _),) = children("gatewaysim-run", os.getpid())
    ((simulator, _),) = children("gatewaysim", wrapper)
    ended = os.pidfd_open(simulator)
    try:
        signal.pidfd_send_signal(ended, signal.SIGKILL)
        ready = select.poll()
        ready.register(ended, select.POLLIN)
        assert ready.poll(10000)
    finally:
        os.close(ended)


@pytest.mark.gatewaysim(faults=[">split=2", "<delay=1-3"], seed=41)
def test_host_fails(gateway_line):
    assert ask(gateway_line)[:1] == bytes([0x27])
    assert False, "the host's own failure"


@pytest.mark.gatewaysim(faults=[">split=2", "<delay=1-3"], seed=7)
def test_one_query_and_one_data_packet(gatewaysim):
    assert ask(gatewaysim.device)[:1] == bytes([0x27])
    units = [event for event in gatewaysim.exchange() if event["kind"] in UNITS]
    assert [(unit["dir"], unit["kind"]) for unit in units] == [
        (">", "query"), ("<", "ack"), ("<", "data")]
    assert units[0]["raw"] == "a5 00 00 70 00"
    assert units[2]["moteid"] == 41


def test_simulator_dies(gateway_line):
    assert ask(gateway_line)[:1] == bytes([0x27])
    kill_the_simulator()


@pytest.fixture
def host(gateway_line):
    port = serial.Serial(gateway_line, 9600, rtscts=True, timeout=20, exclusive=True)
    yield port
    # The line is still there for a fixture built on it.
    port.flush()
    port.reset_input_buffer()
    port.close()


def test_host_fixture_tears_down_on_a_live_line(host):
    host.write(QUERY)
    assert host.read(20)[:1] == bytes([0x27])


@pytest.fixture
def dies_after_the_test(gatewaysim):
    yield gatewaysim
    kill_the_simulator()


def test_simulator_dies_after_the_call(dies_after_the_test):
    assert ask(dies_after_the_test.device)[:1] == bytes([0x27])


@pytest.mark.gatewaysim(link="ttyGATEWAY")
def test_link_in_tmp_path(gatewaysim, tmp_path):
    assert gatewaysim.link == str(tmp_path / "ttyGATEWAY")
    assert os.readlink(tmp_path / "ttyGATEWAY") == gatewaysim.device


@pytest.mark.gatewaysim(pace=False)
def test_unpaced(gatewaysim):
    ((wrapper, _),) = children("gatewaysim-run", os.getpid())
    assert "--no-pace" in open(f"/proc/{wrapper}/cmdline").read().split("\\0")
    assert gatewaysim.pace is False


def test_paced(gatewaysim):
    ((wrapper, _),) = children("gatewaysim-run", os.getpid())
    assert "--no-pace" not in open(f"/proc/{wrapper}/cmdline").read().split("\\0")


def test_no_fixture_of_ours():
    pass
'''

MARKED = '''
import pytest

@pytest.mark.gatewaysim({marker})
def test_marked(gateway_line):
    pass
'''


@pytest.fixture
def host_suite(pytester, monkeypatch):
    """Runs pytest on the host's tests with the clone's plugin: the RunResult."""
    monkeypatch.setenv("PYTHONPATH", os.path.join(REPO, "python"))
    pytester.makepyfile(test_host_side=HOST_TESTS)

    def run(*arguments):
        return pytester.runpytest_subprocess("-p", "no:cacheprovider", "-p",
                                             "gatewaysim.pytest_plugin", "-rA", *arguments,
                                             timeout=120)
    return run


def section(out, title):
    """The text of the report's section called `title`, up to the next one."""
    # Up to the next title: pytest pads each with at least one "-", or "=" and "_" for its own.
    found = re.search(r"^-+ " + re.escape(title) + r" -+\n(.*?)(?=^-+ .* -+$|^[=_]{3,}|\Z)", out,
                      re.MULTILINE | re.DOTALL)
    assert found, f"no section '{title}' in:\n{out}"
    return found.group(1)


def titled(out, pattern):
    found = re.search(r"^-+ (" + pattern + r") -+$", out, re.MULTILINE)
    assert found, out
    return section(out, found.group(1))


def test_failing_host_test_shows_the_line_the_wire_log_the_trace_and_the_events(host_suite):
    result = host_suite("-k", "test_host_fails")
    out = result.stdout.str()
    result.assert_outcomes(failed=1, deselected=8)
    assert section(out, "gatewaysim line") == (
        "faults: >split=2, <delay=1-3\nseed: 41\npace: on\n")
    wire = titled(out, r"gatewaysim wire log: last 40 lines of .*gatewaysim-wire.txt")
    assert re.match(r"[0-9]{10} > a5 00\n", wire), wire
    assert re.search(r"^[0-9]{10} < 27", wire, re.MULTILINE), wire
    trace = titled(out, r"gatewaysim trace: last 40 lines of .*gatewaysim-trace.txt")
    assert trace.startswith("Reading header (4 bytes)...\n"), trace
    assert "Query heard!\n" in trace
    # The query, split on the way, is still seen whole, and the reply after it.
    events = [json.loads(line) for line in titled(
        out, r"gatewaysim events: last 40 lines of .*gatewaysim-events.jsonl").splitlines()]
    assert events[0]["kind"] == "start" and events[0]["t"] == 0, events
    assert [(event["fault"], event["byte"]) for event in events
            if event["kind"] == "fault" and event["dir"] == ">"] == [("split", 2), ("split", 4)]
    assert [(event["dir"], event["kind"], event["raw"][:14]) for event in events
            if event["kind"] in ("query", "ack", "data")] == [
        (">", "query", "a5 00 00 70 00"), ("<", "ack", "27"), ("<", "data", "a5 00 00 00 0e")]
    assert "AssertionError: the host's own failure" in out


@pytest.mark.parametrize("selected, passed", [
    # The host's exchange as data, with no sleep: one query, one data packet from mote 41.
    ("test_one_query_and_one_data_packet", 1),
    # A fixture of the host's own, built on the line, tears down while the line still lives.
    ("test_host_fixture_tears_down_on_a_live_line", 1),
    ("test_link_in_tmp_path", 1),
    ("test_unpaced or test_paced", 2),
])
def test_host_tests_that_pass(host_suite, selected, passed):
    result = host_suite("-k", selected)
    result.assert_outcomes(passed=passed, deselected=9 - passed)


def test_simulator_that_dies_fails_the_test_itself(host_suite):
    result = host_suite("-k", "test_simulator_dies and not after")
    out = result.stdout.str()
    # Failed in its call, not passed with an error in its teardown, though it died just as the
    # test returned: the sync that gives the verdict hears of it.
    result.assert_outcomes(failed=1, deselected=8)
    assert "ERROR at teardown" not in out, out
    assert re.search(r"_ test_simulator_dies _+\ngatewaysim-run: the simulator was killed by "
                     r"signal 9 \(Killed\) during the run\ngatewaysim-run: the simulator's "
                     r"trace is in "
                     r".*/gatewaysim-trace.txt; its last [0-9]+ lines:\nReading header",
                     out), out
    # The trace is in the failure itself; the wire log beside it.
    assert "gatewaysim trace: last 40 lines" not in out
    titled(out, r"gatewaysim wire log: .*?")
    assert re.search(r"^FAILED test_host_side.py::test_simulator_dies( |$)", out,
                     re.MULTILINE), out


def test_simulator_that_dies_after_the_call_is_an_error_in_the_teardown(host_suite):
    result = host_suite("-k", "test_simulator_dies_after_the_call")
    out = result.stdout.str()
    result.assert_outcomes(passed=1, errors=1, deselected=8)
    said = "gatewaysim-run: the simulator was killed by signal 9 (Killed) during the run\n"
    assert re.search(r"_ ERROR at teardown of test_simulator_dies_after_the_call _+\n"
                     + re.escape(said), out), out
    assert out.count(said) == 1, out


@pytest.mark.parametrize("marker, said", [
    ("fault=['<drop=1']", " takes only faults=, seed=, simulator=, link= and pace=, not fault"),
    ("'<drop=1'", " takes only faults=, seed=, simulator=, link= and pace=, not '<drop=1'"),
    ("faults='<drop=1'",
     ": faults= takes a list of --fault texts such as ['<split=1'], not '<drop=1'"),
    ("faults=[1]", ": faults= takes a list of --fault texts such as ['<split=1'], not [1]"),
    ("seed='7'", ": seed= takes an int, not '7'"),
    ("seed=True", ": seed= takes an int, not True"),
    ("simulator=3", ": simulator= takes a path, not 3"),
    ("link=None", ": link= takes a path, not None"),
    ("pace='no'", ": pace= takes True or False, not 'no'"),
    ("pace=1", ": pace= takes True or False, not 1"),
])
def test_bad_marker_errors_the_test_in_one_line(pytester, monkeypatch, marker, said):
    monkeypatch.setenv("PYTHONPATH", os.path.join(REPO, "python"))
    pytester.makepyfile(test_marked=MARKED.format(marker=marker))
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-p",
                                           "gatewaysim.pytest_plugin", "--strict-markers",
                                           timeout=120)
    out = result.stdout.str()
    result.assert_outcomes(errors=1)
    assert re.search(r"_ ERROR at setup of test_marked _+\n"
                     + re.escape("@pytest.mark.gatewaysim" + said) + "\n", out), out
    # One line, not a traceback.
    assert "Traceback" not in out and "def test_marked" not in out, out


@pytest.mark.parametrize("named", ["option", "variable", "ini key"])
def test_missing_program_errors_the_test_in_one_line(pytester, monkeypatch, tmp_path, named):
    monkeypatch.setenv("PYTHONPATH", os.path.join(REPO, "python"))
    # gatewaysim-run is found on PATH; the folder named has no gatewaysim.
    monkeypatch.setenv("PATH", os.environ.get("GATEWAYSIM_BIN", "") + os.pathsep +
                       os.environ["PATH"])
    monkeypatch.delenv("GATEWAYSIM_BIN", raising=False)
    empty = pytester.path / "empty"
    empty.mkdir()
    pytester.makepyfile(test_marked=MARKED.format(marker=""))
    arguments = []
    if named == "option":
        arguments, where = ["--gatewaysim-bin", str(empty)], "--gatewaysim-bin"
    elif named == "variable":
        monkeypatch.setenv("GATEWAYSIM_BIN", str(empty))
        where = "GATEWAYSIM_BIN"
    else:
        pytester.makeini("[pytest]\ngatewaysim_bin = empty\n")
        where = f"gatewaysim_bin in {pytester.path / 'tox.ini'}"
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-p",
                                           "gatewaysim.pytest_plugin", *arguments, timeout=120)
    out = result.stdout.str()
    result.assert_outcomes(errors=1)
    said = f"gatewaysim not found in {empty} (the folder named by {where})\n"
    assert re.search(r"_ ERROR at setup of test_marked _+\n" + re.escape(said), out), out
    # Said once, not again as the cause of pytest's failure.
    assert "Traceback" not in out and out.count(said) == 1, out


def test_plugin_does_nothing_unless_its_fixtures_are_used(host_suite, monkeypatch, tmp_path):
    # No programs anywhere, and nothing runs: a test that uses none of its fixtures passes.
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    monkeypatch.setenv("GATEWAYSIM_BIN", str(tmp_path / "none"))
    result = host_suite("-k", "no_fixture")
    result.assert_outcomes(passed=1, deselected=8)
