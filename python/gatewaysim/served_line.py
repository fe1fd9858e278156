"""The line that `gatewaysim-run --serve` holds, from Python: the wrapper is started with the
line's options, its ready line read, and on leaving its input closed (which tells it to let go)
and its end waited for. Everything the line is (the null-modem, the simulator, the link, the
trace and wire files) is the wrapper's, and ends as a run of it ends."""
import contextlib
import json
import os
import re
import select
import subprocess
import tempfile
import time

from gatewaysim.programs import PACKAGE_DIR, find_program, named_folder, not_found

# The wrapper gives the simulator 10 s to set up its line and stops it within a few; beyond
# these it is stuck, and is killed (which still takes the simulator and the link with it).
_READY_SECONDS = 30.0
_STOP_SECONDS = 30.0
TRACE_LINES = 40


class SimulatorError(RuntimeError):
    """The simulator could not be found, never set its line up, or ended while it was in use.
    Its text is the wrapper's message, with the trace's last lines."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


def last_lines(path, count=TRACE_LINES):
    """The last `count` lines of the file at `path` (read from its end, whatever its size), or
    "" when it cannot be read."""
    try:
        with open(path, "rb") as file:
            size = file.seek(0, os.SEEK_END)
            file.seek(max(0, size - 64 * 1024))
            text = file.read().decode("utf-8", "replace")
    except OSError:
        return ""
    lines = text.splitlines(keepends=True)[-count:]
    return "".join(lines)


class ServedLine:
    """A line being served: .device (the host end's path), .link, .trace and .wire (as given,
    or None)."""

    def __init__(self, process, errors, device, link, trace, wire):
        self.device = device
        self.link = link
        self.trace = trace
        self.wire = wire
        self.reported = False  # the pytest plugin has already failed a test with its end
        self._process = process
        self._errors = errors

    def end(self):
        """Lets go of the line now, as leaving serve() does, and waits for the wrapper's end:
        the SimulatorError its exit status says, or None for a good end. Only the wrapper knows
        for sure whether the simulator outlived the line's use, and says so once told to stop; a
        look at whether it has ended by itself would race a death just before the look. Leaving
        serve() afterwards only collects this end."""
        return self.failure(_let_go(self._process))

    def failure(self, status):
        """The SimulatorError that a wrapper's exit `status` says, or None for a good end."""
        if status == 0:
            return None
        return _failure(status, self._errors, self.trace, True)


def _failure(status, errors, trace, served):
    errors.seek(0)
    said = errors.read().decode("utf-8", "replace").rstrip("\n")
    if status < 0:
        said = (said + "\n" if said else "") + f"gatewaysim-run was killed by signal {-status}"
    elif not said:
        said = f"gatewaysim-run exited with status {status}"
    # The trace is the simulator's only once it ran, which the wrapper's message then names
    # first; before that (a trace path refused, say) it is no business of ours.
    ran = served or re.search(r"^gatewaysim-run: the simulator ", said, re.MULTILINE)
    if trace is not None and ran:
        tail = last_lines(trace)
        if tail:
            count = tail.count("\n") + (not tail.endswith("\n"))
            said += f"\nthe simulator's trace is in {trace}; its last {count} lines:\n"
            said += tail.rstrip("\n")
    return SimulatorError(said, status)


def _read_ready_line(process):
    """The wrapper's ready line, parsed, or None when it ends (or is stuck) without one."""
    fd = process.stdout.fileno()
    wait = select.poll()
    wait.register(fd, select.POLLIN)
    got = b""
    deadline = time.monotonic() + _READY_SECONDS
    while not got.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not wait.poll(left * 1000):
            if time.monotonic() >= deadline:
                return None
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        got += chunk
    return json.loads(got.decode("utf-8", "surrogateescape"))


def _wait(process, seconds):
    """process.wait(seconds), woken by the end itself (a process descriptor) instead of by
    Popen's sleeps, which would add up to as long again as the wrapper takes to stop."""
    if process.poll() is not None:
        return process.returncode
    try:
        # Ours and not yet waited for, its number cannot go to another process meanwhile.
        fd = os.pidfd_open(process.pid)
    except (AttributeError, OSError):
        return process.wait(seconds)
    try:
        ended = select.poll()
        ended.register(fd, select.POLLIN)
        if not ended.poll(seconds * 1000):
            raise subprocess.TimeoutExpired(process.args, seconds)
    finally:
        os.close(fd)
    return process.wait()


def _let_go(process):
    """Closes the wrapper's input, which tells it to stop, and waits for its end: its exit
    status. Interrupted (a Ctrl-C), it still waits, for as long, before it lets the interruption
    through: the wrapper is ending by then, and the simulator with it."""
    try:
        process.stdin.close()
    except OSError:
        pass
    try:
        _wait(process, _STOP_SECONDS)
    except subprocess.TimeoutExpired:
        pass
    except BaseException:
        try:
            _wait(process, _STOP_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        raise
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode


def _programs(simulator, programs):
    """gatewaysim-run's path, and the simulator's."""
    folder = programs or named_folder()
    wrapper = find_program("gatewaysim-run", folder=folder, package_dir=PACKAGE_DIR)
    if wrapper is None:
        raise SimulatorError(not_found("gatewaysim-run", folder=folder))
    if simulator is not None:
        return wrapper, os.fspath(simulator)
    if folder:
        # A folder named for the programs is meant for its gatewaysim (a quick-pause build):
        # one that has none is a mistake, not a reason to test against another's 15 s pause.
        candidate = os.path.join(folder, "gatewaysim")
        if not (os.path.isfile(candidate) and os.access(candidate, os.X_OK)):
            raise SimulatorError(
                f"gatewaysim not found in {folder} (the folder named by --gatewaysim-bin or "
                "GATEWAYSIM_BIN)")
        return wrapper, os.path.abspath(candidate)
    found = find_program("gatewaysim", package_dir=PACKAGE_DIR)
    if found is None:
        raise SimulatorError(not_found("gatewaysim"))
    return wrapper, found


def _arguments(wrapper, simulator, faults, seed, wire, trace, link):
    if isinstance(faults, str):
        faults = [faults]
    arguments = [wrapper, "--serve", "--simulator", simulator]
    for fault in faults:
        arguments += ["--fault", fault]
    if seed is not None:
        arguments += ["--seed", str(seed)]
    for option, value in (("--wire", wire), ("--log", trace), ("--link", link)):
        if value is not None:
            arguments += [option, os.fspath(value)]
    return arguments


@contextlib.contextmanager
def serve(*, faults=(), seed=None, wire=None, trace=None, link=None, simulator=None,
          programs=None):
    """Yields the ServedLine of a fresh `gatewaysim-run --serve`; see gatewaysim.line()."""
    if wire is not None and os.fspath(wire) == "-":
        raise ValueError("wire='-' would be the wrapper's standard error: give a file's path")
    wrapper, program = _programs(simulator, programs)
    arguments = _arguments(wrapper, program, faults, seed, wire, trace, link)
    # A file, not a pipe: nobody reads the wrapper's messages while the line is in use, and
    # they must never hold it up.
    with tempfile.TemporaryFile() as errors:
        try:
            process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=errors)
        except OSError as error:
            raise SimulatorError(f"cannot run {wrapper}: {error.strerror}") from error
        served = None
        try:
            try:
                ready = _read_ready_line(process)
            finally:
                process.stdout.close()
            if ready is not None:
                served = ServedLine(process, errors, ready["device"], ready.get("link"),
                                    trace, wire)
                yield served
        except BaseException as raised:
            status = _let_go(process)
            # An interruption or an exit goes through as it is; any other failure of a block
            # run against a simulator that died is that death's.
            if isinstance(raised, Exception) and status != 0:
                raise _failure(status, errors, trace, served is not None) from raised
            raise
        status = _let_go(process)
        if status != 0 or served is None:
            raise _failure(status, errors, trace, served is not None)
