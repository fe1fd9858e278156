// The event record's form (--events): JSON Lines, one object per event in time order, for a
// program to read while the run goes on (the Python package's exchange()). Every event has "t",
// microseconds since the run began (the origin of every record), and "kind":
//
//   {"t":0,"kind":"start","version":1,"wall_us":1798761600000000}
//   {"t":5123,"kind":"query","dir":">","at":0,"raw":"a5 00 00 70 00","address":0}
//   {"t":5307,"kind":"ack","dir":"<","at":0,"raw":"27"}
//   {"t":5440,"kind":"data","dir":"<","at":1,"raw":"a5 ...","address":0,"moteid":41,
//    "readings":[{"channel":1,"value":69},...]}
//   {"t":6001,"kind":"outside","dir":">","at":5,"raw":"13","size":1}
//   {"t":7000,"kind":"fault","dir":"<","fault":"flip","byte":3,"from":0,"to":4,
//    "text":"flip at sent byte 3: 00 -> 04"}
//   {"t":7100,"kind":"hangup","dir":"<","byte":10,"ms":500,"unread":0,"text":"..."}
//   {"t":7600,"kind":"back","dir":"<","byte":10,"text":"line back at sent byte 10"}
//   {"t":8000,"kind":"dropped","bytes":300,"units":2,"text":"..."}
//
// A unit's "at" is the delivered number of its first byte; "raw" its bytes as lower-case hex
// pairs (for a run outside any packet the first 64, "size" counting them all). A packet of
// another type is "packet" with its "type"; one cut off keeps its kind and adds
// "cut":{"after":N,"of":M}, its data bytes (or, with no whole header, its header's). A fault's
// "byte" is its sent number, and its values are named for what they are.
#pragma once

#include <cstdint>
#include <string>

#include "tools/gatewaysim-run/records/line_events.h"
#include "tools/gatewaysim-run/records/record_sinks.h"

void AppendEventStart(std::int64_t originWallMicros, std::string& out);
void AppendEventUnit(const RecordedUnit& unit, std::string& out);
void AppendEventNote(std::int64_t micros, const LineNote& note, std::string& out);
void AppendEventDropped(std::int64_t micros, const RecordDrops& drops, std::string& out);
void AppendEventLost(std::int64_t micros, Direction direction, std::uint64_t bytes,
                     std::string& out);
