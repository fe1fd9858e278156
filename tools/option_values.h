// The rules for an option's value that the tools beside the simulator share, so that a value
// means the same to each: whole numbers in plain digits, and names that may not be empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A whole number in decimal digits alone (no sign, no space; leading zeros are allowed) from
// `least` to `most`, into `value`; false, leaving `value`, for anything else.
bool ReadWholeNumber(std::string_view text, std::uint64_t least, std::uint64_t most,
                     std::uint64_t& value);

// Takes the value of option --`option`, a name (a path, a program), as given. An empty one would
// read as the option not given (--pcap "$UNSET" would quietly capture nothing): false with
// `error` "option --NAME needs a value".
bool TakeName(const char* option, const char* value, std::string& into, std::string& error);
