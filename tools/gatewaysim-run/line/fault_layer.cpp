#include "tools/gatewaysim-run/line/fault_layer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

// Hands a piece on: to the wire, or straight to the end.
bool Put(const FaultLayer& layer, const WriteContext& context, const unsigned char* data,
         std::size_t size, const std::uint32_t* idleBefore) {
  if (layer.pace != nullptr) {
    return PaceOnWire(*layer.pace, *layer.recorder, context, data, size, idleBefore);
  }
  return RelayWrite(context, data, size);
}

bool OnAByte(NoteKind kind) {
  return kind == NoteKind::kNoise || kind == NoteKind::kDrop || kind == NoteKind::kFlip;
}

// What the host had been given is its to read before the line goes; what it does not take in
// time is said. While the line is down, what comes for the host is lost.
bool HangUp(FaultLayer& layer, int from, const LineNote& planned, const WriteContext& held) {
  const long ms = static_cast<long>(planned.first);
  LineNote said = planned;
  said.second = static_cast<std::int64_t>(layer.hostTakes ? layer.hostTakes(held) : 0);
  RecordNote(*layer.recorder, said);
  layer.hostDown = true;
  // What the gateway sends while the line is down counts as sent, and lost.
  if (!layer.hangUp(ms, held, layer.directions[0].sent)) return false;
  layer.hostDown = ms < 0;
  if (layer.hostDown) return true;
  LineNote back;
  back.kind = NoteKind::kBack;
  back.direction = planned.direction;
  back.sent = layer.directions[from].sent;
  RecordNote(*layer.recorder, back);
  return true;
}

// Where a chunk's steps are taken: the context to write with (held, once the chunk holds the
// other direction) and the hold.
struct Taking {
  WriteContext context;
  OtherDirectionHold hold;
};

// Takes one step of the chunk `data`'s plan. Once the end its chunk was read for is gone (the
// line went down and came back while this direction paused), what the chunk holds is lost:
// its pieces' writes, splits and delays are not taken, and its faults on bytes are said all
// the same, as on no piece delivered. False when the relay is to stop.
bool TakeStep(FaultLayer& layer, int from, const FaultStep& step, const unsigned char* data,
              Taking& taking) {
  FaultDirection& direction = layer.directions[from];
  const FaultPlan& plan = layer.plans[from];
  const bool endGone = !RelayEndStands(taking.context);
  switch (step.kind) {
    case StepKind::kNote: {
      LineNote note = step.note;
      if (endGone) note.intoNext = 0;
      RecordNote(*layer.recorder, note);
      return true;
    }
    case StepKind::kWrite: {
      if (endGone) return true;
      const unsigned char* bytes = step.fromChunk ? data + step.at : plan.out.data() + step.at;
      const std::uint32_t* idle =
          step.fromChunk || plan.idleBefore.empty() ? nullptr : &plan.idleBefore[step.at];
      if (!Put(layer, taking.context, bytes, step.size, idle)) return false;
      direction.delivered += step.size;
      return true;
    }
    case StepKind::kPause:
      if (endGone && step.note.kind != NoteKind::kStall) return true;
      RecordNote(*layer.recorder, step.note);
      if (step.note.kind == NoteKind::kDelay) direction.delayDraws = step.delayDraws;
      return RelayPause(taking.context, std::chrono::milliseconds(step.ms));
    case StepKind::kIdle:
      PaceIdleFrames(*layer.pace, *layer.recorder, taking.context, step.frames);
      return true;
    case StepKind::kHold:
      taking.context = HoldOtherDirection(taking.context, taking.hold);
      return true;
    case StepKind::kHangUp:
      return HangUp(layer, from, step.note, taking.context);
  }
  return true;
}

// The relay is stopping at step `stopped`: the faults on bytes planned to be said before the
// direction next stands still are said once it has stopped (FlushFaultNotes).
void KeepUnsaid(FaultLayer& layer, int from, std::size_t stopped) {
  const FaultPlan& plan = layer.plans[from];
  for (std::size_t i = stopped + 1; i < plan.steps.size(); ++i) {
    const FaultStep& step = plan.steps[i];
    if (step.kind == StepKind::kHold ||
        (step.kind == StepKind::kPause && step.note.kind == NoteKind::kStall)) {
      break;
    }
    if (step.kind != StepKind::kNote || !OnAByte(step.note.kind)) continue;
    LineNote note = step.note;
    note.intoNext = 0;
    layer.directions[from].unsaid.push_back(note);
  }
}

}  // namespace

void SetUpFaultLayer(FaultLayer& layer, const std::vector<Fault>& faults, std::uint64_t seed,
                     Recorder& recorder, HostLineActions hangUps, WirePace* pace) {
  layer.recorder = &recorder;
  layer.pace = pace;
  layer.hangUp = std::move(hangUps.hangUp);
  layer.hostTakes = std::move(hangUps.hostTakes);
  for (int from = 0; from < 2; ++from) {
    layer.directions[from] = StartFaultDirection(faults, seed, from);
  }
}

bool PassWithFaults(FaultLayer& layer, int from, const unsigned char* data, std::size_t size,
                    const WriteContext& context) {
  FaultDirection& direction = layer.directions[from];
  if (direction.cut) {
    direction.sent += size;
    return false;
  }
  FaultPlan& plan = layer.plans[from];
  const PlanTerms terms{from, layer.pace != nullptr, static_cast<bool>(layer.hangUp),
                        layer.hostDown};
  PlanChunk(direction, terms, data, size, plan);
  Taking taking{context, {}};
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (!TakeStep(layer, from, plan.steps[i], data, taking)) {
      KeepUnsaid(layer, from, i);
      direction.cut = true;
      return false;
    }
  }
  return true;
}

void FlushFaultNotes(FaultLayer& layer) {
  if (layer.recorder == nullptr) return;
  for (FaultDirection& direction : layer.directions) {
    for (const LineNote& note : direction.unsaid) RecordNote(*layer.recorder, note);
    direction.unsaid.clear();
  }
}
