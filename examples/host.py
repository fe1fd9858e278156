#!/usr/bin/env python3
"""A small host program of the kind people write against the gateway: it opens the serial
device, sends one query packet and checks the acknowledgement byte and the data packet.

    python3 examples/host.py DEVICE        (or GATEWAYSIM_DEVICE in the environment)

Run it against the simulator in one command:

    gatewaysim-run -- python3 examples/host.py {}

Exit status 0 when the reply is a well-formed data packet, 1 otherwise.
"""
import os
import sys

import serial  # pyserial

QUERY = bytes([0xA5, 0x00, 0x00, 0x70, 0x00])
ACK = 0x27


def fail(message):
    print(f"host: {message}", file=sys.stderr)
    return 1


def main():
    device = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("GATEWAYSIM_DEVICE")
    if not device:
        return fail("give the device, or set GATEWAYSIM_DEVICE")
    # The gateway's settings: 9600 8N1 with RTS/CTS; a reply well within 20 s (the simulator
    # answers at once, then pauses 15 s). exclusive=True takes the same advisory lock that the
    # simulator and gatewaypeer take, so that two hosts do not share the line; pyserial takes
    # none without it.
    with serial.Serial(device, 9600, bytesize=8, parity="N", stopbits=1, rtscts=True,
                       timeout=20, exclusive=True) as line:
        line.reset_input_buffer()
        line.write(QUERY)
        ack = line.read(1)
        if ack != bytes([ACK]):
            return fail(f"expected the acknowledgement 0x27, got {ack.hex() or 'nothing'}")
        header = line.read(5)
        if len(header) != 5 or header[0] != 0xA5 or header[3] != 0x00:
            return fail(f"bad data packet header: {header.hex()}")
        length = header[4]
        payload = line.read(length)
        if len(payload) != length or length < 5 or (length - 2) % 3 != 0:
            return fail(f"bad data packet payload: {payload.hex()}")
    moteid = payload[0] | payload[1] << 8
    readings = [(payload[i], payload[i + 1] | payload[i + 2] << 8)
                for i in range(2, length, 3)]
    # One write for the whole line: it stays whole where its output is shared with a log.
    sys.stdout.write(f"mote {moteid}: "
                     + ", ".join(f"channel {c} = {v}" for c, v in readings) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
