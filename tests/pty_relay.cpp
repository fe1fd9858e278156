/*
 * Relays between two pairs' masters, and stops before the pairs close them.
 */
#include "tests/pty_relay.h"

#include <stdexcept>
#include <string>

PtyRelay::PtyRelay() {
  std::string error;
  if (!StartRelay(relay_, first_.Master(), second_.Master(), error)) {
    throw std::runtime_error(error);
  }
}

PtyRelay::~PtyRelay() {
  StopRelay(relay_);
}
