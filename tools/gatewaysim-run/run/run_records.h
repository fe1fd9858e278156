// The records a run keeps of its line (--wire, --pcap, --events), each on the descriptor opened
// for it, and the relay's deliveries through the recorder when any is on.
#pragma once

#include <string>

#include "plumbing/byte_relay.h"
#include "tools/gatewaysim-run/line/null_modem.h"
#include "tools/gatewaysim-run/records/recorder.h"
#include "tools/gatewaysim-run/run/run_options.h"
#include "tools/gatewaysim-run/run/run_outputs.h"

// Adds a record for each output that is open; the descriptors stay in `outputs`, which must
// outlive the recorder.
void AddRunRecords(Recorder& recorder, const RunOptions& options, const RunOutputs& outputs);

// What the relay delivers through: the recorder's, or none (the relay's own) with no record on.
RelayDeliver RecordedDelivery(Recorder& recorder);

// Starts the records, which name the line's two ends; false with `error` when one cannot start.
bool StartRunRecords(Recorder& recorder, const RunOptions& options, const NullModem& modem,
                     std::string& error);
