// Every file a run writes, opened by one set of rules before anything starts, and the path of
// its --link looked at by the same walk: one refused leaves every other as it was found.
#pragma once

#include <string>

#include "plumbing/unique_fd.h"
#include "tools/gatewaysim-run/files/caller_descriptors.h"
#include "tools/gatewaysim-run/run/run_options.h"

struct RunOutputs {
  // Each as the option named it; not valid when the option was not given (the trace then goes
  // to a temporary log of the trace log's own).
  UniqueFd log;
  UniqueFd wire;
  UniqueFd pcap;
  UniqueFd events;
};

// Looks at every output `options` names and at its --link, and only when all of them pass
// opens the outputs, emptying or making them. Besides each output's own rules (LookAtOutput):
// no two outputs may be one file (text through one shared descriptor aside), nor --events share
// a descriptor with any; with --serve none may be standard output, which carries the answers;
// the link's path is walked as an output's is, must be UTF-8 (the ready line is JSON) and must
// name nothing yet. False with `error` when one is refused.
bool OpenRunOutputs(const RunOptions& options, const CallerDescriptors& given, RunOutputs& outputs,
                    std::string& error);
