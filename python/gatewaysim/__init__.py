"""The gateway simulator for host software's tests.

    with gatewaysim.line() as device:       # "/dev/pts/7", say
        with serial.Serial(device, 9600, rtscts=True, timeout=20) as port:
            ...

    with gatewaysim.serve() as served:
        ...                                 # the host's exchange on served.device
        events = served.exchange()          # what passed on the line, as dicts

line() runs `gatewaysim-run --serve`: a fresh virtual null-modem with gatewaysim on one end, and
the other end's device path yielded; on leaving, exception or not, the simulator is stopped and
the line and everything else it made is gone. serve() yields the served line itself, whose
exchange() returns the line's event record so far. The pytest fixtures (gatewaysim, gateway_line,
gateway_trace, gateway_wire) and the `gatewaysim` marker are in gatewaysim.pytest_plugin, which
installing the package enables.
"""
from __future__ import annotations

import contextlib
from typing import Iterator, Optional, Sequence, Union

from gatewaysim.programs import find_program
from gatewaysim.served_line import Path, ServedLine, SimulatorError, serve

__all__ = ["line", "serve", "find_program", "ServedLine", "SimulatorError"]


@contextlib.contextmanager
def line(*, faults: Union[str, Sequence[str]] = (), seed: Optional[int] = None,
         wire: Optional[Path] = None, trace: Optional[Path] = None, link: Optional[Path] = None,
         events: Optional[Path] = None, pace: bool = True, simulator: Optional[Path] = None,
         programs: Optional[Path] = None) -> Iterator[str]:
    """Yields the host end's device path of a fresh line with gatewaysim on the other end.

    faults: gatewaysim-run --fault texts (">split=1", "<flip=0.01"; the kinds are those
    `gatewaysim-run --help` lists, each in full in `man gatewaysim-run`); seed: what their
    chances are drawn from (the rule, to foresee them, is under --seed in the manual); wire: a
    path for the wire log of what passes on the line; trace: a path for the simulator's trace
    (without it, a failure shows its last lines and keeps it in $TMPDIR); link: a path to make a
    symlink to the host end for the block; events: a path for the event record (without it, a
    temporary one, gone with the line); pace: False passes --no-pace, for bytes at the pty's own
    speed and no garbling of a wrong one; simulator: a program to run instead of gatewaysim (a
    quick-pause build of your own, say); programs: the folder holding the programs (else
    $GATEWAYSIM_BIN, else beside this package, else PATH).

    Raises SimulatorError, with gatewaysim-run's message and the trace's last lines, when the
    simulator never sets its line up, and on leaving when it died during the block, even when
    the block itself succeeded: host software tested against a dead simulator has not passed.
    The wrapper is stopped by request, so a child the block forked that still holds its pipe
    delays nothing."""
    with serve(faults=faults, seed=seed, wire=wire, trace=trace, link=link, events=events,
               pace=pace, simulator=simulator, programs=programs) as served:
        yield served.device
