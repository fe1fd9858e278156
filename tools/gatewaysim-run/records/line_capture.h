// The capture's form (--pcap): what passes on the line as Wireshark reads it, one frame per unit
// as the recorder cuts each direction (an acknowledgement, a packet, a run of bytes outside any
// packet), stamped as the recorder stamps the unit, in the host's view: the host's bytes to the
// gateway outbound, the gateway's to the host inbound. A fault is a comment on the frame that
// carries the byte it touched (or, for a byte lost, the next one); one that no later frame
// carries, each hang-up and return of the line, and each drop, is a frame of no bytes of its
// own. A frame dropped because the capture's reader fell behind is counted by the next frame
// that goes (its drop count) and by the interface's statistics block at the end, and that frame
// says the bytes and units lost in its comment. See pcapng_blocks.h for the file's form.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/gatewaysim-run/records/line_events.h"
#include "tools/gatewaysim-run/records/record_sinks.h"

void AppendCaptureStart(const LineNames& line, std::string& out);
void AppendCaptureUnit(RecordSink& sink, std::int64_t originWallMicros, const RecordedUnit& unit,
                       std::string& out);
// A frame of no bytes in `direction`, one comment each.
void AppendCaptureEvent(RecordSink& sink, std::int64_t wallMicros, Direction direction,
                        std::span<const std::string> comments, std::string& out);
void AppendCaptureEnd(RecordSink& sink, std::int64_t originWallMicros, std::int64_t micros,
                      std::string& out);
