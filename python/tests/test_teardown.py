"""However the Python that made the line ends, or its teardown is cut short, no simulator of
its (nor wrapper) is left running. They are told apart by a marker in their environment, which
line() hands down from os.environ."""
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

import gatewaysim

MARK = "GATEWAYSIM_TEST_MARK"
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Python that enters line() and kills itself there, with SIGHUP ignored first when told (as
# nohup or a CI runner would start it).
SELF_KILLER = """
import os, signal, sys
sys.path.insert(0, sys.argv[1])
if sys.argv[2] == "nohup":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
import gatewaysim
with gatewaysim.line():
    sys.stdout.write("in the line\\n")
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)
"""


def marked(marker):
    """Live processes (zombies left out) whose environment holds MARK=marker, by pid."""
    wanted = f"{MARK}={marker}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if wanted not in environ.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            found.append(int(entry))
    return found


def left_after(marker, seconds=10.0):
    deadline = time.monotonic() + seconds
    while True:
        left = marked(marker)
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.01)


@pytest.fixture
def marker(monkeypatch):
    """A fresh MARK value in the test's environment, inherited by what it starts; whatever still
    carries it at teardown is killed, so that a failed test leaves nothing running."""
    value = uuid.uuid4().hex
    monkeypatch.setenv(MARK, value)
    yield value
    for pid in marked(value):
        if pid > 0 and pid != os.getpid():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.mark.parametrize("start", ["plain", "nohup"])
def test_simulator_ends_when_its_python_is_killed(marker, start):
    child = subprocess.Popen([sys.executable, "-c", SELF_KILLER, PACKAGE_ROOT, start],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "in the line\n"
        assert child.wait(20) == -signal.SIGKILL
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    assert left_after(marker) == []


def test_interrupted_teardown_still_kills_the_simulator(marker, tmp_path):
    # A simulator deaf to SIGTERM keeps the teardown waiting: a Ctrl-C then must not let it go.
    wrapper = tmp_path / "deaf-gatewaysim"
    wrapper.write_text('#!/bin/sh\ntrap "" TERM HUP\nexec "$GATEWAYSIM"\n')
    wrapper.chmod(0o755)
    os.environ["GATEWAYSIM"] = gatewaysim.find_program("gatewaysim")

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    before = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            with gatewaysim.line(simulator=str(wrapper)):
                assert marked(marker) != []
                signal.setitimer(signal.ITIMER_REAL, 0.5)
        assert marked(marker) == []
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
        del os.environ["GATEWAYSIM"]


def foreign_link(tmp_path, name):
    """A link owned by user 1 in a folder anyone may write to, and the file it points at."""
    folder = tmp_path / "open-to-all"
    folder.mkdir()
    folder.chmod(0o1777)
    target = tmp_path / "precious.txt"
    target.write_text("keep me\n")
    link = folder / name
    link.symlink_to(target)
    os.lchown(link, 1, 1)
    return link, target


@pytest.mark.skipif(os.geteuid() != 0, reason="making another user's link needs root")
def test_trace_will_not_follow_another_users_link(marker, tmp_path):
    link, target = foreign_link(tmp_path, "evil.log")
    with pytest.raises(gatewaysim.SimulatorError) as raised:
        with gatewaysim.line(trace=str(link)):
            pytest.fail("the context was entered")
    assert str(raised.value) == (
        f"gatewaysim-run: will not follow {link}: a link of another user's in a folder anyone "
        "may write to")
    assert target.read_text() == "keep me\n"
    assert marked(marker) == []


def test_trace_follows_its_own_link(tmp_path):
    folder = tmp_path / "open-to-all"
    folder.mkdir()
    folder.chmod(0o1777)
    target = tmp_path / "trace.txt"
    link = folder / "trace.log"
    link.symlink_to(target)
    with gatewaysim.line(trace=str(link)):
        assert target.exists()
