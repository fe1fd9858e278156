#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "tools/gatewaypeer/ending_signals.h"

namespace {

std::atomic<const CSerial*> watched{nullptr};

// Runs on a thread of its own; returning FALSE passes the event on to the default handler,
// which ends the process as it would have.
BOOL WINAPI RestoreTheLine(DWORD) {
  if (const CSerial* port = watched.load(); port != nullptr) port->RestoreOriginalSettings();
  return FALSE;
}

}  // namespace

void RestoreLineOnEndingSignals(const CSerial& port) {
  watched = &port;
  ::SetConsoleCtrlHandler(RestoreTheLine, TRUE);
}

void StopRestoringOnSignals() {
  ::SetConsoleCtrlHandler(RestoreTheLine, FALSE);
  watched = nullptr;
}
