"""gatewaysim.serve()'s served line: the exchange as the event record's events, synced with the
wrapper by request; a wrapper too old to take requests; a forked child holding the wrapper's
pipe, which the stop request does not wait for; pace=."""
import multiprocessing
import os

import pytest

import gatewaysim
from helpers import FIRST_REPLY, QUERY, children, query, simulators, trace_said, wait_until

UNITS = ("query", "ack", "data", "packet", "outside")
READINGS = [{"channel": 1, "value": 69}, {"channel": 2, "value": 0},
            {"channel": 3, "value": 34}, {"channel": 4, "value": 67}]


def units(events):
    return [event for event in events if event["kind"] in UNITS]


def without_times(event):
    return {key: value for key, value in event.items() if key != "t"}


def test_exchange_is_the_hosts_query_and_the_reply():
    with gatewaysim.serve(faults=[">split=2", "<delay=1-3"], seed=7) as served:
        (start,) = served.exchange()
        assert query(served.device) == [FIRST_REPLY]
        events = served.exchange()
    assert start == {"t": 0, "kind": "start", "version": 1, "wall_us": start["wall_us"]}
    assert events[0] == start
    # Split on the way, the query is still one unit; the reply is the ack and the data packet.
    assert [without_times(unit) for unit in units(events)] == [
        {"kind": "query", "dir": ">", "at": 0, "raw": "a5 00 00 70 00", "address": 0},
        {"kind": "ack", "dir": "<", "at": 0, "raw": "27"},
        {"kind": "data", "dir": "<", "at": 1, "raw": FIRST_REPLY[1:].hex(" "), "address": 0,
         "moteid": 41, "readings": READINGS},
    ]
    times = [event["t"] for event in events]
    assert times == sorted(times)
    assert served.simulator == "running"


def test_exchange_has_what_the_host_has_read_of_a_reply_still_on_the_wire():
    # The ack arrives a data packet's time ahead of the rest of its chunk: read, it is the
    # host's, and a sync then must have it, whatever the wire still carries.
    import serial  # pyserial

    with gatewaysim.serve() as served:
        with serial.Serial(served.device, 9600, rtscts=True, timeout=20) as port:
            port.write(QUERY)
            assert port.read(1) == FIRST_REPLY[:1]
            replied = [unit["kind"] for unit in units(served.exchange()) if unit["dir"] == "<"]
            assert port.read(len(FIRST_REPLY) - 1) == FIRST_REPLY[1:]
    assert replied[:1] == ["ack"]


@pytest.mark.parametrize("given", [False, True])
def test_exchange_after_the_line_is_what_was_recorded(tmp_path, given):
    record = tmp_path / "events.jsonl" if given else None
    with gatewaysim.serve(events=record) as served:
        assert query(served.device) == [FIRST_REPLY]
        during = served.exchange()
    after = served.exchange()
    assert after[:len(during)] == during
    assert [unit["kind"] for unit in units(after)] == ["query", "ack", "data"]
    if given:
        assert served.events == record
        assert gatewaysim.served_line.read_events(record.read_bytes()) == after
    else:
        # A temporary record has no name to show, and goes with the line.
        assert served.events is None


def test_exchange_once_the_simulator_has_died(tmp_path):
    trace = tmp_path / "trace.txt"
    with pytest.raises(gatewaysim.SimulatorError) as raised:
        with gatewaysim.serve(trace=trace) as served:
            assert query(served.device) == [FIRST_REPLY]
            (pid,) = simulators()
            os.kill(pid, 9)
            assert wait_until(lambda: simulators() == [])
            # Still served, and said: the record holds what passed.
            assert served.sync() == "ended"
            assert [unit["kind"] for unit in units(served.exchange())] == [
                "query", "ack", "data"]
            died = served.died()
    # Told while the line was still served, in the words the wrapper ended with.
    said = "gatewaysim-run: the simulator was killed by signal 9 (Killed) during the run\n"
    assert str(died) == said + trace_said(trace)
    assert str(raised.value) == str(died)


def old_wrapper(folder, script):
    folder.mkdir()
    for name, text in (("gatewaysim-run", script), ("gatewaysim", "#!/bin/sh\n")):
        (folder / name).write_text(text)
        (folder / name).chmod(0o755)
    return str(folder / "gatewaysim-run")


@pytest.mark.parametrize("script, said", [
    # A --serve from before requests: a ready line without "version", and a wait for its
    # input's end.
    ('#!/bin/sh\necho \'{"device": "/dev/null"}\'\nexec cat >/dev/null\n',
     'takes no requests (its ready line has no "version")'),
    # From before the event record.
    ("#!/bin/sh\necho \"gatewaysim-run: unknown option '--events'\" >&2\nexit 125\n",
     "does not know --events"),
])
def test_a_wrapper_too_old_for_requests_is_said(tmp_path, script, said):
    wrapper = old_wrapper(tmp_path / "old", script)
    with pytest.raises(gatewaysim.SimulatorError) as raised:
        with gatewaysim.serve(programs=tmp_path / "old"):
            pytest.fail("the block was entered")
    assert str(raised.value) == (
        f"{wrapper} is too old for this package: it {said}; the package needs a gatewaysim-run "
        "of its own release, which takes requests and records events")
    assert children("gatewaysim-run") == [] and children("cat") == []


def hold_until_told(told):
    told.recv_bytes()


def test_a_forked_child_holding_the_pipe_delays_nothing():
    # The child has the wrapper's input open too, so the input's end never comes while it
    # lives: only the stop request ends the line.
    fork = multiprocessing.get_context("fork")
    hold, told = fork.Pipe()
    child = fork.Process(target=hold_until_told, args=(told,))
    try:
        with gatewaysim.line() as device:
            child.start()
            assert query(device) == [FIRST_REPLY]
        assert children("gatewaysim-run") == []
        assert child.is_alive()
    finally:
        if child.pid is not None:
            hold.send_bytes(b"go")
            child.join()
        hold.close()
        told.close()


@pytest.mark.parametrize("pace, given", [(True, False), (False, True)])
def test_pace_false_is_no_pace(pace, given):
    with gatewaysim.serve(pace=pace) as served:
        (wrapper,) = children("gatewaysim-run")
        with open(f"/proc/{wrapper}/cmdline", "rb") as cmdline:
            arguments = cmdline.read().split(b"\0")
        assert (b"--no-pace" in arguments) == given
        assert served.pace == pace
        assert query(served.device) == [FIRST_REPLY]
