// A reply goes out as it was built, whatever someone set on the line since the query was read:
// output settings (`stty opost olcuc`) set at the last moment before the reply's write would
// turn a reading of 99 (0x63) into 67 (0x43), and the host would have a wrong reading with no
// sign of it. The program is held at that moment (hold_trace_shim.cpp) while the test sets them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/child_process.h"
#include "tests/expected_trace.h"
#include "tests/unprivileged.h"

namespace {

std::string AsanOptionsWith(const std::string& more) {
  const char* given = std::getenv("ASAN_OPTIONS");
  return given == nullptr || *given == '\0' ? more : std::string(given) + ":" + more;
}

struct HoldCase {
  const char* at;     // the trace the program is held after
  const char* shown;  // what the reply has traced by then
};

TEST(GatewaySimReply, GoesOutRawWhateverWasSetJustBefore) {
  const HoldCase cases[] = {
      {"Query heard!", "Query heard!\n"},                                  // before the whole reply
      {"Sending data packet:", "Query heard!\n\nSending data packet:\n"},  // between its writes
  };
  for (const HoldCase& item : cases) {
    SCOPED_TRACE(item.at);
    ScratchDir scratch;
    const std::string fifo = scratch / "hold";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing, so that opening it waits for nobody: the program's
    // wait for its byte ends with the byte, or with this test.
    const int release = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(release, 0);
    PtyPair pty;
    ChildOptions options;
    options.Set("COM2", pty.SlavePath())
        .Set("LD_PRELOAD", HOLD_TRACE_SHIM)
        .Set("HOLD_TRACE_AT", item.at)
        .Set("HOLD_TRACE_FIFO", fifo)
        .Set("ASAN_OPTIONS", AsanOptionsWith("verify_asan_link_order=0"));
    ChildProcess sim({SHORT_PAUSE_EXE}, options);
    ASSERT_TRUE(pty.WaitForSettings(LineConfigured, 30s)) << sim.Err();
    ModelDraws draws;
    std::string trace;
    // The eighth reply is the first with a reading that is a lowercase letter's code (99).
    for (int query = 1; query <= 8; ++query) {
      SCOPED_TRACE("query " + std::to_string(query));
      pty.Send(kQuery);
      trace += ReaderTrace(0, 0x70, 0);
      ASSERT_TRUE(sim.WaitForOutSize(trace.size() + std::strlen(item.shown), 30s)) << sim.Out();
      ASSERT_EQ(sim.Out(), trace + item.shown);
      pty.ChangeSettings([](termios& settings) { settings.c_oflag |= OPOST | OLCUC; });
      ASSERT_EQ(write(release, "+", 1), 1);
      const Bytes reply = NextReply(draws);
      ASSERT_EQ(pty.Receive(reply.size(), 30s), reply);
      trace += ReplyTrace(reply);
    }
    close(release);
  }
}

}  // namespace
