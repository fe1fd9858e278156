// gatewaysim: plays a sensor-network gateway on serial port COM2. Answers every query packet
// with an acknowledgement byte and a data packet of made-up mote readings, and traces every
// packet on the console. Takes no arguments and runs until stopped.
#include "serial/serial.h"
#include "serial/standard_streams.h"
#include "simulator/receive_loop.h"
#include "simulator/report_error.h"
#include "trace/trace.h"

namespace {

// The one port, alive for the whole run and never closed: the process's end releases it.
CSerial port;

// Each failed step is reported and the next one runs all the same: the user sees every step
// that failed, and a port that never opened just yields corrupt-packet lines.
void ConfigurePort() {
  // A line that hangs up and comes back is set up again by the port itself; each setting it
  // refuses then is shown as a refused step is here.
  port.ReportRefusalsTo([](std::int32_t code) { ReportError(code, code); });
  std::int32_t result = port.Open("COM2", 0, 0);
  ReportError(result, port.GetLastError());
  result = port.Setup(CSerial::Baudrate::Baud9600, CSerial::DataBits::Eight, CSerial::Parity::None,
                      CSerial::StopBits::One);
  ReportError(result, port.GetLastError());
  result = port.SetupHandshaking(CSerial::Handshake::Hardware);
  ReportError(result, port.GetLastError());
  result = port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking);
  ReportError(result, port.GetLastError());
}

}  // namespace

int main() {
  KeepStandardStreamsOpen();
  PrepareTrace();
  ConfigurePort();
  ReplyTiming timing;
  // Fixed by the build (GATEWAYSIM_REPLY_PAUSE_MS in CMakeLists.txt, 15 s unless a user builds
  // a quicker one for their own CI; the tests' soak has 20 ms).
  timing.pause = std::chrono::milliseconds(GATEWAYSIM_REPLY_PAUSE_MS);
  RunReceiveLoop(port, timing);
}
