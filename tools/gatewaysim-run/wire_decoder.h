// The wire log's decoded lines: for each direction, the codec's stream decoder follows the
// bytes chunk by chunk, and after the chunk that completes a unit the log gets a line saying
// what the unit was:
//
//   0000012444 < 27 a5 00 00 00 0e 29 00 01 45 00 02 00 00 03 22 00 04 43 00
//   0000012444 = < acknowledgement 0x27
//   0000012444 = < data packet from 0x0000: mote 41, channel 1 = 69, channel 2 = 0, ...
//
// the time of that chunk (so that times never go backwards), `=`, the direction, then the
// unit in the codec's words (protocol/stream_decoder.h). Runs by the log's writer, never by the
// relay; each direction keeps one packet at most, so the log's memory stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/stream_decoder.h"

struct WireDecoder {
  StreamDecoder toGateway;        // the host's bytes, '>'
  StreamDecoder toHost;           // the gateway's, '<'
  std::vector<StreamUnit> units;  // kept from chunk to chunk: decoding allocates little
  std::int64_t lastMicros = 0;    // the latest line's time, for lines not of a chunk
};

// The lines of the units that a chunk of `direction` ('>' or '<') completed, after its own.
void AppendDecodedLines(WireDecoder& decoder, std::int64_t micros, char direction,
                        const unsigned char* data, std::size_t size, std::string& text);

// Chunks were not logged: in each direction what was under way is said (a packet cut off), and
// a line says that decoding starts afresh.
void AppendGapLines(WireDecoder& decoder, std::string& text);

// The log closes: in each direction what was under way is said (a packet cut off).
void AppendEndLines(WireDecoder& decoder, std::string& text);
