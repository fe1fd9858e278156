"""The gateway simulator for host software's tests.

    with gatewaysim.line() as device:       # "/dev/pts/7", say
        with serial.Serial(device, 9600, rtscts=True, timeout=20) as port:
            ...

line() runs `gatewaysim-run --serve`: a fresh virtual null-modem with gatewaysim on one end, and
the other end's device path yielded; on leaving, exception or not, the simulator is stopped and
the line and everything else it made is gone. The pytest fixtures (gateway_line, gateway_trace,
gateway_wire) and the `gatewaysim` marker are in gatewaysim.pytest_plugin, which installing
the package enables.
"""
import contextlib

from gatewaysim.programs import find_program
from gatewaysim.served_line import SimulatorError, serve

__all__ = ["line", "serve", "find_program", "SimulatorError"]


@contextlib.contextmanager
def line(*, faults=(), seed=None, wire=None, trace=None, link=None, simulator=None,
         programs=None):
    """Yields the host end's device path of a fresh line with gatewaysim on the other end.

    faults: gatewaysim-run --fault texts (">split=1", "<flip=0.01"); seed: what their chances
    are drawn from; wire: a path for the wire log of what passes on the line; trace: a path for
    the simulator's trace (without it, a failure shows its last lines and keeps it in $TMPDIR);
    link: a path to make a symlink to the host end for the block; simulator: a program to run
    instead of gatewaysim (a quick-pause build of your own, say); programs: the folder holding
    the programs (else $GATEWAYSIM_BIN, else beside this package, else PATH).

    Raises SimulatorError, with gatewaysim-run's message and the trace's last lines, when the
    simulator never sets its line up, and on leaving when it died during the block, even when
    the block itself succeeded: host software tested against a dead simulator has not passed."""
    with serve(faults=faults, seed=seed, wire=wire, trace=trace, link=link, simulator=simulator,
               programs=programs) as served:
        yield served.device
