// The faults of --fault, put on the bytes as the relay passes them on: each chunk is planned
// (fault_plan.h, where the seed rule is) and its steps are taken here, on the thread of the
// direction that sent it, the writes and the pauses through the relay and the wire's time, the
// notes to the recorder, a hang-up through the host line's actions (hang_up.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "plumbing/byte_relay.h"
#include "tools/gatewaysim-run/line/fault_parse.h"
#include "tools/gatewaysim-run/line/fault_plan.h"
#include "tools/gatewaysim-run/line/wire_pace.h"
#include "tools/gatewaysim-run/records/recorder.h"

// Hangs up the host's line, and brings it back when `ms` is not -1 (after that long), counting
// in `lostWhileDown` what the gateway sends meanwhile: false when the relay is to stop. Called
// while the other direction is held, with the context of that hold.
using HostLineHangUp =
    std::function<bool(long ms, const WriteContext& context, std::uint64_t& lostWhileDown)>;

// Waits, for a bounded time, for the host to take what was delivered to it before its line
// goes (a hang-up throws away what the host has not read): what it left unread.
using HostLineTake = std::function<std::size_t(const WriteContext& context)>;

// What the line does for a hangup fault; without them, a hangup fault does nothing.
struct HostLineActions {
  HostLineHangUp hangUp;
  HostLineTake hostTakes;
};

struct FaultLayer {
  FaultDirection directions[2];  // indexed as the relay's ends: 0 the gateway's bytes
  FaultPlan plans[2];            // each direction's, reused chunk after chunk
  Recorder* recorder = nullptr;  // where each fault is recorded (what arrives, the relay says)
  HostLineHangUp hangUp;
  HostLineTake hostTakes;
  // The wire the faulted bytes are then carried on; none with --no-pace: straight to the end.
  WirePace* pace = nullptr;
  // What comes for the host meanwhile is lost, as on a dead line; looked at by both directions.
  std::atomic<bool> hostDown{false};
};

void SetUpFaultLayer(FaultLayer& layer, const std::vector<Fault>& faults, std::uint64_t seed,
                     Recorder& recorder, HostLineActions hangUps = {}, WirePace* pace = nullptr);

// The relay's filter: passes on the chunk `from` sent, with the faults put on it.
bool PassWithFaults(FaultLayer& layer, int from, const unsigned char* data, std::size_t size,
                    const WriteContext& context);

// Records what is left of the faults on bytes (a byte lost at the very end); once the relay
// has stopped.
void FlushFaultNotes(FaultLayer& layer);
