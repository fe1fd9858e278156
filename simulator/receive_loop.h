#pragma once

#include "serial/serial.h"
#include "simulator/query_reply.h"
#include "simulator/random_source.h"

// One pass of the receive loop: reads a packet, reports a bad start byte, answers a query and
// drops every other packet.
void ReceiveOnePacket(CSerial& port, RandomSource& random, const ReplyTiming& timing);

// Passes for ever; the process is stopped from outside.
[[noreturn]] void RunReceiveLoop(CSerial& port, const ReplyTiming& timing);
