// Where what passes on the line is recorded: the wire log (--wire), the capture (--pcap), both
// or neither. The relay's observer and the fault layer say each chunk and each fault once,
// here, and each record takes it in its own form.
#pragma once

#include <cstddef>
#include <string>

#include "tools/gatewaysim-run/line_capture.h"
#include "tools/gatewaysim-run/wire_log.h"

struct LineRecord {
  WireLog* wire = nullptr;
  LineCapture* capture = nullptr;
};

inline bool Recording(const LineRecord& record) {
  return record.wire != nullptr || record.capture != nullptr;
}

// A chunk that arrived at the other end: `from` as the relay's ends, 0 for the gateway's bytes.
void RecordChunk(const LineRecord& record, int from, const unsigned char* data, std::size_t size);

// A fault on a byte, `intoNextChunk` bytes into the next chunk `from` delivers; `text` in the
// wire log's words, its direction first.
void RecordFault(const LineRecord& record, int from, const std::string& text,
                 std::size_t intoNextChunk = 0);

// A hang-up or the line's return: a fault of the line itself, not of a byte.
void RecordLineEvent(const LineRecord& record, int from, const std::string& text);
