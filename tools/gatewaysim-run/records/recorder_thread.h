// The recorder's own thread: it takes what the relay left (held_events.h) in batches,
// decodes each direction once, stamps each unit with the event that completed it, and offers
// every record's rendering of each event to the writer, counting what finds no room.
#pragma once

#include "tools/gatewaysim-run/records/recorder.h"

// Takes batches until the recorder closes, then ends every unit and lets each record say its
// end; marks the recorder stopped.
void RunRecorder(Recorder& recorder);
