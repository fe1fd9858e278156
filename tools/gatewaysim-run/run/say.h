// What the run says to whoever runs it: one line on standard error, under the program's name.
#pragma once

#include <string>

// `message` as Say writes it, its line end included: for words that are also passed on
// elsewhere (the served line's answers) exactly as the run says them.
std::string SaidLine(const std::string& message);

void Say(const std::string& message);
