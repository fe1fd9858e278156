"""What the package's tests share: the query and its replies, the processes a line runs."""
import os
import time

QUERY = bytes([0xA5, 0x00, 0x00, 0x70, 0x00])
FIRST_REPLY = bytes.fromhex("27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00")
SECOND_REPLY = bytes.fromhex("27 a5 00 00 00 0e d4 02 01 40 00 02 3e 00 03 3a 00 04 4e 00")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"


def query(device, replies=1):
    import serial  # pyserial

    with serial.Serial(device, 9600, rtscts=True, timeout=20, exclusive=True) as port:
        got = []
        for _ in range(replies):
            port.write(QUERY)
            got.append(port.read(len(FIRST_REPLY)))
        return got


def children(name, parent=None):
    """The live children called `name` of process `parent` (this one when None), by pid."""
    parent = os.getpid() if parent is None else parent
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        state, ppid = text[text.rindex(")") + 2:].split()[:2]
        if int(ppid) == parent and comm == name and state != "Z":
            found.append(int(entry))
    return found


def simulators():
    """The simulators of this process's lines: the children of its gatewaysim-run wrappers."""
    return [pid for wrapper in children("gatewaysim-run")
            for pid in children("gatewaysim", wrapper)]


def wait_until(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True


def trace_said(path):
    """What gatewaysim-run says of a --log trace at `path` that holds fewer than 4096 lines and
    no start-up errors, once the simulator that wrote it has ended: where it is and its last 40
    lines, as a SimulatorError ends with them."""
    with open(path, "rb") as trace:
        lines = trace.read().decode("utf-8", "replace").splitlines(keepends=True)[-40:]
    return (f"gatewaysim-run: the simulator's trace is in {path}; its last {len(lines)} lines:\n"
            + "".join(lines).rstrip("\n"))
