"""The package as a venv user installs it: a fresh venv on Debian's python3 with its
system-wide packages (pyserial, pytest, setuptools, wheel), the package installed with pip,
offline, and a host's test file run with no -p and no conftest: the entry point enables the
plugin, whose marker puts a fault on the line, whose gatewaysim fixture's exchange shows what
passed, and whose --gatewaysim-bin picks the quick-pause build."""
import os
import shutil
import subprocess

import pytest

from helpers import PYTHON, REPO

HOST_TEST = '''
import time

import pytest
import serial

QUERY = bytes([0xA5, 0x00, 0x00, 0x70, 0x00])
REPLIES = [bytes.fromhex("27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00"),
           bytes.fromhex("27 a5 00 00 00 0e d4 02 01 40 00 02 3e 00 03 3a 00 04 4e 00")]


@pytest.mark.gatewaysim(faults=[">split=2"], seed=7)
def test_two_queries_in_a_quick_pause(gatewaysim, gateway_wire):
    started = time.monotonic()
    with serial.Serial(gatewaysim.device, 9600, rtscts=True, timeout=20, exclusive=True) as port:
        for reply in REPLIES:
            port.write(QUERY)
            assert port.read(len(reply)) == reply
    # Not the 15 s pause between them.
    assert time.monotonic() - started < 10
    events = gatewaysim.exchange()
    units = [(event["dir"], event["kind"]) for event in events
             if event["kind"] in ("query", "ack", "data", "packet", "outside")]
    assert units == [(">", "query"), ("<", "ack"), ("<", "data")] * 2
    assert {event["fault"] for event in events if event["kind"] == "fault"} == {"split"}
    # The wire log holds every byte delivered before the exchange, as the record does.
    sent = [line[11:] for line in gateway_wire.read_text().splitlines() if line[11:13] == "> "]
    assert sent[:3] == ["> a5 00", "> 00 70", "> 00"]


def test_without_the_fixtures():
    pass
'''


def test_pip_installs_the_package_into_a_venv(tmp_path):
    build, quick = os.environ.get("GATEWAYSIM_BIN"), os.environ.get("GATEWAYSIM_QUICK_BIN")
    if not build or not quick:
        pytest.skip("GATEWAYSIM_BIN and GATEWAYSIM_QUICK_BIN not set")
    # A copy: pip builds in the folder it is given, and the source tree stays as it is.
    source = tmp_path / "source"
    shutil.copytree(os.path.join(REPO, "python"), source,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    # Nothing of the clone's, and nothing from a package index.
    environ = {key: value for key, value in os.environ.items()
               if key not in ("PYTHONPATH", "GATEWAYSIM_BIN", "PIP_INDEX_URL")}
    environ.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                   PIP_CACHE_DIR=str(tmp_path / "pip-cache"), HOME=str(tmp_path))

    def run(*arguments, cwd=tmp_path):
        out = subprocess.run(arguments, env=environ, cwd=cwd, capture_output=True, text=True,
                             timeout=240)
        assert out.returncode == 0, f"{arguments}:\n{out.stdout}{out.stderr}"
        return out.stdout

    run(PYTHON, "-m", "venv", "--system-site-packages", str(venv))
    python = str(venv / "bin" / "python")
    run(python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", str(source))
    version = run(python, "-c", "import importlib.metadata as m; print(m.version('gatewaysim'))")
    assert version == os.environ.get("GATEWAYSIM_VERSION", "1.0.0") + "\n"
    installed = run(python, "-c", "import gatewaysim; print(gatewaysim.__file__)")
    assert installed.startswith(str(venv)), installed
    host = tmp_path / "host"
    host.mkdir()
    (host / "test_host_quick.py").write_text(HOST_TEST)
    # gatewaysim-run from PATH (this build's); gatewaysim from the named folder, ahead of the
    # 15 s one beside gatewaysim-run on PATH.
    environ["PATH"] = os.pathsep.join([str(venv / "bin"), build, "/usr/bin", "/bin"])
    out = run(python, "-m", "pytest", "-p", "no:cacheprovider", "--strict-markers", "-rA",
              "--gatewaysim-bin", quick, "test_host_quick.py", cwd=host)
    assert "2 passed" in out.splitlines()[-1], out
    # The same folder named in the ini file instead, relative to it.
    (host / "quick").symlink_to(quick)
    (host / "pytest.ini").write_text("[pytest]\ngatewaysim_bin = quick\n")
    out = run(python, "-m", "pytest", "-p", "no:cacheprovider", "--strict-markers",
              "test_host_quick.py", cwd=host)
    assert "2 passed" in out.splitlines()[-1], out
