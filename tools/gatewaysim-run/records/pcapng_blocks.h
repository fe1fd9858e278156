// The blocks of a pcapng capture, laid out in memory: the section header, one interface of link
// type LINKTYPE_WIRESHARK_UPPER_PDU (252), one enhanced packet block per frame, and the
// interface's statistics at the end. Each frame's data starts with the exported-PDU tags that
// name the dissector to hand it to, so that installing ours claims no link type (USER0 and its
// neighbours are often mapped to something else in a user's `user_dlts`).
//
// Blocks and options are written little-endian, as the byte-order magic says; the exported-PDU
// tags are big-endian, as their format has it. Times are microseconds since the epoch, the
// interface's default resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::uint16_t kUpperPduLinkType = 252;

// The frame's direction, in the enhanced packet block's flags.
enum class FrameDirection : std::uint32_t { kInbound = 1, kOutbound = 2 };

struct CaptureFrame {
  std::int64_t micros = 0;
  FrameDirection direction = FrameDirection::kInbound;
  std::uint64_t dropped = 0;          // frames lost between the one before and this one
  std::vector<std::string> comments;  // each its own comment option
  std::span<const std::uint8_t> bytes;
  // How many bytes the frame had on the line, when more than were kept in `bytes` (a long run
  // outside any packet keeps only its first ones); 0: as many as were kept.
  std::uint64_t onLine = 0;
};

// The section header; `application` goes in shb_userappl.
void AppendSectionHeader(std::vector<std::uint8_t>& out, const std::string& application);

// Interface 0: upper-layer PDUs, `name` in if_name and `description` in if_description.
void AppendInterfaceDescription(std::vector<std::uint8_t>& out, const std::string& name,
                                const std::string& description);

// The size of the block AppendUpperPduFrame appends.
std::size_t UpperPduFrameSize(const std::string& dissector, const CaptureFrame& frame);

// One frame on interface 0, its data the exported-PDU tags naming `dissector`, then its bytes.
void AppendUpperPduFrame(std::vector<std::uint8_t>& out, const std::string& dissector,
                         const CaptureFrame& frame);

// Interface 0's counts at `micros`: the frames it saw (written or dropped) and those dropped.
void AppendInterfaceStatistics(std::vector<std::uint8_t>& out, std::int64_t startMicros,
                               std::int64_t micros, std::uint64_t received, std::uint64_t dropped);
