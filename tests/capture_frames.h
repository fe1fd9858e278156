// A capture's frames read back, as Wireshark would read them, for tests that check what the
// capture says without tshark: each enhanced packet block's fields, its data without the
// exported-PDU tags. Reads only what the capture holds, however it is broken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/pty_pair.h"

struct CaptureFrameRead {
  std::int64_t micros = 0;
  std::uint32_t flags = 0;    // 1 inbound, 2 outbound
  std::uint64_t dropped = 0;  // the drop count, 0 when the block has none
  std::string dissector;      // the exported-PDU tag's name
  Bytes bytes;
  std::uint64_t onLine = 0;  // the frame's length on the line, the tags not counted
  std::vector<std::string> comments;
};

// The frames of `capture` (or of blocks cut from one), every other block passed over. A block
// whose length is not said the same at both its ends, or that runs past the end, stops the
// reading, with `mistake` saying where.
std::vector<CaptureFrameRead> ReadCaptureFrames(const std::string& capture, std::string& mistake);
