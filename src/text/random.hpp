#pragma once
// The shared pseudo-random source and the random texts made from it (not for
// secrets: seeded once from the system's cryptographic source, so sequences
// differ from one start to the next), and the bytes for secrets.

#include <cstddef>
#include <cstdint>
#include <string>

namespace text {

// Uniform in [0, bound) (0 when bound is 0).
uint64_t RandN(uint64_t bound);
// n letters a-z, A-Z.
std::string RandStringRunes(int n);

// n bytes from the cryptographic source (OpenSSL's), for secrets such as
// session ids; false when the source failed. Each thread draws them from a
// small store of its own, filled a few hundred bytes at a time: the source
// asks the process's id on every call, a system call each. A forked child
// never hands out what its parent's store held.
bool SecureRandomBytes(unsigned char* out, std::size_t n);

}  // namespace text
