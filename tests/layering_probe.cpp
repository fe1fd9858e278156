// Built only by the layering test, which expects it not to compile: protocol/ builds on no other
// part, so neither a serial/ header nor a tools/ one is within its reach.
#include "protocol/packet.h"
#include "serial/serial.h"
#include "tools/gatewaypeer/peer_options.h"
