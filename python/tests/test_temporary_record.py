"""The event record serve() makes when given none has no name on disk, so that it goes with the
Python that made it however that Python ends: nothing is left in the temporary folder."""
import os
import signal
import subprocess
import sys
import uuid

import pytest

from test_teardown import MARK, PACKAGE_ROOT, left_after

# Python that serves a line, reads its record once, and ends there without any cleanup of its.
ENDS_IN_THE_LINE = """
import os, signal, sys
sys.path.insert(0, sys.argv[1])
import gatewaysim
with gatewaysim.serve() as served:
    kinds = [event["kind"] for event in served.exchange()]
    sys.stdout.write(f"in the line: {kinds}\\n")
    sys.stdout.flush()
    if sys.argv[2] == "SIGKILL":
        os.kill(os.getpid(), signal.SIGKILL)
    os._exit(3)
"""


@pytest.mark.parametrize("end, status", [("SIGKILL", -signal.SIGKILL), ("os._exit", 3)])
def test_nothing_is_left_in_tmpdir_however_python_ends(tmp_path, end, status):
    folder = tmp_path / "tmp"
    folder.mkdir()
    marker = uuid.uuid4().hex
    environment = dict(os.environ, TMPDIR=str(folder), **{MARK: marker})
    child = subprocess.Popen([sys.executable, "-c", ENDS_IN_THE_LINE, PACKAGE_ROOT, end],
                             stdout=subprocess.PIPE, text=True, env=environment)
    try:
        assert child.stdout.readline() == "in the line: ['start']\n"
        assert child.wait(20) == status
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    # The wrapper ends once its input closes, and takes its own temporary trace with it.
    left = left_after(marker)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert left == []
    assert sorted(os.listdir(folder)) == []
