// However a signal ends gatewaypeer, the line it opened is left with the settings it was found
// with, as when the run ends by itself (CSerial::Close).
#pragma once

#include "serial/serial.h"

// From now until StopRestoringOnSignals, a signal that would end the program (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE; Ctrl-C or Ctrl-Break on Windows) first gives `port` back the
// settings it was found with, then ends the program as it would have. A signal the program was
// started with ignored (nohup) stays ignored.
void RestoreLineOnEndingSignals(const CSerial& port);
// Puts back what the signals did before; `port` may go after this.
void StopRestoringOnSignals();
