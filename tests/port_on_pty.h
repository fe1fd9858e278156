// A fixture for code that reads and writes a port: the port is opened on the slave of a fresh
// pseudo-terminal pair and set up as gatewaysim sets it up; the test plays the peer on the master.
#pragma once

#include <gtest/gtest.h>

#include "serial/serial.h"
#include "tests/pty_pair.h"

class PortOnPtyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(port.Open(pty.SlavePath().c_str()), 0);
    ASSERT_EQ(port.Setup(CSerial::Baudrate::Baud9600, CSerial::DataBits::Eight,
                         CSerial::Parity::None, CSerial::StopBits::One),
              0);
    ASSERT_EQ(port.SetupHandshaking(CSerial::Handshake::Hardware), 0);
    ASSERT_EQ(port.SetupReadTimeouts(CSerial::ReadTimeout::Blocking), 0);
  }

  PtyPair pty;
  CSerial port;
};
