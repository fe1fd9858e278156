// The served line's word of the simulator's end, as one answer line.
#pragma once

#include <string>

// {"simulator": "ended", "status": N, "message": "...", "trace": "..."} and its line end:
// `status` as a shell shows it, `message` how the simulator ended, and `trace` what the run's
// failure will say of the simulator's trace, its lines as the run writes them (no "trace"
// when it is ""). A trace may hold any bytes: what is not UTF-8 in it is given as U+FFFD.
std::string EndAnswer(int status, const std::string& message, const std::string& trace);
