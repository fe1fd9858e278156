// What gatewaypeer prints, and how it is run, for the tests that run it as a user would.
#pragma once

#include <regex>
#include <string>

#include "tests/child_process.h"

// Runs gatewaypeer: the Linux build, or the Windows build under Wine (peer_launch_wine.cpp),
// where a DEVICE argument that names a terminal becomes COM3, linked to that terminal.
std::unique_ptr<ChildProcess> Peer(std::vector<std::string> arguments,
                                   const ChildOptions& options = {});
// Whether Peer() runs the Windows build.
bool PeerIsWindows();

inline const std::string kUsageHint = "Try 'gatewaypeer --help'.\n";

// Latencies differ from run to run; everything else is exact.
inline std::string MaskLatency(const std::string& text) {
  return std::regex_replace(
      std::regex_replace(text, std::regex("in [0-9]+\\.[0-9]{3} ms"), "in T ms"),
      std::regex("\"latency_ms\":[0-9]+\\.[0-9]{3}"), "\"latency_ms\":T");
}

inline const std::string kFirstDecoded =
    "reply 1: acknowledgement 0x27, 20 bytes in T ms\n"
    "  address    0x0000\n"
    "  moteid     41\n"
    "  channel 1  69\n"
    "  channel 2  0\n"
    "  channel 3  34\n"
    "  channel 4  67\n"
    "  raw        27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00\n";

inline const std::string kFirstJson =
    "{\"reply\":1,\"ack\":39,\"address\":0,\"moteid\":41,\"readings\":[{\"channel\":1,\"value\":69}"
    ","
    "{\"channel\":2,\"value\":0},{\"channel\":3,\"value\":34},{\"channel\":4,\"value\":67}],"
    "\"raw\":\"27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00\","
    "\"latency_ms\":T}\n";

inline const std::string kSecondJson =
    "{\"reply\":2,\"ack\":39,\"address\":0,\"moteid\":724,\"readings\":[{\"channel\":1,\"value\":"
    "64},"
    "{\"channel\":2,\"value\":62},{\"channel\":3,\"value\":58},{\"channel\":4,\"value\":78}],"
    "\"raw\":\"27 a5 00 00 00 0e d4 02 01 40 00 02 3e 00 03 3a 00 04 4e 00\","
    "\"latency_ms\":T}\n";

// The test plays the gateway on the master side.
