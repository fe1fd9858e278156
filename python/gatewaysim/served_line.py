"""The line that `gatewaysim-run --serve` holds, from Python: the wrapper is started with the
line's options, its ready line read, requests written to its input and their answers read from
its output, and on leaving it is told to stop and its end waited for. Everything the line is
(the null-modem, the simulator, the link, the trace, wire and event files) is the wrapper's, and
ends as a run of it ends."""
from __future__ import annotations

import contextlib
import errno
import json
import os
import re
import select
import subprocess
import tempfile
import time
from typing import IO, Any, Iterator, Optional, Sequence, Union

from gatewaysim.programs import PACKAGE_DIR, find_program, named_folder, not_found

# The wrapper gives the simulator 10 s to set up its line and stops it within a few; beyond
# these it is stuck, and is killed (which still takes the simulator and the link with it). A
# sync waits for the records, which the wrapper gives up on after 1 s at the end.
_READY_SECONDS = 30.0
_STOP_SECONDS = 30.0
_SYNC_SECONDS = 30.0
# An answer is a line of a few hundred bytes, but for the simulator's end, which carries what
# the wrapper says of the trace: its last 40 lines, at most a little over 1 MiB of them, and as
# JSON up to 6 bytes for one. Anything longer is not the wrapper we know.
_ANSWER_BYTES = 8 * 1024 * 1024
_READ_BYTES = 64 * 1024
TRACE_LINES = 40
# What gatewaysim-run draws the faults from when no --seed is given.
DEFAULT_SEED = 1
_FOLDER_NAMED = "the folder named by --gatewaysim-bin or GATEWAYSIM_BIN"

Path = Union[str, "os.PathLike[str]"]
Event = dict[str, Any]


class SimulatorError(RuntimeError):
    """The simulator could not be found, never set its line up, or ended while it was in use.
    Its text is the wrapper's message, with what the wrapper says of the trace (its last
    lines)."""

    def __init__(self, message: str, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.status = status


def last_lines(path: Optional[Path], count: int = TRACE_LINES) -> str:
    """The last `count` lines of the file at `path` (read from its end, whatever its size), or
    "" when it cannot be read."""
    if path is None:
        return ""
    try:
        with open(path, "rb") as file:
            size = file.seek(0, os.SEEK_END)
            file.seek(max(0, size - 64 * 1024))
            text = file.read().decode("utf-8", "replace")
    except OSError:
        return ""
    lines = text.splitlines(keepends=True)[-count:]
    return "".join(lines)


def read_events(text: bytes) -> list[Event]:
    """The events of an --events record's bytes, as dicts: a last line still being written (no
    newline yet) is not one of them."""
    whole = text[:text.rfind(b"\n") + 1]
    return [json.loads(line) for line in whole.decode("utf-8").splitlines() if line]


def _record_bytes(record: IO[bytes]) -> bytes:
    """All of a temporary record so far, read at its own offsets: the wrapper writes through a
    copy of our descriptor, which shares its file offset, so a read that moved it would put the
    wrapper's next lines in the wrong place."""
    got = bytearray()
    while chunk := os.pread(record.fileno(), _READ_BYTES, len(got)):
        got += chunk
    return bytes(got)


class ServedLine:
    """A line being served: .device (the host end's path), .link, .trace, .wire (as given, or
    None) and .events (the event record's path as given, or None: the record is then a
    temporary file with no name, read through its descriptor); .faults, .seed and .pace as the
    line was made with. .simulator is "running" or "ended", as the wrapper last said, and
    .dropped what its records had dropped at the last exchange()."""

    def __init__(self, process: subprocess.Popen[bytes], errors: IO[bytes], ready: dict[str, Any],
                 options: dict[str, Any]) -> None:
        self.device: str = ready["device"]
        self.link: Optional[str] = ready.get("link")
        self.trace: Optional[Path] = options["trace"]
        self.wire: Optional[Path] = options["wire"]
        self.events: Optional[Path] = options["events"]
        self.faults: list[str] = options["faults"]
        self.seed: Optional[int] = options["seed"]
        self.pace: bool = options["pace"]
        self.simulator: str = "running"
        self.dropped: dict[str, dict[str, int]] = {}
        self.reported = False  # the pytest plugin has already failed a test with its end
        self._process = process
        self._errors = errors
        self._record: Optional[IO[bytes]] = options["record"]
        self._said = b""  # what the wrapper has written and we have not yet taken as answers
        # Its word of the simulator's end: {"status": N, "message": "..."}.
        self._ended: Optional[dict[str, Any]] = None
        # A temporary record's bytes, kept once the record itself is gone.
        self._final: Optional[bytes] = None
        self._stopped = False

    def exchange(self) -> list[Event]:
        """What has passed on the line so far, as the event record's events (dicts, in time
        order): the wrapper is asked to sync first, so every byte delivered to either end before
        this call is in them, and so are the units those bytes completed. Once the wrapper has
        ended, what it recorded."""
        if not self._stopped and self._process.poll() is None:
            self.sync()
        if self._final is not None:
            return read_events(self._final)
        if self._record is not None:
            return read_events(_record_bytes(self._record))
        if self.events is None:
            return []
        try:
            with open(self.events, "rb") as record:
                return read_events(record.read())
        except FileNotFoundError:
            return []

    def sync(self) -> Optional[str]:
        """Asks the wrapper to sync its records and returns what it says of the simulator:
        "running", "ended", or None when the wrapper itself has ended (or could not be asked)."""
        if self._stopped or not _send(self._process, {"request": "sync"}):
            return None
        deadline = time.monotonic() + _SYNC_SECONDS
        while True:
            answer = self._answer(deadline)
            if answer is None:
                return None
            if "synced" in answer:
                self.simulator = answer.get("simulator", self.simulator)
                self.dropped = answer.get("dropped", {})
                return self.simulator
            if "error" in answer:
                raise SimulatorError(f"gatewaysim-run refused a sync: {answer['error']}")

    def died(self) -> Optional[SimulatorError]:
        """The SimulatorError of a simulator that the wrapper has said has ended, or None. What
        it says is as of the last sync."""
        if self._ended is None and self.simulator != "ended":
            return None
        word = self._ended or {}
        # In the words the wrapper's end will say it in, its trace's as it gave them.
        said = f"gatewaysim-run: {word.get('message') or 'the simulator ended'} during the run\n"
        said += word.get("trace") or ""
        return SimulatorError(said.rstrip("\n"), word.get("status"))

    def end(self) -> Optional[SimulatorError]:
        """Lets go of the line now, as leaving serve() does, and waits for the wrapper's end:
        the SimulatorError its exit status says, or None for a good end. Leaving serve()
        afterwards only collects this end."""
        return self.failure(self.stop())

    def gone(self) -> Optional[SimulatorError]:
        """The SimulatorError of a wrapper that has ended by itself (it has closed its output),
        once its end is collected, or None for a good end."""
        try:
            return self.failure(_wait(self._process, _STOP_SECONDS))
        except subprocess.TimeoutExpired:
            return SimulatorError("gatewaysim-run closed its output and did not end within "
                                  f"{_STOP_SECONDS:g} s")

    def stop(self) -> int:
        """Tells the wrapper to stop and waits for its end: its exit status."""
        self._stopped = True
        return _let_go(self._process)

    def failure(self, status: int) -> Optional[SimulatorError]:
        """The SimulatorError that a wrapper's exit `status` says, or None for a good end."""
        if status == 0:
            return None
        return _failure(status, self._errors)

    def _answer(self, deadline: float) -> Optional[dict[str, Any]]:
        """The wrapper's next answer line, parsed; a word of the simulator's end on the way is
        kept. None when the wrapper has ended without one."""
        fd = _pipe(self._process.stdout).fileno()
        while True:
            if b"\n" in self._said:
                line, self._said = self._said.split(b"\n", 1)
                answer: dict[str, Any] = json.loads(line.decode("utf-8"))
                if "synced" not in answer and answer.get("simulator") == "ended":
                    self._ended = answer
                    self.simulator = "ended"
                    continue
                return answer
            if len(self._said) > _ANSWER_BYTES:
                raise SimulatorError("gatewaysim-run wrote an answer longer than "
                                     f"{_ANSWER_BYTES} bytes: not one this package knows")
            chunk = _read(fd, deadline)
            if chunk is None:
                raise SimulatorError(f"gatewaysim-run did not answer within {_SYNC_SECONDS:g} s")
            if not chunk:
                return None
            self._said += chunk

    def _keep_record(self) -> None:
        """Reads a temporary record before it goes, for exchange() afterwards."""
        try:
            self._final = _record_bytes(self._record) if self._record is not None else b""
        except OSError:
            self._final = b""


def _pipe(stream: Optional[IO[bytes]]) -> IO[bytes]:
    """One of the wrapper's pipes, which serve() always makes."""
    if stream is None:
        raise SimulatorError("gatewaysim-run was started without its pipes")
    return stream


def _failure(status: int, errors: IO[bytes]) -> SimulatorError:
    """The SimulatorError of a wrapper that ended with `status`: what it said, which tells of the
    simulator's trace when there is any to tell of."""
    errors.seek(0)
    said = errors.read().decode("utf-8", "replace").rstrip("\n")
    if status < 0:
        said = (said + "\n" if said else "") + f"gatewaysim-run was killed by signal {-status}"
    elif not said:
        said = f"gatewaysim-run exited with status {status}"
    return SimulatorError(said, status)


def _read(fd: int, deadline: float) -> Optional[bytes]:
    """One read of what the wrapper wrote, waited for until `deadline`: b"" at its end, None
    when the time is up."""
    wait = select.poll()
    wait.register(fd, select.POLLIN)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        if wait.poll(left * 1000):
            return os.read(fd, _READ_BYTES)


def _send(process: subprocess.Popen[bytes], request: dict[str, str]) -> bool:
    """Writes one request line to the wrapper's input: False when the wrapper has gone. The
    input does not block, so that a wrapper that has stopped reading cannot hold us."""
    fd = _pipe(process.stdin).fileno()
    data = (json.dumps(request) + "\n").encode()
    deadline = time.monotonic() + _SYNC_SECONDS
    room = select.poll()
    room.register(fd, select.POLLOUT)
    while data:
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SimulatorError(f"gatewaysim-run took no request within {_SYNC_SECONDS:g} s")
            room.poll(left * 1000)
        except OSError as error:
            if error.errno in (errno.EPIPE, errno.EBADF):
                return False
            raise
    return True


def _read_ready_line(
        process: subprocess.Popen[bytes]) -> tuple[Optional[dict[str, Any]], bytes]:
    """The wrapper's ready line, parsed, and what it wrote after it; None when it ends (or is
    stuck) without one."""
    fd = _pipe(process.stdout).fileno()
    got = b""
    deadline = time.monotonic() + _READY_SECONDS
    while b"\n" not in got:
        chunk = _read(fd, deadline)
        if not chunk:
            return None, b""
        got += chunk
    line, rest = got.split(b"\n", 1)
    return json.loads(line.decode("utf-8", "surrogateescape")), rest


def _wait(process: subprocess.Popen[bytes], seconds: float) -> int:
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


def _let_go(process: subprocess.Popen[bytes]) -> int:
    """Tells the wrapper to stop, by request and by closing its input, and waits for its end:
    its exit status. The request is what counts when a forked child of ours holds the input
    open too. Interrupted (a Ctrl-C), it still waits, for as long, before it lets the
    interruption through: the wrapper is ending by then, and the simulator with it."""
    stdin = _pipe(process.stdin)
    if process.poll() is None and not stdin.closed:
        try:
            _send(process, {"request": "stop"})
        except SimulatorError:
            pass
    try:
        stdin.close()
    except OSError:
        pass
    # Its output stays open until it has ended: what it has still to say (the simulator's end,
    # just before the stop) is written as it goes, never refused.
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
        _pipe(process.stdout).close()
    return process.returncode


def find_programs(simulator: Optional[Path] = None, folder: Optional[Path] = None,
                  named: Optional[str] = None) -> tuple[str, str]:
    """gatewaysim-run's path, and the simulator's: `simulator` when given, else the gatewaysim
    of `folder` (else GATEWAYSIM_BIN), else the one found as gatewaysim-run is. `named` says
    where the folder came from, in what is raised when a program is not found."""
    folder = os.fspath(folder) if folder else named_folder()
    named = named or _FOLDER_NAMED
    wrapper = find_program("gatewaysim-run", folder=folder, package_dir=PACKAGE_DIR)
    if wrapper is None:
        raise SimulatorError(not_found("gatewaysim-run", folder=folder, named=named))
    if simulator is not None:
        return wrapper, os.fspath(simulator)
    if folder:
        # A folder named for the programs is meant for its gatewaysim (a quick-pause build):
        # one that has none is a mistake, not a reason to test against another's 15 s pause.
        candidate = os.path.join(folder, "gatewaysim")
        if not (os.path.isfile(candidate) and os.access(candidate, os.X_OK)):
            raise SimulatorError(f"gatewaysim not found in {folder} ({named})")
        return wrapper, os.path.abspath(candidate)
    found = find_program("gatewaysim", package_dir=PACKAGE_DIR)
    if found is None:
        raise SimulatorError(not_found("gatewaysim"))
    return wrapper, found


def _arguments(wrapper: str, simulator: str, options: dict[str, Any]) -> list[str]:
    arguments = [wrapper, "--serve", "--simulator", simulator]
    if options["record"] is not None:
        arguments += ["--events", f"/dev/fd/{options['record'].fileno()}"]
    for fault in options["faults"]:
        arguments += ["--fault", fault]
    if options["seed"] is not None:
        arguments += ["--seed", str(options["seed"])]
    if not options["pace"]:
        arguments.append("--no-pace")
    for option in ("wire", "trace", "link", "events"):
        if options[option] is not None:
            flag = "--log" if option == "trace" else "--" + option
            arguments += [flag, os.fspath(options[option])]
    return arguments


def _too_old(wrapper: str, said: str) -> SimulatorError:
    return SimulatorError(
        f"{wrapper} is too old for this package: it {said}; the package needs a gatewaysim-run "
        "of its own release, which takes requests and records events")


@contextlib.contextmanager
def serve(*, faults: Union[str, Sequence[str]] = (), seed: Optional[int] = None,
          wire: Optional[Path] = None, trace: Optional[Path] = None, link: Optional[Path] = None,
          events: Optional[Path] = None, pace: bool = True, simulator: Optional[Path] = None,
          programs: Optional[Path] = None) -> Iterator[ServedLine]:
    """Yields the ServedLine of a fresh `gatewaysim-run --serve`; see gatewaysim.line()."""
    if wire is not None and os.fspath(wire) == "-":
        raise ValueError("wire='-' would be the wrapper's standard error: give a file's path")
    wrapper, program = find_programs(simulator, programs)
    options: dict[str, Any] = {
        "faults": [faults] if isinstance(faults, str) else list(faults), "seed": seed,
        "pace": pace, "wire": wire, "trace": trace, "link": link, "events": events,
        "record": None}
    # A file, not a pipe: nobody reads the wrapper's messages while the line is in use, and
    # they must never hold it up.
    with tempfile.TemporaryFile() as errors, contextlib.ExitStack() as scratch:
        if events is None:
            # Without a name (O_TMPFILE, or unlinked at once), so that it goes however we end,
            # SIGKILL and os._exit included, which run no cleanup of ours: the wrapper writes
            # it through the descriptor it is given, and the last copy closed takes it.
            options["record"] = scratch.enter_context(tempfile.TemporaryFile())
        passed = () if options["record"] is None else (options["record"].fileno(),)
        try:
            process = subprocess.Popen(_arguments(wrapper, program, options),
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=errors, pass_fds=passed)
        except OSError as error:
            raise SimulatorError(f"cannot run {wrapper}: {error.strerror}") from error
        os.set_blocking(_pipe(process.stdin).fileno(), False)
        served = None
        try:
            ready, rest = _read_ready_line(process)
            if ready is not None and "version" not in ready:
                raise _too_old(wrapper, "takes no requests (its ready line has no \"version\")")
            if ready is not None:
                served = ServedLine(process, errors, ready, options)
                served._said = rest
                try:
                    yield served
                finally:
                    # Ended first, so that a temporary record is whole when it is kept.
                    served.stop()
                    if events is None:
                        served._keep_record()
        except BaseException as raised:
            status = _let_go(process)
            # An interruption or an exit goes through as it is; any other failure of a block
            # run against a simulator that died is that death's.
            if isinstance(raised, Exception) and status != 0 and served is not None:
                raise _failure(status, errors) from raised
            raise
        status = _let_go(process)
        if served is None:
            errors.seek(0)
            said = errors.read().decode("utf-8", "replace")
            unknown = re.search(r"unknown option '(--events|--no-pace)'", said)
            if status != 0 and unknown:
                raise _too_old(wrapper, f"does not know {unknown.group(1)}")
        if status != 0 or served is None:
            raise _failure(status, errors)
