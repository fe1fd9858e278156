#pragma once

#include <string>

#include "tools/gatewaypeer/query_gateway.h"

// A reply for a person: the mote, each reading, the raw bytes and the time it took.
void PrintReply(long number, const GatewayReply& reply);
// A reply for a script: one JSON object on one line.
void PrintReplyJson(long number, const GatewayReply& reply);
// A failed query for a script: {"error":MESSAGE,"status":STATUS} on one line.
void PrintErrorJson(const std::string& message, int status);
