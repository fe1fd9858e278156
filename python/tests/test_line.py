"""gatewaysim.line() and the gateway_line fixture, against the built simulator: found through
GATEWAYSIM_BIN when CTest runs these (or on PATH)."""
import os
import subprocess
import sys
import threading
import time

import pytest
import serial  # pyserial

import gatewaysim

QUERY = bytes([0xA5, 0x00, 0x00, 0x70, 0x00])
FIRST_REPLY = bytes.fromhex("27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00")
SECOND_REPLY = bytes.fromhex("27 a5 00 00 00 0e d4 02 01 40 00 02 3e 00 03 3a 00 04 4e 00")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def query(device, replies=1):
    with serial.Serial(device, 9600, rtscts=True, timeout=20, exclusive=True) as port:
        got = []
        for _ in range(replies):
            port.write(QUERY)
            got.append(port.read(len(FIRST_REPLY)))
        return got


def children(name="gatewaysim"):
    """This process's children called `name`, by pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        ppid = int(text[text.rindex(")") + 2:].split()[1])
        if ppid == os.getpid() and comm == name:
            found.append(int(entry))
    return found


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def test_this_build_is_the_one_found():
    # PATH comes before GATEWAYSIM_BIN: an installed gatewaysim would be tested instead.
    folder = os.environ.get("GATEWAYSIM_BIN", "")
    if not folder:
        pytest.skip("GATEWAYSIM_BIN not set")
    found = gatewaysim.find_program("gatewaysim")
    assert found == os.path.join(folder, "gatewaysim"), (
        f"{found} comes before $GATEWAYSIM_BIN: these tests would run it, not {folder}'s")


def test_fixture_first_reply_is_exact(gateway_line, gateway_trace):
    assert query(gateway_line) == [FIRST_REPLY]
    # The trace is written as it happens; the reply's lines follow the query's at once.
    deadline = time.monotonic() + 10
    while "len        = 14" not in gateway_trace.read_text() and time.monotonic() < deadline:
        time.sleep(0.01)
    trace = gateway_trace.read_text()
    assert "Query heard!\n" in trace
    assert "  from moteid:\t41\n" in trace


def test_line_is_a_terminal_named_by_its_path():
    with gatewaysim.line() as device:
        assert isinstance(device, str)
        assert device.startswith("/dev/pts/")
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        try:
            assert os.isatty(fd)
        finally:
            os.close(fd)


def check_nothing_left(fds, threads, pids):
    assert pids, "no simulator was seen running"
    for pid in pids:
        assert not os.path.exists(f"/proc/{pid}"), f"simulator {pid} is still there"
    assert children() == []
    assert open_fds() == fds
    assert threading.active_count() == threads


def test_nothing_left_after_the_context():
    fds, threads = open_fds(), threading.active_count()
    with gatewaysim.line() as device:
        pids = children()
        assert query(device) == [FIRST_REPLY]
    check_nothing_left(fds, threads, pids)


def test_nothing_left_after_an_exception():
    fds, threads = open_fds(), threading.active_count()
    pids = []
    with pytest.raises(KeyError):
        with gatewaysim.line():
            pids = children()
            raise KeyError("the host's test failed")
    check_nothing_left(fds, threads, pids)


def test_simulator_that_ends_at_once_is_reported(tmp_path):
    fds, threads = open_fds(), threading.active_count()
    with pytest.raises(gatewaysim.SimulatorError,
                       match=r"ended before it set up its line \(status 1\)"):
        with gatewaysim.line(simulator="/bin/false"):
            pytest.fail("the context was entered")
    assert open_fds() == fds
    assert threading.active_count() == threads


def test_simulator_not_found(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setenv("GATEWAYSIM_BIN", str(tmp_path))
    with pytest.raises(gatewaysim.SimulatorError, match="gatewaysim not found"):
        with gatewaysim.line():
            pytest.fail("the context was entered")


def test_trace_is_kept_where_asked(tmp_path):
    trace = tmp_path / "trace.txt"
    with gatewaysim.line(trace=trace) as device:
        assert query(device) == [FIRST_REPLY]
    assert "Sending data packet:\n" in trace.read_text()


def test_quick_pause_build_through_simulator():
    # The tests' own quick-pause build (GATEWAYSIM_REPLY_PAUSE_MS=20), as a host developer's
    # build of their own would be used.
    folder = os.environ.get("GATEWAYSIM_BIN", "")
    quick = os.path.join(folder, "gatewaysim_short_pause")
    if not folder or not os.access(quick, os.X_OK):
        pytest.skip("no gatewaysim_short_pause in $GATEWAYSIM_BIN")
    started = time.monotonic()
    with gatewaysim.line(simulator=quick) as device:
        assert query(device, replies=2) == [FIRST_REPLY, SECOND_REPLY]
    assert time.monotonic() - started < 10


def test_simulator_ignores_its_arguments(tmp_path):
    # gatewaysim --help is gatewaysim: no usage text, the same line and the same first reply.
    wrapper = tmp_path / "gatewaysim-with-arguments"
    wrapper.write_text(f"#!/bin/sh\nexec '{gatewaysim.find_program('gatewaysim')}' --help -x 1\n")
    wrapper.chmod(0o755)
    trace = tmp_path / "trace.txt"
    with gatewaysim.line(trace=trace, simulator=str(wrapper)) as device:
        assert query(device) == [FIRST_REPLY]
    assert trace.read_text().startswith("Reading header (4 bytes)...\n")


def fake_program(folder, name="gatewaysim"):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return str(path)


def test_programs_found_in_the_documented_order(tmp_path):
    prefix = tmp_path / "usr"
    package_dir = str(prefix / "lib" / "python3" / "dist-packages" / "gatewaysim")
    beside = fake_program(prefix / "bin")
    on_path = fake_program(tmp_path / "path")
    from_bin = fake_program(tmp_path / "bin")
    environ = {"PATH": str(tmp_path / "path"), "GATEWAYSIM_BIN": str(tmp_path / "bin")}
    find = gatewaysim.find_program
    assert find("gatewaysim", environ, package_dir) == beside
    # Not installed as the Debian package lays it out: nothing is beside it.
    assert find("gatewaysim", environ, str(tmp_path / "src" / "python" / "gatewaysim")) == on_path
    os.remove(beside)
    assert find("gatewaysim", environ, package_dir) == on_path
    os.remove(on_path)
    assert find("gatewaysim", environ, package_dir) == from_bin
    os.remove(from_bin)
    assert find("gatewaysim", environ, package_dir) is None


def test_installed_package_finds_the_programs_beside_it(tmp_path):
    # The package copied where the Debian package puts it, under a scratch prefix: it finds the
    # prefix's bin/gatewaysim, whatever PATH and GATEWAYSIM_BIN say.
    prefix = tmp_path / "usr"
    site = prefix / "lib" / "python3" / "dist-packages"
    (site / "gatewaysim").mkdir(parents=True)
    for name in ("__init__.py", "null_modem.py", "programs.py", "pytest_plugin.py"):
        source = os.path.join(REPO, "python", "gatewaysim", name)
        (site / "gatewaysim" / name).write_bytes(open(source, "rb").read())
    beside = fake_program(prefix / "bin")
    fake_program(tmp_path / "path")
    environ = dict(os.environ, PATH=str(tmp_path / "path"), GATEWAYSIM_BIN=str(tmp_path / "path"),
                   PYTHONPATH=str(site))
    out = subprocess.run(
        [sys.executable, "-c", "import gatewaysim; print(gatewaysim.find_program('gatewaysim'))"],
        env=environ, capture_output=True, text=True, timeout=60, check=True, cwd=tmp_path)
    assert out.stdout == beside + "\n"


def test_example_runs_with_the_plugin():
    # As a user runs it: pytest -p gatewaysim.pytest_plugin examples/test_host.py
    environ = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python"))
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p",
         "gatewaysim.pytest_plugin", os.path.join(REPO, "examples", "test_host.py")],
        env=environ, capture_output=True, text=True, timeout=120, cwd=REPO)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "\n2 passed" in out.stdout
