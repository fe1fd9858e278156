"""A host program's test against the simulator, one fresh simulator per test:

    pytest -p gatewaysim.pytest_plugin examples/test_host.py

(with the Debian package installed; from a clone, PYTHONPATH=python and GATEWAYSIM_BIN=build).
The fixture gateway_line is the host end's device path; gateway_trace is the simulator's trace.
"""
import os
import subprocess
import sys

import serial  # pyserial

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host.py")


def test_host_program_reads_the_first_mote(gateway_line):
    out = subprocess.run([sys.executable, HOST, gateway_line], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "mote 41: channel 1 = 69, channel 2 = 0, channel 3 = 34, channel 4 = 67\n"


def test_query_by_hand(gateway_line, gateway_trace):
    with serial.Serial(gateway_line, 9600, rtscts=True, timeout=20, exclusive=True) as line:
        line.write(bytes([0xA5, 0x00, 0x00, 0x70, 0x00]))
        assert line.read(20) == bytes.fromhex(
            "27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00")
    assert "Query heard!" in gateway_trace.read_text()
