"""A host program's test against the simulator, one fresh simulator per test:

    pytest examples/test_host.py

(with the Debian package installed, or the Python package installed with pip; from a clone,
PYTHONPATH=python python3 -m pytest -p gatewaysim.pytest_plugin --gatewaysim-bin build ...).
The fixture gateway_line is the host end's device path; gatewaysim is the line itself, whose
exchange() is what passed on it, as events; gateway_trace is the simulator's trace and
gateway_wire the line's wire log, both in the test's tmp_path; the gatewaysim marker puts
faults on the line.
"""
import os
import subprocess
import sys

import pytest
import serial  # pyserial

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host.py")
QUERY = bytes([0xA5, 0x00, 0x00, 0x70, 0x00])
FIRST_REPLY = bytes.fromhex("27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00")


def test_host_program_reads_the_first_mote(gateway_line):
    out = subprocess.run([sys.executable, HOST, gateway_line], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "mote 41: channel 1 = 69, channel 2 = 0, channel 3 = 34, channel 4 = 67\n"


def test_query_by_hand(gateway_line, gateway_trace):
    with serial.Serial(gateway_line, 9600, rtscts=True, timeout=20, exclusive=True) as line:
        line.write(QUERY)
        assert line.read(20) == FIRST_REPLY
    assert "Query heard!" in gateway_trace.read_text()


# The reply comes one byte at a time, 5 ms apart: a host that reads it must wait for all of it.
@pytest.mark.gatewaysim(faults=["<split=1", "<delay=5"])
def test_host_program_takes_a_reply_in_pieces(gateway_line):
    out = subprocess.run([sys.executable, HOST, gateway_line], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "mote 41: channel 1 = 69, channel 2 = 0, channel 3 = 34, channel 4 = 67\n"


# What the host sent and got, as data: its query, split in two on the way, is still one query,
# and the reply one acknowledgement and one data packet, from mote 41.
@pytest.mark.gatewaysim(faults=[">split=2", "<delay=1-5"], seed=7)
def test_host_program_sends_one_query(gatewaysim):
    out = subprocess.run([sys.executable, HOST, gatewaysim.device], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    units = [event for event in gatewaysim.exchange()
             if event["kind"] in ("query", "ack", "data", "packet", "outside")]
    assert [(unit["dir"], unit["kind"]) for unit in units] == [
        (">", "query"), ("<", "ack"), ("<", "data")]
    assert units[2]["moteid"] == 41
