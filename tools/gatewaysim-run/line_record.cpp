/*
 * Passes each chunk, fault and line event to whichever of the wire log and the capture has a
 * non-null pointer.
 */
#include "tools/gatewaysim-run/line_record.h"

void RecordChunk(const LineRecord& record, int from, const unsigned char* data, std::size_t size) {
  // End 1 is the host, so its bytes go toward the gateway.
  if (record.wire != nullptr) NoteWireChunk(*record.wire, from == 1, data, size);
  if (record.capture != nullptr) NoteCaptureChunk(*record.capture, from == 1, data, size);
}

void RecordFault(const LineRecord& record, int from, const std::string& text,
                 std::size_t intoNextChunk) {
  // The wire log gets no offset; only the capture ties the fault to a byte.
  if (record.wire != nullptr) NoteWireFault(*record.wire, text);
  if (record.capture != nullptr) NoteCaptureFault(*record.capture, from == 1, text, intoNextChunk);
}

void RecordLineEvent(const LineRecord& record, int from, const std::string& text) {
  // To the wire log a line event is one more fault.
  if (record.wire != nullptr) NoteWireFault(*record.wire, text);
  if (record.capture != nullptr) NoteCaptureLineEvent(*record.capture, from == 1, text);
}
