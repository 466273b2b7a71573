#pragma once
// One fuzz target per file in tests/fuzz/, written once for two builds:
//
//   #include "fuzz_target.hpp"
//   FUZZ_TARGET(json) {
//       ...decode `data` (a std::string_view) ...
//       FUZZ_CHECK(decoded == reencoded);
//   }
//
// The fuzz build (cmake -DFUZZ=ON with clang, scripts/fuzz.sh) makes each file
// a libFuzzer program fuzz_<name>, run with AddressSanitizer and
// UndefinedBehaviorSanitizer. The normal test build compiles every file into
// the unit tests, which replay the stored inputs of every target
// (tests/fuzz/seeds/<name>/ and tests/fuzz/corpus/<name>/) through the same body.
//
// Both builds run the body inside a fiber with the stack the server gives a
// request (Run below), so that a reader whose stack use grows with its input
// overflows there as it would in the server.
//
// A target must not crash, leak, hang or invoke undefined behaviour on any
// input; FUZZ_CHECK states what else must hold.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fakes/in_fiber.hpp"

namespace fuzz {

using Body = void (*)(std::string_view data);

struct Target {
    const char* name;
    Body body;
};

// The targets compiled into this program (the replay build).
bool Register(const char* name, Body body);
const std::vector<Target>& Targets();

// Runs a target's body on one input, in a fiber.
inline void Run(Body body, std::string_view data) {
    testenv::RunInFiber([body, data] { body(data); });
}

// A FUZZ_CHECK that failed: the fuzzer stops on the input, the replay test fails.
void Violated(const char* what, const char* file, int line);

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                                     \
    do {                                                                     \
        if (!(cond)) ::fuzz::Violated(#cond, __FILE__, __LINE__);            \
    } while (0)

#ifdef PORTAL_FUZZ_BUILD
#define FUZZ_TARGET(name)                                                    \
    static void FuzzTarget_##name(std::string_view data);                    \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t n) {  \
        ::fuzz::Run(&FuzzTarget_##name, std::string_view(reinterpret_cast<const char*>(bytes), n)); \
        return 0;                                                            \
    }                                                                        \
    static void FuzzTarget_##name(std::string_view data)
#else
#define FUZZ_TARGET(name)                                                    \
    static void FuzzTarget_##name(std::string_view data);                    \
    [[maybe_unused]] static const bool fuzz_registered_##name =              \
        ::fuzz::Register(#name, &FuzzTarget_##name);                         \
    static void FuzzTarget_##name(std::string_view data)
#endif
