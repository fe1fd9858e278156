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
import os
import signal
import subprocess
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
    """Ends the simulator and anything it started (its session's process group)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(simulator.pid, sig)
        except ProcessLookupError:
            pass
        try:
            simulator.wait(_STOP_SECONDS)
            return
        except subprocess.TimeoutExpired:
            continue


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
    modem = NullModem()
    try:
        output = open(trace, "wb") if trace is not None else open(os.devnull, "wb")
        with output:
            environ = dict(os.environ, COM2=modem.simulator_end)
            # A session of its own: its line becomes its controlling terminal, and its whole
            # process group can be ended at once.
            try:
                process = subprocess.Popen([program], env=environ, stdin=subprocess.DEVNULL,
                                           stdout=output, stderr=subprocess.STDOUT,
                                           start_new_session=True)
            except OSError as error:
                raise SimulatorError(f"cannot run {program}: {error.strerror}") from error
        try:
            _wait_for_line(modem, process)
            yield modem.host_end
        finally:
            _stop(process)
    finally:
        modem.close()
