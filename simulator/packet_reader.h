#pragma once

#include <optional>

#include "protocol/packet.h"
#include "serial/serial.h"

// Takes one packet off the line, tracing each stage. Returns no packet, having consumed exactly
// one byte, when that byte is not the start byte (or could not be read); otherwise blocks until
// the whole header and payload have arrived and returns all of it. One read per field: the
// start byte, the address, the type, the length, the payload.
std::optional<Packet> ReadPacket(CSerial& port);
