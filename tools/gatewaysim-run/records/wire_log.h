// The wire log's form (--wire): what passed on the virtual null-modem, as socat -x -v shows it,
// one line per piece delivered:
//
//   0000123456 > a5 00 00 70 00
//
// microseconds since the run began (ten digits at least, zero-padded, so that the lines of a run
// under three hours line up), `>` for the host's bytes on their way to the gateway or `<` for the
// gateway's on their way to the host, then the bytes as lowercase hex pairs. A fault that
// --fault put on the line has a line of its own, `!` then what was done, its byte by its sent
// number:
//
//   0000123460 ! < flip at sent byte 3: 00 -> 04
//
// and so has what was done to the line itself (`! > line left exclusive (TIOCEXCL) when the host
// closed it: cleared`);
//
// and each unit the bytes make up, once complete, a line that says what it was, `=` then the
// direction and the codec's words (protocol/stream_decoder.h), stamped as the recorder stamps
// it; a unit under way when the line hangs up is cut off there:
//
//   0000123456 = > query to 0x0000
//   0000123990 = < data packet from 0x0000 cut off after 3 of 14 data bytes
//
// What the log's reader did not take in time is said in a line of its own, in the line's bytes
// and in units ("# 300 bytes in 2 units not logged: the log's reader fell behind"), as is what
// the recorder itself fell behind on ("# < 4096 bytes not recorded: the recorder fell behind").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/gatewaysim-run/records/line_events.h"
#include "tools/gatewaysim-run/records/record_sinks.h"

void AppendWireChunk(std::int64_t micros, Direction direction, const unsigned char* data,
                     std::size_t size, std::string& out);
void AppendWireUnit(const RecordedUnit& unit, std::string& out);
void AppendWireNote(std::int64_t micros, const LineNote& note, std::string& out);
void AppendWireDropped(const RecordDrops& drops, std::string& out);
void AppendWireLost(Direction direction, std::uint64_t bytes, std::string& out);

// "its lines from 0000012444 on are lost": the time of the line the write stopped in.
std::string WireLinesLost(std::string_view text, std::size_t stopped);
