"""The gateway simulator for host software's tests.

    with gatewaysim.line() as device:       # "/dev/pts/7", say
        with serial.Serial(device, 9600, rtscts=True, timeout=20) as port:
            ...

line() makes a fresh virtual null-modem, starts gatewaysim on one end and yields the other
end's device path; on leaving, exception or not, the simulator is stopped and the line and
everything else it made is gone. The pytest fixture `gateway_line` is in
gatewaysim.pytest_plugin.
"""
import contextlib
import fcntl
import os
import signal
import stat
import subprocess
import termios
import time

from gatewaysim.null_modem import NullModem
from gatewaysim.programs import find_program

__all__ = ["line", "find_program", "SimulatorError"]

# How long the simulator has to open and set up its end of the line, and to end when told.
_START_SECONDS = 10.0
_STOP_SECONDS = 5.0


class SimulatorError(RuntimeError):
    """The simulator could not be found, or did not start."""


def _wait_for_line(modem, simulator):
    deadline = time.monotonic() + _START_SECONDS
    pause = 0.001
    while not modem.simulator_end_configured():
        status = simulator.poll()
        if status is not None:
            raise SimulatorError(f"the simulator ended before it set up its line (status {status})")
        if time.monotonic() >= deadline:
            raise SimulatorError(
                f"the simulator did not set up its line within {_START_SECONDS:g} s")
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


def _stop(simulator):
    """Ends the simulator and anything it started (its session's process group); interrupted
    (a KeyboardInterrupt in the wait, say) or not, the group is killed and the simulator
    reaped."""
    try:
        try:
            os.killpg(simulator.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            simulator.wait(_STOP_SECONDS)
        except subprocess.TimeoutExpired:
            pass
    finally:
        # What it started may outlive it, and the group lasts as long as one of them does.
        try:
            os.killpg(simulator.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        simulator.wait()


# Ended by the line's hang-up, and by the other ending signals, even when whoever started
# Python ignored them (nohup ignores SIGHUP).
_RESET_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGPIPE)


def _own_the_line(simulator_end):
    """Run in the simulator's process before it starts, in its new session: its end of the line
    becomes its controlling terminal, so that when this Python ends however it ends, SIGKILL
    included, the line's masters close and the kernel's hang-up ends the simulator."""
    def prepare():
        fd = os.open(simulator_end, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
        finally:
            os.close(fd)
        for sig in _RESET_SIGNALS:
            signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
    return prepare


def _refuse_foreign_link(path):
    """The kernel's protected-symlinks rule, whatever the sysctl says: a link in a folder anyone
    may write to (sticky, as /tmp) is followed only when it is ours or the folder owner's, or
    another user could have the trace truncate a file of ours."""
    try:
        link = os.lstat(path)
        if not stat.S_ISLNK(link.st_mode):
            return
        folder = os.stat(os.path.dirname(os.path.abspath(path)))
    except OSError:
        return
    open_to_all = folder.st_mode & stat.S_ISVTX and folder.st_mode & stat.S_IWOTH
    if open_to_all and link.st_uid not in (os.geteuid(), folder.st_uid):
        raise SimulatorError(
            f"will not follow {path}: a link of another user's in a folder anyone may write to")


@contextlib.contextmanager
def line(trace=None, simulator=None):
    """Yields the host end's device path of a fresh null-modem with gatewaysim on the other end.

    trace: a path for the simulator's trace (the console text it prints), kept after the exit;
    without it the trace is discarded. simulator: the program to run instead of the gatewaysim
    that find_program() finds (a quick-pause build of your own, say)."""
    program = simulator or find_program("gatewaysim")
    if program is None:
        raise SimulatorError(
            "gatewaysim not found beside this package, on PATH or in $GATEWAYSIM_BIN")
    if trace is not None:
        _refuse_foreign_link(trace)
    # The relay starts after the simulator's fork: no other thread may hold a lock then.
    modem = NullModem(start=False)
    try:
        output = open(trace, "wb") if trace is not None else open(os.devnull, "wb")
        with output:
            environ = dict(os.environ, COM2=modem.simulator_end)
            # A session of its own: its line becomes its controlling terminal, and its whole
            # process group can be ended at once.
            try:
                process = subprocess.Popen([program], env=environ, stdin=subprocess.DEVNULL,
                                           stdout=output, stderr=subprocess.STDOUT,
                                           start_new_session=True,
                                           preexec_fn=_own_the_line(modem.simulator_end))
            except OSError as error:
                raise SimulatorError(f"cannot run {program}: {error.strerror}") from error
            except subprocess.SubprocessError as error:
                raise SimulatorError(f"cannot run {program}: {error}") from error
        modem.start()
        try:
            _wait_for_line(modem, process)
            yield modem.host_end
        finally:
            _stop(process)
    finally:
        modem.close()
