"""gatewaysim.line(), a client of `gatewaysim-run --serve`, against the built programs: found
through GATEWAYSIM_BIN when CTest runs these (or on PATH)."""
import os
import signal
import subprocess
import sys
import time

import pytest

import gatewaysim
from helpers import (FIRST_REPLY, REPO, SECOND_REPLY, children, query, simulators, trace_said,
                     wait_until)


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def test_this_build_is_the_one_found():
    # GATEWAYSIM_BIN comes first: an installed gatewaysim is never tested instead.
    folder = os.environ.get("GATEWAYSIM_BIN", "")
    if not folder:
        pytest.skip("GATEWAYSIM_BIN not set")
    for name in ("gatewaysim", "gatewaysim-run"):
        assert gatewaysim.find_program(name) == os.path.join(folder, name)


def test_line_is_a_terminal_named_by_its_path():
    with gatewaysim.line() as device:
        assert isinstance(device, str)
        assert device.startswith("/dev/pts/")
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        try:
            assert os.isatty(fd)
        finally:
            os.close(fd)


def check_nothing_left(fds, pids):
    assert pids, "no simulator was seen running"
    for pid in pids:
        assert not os.path.exists(f"/proc/{pid}"), f"simulator {pid} is still there"
    assert children("gatewaysim-run") == []
    assert open_fds() == fds


def test_nothing_left_after_the_context():
    fds = open_fds()
    with gatewaysim.line() as device:
        pids = simulators()
        assert query(device) == [FIRST_REPLY]
    check_nothing_left(fds, pids)


def test_nothing_left_after_an_exception():
    fds = open_fds()
    pids = []
    with pytest.raises(KeyError):
        with gatewaysim.line():
            pids = simulators()
            raise KeyError("the host's test failed")
    check_nothing_left(fds, pids)


def test_simulator_that_ends_at_once_is_reported():
    fds = open_fds()
    with pytest.raises(gatewaysim.SimulatorError) as raised:
        with gatewaysim.line(simulator="/bin/false"):
            pytest.fail("the context was entered")
    assert str(raised.value) == (
        "gatewaysim-run: the simulator exited with status 1 before it took the line\n"
        "gatewaysim-run: the simulator's trace is empty")
    assert raised.value.status == 125
    assert open_fds() == fds


@pytest.mark.parametrize("block", ["succeeds", "fails"])
def test_simulator_that_dies_in_the_block_fails_it(tmp_path, block):
    trace = tmp_path / "trace.txt"
    with pytest.raises(gatewaysim.SimulatorError) as raised:
        with gatewaysim.line(trace=trace) as device:
            assert query(device) == [FIRST_REPLY]
            (pid,) = simulators()
            os.kill(pid, signal.SIGKILL)
            # Dead, not only signalled, before the block ends.
            assert wait_until(lambda: simulators() == [])
            if block == "fails":
                raise KeyError("the host's test failed")
    # The wrapper's words, its trace's last lines (the reply's) as it shows them.
    assert str(raised.value) == (
        "gatewaysim-run: the simulator was killed by signal 9 (Killed) during the run\n"
        + trace_said(trace))
    assert "Sending data packet:\n" in str(raised.value)
    if block == "fails":
        assert isinstance(raised.value.__cause__, KeyError)
    assert simulators() == []


def test_simulator_not_found(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.delenv("GATEWAYSIM_BIN", raising=False)
    with pytest.raises(gatewaysim.SimulatorError) as raised:
        with gatewaysim.line():
            pytest.fail("the context was entered")
    # From a clone the package is installed nowhere: PATH is the only place.
    assert str(raised.value) == (
        f"gatewaysim-run not found: looked on PATH ({tmp_path}); no folder was named by "
        "--gatewaysim-bin or GATEWAYSIM_BIN")


def test_named_folder_without_gatewaysim_is_refused(monkeypatch, tmp_path):
    # Not silently another gatewaysim (with the 15 s pause) from further down the order; the
    # folder need not hold gatewaysim-run, which is found on PATH here.
    monkeypatch.setenv("PATH", os.environ.get("GATEWAYSIM_BIN", "") + os.pathsep +
                       os.environ["PATH"])
    folder = tmp_path / "quick"
    folder.mkdir()
    with pytest.raises(gatewaysim.SimulatorError) as raised:
        with gatewaysim.line(programs=folder):
            pytest.fail("the context was entered")
    assert str(raised.value) == (
        f"gatewaysim not found in {folder} (the folder named by --gatewaysim-bin or "
        "GATEWAYSIM_BIN)")


def test_trace_is_kept_where_asked(tmp_path):
    trace = tmp_path / "trace.txt"
    with gatewaysim.line(trace=trace) as device:
        assert query(device) == [FIRST_REPLY]
    assert "Sending data packet:\n" in trace.read_text()


def test_faults_seed_and_wire_log_are_the_wrappers(tmp_path):
    wire = tmp_path / "wire.txt"
    with gatewaysim.line(faults=[">split=1"], seed=7, wire=wire) as device:
        assert query(device) == [FIRST_REPLY]
    lines = wire.read_text().splitlines()
    assert [line[11:] for line in lines if line[11:13] == "> "] == [
        "> a5", "> 00", "> 00", "> 70", "> 00"]
    assert "! > split at sent byte 1" in [line[11:] for line in lines]


def test_link_names_the_line_for_the_block(tmp_path):
    link = tmp_path / "ttyGATEWAY"
    with gatewaysim.line(link=link) as device:
        assert os.readlink(link) == device
        assert query(str(link)) == [FIRST_REPLY]
    assert not os.path.lexists(link)


def quick_folder():
    folder = os.environ.get("GATEWAYSIM_QUICK_BIN", "")
    if not folder or not os.access(os.path.join(folder, "gatewaysim"), os.X_OK):
        pytest.skip("no quick-pause build in $GATEWAYSIM_QUICK_BIN")
    return folder


@pytest.mark.parametrize("how", ["simulator", "programs"])
def test_quick_pause_build(monkeypatch, how):
    # The tests' own quick-pause build (GATEWAYSIM_REPLY_PAUSE_MS=20), as a host developer's
    # build of their own would be used: the program itself, or the folder that holds it (which
    # holds no gatewaysim-run: that one is found on PATH).
    folder = quick_folder()
    monkeypatch.setenv("PATH", os.environ.get("GATEWAYSIM_BIN", "") + os.pathsep +
                       os.environ["PATH"])
    given = ({"simulator": os.path.join(folder, "gatewaysim")} if how == "simulator"
             else {"programs": folder})
    started = time.monotonic()
    with gatewaysim.line(**given) as device:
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


@pytest.mark.parametrize("site", ["python3/dist-packages", "python3.11/site-packages"])
def test_programs_found_in_the_documented_order(tmp_path, site):
    # The Debian package's layout, and pip's in a venv or under /usr/local.
    prefix = tmp_path / "usr"
    package_dir = str(prefix / "lib" / site / "gatewaysim")
    beside = fake_program(prefix / "bin")
    on_path = fake_program(tmp_path / "path")
    named = fake_program(tmp_path / "bin")
    environ = {"PATH": str(tmp_path / "path"), "GATEWAYSIM_BIN": str(tmp_path / "bin")}
    find = gatewaysim.find_program
    assert find("gatewaysim", environ, package_dir) == named
    assert find("gatewaysim", environ, package_dir, folder=str(prefix / "bin")) == beside
    os.remove(named)
    assert find("gatewaysim", environ, package_dir) == beside
    # Not installed (a clone's python/gatewaysim): nothing is beside it.
    assert find("gatewaysim", environ, str(tmp_path / "src" / "python" / "gatewaysim")) == on_path
    os.remove(beside)
    assert find("gatewaysim", environ, package_dir) == on_path
    os.remove(on_path)
    assert find("gatewaysim", environ, package_dir) is None
    assert gatewaysim.programs.not_found("gatewaysim", environ, package_dir) == (
        f"gatewaysim not found: looked in {tmp_path / 'bin'} (the folder named by "
        f"--gatewaysim-bin or GATEWAYSIM_BIN), in {prefix / 'bin'} (beside this package), "
        f"on PATH ({tmp_path / 'path'})")


def test_installed_package_finds_the_programs_beside_it(tmp_path):
    # The package copied where the Debian package puts it, under a scratch prefix: it finds the
    # prefix's bin/gatewaysim, whatever PATH says.
    prefix = tmp_path / "usr"
    site = prefix / "lib" / "python3" / "dist-packages"
    (site / "gatewaysim").mkdir(parents=True)
    for name in os.listdir(os.path.join(REPO, "python", "gatewaysim")):
        if name.endswith(".py"):
            source = os.path.join(REPO, "python", "gatewaysim", name)
            (site / "gatewaysim" / name).write_bytes(open(source, "rb").read())
    beside = fake_program(prefix / "bin")
    fake_program(tmp_path / "path")
    environ = dict(os.environ, PATH=str(tmp_path / "path"), PYTHONPATH=str(site))
    environ.pop("GATEWAYSIM_BIN", None)
    out = subprocess.run(
        [sys.executable, "-B", "-c",
         "import gatewaysim; print(gatewaysim.find_program('gatewaysim'))"],
        env=environ, capture_output=True, text=True, timeout=60, check=True, cwd=tmp_path)
    assert out.stdout == beside + "\n"


def test_example_runs_with_the_plugin():
    # As a user runs it from a clone: pytest -p gatewaysim.pytest_plugin examples/test_host.py
    environ = dict(os.environ, PYTHONPATH=os.path.join(REPO, "python"))
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p",
         "gatewaysim.pytest_plugin", os.path.join(REPO, "examples", "test_host.py")],
        env=environ, capture_output=True, text=True, timeout=120, cwd=REPO)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "\n4 passed" in out.stdout
