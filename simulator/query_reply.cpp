#include "simulator/query_reply.h"

#include "protocol/packet_builder.h"
#include "simulator/report_error.h"
#include "trace/trace.h"

void ReplyToQuery(CSerial& port, RandomSource& random, const ReplyTiming& timing) {
  // Status lines go out one by one; the dump and the header trace go out together.
  Trace("Query heard!\n");
  FlushTrace();
  Trace("\n");
  FlushTrace();
  // Write results go unexamined: a lost reply is the host's to notice, as with a real gateway.
  port.Write(&QueryAckByte, 1);

  const int moteid = NextDraw(random) % 1000;
  Trace("Sending data packet:\n");
  FlushTrace();
  Trace("  from moteid:\t%d\n", moteid);
  FlushTrace();

  // The draws fill the channels from the last to the first.
  int values[4];
  for (int i = 3; i >= 0; --i) values[i] = NextDraw(random) % 100;
  const Reading readings[] = {{1, values[0]}, {2, values[1]}, {3, values[2]}, {4, values[3]}};

  std::uint8_t totalLength = 0;
  const auto packet = BuildDataPacket(DataPacketType, 0x0000, static_cast<std::uint16_t>(moteid),
                                      totalLength, readings);
  // The dump and the header, as the builder laid the packet out.
  Trace("%s", FormatPacketDump(*packet).c_str());
  Trace("%s", FormatPacketHeader(DecodeHeader(*packet)).c_str());
  // Before the write, which may wait on flow control, and so that the trace is out by the time
  // the host has the packet.
  FlushTrace();
  port.Write(packet->data(), totalLength);

  const std::int32_t result = port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking);
  ReportError(result, port.GetLastError());
  Pause(timing.pause, timing.clock);
}
