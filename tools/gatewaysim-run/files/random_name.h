// Names that nobody can foresee, for what the run makes in folders others may write to (a kept
// log's name, a link's re-point), so that nobody can take them first.
#pragma once

#include <string>

// Twelve lowercase hex digits from the kernel's randomness (from the clock without it).
std::string UnguessableSuffix();
