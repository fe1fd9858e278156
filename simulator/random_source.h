#pragma once

#include <cstdint>

// The one random source of a run: a linear congruential generator seeded with 1 and never
// reseeded, so every run makes up the same motes and readings in the same order.
struct RandomSource {
  std::uint32_t state = 1;
};

// Advances the generator and returns bits 16 to 30 of its new state: 0 to 32767.
int NextDraw(RandomSource& random);
