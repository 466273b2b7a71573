// The fuzz build's side of fuzz_target.hpp: a failed check stops the fuzzer,
// which keeps the input.

#include <cstdio>
#include <cstdlib>

#include "../fuzz_target.hpp"

namespace fuzz {

void Violated(const char* what, const char* file, int line) {
    std::fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", what, file, line);
    std::abort();
}

}  // namespace fuzz
