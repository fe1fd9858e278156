"""The pytest plugin as a host's test suite meets it: each case runs pytest on a host's test
file of its own, with the plugin as a clone enables it (-p), against the built programs."""
import os
import re
import subprocess
import sys

from helpers import REPO

HOST_TESTS = '''
import os, select, signal, time
import pytest
import serial

QUERY = bytes([0xA5, 0x00, 0x00, 0x70, 0x00])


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


def wait_until(condition):
    deadline = time.monotonic() + 10
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.005)
    return condition()


def test_host_fails(gateway_line, gateway_wire):
    assert ask(gateway_line)[:1] == bytes([0x27])
    # The wire log is written beside the line, as it passes.
    assert wait_until(lambda: " < " in gateway_wire.read_text())
    assert False, "the host's own failure"


def test_simulator_dies(gateway_line):
    assert ask(gateway_line)[:1] == bytes([0x27])
    ((wrapper, _),) = children("gatewaysim-run", os.getpid())
    ((simulator, _),) = children("gatewaysim", wrapper)
    os.kill(simulator, signal.SIGKILL)
    # Until the wrapper has said so by its end: the test then passes by itself.
    assert wait_until(lambda: children("gatewaysim-run", os.getpid())[0][1] == "Z")


def test_simulator_killed_as_it_returns(gateway_line):
    assert ask(gateway_line)[:1] == bytes([0x27])
    ((wrapper, _),) = children("gatewaysim-run", os.getpid())
    ((simulator, _),) = children("gatewaysim", wrapper)
    ended = os.pidfd_open(simulator)
    signal.pidfd_send_signal(ended, signal.SIGKILL)
    # Dead before the test returns, and the test returns at once: its wrapper has not yet seen.
    ready = select.poll()
    ready.register(ended, select.POLLIN)
    try:
        assert ready.poll(10000)
    finally:
        os.close(ended)


@pytest.mark.gatewaysim(fault=["<drop=1"])
def test_misspelt_marker(gateway_line):
    pass


def test_no_fixture_of_ours():
    pass
'''


def run_pytest(tmp_path, *arguments, environ=None):
    (tmp_path / "test_host_side.py").write_text(HOST_TESTS)
    environ = dict(os.environ if environ is None else environ,
                   PYTHONPATH=os.path.join(REPO, "python"))
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p",
         "gatewaysim.pytest_plugin", "-rA", *arguments, "test_host_side.py"],
        env=environ, capture_output=True, text=True, timeout=120, cwd=tmp_path)


def section(out, title):
    """The text of the report's section called `title`, up to the next one."""
    found = re.search(r"^-+ " + re.escape(title) + r" -+\n(.*?)(?=^[-=_]{3,} |\Z)", out,
                      re.MULTILINE | re.DOTALL)
    assert found, f"no section '{title}' in:\n{out}"
    return found.group(1)


def test_failing_host_test_shows_the_wire_log_and_the_trace(tmp_path):
    out = run_pytest(tmp_path, "-k", "test_host_fails")
    assert out.returncode == 1, out.stdout + out.stderr
    assert "1 failed, 4 deselected" in out.stdout
    wire_title = re.search(r"^-+ (gatewaysim wire log: last 40 lines of "
                           r".*gatewaysim-wire.txt) -+$", out.stdout, re.MULTILINE)
    assert wire_title, out.stdout
    wire = section(out.stdout, wire_title.group(1))
    assert re.match(r"[0-9]{10} > a5 00 00 70 00\n", wire), wire
    assert re.search(r"^[0-9]{10} < 27", wire, re.MULTILINE), wire
    trace_title = re.search(r"^-+ (gatewaysim trace: last 40 lines of .*gatewaysim-trace.txt) -+$",
                            out.stdout, re.MULTILINE)
    assert trace_title, out.stdout
    trace = section(out.stdout, trace_title.group(1))
    assert trace.startswith("Reading header (4 bytes)...\n"), trace
    assert "Query heard!\n" in trace
    assert "AssertionError: the host's own failure" in out.stdout


def test_simulator_that_dies_fails_the_test_itself(tmp_path):
    out = run_pytest(tmp_path, "-k", "test_simulator_dies")
    assert out.returncode == 1, out.stdout + out.stderr
    # Failed in its call, not passed with an error in its teardown.
    assert "1 failed, 4 deselected" in out.stdout, out.stdout
    assert re.search(r"_ test_simulator_dies _+\ngatewaysim-run: the simulator was killed by "
                     r"signal 9 \(Killed\) during the run\nthe simulator's trace is in "
                     r".*/gatewaysim-trace.txt; its last [0-9]+ lines:\nReading header",
                     out.stdout), out.stdout
    # The trace is in the failure itself; the wire log beside it.
    assert "gatewaysim trace: last 40 lines" not in out.stdout
    section(out.stdout, re.search(r"^-+ (gatewaysim wire log: .*?) -+$", out.stdout,
                                  re.MULTILINE).group(1))
    assert "error" not in out.stdout.splitlines()[-1]


def test_simulator_killed_just_before_the_test_returns_fails_its_call(tmp_path):
    out = run_pytest(tmp_path, "-k", "test_simulator_killed_as_it_returns")
    assert out.returncode == 1, out.stdout + out.stderr
    # The verdict is the call's, from the wrapper's own end: no error in a teardown besides.
    assert re.fullmatch(r"=+ 1 failed, 4 deselected in .* =+", out.stdout.splitlines()[-1]), \
        out.stdout
    assert "ERROR at teardown" not in out.stdout, out.stdout
    assert re.search(r"_ test_simulator_killed_as_it_returns _+\ngatewaysim-run: the simulator "
                     r"was killed by signal 9 \(Killed\) during the run\nthe simulator's trace "
                     r"is in .*/gatewaysim-trace.txt; its last [0-9]+ lines:\nReading header",
                     out.stdout), out.stdout
    assert re.search(r"^FAILED test_host_side.py::test_simulator_killed_as_it_returns( |$)",
                     out.stdout, re.MULTILINE), out.stdout


def test_marker_with_a_key_it_does_not_take_fails_the_test(tmp_path):
    out = run_pytest(tmp_path, "--strict-markers", "-k", "misspelt or no_fixture")
    assert out.returncode == 1, out.stdout + out.stderr
    assert ("_ ERROR at setup of test_misspelt_marker _\n@pytest.mark.gatewaysim takes only "
            "faults=, seed= and simulator=, not fault\n") in re.sub(r"_+", "_", out.stdout), \
        out.stdout
    assert "1 passed, 3 deselected, 1 error" in out.stdout


def test_plugin_does_nothing_unless_its_fixtures_are_used(tmp_path):
    # No programs anywhere, and nothing runs: a test that uses none of its fixtures passes.
    environ = dict(os.environ, PATH="/usr/bin:/bin", GATEWAYSIM_BIN=str(tmp_path / "none"))
    out = run_pytest(tmp_path, "-k", "no_fixture", environ=environ)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "1 passed, 4 deselected" in out.stdout
