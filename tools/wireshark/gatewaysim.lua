-- The gateway's serial protocol in Wireshark, for the captures that `gatewaysim-run --pcap`
-- writes: each frame is one unit as gatewaysim-run's decoder cut the line (a packet, the
-- acknowledgement byte 0x27 between packets, or a run of bytes outside any packet), handed to
-- this dissector by name through the exported-PDU tags, its direction in the frame's flags (the
-- host's bytes to the gateway outbound, the gateway's to the host inbound).
--
-- Two wordings say a unit. The tree says it in the wire log's words: its top line is the log's
-- line for the unit ("data packet from 0x0000: mote 41, channel 1 = 69, ..."), written in C++
-- in protocol/unit_description.cpp and again here, and the items under it are a field per
-- header byte and per reading ("Channel 1 = 69"). The Info column is their short form, read in
-- a packet list at a glance and kept as its readers know it: the readings by position ("Data
-- from 0x0000: mote 41 [69, 0, 34, 67]"), the bytes outside any packet counted, not listed.
-- tests/golden_units.tsv holds both wordings and the tree, unit by unit, side by side; the
-- codec's tests and this dissector's read it, so a change to either is chosen there, beside the
-- other.
--
-- Use it from a clone:    wireshark -X lua_script:tools/wireshark/gatewaysim.lua cap.pcapng
-- or install the package, which puts it in Wireshark's global Lua plugins folder.
--
-- The wire format: a five-byte header (start byte 0xa5, address, packet type, payload length,
-- the multi-byte fields little-endian), then `len` payload bytes. A data packet's payload is a
-- mote id, then a channel byte and a 16-bit reading for each channel.

local this_file = debug.getinfo(1, "S").source:gsub("^@", "")

-- Two copies (the package's and a clone's) cannot both register: the first one loaded stands,
-- and the second says so rather than failing with a Lua error.
-- (Dissector.get gives nil for a name not registered, or raises an error, by version.)
local loaded_ok, loaded = pcall(Dissector.get, "gatewaysim")
if loaded_ok and loaded ~= nil then
  report_failure("gatewaysim.lua: " .. this_file ..
                 " is not used: another copy of the dissector is loaded already")
  return
end

local PacketStartByte = 0xa5
local QueryPacketType = 0x70
local DataPacketType = 0x00
local QueryAckByte = 0x27
local HeaderSize = 5
local MoteIdSize = 2
local ReadingSize = 3  -- a channel byte and a 16-bit reading

local gatewaysim = Proto("gatewaysim", "gatewaysim gateway protocol")

local packet_types = { [QueryPacketType] = "Query", [DataPacketType] = "Data" }

local f = {
  start = ProtoField.uint8("gatewaysim.start", "Start byte", base.HEX),
  address = ProtoField.uint16("gatewaysim.address", "Address", base.HEX),
  type = ProtoField.uint8("gatewaysim.type", "Packet type", base.HEX, packet_types),
  len = ProtoField.uint8("gatewaysim.len", "Length", base.DEC),
  data = ProtoField.bytes("gatewaysim.data", "Data"),
  ack = ProtoField.uint8("gatewaysim.ack", "Acknowledgement", base.HEX),
  moteid = ProtoField.uint16("gatewaysim.moteid", "Mote id", base.DEC),
  channel = ProtoField.uint8("gatewaysim.channel", "Channel", base.DEC),
  reading = ProtoField.uint16("gatewaysim.reading", "Reading", base.DEC),
  -- Each reading's subtree: a field of its own, so that a reader of tshark's JSON finds the
  -- readings under one key of theirs, not four more of the protocol's.
  channel_reading = ProtoField.none("gatewaysim.channel_reading", "Channel reading"),
  outside = ProtoField.bytes("gatewaysim.outside", "Bytes outside any packet"),
}
gatewaysim.fields = { f.start, f.address, f.type, f.len, f.data, f.ack, f.moteid, f.channel,
                      f.reading, f.channel_reading, f.outside }

local e = {
  length = ProtoExpert.new("gatewaysim.length.bad", "Length does not fit",
                           expert.group.MALFORMED, expert.severity.ERROR),
  cut = ProtoExpert.new("gatewaysim.cut", "Packet cut off",
                        expert.group.MALFORMED, expert.severity.ERROR),
}
gatewaysim.experts = { e.length, e.cut }

local comment_field = Field.new("frame.comment")

local function plural(count, one, many)
  return tostring(count) .. " " .. (count == 1 and one or many)
end

-- The bytes as the wire log lists them: lower-case hex pairs, a space between.
local function hex_list(tvb, from, count)
  local hex = {}
  for at = from, from + count - 1 do hex[#hex + 1] = string.format("%02x", tvb(at, 1):uint()) end
  return table.concat(hex, " ")
end

-- Each function below that says a unit, or a part of one, gives both wordings: the wire
-- log's words, then the Info column's short form.

-- A run outside any packet may be longer than the capture kept of it (its first bytes): the
-- count is of the bytes on the line.
local function outside(tvb, tree, from)
  local kept = tvb:len() - from
  local count = tvb:reported_len() - from
  tree:add(f.outside, tvb(from, kept))
  local short = plural(count, "byte", "bytes") .. " outside any packet"
  local words = short
  if count > kept then words = words .. ", the first " .. kept end
  return words .. ": " .. hex_list(tvb, from, kept), short
end

-- What the packet is, by its type, and its address.
local function head(kind, address)
  if kind == QueryPacketType then
    return string.format("query to 0x%04x", address), string.format("Query to 0x%04x", address)
  end
  if kind == DataPacketType then
    return string.format("data packet from 0x%04x", address),
           string.format("Data from 0x%04x", address)
  end
  local other = string.format("of type 0x%02x, address 0x%04x", kind, address)
  return "packet " .. other, "Packet " .. other
end

-- The readings from offset 7 on: each in the tree, and in words with its channel (the wire
-- log's) and by position (the short form's).
local function readings(tvb, tree, len)
  local words, values = {}, {}
  for at = HeaderSize + MoteIdSize, HeaderSize + len - 1, ReadingSize do
    local channel = tvb(at, 1):uint()
    local value = tvb(at + 1, 2):le_uint()
    local item = tree:add(f.channel_reading, tvb(at, ReadingSize))
    item:set_text(string.format("Channel %d = %d", channel, value))
    item:add(f.channel, tvb(at, 1))
    item:add_le(f.reading, tvb(at + 1, 2))
    words[#words + 1] = string.format("channel %d = %d", channel, value)
    values[#values + 1] = tostring(value)
  end
  return words, values
end

-- The data packet's payload, from offset 5: nothing, or a mote id and whole readings.
local function data_packet(tvb, tree, words, short, len)
  if len == 0 then return words .. ": no readings", short .. ": no readings" end
  if len < MoteIdSize or (len - MoteIdSize) % ReadingSize ~= 0 then
    local why = string.format("len %d is not a mote id and whole readings (2 + 3 bytes each)",
                              len)
    tree:add_proto_expert_info(e.length, why)
    return words .. ": " .. why, short .. ": " .. why
  end
  local mote = string.format(": mote %d", tvb(HeaderSize, MoteIdSize):le_uint())
  tree:add_le(f.moteid, tvb(HeaderSize, MoteIdSize))
  local said, values = readings(tvb, tree, len)
  if #said == 0 then return words .. mote .. ", no readings", short .. mote .. ", no readings" end
  return words .. mote .. ", " .. table.concat(said, ", "),
         short .. mote .. " [" .. table.concat(values, ", ") .. "]"
end

local function packet(tvb, tree)
  local size = tvb:len()
  tree:add(f.start, tvb(0, 1))
  if size < HeaderSize then
    local why = string.format("packet cut off after %d of %d header bytes", size, HeaderSize)
    tree:add_proto_expert_info(e.cut, why)
    return why .. ": " .. hex_list(tvb, 0, size), "P" .. why:sub(2)
  end
  local address = tvb(1, 2):le_uint()
  local kind = tvb(3, 1):uint()
  local len = tvb(4, 1):uint()
  tree:add_le(f.address, tvb(1, 2))
  tree:add(f.type, tvb(3, 1))
  tree:add(f.len, tvb(4, 1))
  local words, short = head(kind, address)
  local payload = size - HeaderSize
  if payload > 0 then tree:add(f.data, tvb(HeaderSize, math.min(payload, len))) end
  if payload < len then
    local why = string.format("cut off after %d of %s", payload,
                              plural(len, "data byte", "data bytes"))
    tree:add_proto_expert_info(e.cut, why)
    return words .. " " .. why, short .. " " .. why
  end
  if kind == DataPacketType then
    words, short = data_packet(tvb, tree, words, short, len)
  elseif kind ~= QueryPacketType or len ~= 0 then
    local count = ", " .. plural(len, "data byte", "data bytes")
    words, short = words .. count, short .. count
  end
  -- What follows the packet in the frame belongs to none (the capture never cuts one so).
  if payload > len then
    local rest_words, rest_short = outside(tvb, tree, HeaderSize + len)
    words, short = words .. "; " .. rest_words, short .. "; " .. rest_short
  end
  return words, short
end

-- A frame with no bytes marks a fault that touched none that came later (a hang-up, a byte
-- lost at the end): its comments say what it was, in both wordings alike.
local function no_bytes()
  local said = {}
  for _, comment in ipairs({ comment_field() }) do said[#said + 1] = tostring(comment.value) end
  if #said == 0 then return "No bytes" end
  return table.concat(said, "; ")
end

function gatewaysim.dissector(tvb, pinfo, root)
  pinfo.cols.protocol = "gatewaysim"
  local size = tvb:len()
  local tree = root:add(gatewaysim, tvb())
  local words, short
  if size == 0 then
    words = no_bytes()
    short = words
  elseif tvb(0, 1):uint() == PacketStartByte then
    words, short = packet(tvb, tree)
  elseif size == 1 and tvb:reported_len() == 1 and tvb(0, 1):uint() == QueryAckByte then
    tree:add(f.ack, tvb(0, 1))
    words, short = "acknowledgement 0x27", "Acknowledgement"
  else
    words, short = outside(tvb, tree, 0)
  end
  pinfo.cols.info = short
  tree:append_text(": " .. words)
  return size
end
