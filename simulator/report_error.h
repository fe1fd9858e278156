#pragma once

#include <cstdint>

// Shows a failed port operation: when `result` is not 0, writes "Win32 Error Code: <code>" to
// standard error and returns true. The program goes on either way.
bool ReportError(std::int32_t result, std::int32_t code);
