#pragma once
// The shared pseudo-random source and the random texts made from it. Not for
// secrets: seeded once from the system's cryptographic source, so sequences
// differ from one start to the next.

#include <cstdint>
#include <string>

namespace text {

// Uniform in [0, bound) (0 when bound is 0).
uint64_t RandN(uint64_t bound);
// n letters a-z, A-Z.
std::string RandStringRunes(int n);

}  // namespace text
