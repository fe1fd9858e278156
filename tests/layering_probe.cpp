// Built only by the layering test, which expects it not to compile: protocol/ builds on serial/
// alone, so a tools/ header is out of its reach.
#include "protocol/packet.h"
#include "tools/gatewaypeer/peer_options.h"
