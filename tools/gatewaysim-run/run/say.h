// What the run says to whoever runs it: one line on standard error, under the program's name.
#pragma once

#include <string>

void Say(const std::string& message);
